#pragma once
// The editor: `halverd edit [WORKFLOW]` shows every action's form of a workflow in one window,
// above the activity-log and result panes, with New, Open, Save, Save As, Close and Quit, Run
// (Ctrl+R) and Run with Environment (Ctrl+Shift+R, filling $(NAME) parameters from the
// environment as `run --env` does, for that run only).
//
// The window sends each action opened() once its form shows and closed() when the window goes;
// before it saves or runs, every action gets updateParameters(), so a password typed into a form
// reaches the disk only encrypted. Unsaved changes are the difference between the document as
// it was loaded (or last saved) and the document the forms would save now; the same comparison
// marks the title and makes closing ask first. The window opens within its screen's available
// area, the forms at the top and the panes taking the rest; a result or message that an edit has
// made out of date is marked or cleared.

#include "core/WorkflowDocument.h"
#include "core/WorkflowSession.h"
#include "core/NotificationCenter.h"

#include <QByteArray>
#include <QMainWindow>
#include <QMessageBox>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class QScrollArea;
class QSplitter;
class QPlainTextEdit;
class QTabWidget;

namespace halverd {
class BundleAction;
class PluginLoader;
class Workflow;
}  // namespace halverd

namespace halverd::host {

// A readable text of a run's result: one line for each value, nested values indented, data as
// its length only (an account record's data are secrets in protected form; they are not shown).
QString describeResult(const Value& value);

class EditorWindow : public QMainWindow {
    Q_OBJECT
public:
    // The editor on the workflow at `path`; a path that does not exist yet, or none, gives a new
    // workflow holding one add-user action (saved to `path`, or where the user says on the first
    // save). A fault of one line naming the file and what is wrong when the document does not
    // read or one of its actions does not load.
    static Expected<std::unique_ptr<EditorWindow>> open(const std::optional<QString>& path, PluginLoader& loader);
    ~EditorWindow() override;

    // The dialog that says why a workflow did not open (as File ▸ Open says it), made for the
    // caller to show; the caller owns it.
    static std::unique_ptr<QMessageBox> openFaultDialog(const QString& fault);

    // Shows the window and sends every action opened().
    void showAndOpen();

    // Brings every action's parameters up to date and writes the workflow atomically, to its
    // path, or to one the user chooses when it has none yet. False when nothing was written.
    bool save();
    bool saveAs();
    // Runs the workflow over one empty item; the result or the localized error shows in the
    // result pane. True when the run succeeded.
    bool run();
    // The same, with every whole $(NAME) string parameter replaced by the environment variable
    // NAME for this run only (the forms and the document keep the references).
    bool runWithEnvironment();
    // A new window on a new workflow, or on one the user chooses; none when cancelled or when the
    // chosen document does not open (the reason is shown).
    EditorWindow* newWorkflow();
    EditorWindow* openWorkflow();

    // The session ends: a pop-up's loop ends first (as a cancel), then, where the session lets
    // the user be asked, every window closes as Quit closes them. False when a window with
    // unsaved changes stays (the session should not end); without asking, nothing closes.
    static bool endSession(bool mayAsk);

    // Whether saving now would write something other than what was loaded or last saved. Changes
    // nothing.
    bool hasUnsavedChanges();

    // The window's first frame: the wanted size, no smaller than the minimum where the screen
    // allows, within the available area of the screen, centred in it.
    static QRect initialGeometry(QSize wanted, QSize minimum, const QRect& available);

    // Adds an action of the plug-in (first parameter values) at the end, or takes action N out;
    // the forms are made anew and the window counts as changed. Adding answers false, with the
    // reason in the status bar, when the plug-in does not load.
    bool addWorkflowAction(const QString& bundleIdentifier);
    void removeWorkflowAction(size_t index);

    // Asked when the window closes with unsaved changes: Save, Discard or Cancel. Tests replace it.
    using UnsavedChangesPrompt = std::function<QMessageBox::StandardButton(EditorWindow*)>;
    void setUnsavedChangesPrompt(UnsavedChangesPrompt prompt) { prompt_ = std::move(prompt); }
    // Asks where to save a new workflow; "" cancels. Tests replace it.
    using SavePathPrompt = std::function<QString(EditorWindow*)>;
    void setSavePathPrompt(SavePathPrompt prompt) { savePathPrompt_ = std::move(prompt); }
    // Asks which workflow to open; "" cancels. Tests replace it.
    void setOpenPathPrompt(SavePathPrompt prompt) { openPathPrompt_ = std::move(prompt); }
    // Asked when a save finds that another writer changed the workflow's file since it was
    // opened or last saved here: Save replaces their version, Cancel keeps it and saves nothing.
    // Tests replace it.
    using ChangedOnDiskPrompt = std::function<QMessageBox::StandardButton(EditorWindow*)>;
    void setChangedOnDiskPrompt(ChangedOnDiskPrompt prompt) { changedOnDiskPrompt_ = std::move(prompt); }

    // Asked before a save that would store an empty password for an action that has a stored
    // one: Save goes on, Cancel saves nothing. Tests replace it.
    using EmptyPasswordPrompt = std::function<QMessageBox::StandardButton(EditorWindow*)>;
    void setEmptyPasswordPrompt(EmptyPasswordPrompt prompt) { emptyPasswordPrompt_ = std::move(prompt); }

    QString path() const { return path_; }
    // Where Save As proposes to save: the workflow's own file, or an untitled one in the home folder.
    QString proposedSavePath() const;
    const std::vector<std::shared_ptr<BundleAction>>& actions() const;
    QPlainTextEdit* logPane() const { return log_; }
    QPlainTextEdit* resultPane() const { return result_; }
    QAction* saveAction() const { return saveAction_; }
    QAction* saveAsAction() const { return saveAsAction_; }
    QAction* runAction() const { return runAction_; }
    QAction* runWithEnvironmentAction() const { return runWithEnvironmentAction_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private slots:
    // The title's mark, and the status and result panes, after an edit.
    void refreshModified();

private:
    EditorWindow(std::optional<QString> path, std::unique_ptr<WorkflowSession> session);
    void buildInterface();
    QWidget* buildFormsArea();  // the scroll area with the forms
    QWidget* buildPanes();      // the activity log and the result
    void buildFileMenu();
    void buildWorkflowMenu();
    QWidget* buildForms();
    // Takes the forms down, applies the change to the workflow, and makes the forms anew.
    void rebuildForms(const std::function<void()>& change);
    void stopObservingActions();
    void placeOnScreen();
    void updateAllParameters();
    QByteArray documentData();
    // The document the forms would save now, made without changing any action.
    QByteArray documentDataAsInForms();
    bool runWorkflow(bool withEnvironment);
    EditorWindow* openWindow(const std::optional<QString>& path);
    void appendLogLine(const QString& line);
    void showResult(const QString& text, bool failed);
    void reportError(const QString& text, const QString& title = QString());
    void updateTitle();
    void closeForms();

    // What names a version of a file: a writer that renames a new version over it, or writes
    // into it, changes one of these.
    struct FileStamp {
        unsigned long long device = 0, inode = 0;
        long long size = 0, modifiedSeconds = 0, modifiedNanoseconds = 0;
        friend bool operator==(const FileStamp&, const FileStamp&) = default;
    };
    static std::optional<FileStamp> stampOf(const QString& path);

    QString path_;
    // The version of the file at path_ that the window holds (as opened or last saved), or none
    // when there was no file.
    std::optional<FileStamp> diskStamp_;
    std::unique_ptr<WorkflowSession> session_;
    PluginLoader* loader_ = nullptr;
    QScrollArea* formsArea_ = nullptr;
    QByteArray saved_;       // the document as loaded or last saved
    QByteArray shownState_;  // the document the status message and the result pane speak of
    bool resultOutOfDate_ = false;
    bool opened_ = false;
    QPlainTextEdit* log_ = nullptr;
    QPlainTextEdit* result_ = nullptr;
    QTabWidget* panes_ = nullptr;
    QAction* saveAction_ = nullptr;
    QAction* saveAsAction_ = nullptr;
    QAction* runAction_ = nullptr;
    QAction* runWithEnvironmentAction_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QWidget* forms_ = nullptr;
    std::vector<QWidget*> views_;
    std::vector<std::pair<BundleAction*, int>> changeObservers_;  // the actions' observers of ours
    std::unique_ptr<ScopedObserver> logObserver_;
    UnsavedChangesPrompt prompt_;
    SavePathPrompt savePathPrompt_;
    SavePathPrompt openPathPrompt_;
    ChangedOnDiskPrompt changedOnDiskPrompt_;
    EmptyPasswordPrompt emptyPasswordPrompt_;
    // The actions whose document, as loaded or last saved, holds an encrypted password.
    std::vector<const BundleAction*> withStoredPassword_;
    void noteStoredPasswords();
    // Whether the forms would now save an empty password over a stored one.
    bool emptiesAStoredPassword();
};

}  // namespace halverd::host
