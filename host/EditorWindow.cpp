/*
 * Turns a workflow into a window of action forms, then saves or runs what the forms hold. Input
 * travels one way: updateAllParameters() has the actions take it from their forms, and
 * documentData() copies the actions' parameters into document_ and serialises it. workflow_ and
 * document_ hold the same actions at the same indexes, so adding or removing one must change both.
 * A caller gets the window from open() and then calls showAndOpen(), which starts the forms and
 * records saved_, the bytes later contents are compared with. closeForms() ends the forms before
 * their views are deleted.
 */
#include "host/EditorWindow.h"

#include "action/QIMAddUser.h"
#include "support/host/BundleAction.h"
#include "support/host/PluginLoader.h"
#include "support/host/Workflow.h"
#include "support/platform/AutologinKey.h"
#include "support/platform/FileManager.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace halverd::host {

namespace {

// Appends one line per value and calls itself for nested ones, indenting two spaces per depth. An
// array holding one dictionary with a = 1 gives "1 item", then "  [0]: 1 entry", then "    a: 1".
// The outermost value has an empty label and so no "label: " prefix.
void describeInto(const Value& value, int depth, QStringList& lines, const QString& label) {
    QString head = QString(depth * 2, u' ') + (label.isEmpty() ? QString() : label + QStringLiteral(": "));
    switch (value.type()) {
    case Value::Type::Array: {
        const Array& items = *value.array();
        lines << head + (items.size() == 1 ? QStringLiteral("1 item") : QStringLiteral("%1 items").arg(items.size()));
        for (size_t i = 0; i < items.size(); ++i)
            describeInto(items[i], depth + 1, lines, QStringLiteral("[%1]").arg(i));
        break;
    }
    case Value::Type::Dictionary: {
        const Dictionary& entries = *value.dictionary();
        lines << head + (entries.size() == 1 ? QStringLiteral("1 entry") : QStringLiteral("%1 entries").arg(entries.size()));
        for (const auto& [key, entry] : entries) describeInto(entry, depth + 1, lines, key);
        break;
    }
    case Value::Type::Data:
        lines << head + QStringLiteral("<%1 bytes>").arg(value.data()->size());
        break;
    case Value::Type::Boolean:
        lines << head + (*value.boolean() ? QStringLiteral("yes") : QStringLiteral("no"));
        break;
    case Value::Type::Integer:
        lines << head + QString::number(*value.integer());
        break;
    case Value::Type::Real:
        lines << head + QString::number(*value.real());
        break;
    case Value::Type::String:
        lines << head + u'"' + *value.string() + u'"';
        break;
    // A type without a case of its own is shown by its type name, so no value vanishes from the
    // result.
    default:
        lines << head + QString::fromUtf8(value.typeName());
        break;
    }
}

}  // namespace

QString describeResult(const Value& value) {
    QStringList lines;
    describeInto(value, 0, lines, QString());
    return lines.join(u'\n');
}

// Builds the document and the live actions side by side, and the window only once both are
// complete. On failure it returns null with the reason in error, if the caller passed one. A path
// that does not exist is no failure: it gets the same single add-user action as no path at all,
// and the window keeps the path for the first save.
std::unique_ptr<EditorWindow> EditorWindow::open(const std::optional<QString>& path, PluginLoader& loader,
                                                 QString* error) {
    auto fail = [&](const QString& line) {
        if (error) *error = line;
        return std::unique_ptr<EditorWindow>();
    };
    auto workflow = std::make_shared<Workflow>();
    WorkflowDocument document;
    if (path && QFileInfo::exists(*path)) {
        QString reason;
        std::optional<WorkflowDocument> loaded = WorkflowDocument::load(*path, &reason);
        if (!loaded) return fail(reason);
        document = std::move(*loaded);
        for (size_t i = 0; i < document.actionCount(); ++i) {
            QString why;
            auto action = loader.createAction(document.bundleIdentifier(i), document.parameters(i), &why);
            // One action that cannot be made fails the whole opening. Skipping it would shift the
            // later actions against their entries in the document, and documentData() would then
            // write parameters to the wrong ones.
            if (!action) return fail(QStringLiteral("%1: action %2: %3").arg(*path).arg(i).arg(why));
            workflow->addAction(std::move(action));
        }
    } else {
        QString why;
        QString identifier = QString::fromUtf16(kAddUserBundleIdentifier);
        auto action = loader.createAction(identifier, std::nullopt, &why);
        if (!action) return fail(QStringLiteral("%1: %2").arg(path.value_or(QStringLiteral("new workflow")), why));
        // The new action's own starting parameters go into the document, and they are read before
        // the pointer is moved into the workflow.
        document.appendAction(identifier, action->parameters());
        workflow->addAction(std::move(action));
    }
    auto window = std::unique_ptr<EditorWindow>(new EditorWindow(path, std::move(document), std::move(workflow)));
    // The window borrows the loader, which must outlive it. The constructor runs before this is
    // set, so code that uses loader_ checks it for null.
    window->loader_ = &loader;
    return window;
}

EditorWindow::EditorWindow(std::optional<QString> path, WorkflowDocument document, std::shared_ptr<Workflow> workflow)
    : path_(path.value_or(QString())), document_(std::move(document)), workflow_(std::move(workflow)) {
    // Both questions are kept as replaceable functions, so closing and saving can be driven
    // without a dialog. An empty prompt_ counts as Cancel, an empty savePathPrompt_ as no file
    // chosen.
    prompt_ = [](EditorWindow* window) {
        return QMessageBox::question(window, tr("Unsaved Changes"),
                                     tr("Save the changes to this workflow before closing?"),
                                     QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    };
    savePathPrompt_ = [](EditorWindow* window) {
        return QFileDialog::getSaveFileName(window, tr("Save Workflow"),
                                            QDir::home().filePath(QStringLiteral("Untitled.workflow")),
                                            tr("Workflows (*.workflow);;All Files (*)"));
    };
    // The interface has to exist before the observer, because appendLogLine() writes to log_,
    // which is created here.
    buildInterface();
    logObserver_ = std::make_unique<ScopedObserver>(QString::fromUtf16(kLogMessageNotification),
                                                    [this](const Notification& notification) {
                                                        appendLogLine(notification.userInfo.value(kLogMessageKey).toString());
                                                    });
}

EditorWindow::~EditorWindow() {
    // The actions are told their forms close while the views still exist. After an accepted
    // closeEvent() this does nothing.
    closeForms();
    // The forms go before the actions they are bound to.
    for (QWidget* view : views_) delete view;
    views_.clear();
}

const std::vector<std::shared_ptr<BundleAction>>& EditorWindow::actions() const { return workflow_->actions(); }

// Makes a titled box per action and records each loaded view in views_. It only appends, so the
// caller must have emptied views_ before building again.
QWidget* EditorWindow::buildForms() {
    auto* forms = new QWidget;
    auto* formsLayout = new QVBoxLayout(forms);
    for (const auto& action : workflow_->actions()) {
        QString name = action->bundle() ? action->bundle()->definition().value(u"name").toString() : QString();
        // The title falls back in steps: the bundle's name, then its identifier, then the word
        // "Action" when there is no bundle.
        auto* box = new QGroupBox(name.isEmpty() ? action->bundle() ? action->bundle()->bundleIdentifier() : tr("Action")
                                                 : name);
        auto* boxLayout = new QVBoxLayout(box);
        if (QWidget* view = action->loadView(box)) {
            boxLayout->addWidget(view);
            views_.push_back(view);
            // Every edit in a form marks the window as changed; hasUnsavedChanges() decides.
            for (QLineEdit* field : view->findChildren<QLineEdit*>())
                connect(field, &QLineEdit::textEdited, this, [this] { setWindowModified(true); });
            for (QAbstractButton* button : view->findChildren<QAbstractButton*>())
                connect(button, &QAbstractButton::clicked, this, [this] { setWindowModified(true); });
            for (QComboBox* popUp : view->findChildren<QComboBox*>())
                connect(popUp, &QComboBox::activated, this, [this] { setWindowModified(true); });
        } else {
            boxLayout->addWidget(new QLabel(tr("This action has no settings.")));
        }
        formsLayout->addWidget(box);
    }
    formsLayout->addStretch();
    return forms;
}

// Replaces all forms around a change to the action list. The steps must keep this order: close the
// forms, delete the views, change the list, build anew. Building earlier would show the old
// actions. The change runs within this call, so callers may capture their locals by reference.
void EditorWindow::rebuildForms(const std::function<void()>& change) {
    const bool wasOpen = opened_;
    closeForms();
    // The forms go before the actions they are bound to.
    for (QWidget* view : views_) delete view;
    views_.clear();
    change();
    // The scroll area deletes its former widget here, and with it the old group boxes.
    formsArea_->setWidget(buildForms());
    // In a window not yet shown, opened() is left to showAndOpen(), so the forms are not opened
    // twice.
    if (!wasOpen) return;
    opened_ = true;
    for (const auto& action : workflow_->actions())
        if (action->view()) action->opened();
}

bool EditorWindow::addWorkflowAction(const QString& bundleIdentifier) {
    QString why;
    // The action is made before anything else is touched, so a failure leaves forms, workflow and
    // document as they were.
    std::shared_ptr<BundleAction> action = loader_ ? loader_->createAction(bundleIdentifier, std::nullopt, &why) : nullptr;
    if (!action) {
        statusBar()->showMessage(tr("The action cannot be added: %1").arg(why));
        return false;
    }
    // Rebuilding throws the forms away, so what has been typed into them is first moved into the
    // actions.
    updateAllParameters();
    documentData();  // the document holds every form's parameters before it changes
    rebuildForms([&] {
        document_.appendAction(bundleIdentifier, action->parameters());
        workflow_->addAction(std::move(action));
    });
    setWindowModified(true);
    return true;
}

void EditorWindow::removeWorkflowAction(size_t index) {
    if (index >= workflow_->actions().size()) return;
    updateAllParameters();
    documentData();
    rebuildForms([&] {
        // This is a copy, because removeAllActions() empties the list it came from. Removing index
        // 1 of three keeps 0 and 2, and the former 2 becomes 1 in the workflow and, through
        // removeAction(1), in the document too.
        std::vector<std::shared_ptr<BundleAction>> kept = workflow_->actions();
        kept.erase(kept.begin() + std::ptrdiff_t(index));
        workflow_->removeAllActions();
        for (auto& action : kept) workflow_->addAction(std::move(action));
        document_.removeAction(index);
    });
    setWindowModified(true);
}

void EditorWindow::buildInterface() {
    auto* scroll = new QScrollArea;
    formsArea_ = scroll;
    scroll->setWidget(buildForms());
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);

    log_ = new QPlainTextEdit;
    log_->setReadOnly(true);
    log_->setAccessibleName(tr("Activity Log"));
    // Beyond 10000 lines the pane drops its oldest ones, which bounds the memory a long session
    // takes.
    log_->setMaximumBlockCount(10000);
    result_ = new QPlainTextEdit;
    result_->setReadOnly(true);
    result_->setAccessibleName(tr("Run Result"));
    panes_ = new QTabWidget;
    panes_->addTab(log_, tr("Activity Log"));
    panes_->addTab(result_, tr("Result"));

    auto* splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(scroll);
    splitter->addWidget(panes_);
    // Extra height is shared 3 to 1 between the forms and the panes.
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);
    splitter->setChildrenCollapsible(false);
    setCentralWidget(splitter);

    QMenu* file = menuBar()->addMenu(tr("&File"));
    saveAction_ = file->addAction(tr("&Save"), this, [this] { save(); });
    saveAction_->setShortcut(QKeySequence::Save);
    QAction* saveAsAction = file->addAction(tr("Save &As…"), this, [this] { saveAs(); });
    saveAsAction->setShortcut(QKeySequence::SaveAs);
    file->addSeparator();
    QAction* close = file->addAction(tr("&Close"), this, &QWidget::close);
    close->setShortcut(QKeySequence::Close);
    QMenu* workflow = menuBar()->addMenu(tr("&Workflow"));
    runAction_ = workflow->addAction(tr("&Run"), this, [this] { run(); });
    runAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    workflow->addSeparator();
    // Both menus list what there is when they open: the plug-ins found, the actions in order.
    QMenu* add = workflow->addMenu(tr("&Add Action"));
    connect(add, &QMenu::aboutToShow, this, [this, add] {
        // The previous entries go first, or each opening of the menu would add the list once more.
        add->clear();
        if (!loader_) return;
        for (const auto& bundle : loader_->bundles()) {
            const QString name = bundle->definition().value(u"name").toString();
            const QString identifier = bundle->bundleIdentifier();
            // The identifier is captured by value, since the loop's variables are gone when the
            // entry is chosen.
            add->addAction(name.isEmpty() ? identifier : name, this, [this, identifier] { addWorkflowAction(identifier); });
        }
    });
    QMenu* remove = workflow->addMenu(tr("Re&move Action"));
    connect(remove, &QMenu::aboutToShow, this, [this, remove] {
        remove->clear();
        const auto& actions = workflow_->actions();
        for (size_t i = 0; i < actions.size(); ++i) {
            const auto bundle = actions[i]->bundle();
            const QString name = bundle ? bundle->definition().value(u"name").toString() : QString();
            // The captured index fits the list as it stood when the menu opened; the next opening
            // numbers the actions afresh, from 0.
            remove->addAction(QStringLiteral("%1  %2").arg(i).arg(name), this, [this, i] { removeWorkflowAction(i); });
        }
    });

    statusBar();
    resize(620, 640);
    updateTitle();
}

// Starts the forms once; a later call just shows the window again. The baseline is taken after
// opened(), so whatever the forms fill in at their start does not count as a change by the user.
void EditorWindow::showAndOpen() {
    show();
    if (opened_) return;
    opened_ = true;
    for (const auto& action : workflow_->actions())
        if (action->view()) action->opened();
    // What the forms hold now is the starting point; a document written from it is no change.
    updateAllParameters();
    saved_ = documentData();
    setWindowModified(false);
    if (QLineEdit* first = views_.empty() ? nullptr : views_.front()->findChild<QLineEdit*>()) first->setFocus();
    activateWindow();
}

// Calls closed() once for each time the forms were opened. The flag lets closeEvent(),
// rebuildForms() and the destructor all call this without checking first.
void EditorWindow::closeForms() {
    if (!opened_) return;
    opened_ = false;
    for (const auto& action : workflow_->actions())
        if (action->view()) action->closed();
}

void EditorWindow::updateAllParameters() {
    for (const auto& action : workflow_->actions()) action->updateParameters();
}

// Reads the actions, not the forms, so updateAllParameters() must come first for fresh input to be
// included. Index i means the same action on both sides.
QByteArray EditorWindow::documentData() {
    const auto& actions = workflow_->actions();
    for (size_t i = 0; i < actions.size(); ++i) document_.setParameters(i, actions[i]->parameters());
    return document_.toData();
}

// Compares the serialised bytes, whatever the window's modified mark says. Asking also updates the
// actions and document_ from the forms.
bool EditorWindow::hasUnsavedChanges() {
    updateAllParameters();
    return documentData() != saved_;
}

bool EditorWindow::save() {
    // saveAs() sets a non-empty path before it calls back here, so the two do not call each other
    // endlessly.
    if (path_.isEmpty()) return saveAs();
    // Under the workflow's lock, so that a save and a command line writer take turns.
    std::unique_ptr<FileManager::FileLock> lock;
    // A file that does not exist yet is written without the lock. A lock that is taken is held
    // until this method returns, and so covers the write.
    if (QFileInfo(path_).isFile()) {
        QString why;
        lock = FileManager::FileLock::acquire(path_, &why);
        if (!lock) {
            reportError(QStringLiteral("%1: %2").arg(path_, why));
            return false;
        }
    }
    updateAllParameters();
    QByteArray data = documentData();
    QString error;
    if (!document_.save(path_, &error)) {
        reportError(error);
        return false;
    }
    // The baseline moves only after the write succeeded. After a failure the contents still count
    // as unsaved, and closing asks about them.
    saved_ = data;
    setWindowModified(false);
    statusBar()->showMessage(tr("Saved %1").arg(QDir::toNativeSeparators(path_)));
    return true;
}

bool EditorWindow::saveAs() {
    QString chosen = savePathPrompt_ ? savePathPrompt_(this) : QString();
    if (chosen.isEmpty()) return false;
    // save() works on path_, so the new path is set first and put back on failure. A later Save
    // then still goes to the earlier file, and the title stays right.
    QString previous = path_;
    path_ = chosen;
    if (!save()) {
        path_ = previous;
        return false;
    }
    updateTitle();
    return true;
}

// Runs the actions in order on what the forms hold now, without saving. Each output is the next
// action's input, starting from an array with one empty dictionary. The first failure ends the
// run, and what earlier actions did is not undone.
bool EditorWindow::run() {
    // A malformed automatic-login key stops the run here as on the command line: no record gets
    // a blob made with some other key.
    QString keyFault;
    if (!autologinKeyFromSetting(&keyFault)) {
        appendLogLine(keyFault);
        showResult(keyFault, true);
        return false;
    }
    updateAllParameters();
    Value items = Array{Value(Dictionary{})};
    for (const auto& action : workflow_->actions()) {
        Error error;
        Value output = action->runWithInput(items, &error);
        // An action reports a failure by filling in the error; its output then does not count.
        if (!error.domain.isEmpty() || error.code != 0 || !error.userInfo.empty()) {
            QString text = error.localizedDescription().trimmed();
            if (text.isEmpty()) text = tr("The action failed (%1, code %2).").arg(error.domain).arg(error.code);
            showResult(text, true);
            return false;
        }
        // An action that reports no error but returns nothing also stops the run, since the next
        // one would have no input.
        if (output.isNone()) {
            showResult(tr("The action gave no result."), true);
            return false;
        }
        items = output;
    }
    showResult(describeResult(items), false);
    return true;
}

void EditorWindow::showResult(const QString& text, bool failed) {
    result_->setPlainText(text);
    panes_->setCurrentWidget(result_);
    statusBar()->showMessage(failed ? tr("The run failed: %1").arg(text) : tr("The run succeeded."));
}

void EditorWindow::appendLogLine(const QString& line) {
    // Lines may come with their own line feed; the pane adds one of its own.
    QString text = line;
    while (text.endsWith(u'\n')) text.chop(1);
    // A message of line feeds alone leaves nothing and adds no blank line.
    if (text.isEmpty()) return;
    log_->appendPlainText(text);
}

void EditorWindow::reportError(const QString& text) {
    statusBar()->showMessage(text);
    // open() returns at once, so the box cannot be a local variable. It lives on the heap and
    // deletes itself when closed.
    auto* box = new QMessageBox(QMessageBox::Warning, tr("The workflow was not saved"), text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void EditorWindow::updateTitle() {
    QString name = path_.isEmpty() ? tr("Untitled") : QFileInfo(path_).fileName();
    // Qt shows an asterisk in place of "[*]" while setWindowModified(true) holds, and nothing
    // otherwise.
    setWindowTitle(QStringLiteral("%1[*] — halverd").arg(name));
}

void EditorWindow::closeEvent(QCloseEvent* event) {
    // The check reads the forms, so it comes before closeForms().
    if (opened_ && hasUnsavedChanges()) {
        QMessageBox::StandardButton answer = prompt_ ? prompt_(this) : QMessageBox::Cancel;
        // A save that fails, or a file dialog that is cancelled, keeps the window open with its
        // contents. Discard falls through and closes.
        if (answer == QMessageBox::Cancel || (answer == QMessageBox::Save && !save())) {
            event->ignore();
            return;
        }
    }
    closeForms();
    event->accept();
}

}  // namespace halverd::host
