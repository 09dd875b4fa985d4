#include "editor/EditorWindow.h"

#include "core/HostText.h"
#include "core/WorkflowSession.h"
#include "core/Bundle.h"
#include "core/BundleAction.h"
#include "core/HostText.h"
#include "core/PluginLoader.h"
#include "core/Workflow.h"
#include "core/AutologinKey.h"
#include "core/FileManager.h"
#include "core/PasswordParameter.h"
#include "toolkit/CatalogTranslator.h"
#include "toolkit/FormHandle.h"
#include "toolkit/EventQueue.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>

namespace halverd::host {

namespace {

void describeInto(const Value& value, int depth, QStringList& lines, const QString& label) {
    QString head = QString(depth * 2, u' ') + (label.isEmpty() ? QString() : label + QStringLiteral(": "));
    switch (value.type()) {
        case Value::Type::Array: {
            const Array& items = *value.array();
            lines << head + host::plural("1 item", "%1 items", qint64(items.size()));
            for (size_t i = 0; i < items.size(); ++i)
                describeInto(items[i], depth + 1, lines, QStringLiteral("[%1]").arg(i));
            break;
        }
        case Value::Type::Dictionary: {
            const Dictionary& entries = *value.dictionary();
            lines << head + host::plural("1 entry", "%1 entries", qint64(entries.size()));
            for (const auto& [key, entry] : entries) describeInto(entry, depth + 1, lines, key);
            break;
        }
        case Value::Type::Data:
            lines << head + host::plural("<1 byte>", "<%1 bytes>", qint64(value.data()->size()));
            break;
        case Value::Type::Boolean:
            lines << head + (*value.boolean() ? host::text("yes") : host::text("no"));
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
        default:
            lines << head + QString::fromUtf8(value.typeName());
            break;
    }
}

// The window's icon: a figure on a rounded square, drawn at the sizes window systems ask for.
QIcon makeWindowIcon() {
    QIcon icon;
    for (int side : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x2e, 0x6d, 0xb4));
        p.drawRoundedRect(QRectF(0, 0, side, side), side * 0.2, side * 0.2);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(side * 0.5, side * 0.38), side * 0.17, side * 0.17);
        QPainterPath body;
        body.addEllipse(QRectF(side * 0.2, side * 0.6, side * 0.6, side * 0.62));
        QPainterPath square;
        square.addRoundedRect(QRectF(0, 0, side, side), side * 0.2, side * 0.2);
        p.drawPath(body.intersected(square));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// An action's name as its definition gives it, in the user's language where the action's
// localized texts have it.
QString displayName(const std::shared_ptr<Bundle>& bundle) { return bundle ? bundle->localizedName() : QString(); }

// Room kept for the window system's frame around the window.
constexpr int kFrameAllowance = 32;
// How far a new window opens from the one it was opened from.
constexpr int kCascadeStep = 32;

}  // namespace

QString describeResult(const Value& value) {
    QStringList lines;
    describeInto(value, 0, lines, QString());
    return lines.join(u'\n');
}

Expected<std::unique_ptr<EditorWindow>> EditorWindow::open(const std::optional<QString>& path, PluginLoader& loader) {
    auto fail = [](const QString& line) { return Fault{line}; };
    auto session = std::make_unique<WorkflowSession>(loader);
    // Taken before the file is read: a version written meanwhile makes the first save ask.
    const std::optional<FileStamp> stamp = path ? stampOf(*path) : std::nullopt;
    if (path && QFileInfo::exists(*path)) {
        // A file named "-" is a file here, never standard input.
        const QString file =
            *path == QString::fromUtf16(WorkflowSession::kStandardInput) ? QStringLiteral("./-") : *path;
        if (Expected<void> loaded = session->load(file); !loaded) return loaded.fault();
        session->setPath(*path);
    } else {
        Expected<void> made = session->startNew(path.value_or(QString()), kAddUserIdentifier);
        if (!made) return fail(QStringLiteral("%1: %2").arg(path.value_or(tr("new workflow")), made.faultText()));
    }
    auto window = std::unique_ptr<EditorWindow>(new EditorWindow(path, std::move(session)));
    window->loader_ = &loader;
    window->diskStamp_ = stamp;
    return window;
}

std::unique_ptr<QMessageBox> EditorWindow::openFaultDialog(const QString& fault) {
    CatalogTranslator::installForApplication();
    auto box =
        std::make_unique<QMessageBox>(QMessageBox::Warning, tr("The workflow was not opened"), fault, QMessageBox::Ok);
    box->setWindowTitle(tr("The workflow was not opened"));
    return box;
}

std::optional<EditorWindow::FileStamp> EditorWindow::stampOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return FileStamp{static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino),
                     static_cast<long long>(info.st_size), static_cast<long long>(info.st_mtim.tv_sec),
                     static_cast<long long>(info.st_mtim.tv_nsec)};
}

EditorWindow::EditorWindow(std::optional<QString> path, std::unique_ptr<WorkflowSession> session)
    : path_(path.value_or(QString())), session_(std::move(session)) {
    // The window's texts, the forms' and Qt's own dialogs' in the user's language.
    CatalogTranslator::installForApplication();
    prompt_ = [](EditorWindow* window) {
        return QMessageBox::question(window, tr("Unsaved Changes"),
                                     tr("Save the changes to this workflow before closing?"),
                                     QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
    };
    savePathPrompt_ = [](EditorWindow* window) {
        return QFileDialog::getSaveFileName(window, tr("Save Workflow"), window->proposedSavePath(),
                                            tr("Workflows (*.workflow);;All Files (*)"));
    };
    emptyPasswordPrompt_ = [](EditorWindow* window) {
        return QMessageBox::warning(window, tr("Empty Password"),
                                    tr("The password field is empty: saving replaces the stored password "
                                       "with an empty one. Save all the same?"),
                                    QMessageBox::Save | QMessageBox::Cancel, QMessageBox::Cancel);
    };
    changedOnDiskPrompt_ = [](EditorWindow* window) {
        return QMessageBox::warning(window, tr("Workflow Changed"),
                                    tr("%1 was changed by another program since it was opened here. "
                                       "Replace that version with this one?")
                                        .arg(QDir::toNativeSeparators(window->path_)),
                                    QMessageBox::Save | QMessageBox::Cancel, QMessageBox::Cancel);
    };
    openPathPrompt_ = [](EditorWindow* window) {
        return QFileDialog::getOpenFileName(window, tr("Open Workflow"), QDir::homePath(),
                                            tr("Workflows (*.workflow);;All Files (*)"));
    };
    buildInterface();
    logObserver_ = std::make_unique<ScopedObserver>(
        QString::fromUtf16(kLogMessageNotification), [this](const Notification& notification) {
            appendLogLine(notification.userInfo.value(kLogMessageKey).toString());
        });
}

EditorWindow::~EditorWindow() {
    stopObservingActions();
    closeForms();
    // The forms go before the actions they are bound to.
    for (QWidget* view : views_) delete view;
    views_.clear();
}

const std::vector<std::shared_ptr<BundleAction>>& EditorWindow::actions() const {
    return session_->workflow().actions();
}

QWidget* EditorWindow::buildForms() {
    auto* forms = new QWidget;
    auto* formsLayout = new QVBoxLayout(forms);
    for (const auto& action : session_->workflow().actions()) {
        QString name = displayName(action->bundle());
        auto* box = new QGroupBox(
            name.isEmpty() ? action->bundle() ? action->bundle()->bundleIdentifier() : tr("Action") : name);
        auto* boxLayout = new QVBoxLayout(box);
        if (QWidget* view = formWidget(action->loadView(formHandle(box)))) {
            boxLayout->addWidget(view);
            views_.push_back(view);
            // After every edit the title follows the comparison with the saved document. The
            // bindings have stored a field's text by the time its textChanged reaches us.
            for (QLineEdit* field : view->findChildren<QLineEdit*>())
                connect(field, &QLineEdit::textChanged, this, [this] { refreshModified(); });
            for (QAbstractButton* button : view->findChildren<QAbstractButton*>())
                connect(button, &QAbstractButton::clicked, this, [this] { refreshModified(); });
            for (QComboBox* popUp : view->findChildren<QComboBox*>())
                connect(popUp, &QComboBox::currentIndexChanged, this, [this] { refreshModified(); });
            // Controls that show a choice of their own (the picture well) say when it changes. They
            // are told by the signal's name: their classes live in the action's plug-in.
            for (QWidget* control : view->findChildren<QWidget*>())
                if (control->metaObject()->indexOfSignal("imagePathChanged()") >= 0)
                    connect(control, SIGNAL(imagePathChanged()), this, SLOT(refreshModified()));
        } else {
            boxLayout->addWidget(new QLabel(tr("This action has no settings.")));
        }
        // Parameters the action itself changes (a suggested short name, a picture drawn).
        changeObservers_.emplace_back(action.get(), action->addChangeObserver([this](const QString&, bool prior) {
            if (!prior) refreshModified();
        }));
        formsLayout->addWidget(box);
    }
    formsLayout->addStretch();
    forms_ = forms;
    return forms;
}

void EditorWindow::stopObservingActions() {
    for (const auto& [action, token] : changeObservers_) action->removeChangeObserver(token);
    changeObservers_.clear();
}

void EditorWindow::rebuildForms(const std::function<void()>& change) {
    const bool wasOpen = opened_;
    closeForms();
    stopObservingActions();
    // The forms go before the actions they are bound to.
    for (QWidget* view : views_) delete view;
    views_.clear();
    change();
    formsArea_->setWidget(buildForms());
    if (!wasOpen) return;
    opened_ = true;
    for (const auto& action : session_->workflow().actions())
        if (action->view()) action->opened();
    refreshModified();
}

bool EditorWindow::addWorkflowAction(const QString& bundleIdentifier) {
    Expected<std::shared_ptr<BundleAction>> made =
        loader_ ? loader_->createAction(bundleIdentifier, std::nullopt) : Fault{QStringLiteral("no plug-in loader")};
    if (!made) {
        statusBar()->showMessage(tr("The action cannot be added: %1").arg(made.faultText()));
        return false;
    }
    std::shared_ptr<BundleAction> action = std::move(*made);
    updateAllParameters();
    documentData();  // the document holds every form's parameters before it changes
    rebuildForms([&] {
        session_->document().appendAction(bundleIdentifier, action->parameters());
        session_->workflow().addAction(std::move(action));
    });
    return true;
}

void EditorWindow::removeWorkflowAction(size_t index) {
    if (index >= session_->workflow().actions().size()) return;
    updateAllParameters();
    documentData();
    rebuildForms([&] {
        std::vector<std::shared_ptr<BundleAction>> kept = session_->workflow().actions();
        kept.erase(kept.begin() + std::ptrdiff_t(index));
        session_->workflow().removeAllActions();
        for (auto& action : kept) session_->workflow().addAction(std::move(action));
        session_->document().removeAction(index);
    });
}

void EditorWindow::buildInterface() {
    // The forms keep their natural height at the top; the panes take the rest, and any growth.
    splitter_ = new QSplitter(Qt::Vertical);
    splitter_->addWidget(buildFormsArea());
    splitter_->addWidget(buildPanes());
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setChildrenCollapsible(false);
    setCentralWidget(splitter_);

    buildFileMenu();
    buildWorkflowMenu();

    // A message longer than the bar can show is there whole in its tool tip.
    connect(statusBar(), &QStatusBar::messageChanged, this,
            [this](const QString& message) { statusBar()->setToolTip(message); });
    setWindowIcon(makeWindowIcon());
    updateTitle();
}

QWidget* EditorWindow::buildFormsArea() {
    auto* scroll = new QScrollArea;
    formsArea_ = scroll;
    scroll->setWidget(buildForms());
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The area is no stop of its own: Tab goes to the controls in it, and it scrolls to them.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setAccessibleName(tr("Action Forms"));
    return scroll;
}

QWidget* EditorWindow::buildPanes() {
    // The panes are read, selected and copied from the keyboard too: their caret shows the focus.
    const Qt::TextInteractionFlags readable = Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
    log_ = new QPlainTextEdit;
    log_->setReadOnly(true);
    log_->setTextInteractionFlags(readable);
    log_->setAccessibleName(tr("Activity Log"));
    log_->setMaximumBlockCount(10000);
    result_ = new QPlainTextEdit;
    result_->setReadOnly(true);
    result_->setTextInteractionFlags(readable);
    result_->setAccessibleName(tr("Result"));
    panes_ = new QTabWidget;
    panes_->addTab(log_, tr("Activity Log"));
    panes_->addTab(result_, tr("Result"));
    return panes_;
}

void EditorWindow::buildFileMenu() {
    QMenu* file = menuBar()->addMenu(tr("&File"));
    QAction* newAction = file->addAction(tr("&New"), this, [this] { newWorkflow(); });
    newAction->setShortcut(QKeySequence::New);
    QAction* openAction = file->addAction(tr("&Open…"), this, [this] { openWorkflow(); });
    openAction->setShortcut(QKeySequence::Open);
    file->addSeparator();
    saveAction_ = file->addAction(tr("&Save"), this, [this] { save(); });
    saveAction_->setShortcut(QKeySequence::Save);
    QAction* saveAsAction = file->addAction(tr("Save &As…"), this, [this] { saveAs(); });
    // The platform's Save As key is not defined everywhere (no desktop, some themes): the usual one then.
    const QList<QKeySequence> saveAsKeys = QKeySequence::keyBindings(QKeySequence::SaveAs);
    saveAsAction->setShortcut(saveAsKeys.isEmpty() ? QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)
                                                   : saveAsKeys.front());
    saveAsAction_ = saveAsAction;
    file->addSeparator();
    QAction* close = file->addAction(tr("&Close"), this, &QWidget::close);
    close->setShortcut(QKeySequence::Close);
    // Every window is asked in turn; one that keeps its changes stops the quitting.
    // A pop-up's loop ends as each window closes (closeEvent).
    QAction* quit = file->addAction(tr("&Quit"), this, [] { QApplication::closeAllWindows(); });
    const QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
    quit->setShortcut(quitKeys.isEmpty() ? QKeySequence(Qt::CTRL | Qt::Key_Q) : quitKeys.front());
}

void EditorWindow::buildWorkflowMenu() {
    QMenu* workflow = menuBar()->addMenu(tr("&Workflow"));
    runAction_ = workflow->addAction(tr("&Run"), this, [this] { run(); });
    runAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    runWithEnvironmentAction_ =
        workflow->addAction(tr("Run with &Environment"), this, [this] { runWithEnvironment(); });
    runWithEnvironmentAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    runWithEnvironmentAction_->setToolTip(
        tr("Run with every $(NAME) parameter taken from the environment variable NAME"));
    workflow->addSeparator();
    // Both menus list what there is when they open: the plug-ins found, the actions in order.
    QMenu* add = workflow->addMenu(tr("&Add Action"));
    connect(add, &QMenu::aboutToShow, this, [this, add] {
        add->clear();
        if (!loader_) return;
        for (const auto& bundle : loader_->bundles()) {
            const QString name = displayName(bundle);
            const QString identifier = bundle->bundleIdentifier();
            add->addAction(name.isEmpty() ? identifier : name, this,
                           [this, identifier] { addWorkflowAction(identifier); });
        }
    });
    QMenu* remove = workflow->addMenu(tr("Re&move Action"));
    connect(remove, &QMenu::aboutToShow, this, [this, remove] {
        remove->clear();
        const auto& actions = session_->workflow().actions();
        for (size_t i = 0; i < actions.size(); ++i) {
            const auto bundle = actions[i]->bundle();
            const QString name = displayName(bundle);
            remove->addAction(QStringLiteral("%1  %2").arg(i).arg(name), this, [this, i] { removeWorkflowAction(i); });
        }
    });
}

QRect EditorWindow::initialGeometry(QSize wanted, QSize minimum, const QRect& available) {
    const QSize room(std::max(1, available.width() - kFrameAllowance),
                     std::max(1, available.height() - kFrameAllowance));
    const QSize size = wanted.expandedTo(minimum).boundedTo(room);
    return QRect(available.x() + (available.width() - size.width()) / 2,
                 available.y() + (available.height() - size.height()) / 2, size.width(), size.height());
}

void EditorWindow::placeOnScreen() {
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect available = screen->availableGeometry();
    // The forms at their natural size, with room for a dozen lines of log below them.
    const int formHeight = forms_ ? forms_->sizeHint().height() : 0;
    const int chrome = menuBar()->sizeHint().height() + statusBar()->sizeHint().height() + splitter_->handleWidth();
    const int panesHeight = std::max(panes_->minimumSizeHint().height(), 12 * fontMetrics().lineSpacing());
    const QSize wanted(std::max(forms_ ? forms_->sizeHint().width() + 24 : 0, 620), chrome + formHeight + panesHeight);
    // The window may be made as small as the screen needs; the forms then scroll.
    setMinimumSize(QSize(std::min(minimumSizeHint().width(), available.width() - kFrameAllowance),
                         std::min(minimumSizeHint().height(), available.height() - kFrameAllowance)));
    const QRect frame = initialGeometry(wanted, minimumSize(), available);
    setGeometry(frame);
    const int formsShare = std::min(formHeight, std::max(frame.height() - chrome - panesHeight, frame.height() / 2));
    splitter_->setSizes({formsShare, std::max(1, frame.height() - chrome - formsShare)});
}

void EditorWindow::showAndOpen() {
    if (!opened_ && !isVisible()) placeOnScreen();
    show();
    if (opened_) return;
    // What the actions hold as loaded is the starting point: a picture drawn at random for an
    // empty one is a change (closing then asks, and a run would need it saved).
    saved_ = documentData();
    noteStoredPasswords();
    opened_ = true;
    for (const auto& action : session_->workflow().actions())
        if (action->view()) action->opened();
    refreshModified();
    if (QLineEdit* first = views_.empty() ? nullptr : views_.front()->findChild<QLineEdit*>()) first->setFocus();
    activateWindow();
}

void EditorWindow::closeForms() {
    if (!opened_) return;
    opened_ = false;
    for (const auto& action : session_->workflow().actions())
        if (action->view()) action->closed();
}

void EditorWindow::updateAllParameters() {
    for (const auto& action : session_->workflow().actions()) action->updateParameters();
}

QByteArray EditorWindow::documentData() {
    const auto& actions = session_->workflow().actions();
    for (size_t i = 0; i < actions.size(); ++i) session_->document().setParameters(i, actions[i]->parameters());
    return session_->document().toData();
}

QByteArray EditorWindow::documentDataAsInForms() {
    WorkflowDocument document = session_->document();
    const auto& actions = session_->workflow().actions();
    for (size_t i = 0; i < actions.size(); ++i)
        document.setParameters(i, opened_ ? actions[i]->parametersAsInForm() : actions[i]->parameters());
    return document.toData();
}

bool EditorWindow::hasUnsavedChanges() { return documentDataAsInForms() != saved_; }

void EditorWindow::refreshModified() {
    if (saved_.isEmpty()) return;  // not shown yet
    const QByteArray now = documentDataAsInForms();
    setWindowModified(now != saved_);
    // What the status bar and the result pane say is about the document as it was then.
    if (!shownState_.isEmpty() && now != shownState_) {
        statusBar()->clearMessage();
        if (!resultOutOfDate_ && !result_->toPlainText().isEmpty()) {
            resultOutOfDate_ = true;
            result_->setPlainText(tr("Out of date: the workflow has changed since this run.") + QStringLiteral("\n\n") +
                                  result_->toPlainText());
        }
        shownState_.clear();
    }
}

void EditorWindow::noteStoredPasswords() {
    withStoredPassword_.clear();
    for (const auto& action : session_->workflow().actions()) {
        const Dictionary& parameters = action->parameters();
        if (parameters.contains(kPasswordCryptKey) && !parameters.value(kPasswordKey).toString().isEmpty())
            withStoredPassword_.push_back(action.get());
    }
}

bool EditorWindow::emptiesAStoredPassword() {
    for (const auto& action : session_->workflow().actions()) {
        if (std::find(withStoredPassword_.begin(), withStoredPassword_.end(), action.get()) ==
            withStoredPassword_.end())
            continue;
        const Value password = (opened_ ? action->parametersAsInForm() : action->parameters()).value(kPasswordKey);
        if (password.isString() && password.toString().isEmpty()) return true;
    }
    return false;
}

bool EditorWindow::save() {
    if (path_.isEmpty()) return saveAs();
    // An emptied password field would replace the stored password with none: only when asked to.
    if (emptiesAStoredPassword() && (!emptyPasswordPrompt_ || emptyPasswordPrompt_(this) != QMessageBox::Save)) {
        statusBar()->showMessage(tr("Not saved: the password is empty"));
        return false;
    }
    session_->setPath(path_);
    // Under the workflow's lock, so that a save and a command line writer take turns; the lock
    // goes with the save.
    if (Expected<void> locked = session_->lock(); !locked) {
        reportError(locked.faultText());
        return false;
    }
    struct Unlock {
        WorkflowSession& session;
        ~Unlock() { session.unlock(); }
    } unlock{*session_};
    // The lock makes writers take turns, but this window read the file when it opened: a
    // version that another writer saved since then is replaced only when the user says so.
    if (stampOf(path_) != diskStamp_ && (!changedOnDiskPrompt_ || changedOnDiskPrompt_(this) != QMessageBox::Save)) {
        statusBar()->showMessage(
            tr("Not saved: %1 was changed by another program").arg(QDir::toNativeSeparators(path_)));
        return false;
    }
    // The session brings every action's parameters up to date and makes every check of a save
    // first, as the command line's saves do.
    if (Expected<void> saved = session_->save(); !saved) {
        reportError(saved.faultText());
        return false;
    }
    diskStamp_ = stampOf(path_);
    saved_ = session_->document().toData();
    noteStoredPasswords();
    refreshModified();
    statusBar()->showMessage(tr("Saved %1").arg(QDir::toNativeSeparators(path_)));
    shownState_ = documentDataAsInForms();
    return true;
}

bool EditorWindow::saveAs() {
    QString chosen = savePathPrompt_ ? savePathPrompt_(this) : QString();
    if (chosen.isEmpty()) return false;
    const QString previous = path_;
    const std::optional<FileStamp> previousStamp = diskStamp_;
    path_ = chosen;
    // The file dialog has asked already whether a file there may be replaced.
    diskStamp_ = stampOf(path_);
    if (!save()) {
        path_ = previous;
        diskStamp_ = previousStamp;
        return false;
    }
    updateTitle();
    return true;
}

EditorWindow* EditorWindow::openWindow(const std::optional<QString>& path) {
    Expected<std::unique_ptr<EditorWindow>> opened =
        loader_ ? open(path, *loader_) : Fault{QStringLiteral("no plug-in loader")};
    if (!opened) {
        reportError(opened.faultText(), tr("The workflow was not opened"));
        return nullptr;
    }
    std::unique_ptr<EditorWindow> window = std::move(*opened);
    window->setUnsavedChangesPrompt(prompt_);
    window->setSavePathPrompt(savePathPrompt_);
    window->setOpenPathPrompt(openPathPrompt_);
    window->setChangedOnDiskPrompt(changedOnDiskPrompt_);
    window->setEmptyPasswordPrompt(emptyPasswordPrompt_);
    // The new window lives until it is closed.
    window->setAttribute(Qt::WA_DeleteOnClose);
    EditorWindow* shown = window.release();
    shown->showAndOpen();
    // A window of the same size would open exactly over this one: it opens a step down and to
    // the right, where the screen has room.
    if (shown->geometry().topLeft() == geometry().topLeft()) {
        const QRect available = screen() ? screen()->availableGeometry() : QRect();
        QPoint place = geometry().topLeft() + QPoint(kCascadeStep, kCascadeStep);
        if (!available.isEmpty() && !available.contains(QRect(place, shown->size())))
            place = geometry().topLeft() - QPoint(kCascadeStep, kCascadeStep);
        shown->move(place - (shown->geometry().topLeft() - shown->pos()));
    }
    return shown;
}

QString EditorWindow::proposedSavePath() const {
    if (!path_.isEmpty()) return path_;
    return QDir::home().filePath(tr("Untitled") + QStringLiteral(".workflow"));
}

EditorWindow* EditorWindow::newWorkflow() { return openWindow(std::nullopt); }

EditorWindow* EditorWindow::openWorkflow() {
    const QString chosen = openPathPrompt_ ? openPathPrompt_(this) : QString();
    if (chosen.isEmpty()) return nullptr;
    // A workflow is edited in one window at a time.
    const QString canonical = QFileInfo(chosen).canonicalFilePath();
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* editor = qobject_cast<EditorWindow*>(top);
        if (editor && editor->isVisible() && !editor->path().isEmpty() &&
            QFileInfo(editor->path()).canonicalFilePath() == canonical) {
            editor->raise();
            editor->activateWindow();
            return editor;
        }
    }
    if (!QFileInfo(chosen).isFile()) {
        reportError(tr("%1: no such workflow").arg(chosen), tr("The workflow was not opened"));
        return nullptr;
    }
    return openWindow(chosen);
}

bool EditorWindow::run() { return runWorkflow(false); }

bool EditorWindow::runWithEnvironment() { return runWorkflow(true); }

bool EditorWindow::runWorkflow(bool withEnvironment) {
    // A malformed automatic-login key stops the run here as on the command line: no record gets
    // a blob made with some other key.
    if (Expected<void> key = WorkflowSession::checkAutologinKey(); !key) {
        appendLogLine(key.faultText());
        showResult(key.faultText(), true);
        return false;
    }
    updateAllParameters();
    const auto& actions = session_->workflow().actions();
    // With the environment, the run works on copies filled in from it; the actions get their own
    // parameters back afterwards, so no value from the environment stays in a form or a document.
    std::vector<Dictionary> kept;
    struct Restore {
        const std::vector<std::shared_ptr<BundleAction>>& actions;
        std::vector<Dictionary>& kept;
        ~Restore() {
            for (size_t i = 0; i < kept.size(); ++i) actions[i]->setParameters(std::move(kept[i]));
        }
    } restore{actions, kept};
    if (withEnvironment) {
        const QString place = path_.isEmpty() ? tr("Untitled") : path_;
        std::vector<Dictionary> filled;
        for (size_t i = 0; i < actions.size(); ++i) {
            Dictionary parameters = actions[i]->parameters();
            Expected<void> substituted = WorkflowSession::substituteEnvironment(*actions[i], parameters, place, i);
            if (!substituted) {
                showResult(substituted.faultText(), true);
                return false;
            }
            filled.push_back(std::move(parameters));
        }
        for (size_t i = 0; i < actions.size(); ++i) {
            kept.push_back(actions[i]->parameters());
            actions[i]->setParameters(std::move(filled[i]));
        }
    }
    Expected<Value> items =
        session_->run(Value(Array{Value(Dictionary{})}), {}, WorkflowSession::ParameterUpdate::Already);
    if (!items) {
        // An action reports a failure by filling in the error; its output then does not count.
        const WorkflowSession::RunFailure& failure = *session_->failure();
        QString text = failure.error.localizedDescription().trimmed();
        if (failure.noResult)
            text = tr("The action gave no result.");
        else if (text.isEmpty())
            text = tr("The action failed (%1, code %2).").arg(failure.error.domain).arg(failure.error.code);
        showResult(text, true);
        return false;
    }
    showResult(describeResult(*items), false);
    return true;
}

void EditorWindow::showResult(const QString& text, bool failed) {
    result_->setPlainText(text);
    resultOutOfDate_ = false;
    panes_->setCurrentWidget(result_);
    statusBar()->showMessage(failed ? tr("The run failed: %1").arg(text) : tr("The run succeeded."));
    shownState_ = documentDataAsInForms();
}

void EditorWindow::appendLogLine(const QString& line) {
    // Lines may come with their own line feed; the pane adds one of its own.
    QString text = line;
    while (text.endsWith(u'\n')) text.chop(1);
    if (text.isEmpty()) return;
    log_->appendPlainText(text);
}

void EditorWindow::reportError(const QString& text, const QString& title) {
    statusBar()->showMessage(text);
    auto* box = new QMessageBox(QMessageBox::Warning, title.isEmpty() ? tr("The workflow was not saved") : title, text,
                                QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void EditorWindow::updateTitle() {
    QString name = path_.isEmpty() ? tr("Untitled") : QFileInfo(path_).fileName();
    setWindowTitle(QStringLiteral("%1[*] — halverd").arg(name));
}

bool EditorWindow::endSession(bool mayAsk) {
    EventQueue::shared().cancelLoops();
    if (!mayAsk) return true;
    QApplication::closeAllWindows();
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (qobject_cast<EditorWindow*>(widget) && widget->isVisible()) return false;
    return true;
}

void EditorWindow::closeEvent(QCloseEvent* event) {
    // A pop-up's loop (the picture picker's) holds the input: it ends first, as a cancel, and its
    // pop-up goes now. The close then goes on at once, so that closing every window (Quit, the
    // session ending) is answered in the same pass: the question about unsaved changes comes
    // with the pop-up gone and the input the host's again.
    EventQueue::shared().cancelLoops();
    if (opened_ && hasUnsavedChanges()) {
        QMessageBox::StandardButton answer = prompt_ ? prompt_(this) : QMessageBox::Cancel;
        if (answer == QMessageBox::Cancel || (answer == QMessageBox::Save && !save())) {
            event->ignore();
            return;
        }
    }
    closeForms();
    event->accept();
}

}  // namespace halverd::host
