// The action's form: loaded from its interface file, its controls bound to the parameters, the
// action as the text fields' delegate, the picture well's target and the receiver of every change
// of the password field.
#include "actions/AddUser/form/QIMAddUserForm.h"

#include "toolkit/Bindings.h"
#include "toolkit/FormHandle.h"
#include "core/Bundle.h"
#include "toolkit/TokenTextField.h"
#include "toolkit/PasswordAssistant.h"
#include "toolkit/CatalogTranslator.h"
#include "toolkit/PopUpButton.h"
#include "actions/AddUser/form/picker/PickerAccessibility.h"
#include "actions/AddUser/form/picker/UPPImageView.h"

#include "ui_AddUserForm.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QPainter>
#include <QWidget>

#include <functional>

namespace halverd {

// The first object of the form: it goes before the controls when the form goes, and with the
// action when the action goes first. Either way it leaves the action holding no control and the
// controls holding no reference to the action.
class QIMAddUserFormLink : public QObject {
public:
    QIMAddUserFormLink(QIMAddUserForm& action, QWidget* view) : QObject(view), action_(action) {}
    ~QIMAddUserFormLink() override {
        delete bindings;
        if (action_.mImageWell) action_.mImageWell->setTarget<QIMAddUserForm>(nullptr);
        action_.userName = nullptr;
        action_.shortName = nullptr;
        action_.passwordTextField = nullptr;
        action_._passwordButton = nullptr;
        action_.mImageWell = nullptr;
        action_._languageButton = nullptr;
        // The assistant stays while the action still retains it (between opened and closed).
        if (action_.retainedAssistant_.get() != action_._passwordAssistant) action_._passwordAssistant = nullptr;
        action_.setView(nullptr);
    }

    Bindings* bindings = nullptr;
    // The form's password assistant; the action retains it too while the form is open.
    std::shared_ptr<PasswordAssistantController> assistant;

private:
    QIMAddUserForm& action_;
};

namespace {

// A ring around a control that draws no focus of its own (the picture well) while it has the
// keyboard focus: a sibling just outside the control, above it, transparent to the mouse.
class FocusRing : public QWidget {
public:
    static constexpr int kWidth = 3;

    explicit FocusRing(QWidget* control) : QWidget(control->parentWidget()), control_(control) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        setObjectName(QStringLiteral("focusRing"));
        control->installEventFilter(this);
        hide();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == control_) {
            switch (event->type()) {
                case QEvent::FocusIn:
                case QEvent::FocusOut:
                case QEvent::Move:
                case QEvent::Resize:
                case QEvent::Show:
                case QEvent::Hide:
                    follow();
                    break;
                default:
                    break;
            }
        }
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(palette().color(QPalette::Highlight), kWidth);
        painter.setPen(pen);
        painter.drawRoundedRect(QRectF(rect()).adjusted(kWidth / 2.0, kWidth / 2.0, -kWidth / 2.0, -kWidth / 2.0), 4,
                                4);
    }

private:
    void follow() {
        const bool show = control_->hasFocus() && control_->isVisible();
        setGeometry(control_->geometry().adjusted(-kWidth - 1, -kWidth - 1, kWidth + 1, kWidth + 1));
        setVisible(show);
        if (show) raise();
    }
    QWidget* control_;
};

// The first edit of a field that shows a stored password's placeholder starts a new password:
// the edit replaces the placeholder instead of adding to it (the placeholder is no text of the
// user's). Keys that only move the cursor leave it alone.
// A password field undoes by clearing itself: undo, while the text typed over the placeholder is
// all there is, brings the stored password back instead (the placeholder and its encryption).
class PlaceholderEditGuard : public QObject {
public:
    PlaceholderEditGuard(QLineEdit* field, QString placeholder, std::function<bool()> restore)
        : QObject(field), field_(field), placeholder_(std::move(placeholder)), restore_(std::move(restore)) {
        field->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A field being destroyed is a line edit no more (its last events come from QWidget's
        // destructor): the cast then answers none and the filter leaves it alone.
        QLineEdit* field = watched == field_ ? qobject_cast<QLineEdit*>(watched) : nullptr;
        if (!field) return false;
        if (field->text() == placeholder_) {
            if (edits(event)) {
                field->selectAll();
                replaced_ = true;
            }
            return false;
        }
        if (replaced_ && event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->matches(QKeySequence::Undo)) {
            if (restore_ && restore_()) {
                replaced_ = false;
                return true;
            }
        }
        return false;
    }

private:
    static bool edits(QEvent* event) {
        if (event->type() == QEvent::InputMethod)
            return !static_cast<QInputMethodEvent*>(event)->commitString().isEmpty();
        if (event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete) return true;
        for (QKeySequence::StandardKey editing : {QKeySequence::Paste, QKeySequence::Cut, QKeySequence::DeleteEndOfWord,
                                                  QKeySequence::DeleteStartOfWord, QKeySequence::DeleteEndOfLine})
            if (key->matches(editing)) return true;
        const QString text = key->text();
        return !text.isEmpty() && text.at(0).isPrint() && !(key->modifiers() & Qt::ControlModifier);
    }

    QLineEdit* field_;
    QString placeholder_;
    std::function<bool()> restore_;
    bool replaced_ = false;
};

}  // namespace

FormHandle* QIMAddUserForm::loadView(FormHandle* parent) {
    if (view()) return view();
    installPickerAccessibility();
    auto* view = new QWidget(formWidget(parent));
    auto* link = new QIMAddUserFormLink(*this, view);
    // The interface file's texts are keys of the action bundle's catalog.
    CatalogTranslator::addFormContext(QStringLiteral("AddUserForm"), bundle());
    Ui::AddUserForm form;
    form.setupUi(view);

    userName = form.userName;
    shortName = form.shortName;
    passwordTextField = form.passwordTextField;
    _passwordButton = form.passwordButton;
    mImageWell = form.mImageWell;
    _languageButton = form.languageButton;

    link->assistant = std::make_shared<PasswordAssistantController>();
    _passwordAssistant = link->assistant.get();
    _passwordButton->setController(link->assistant);
    // The sheet rates what the user typed; neither the placeholder of a stored password nor a
    // variable reference is a password to rate.
    link->assistant->setTypedPasswordSource([this]() -> QString {
        if (!passwordTextField) return {};
        QString typed = passwordTextField->stringValue();
        if (typed == createBlotStringFromString(QStringLiteral("password")) || hasVariableForm(typed)) return {};
        return typed;
    });

    auto* bindings = new Bindings(*this, link);
    link->bindings = bindings;
    bindings->bindText(userName, QStringLiteral("userName"));
    bindings->bindText(shortName, QStringLiteral("shortName"));
    bindings->bindText(passwordTextField, QStringLiteral("password"),
                       [this] { passwordFieldsUpdates(passwordTextField); });
    bindings->bindText(form.passwordHint, QStringLiteral("passwordHint"));
    bindings->bindSwitch(form.isAdministrator, QStringLiteral("isAdministrator"));
    bindings->bindSwitch(form.autoLoginUser, QStringLiteral("autoLoginUser"));
    for (TokenTextField* field : {userName, shortName, passwordTextField})
        bindings->setDelegate(
            field, [this](TextField* ended) { controlTextDidEndEditing(static_cast<TokenTextField*>(ended)); });
    // A password chosen in the assistant is typed into the field for the user.
    QObject::connect(link->assistant.get(), &PasswordAssistantController::passwordChosen, bindings,
                     [this, bindings](const QString& password) {
                         if (passwordTextField) bindings->enterText(passwordTextField, password);
                     });

    new PlaceholderEditGuard(passwordTextField, createBlotStringFromString(QStringLiteral("password")),
                             [this] { return restoreStoredPassword(); });
    new FocusRing(mImageWell);
    mImageWell->setTarget(this);
    mImageWell->setAction(&QIMAddUserForm::pickUserPicture);

    formLink_.link = link;
    setView(formHandle(view));
    return formHandle(view);
}

QIMAddUserForm::QIMAddUserForm() = default;
QIMAddUserForm::~QIMAddUserForm() = default;

}  // namespace halverd
