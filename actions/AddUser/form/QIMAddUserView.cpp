// The form's side of the action: what happens when the view opens and closes, and how the
// parameters are brought up to date from the form. With no form open (headless), every field,
// the well and the pop-up are none, and none of them stores anything.
#include "actions/AddUser/form/QIMAddUserForm.h"

#include "actions/AddUser/run/QIMAddUserLanguage.h"

#include "actions/AddUser/form/picker/UPPImageView.h"
#include "actions/AddUser/form/picker/UserPicturePickerController.h"
#include "actions/AddUser/form/QIMFormatter.h"
#include "toolkit/FormHandle.h"
#include "core/Bundle.h"
#include "toolkit/TokenTextField.h"
#include "toolkit/PasswordAssistant.h"
#include "toolkit/Image.h"
#include "toolkit/PopUpButton.h"

#include <QWidget>

namespace halverd {

namespace {

bool isEmptyString(const Value& value) { return value == Value(QString()); }

// The name fields' formatters; the short name and the password take Roman input only.
void setUpNameFields(TokenTextField* userName, TokenTextField* shortName, TokenTextField* passwordTextField) {
    const QStringList romanOnly{QString::fromUtf16(kAllRomanInputSourcesLocale)};
    if (userName) userName->setFormatter(QIMFormatter::maxLengthFormatter(kFullNameMaxLength));
    if (shortName) {
        shortName->setFormatter(QIMFormatter::unixNameFormatter());
        shortName->cell()->setAllowedInputSourceLocales(romanOnly);
    }
    if (passwordTextField) passwordTextField->cell()->setAllowedInputSourceLocales(romanOnly);
}

// What the well says when there are no stock pictures to pick from in `folder`.
QString noUserPicturesText(const std::shared_ptr<Bundle>& bundle, const QString& folder) {
    QString text = bundle ? bundle->localizedStringForKey(QStringLiteral("noUserPicturesMessage"), QString(), QString())
                          : QString();
    if (text.isEmpty() || text == QStringLiteral("noUserPicturesMessage"))
        text = QStringLiteral("No user pictures were found in “%1”.");
    return text.arg(folder);
}

// Selects the stored language in the menu of `button`, or the default one when none is stored.
void selectStoredLanguage(PopUpButton& button, const QString& stored) {
    qsizetype index = -1;
    if (stored.isEmpty()) {
        // Without a stored language, the item the default falls on (a region's language when
        // the menu lists only that).
        for (const QString& candidate : defaultLanguageCandidates()) {
            index = button.indexOfItemWithRepresentedObject(Value(candidate));
            if (index >= 0) break;
        }
    } else {
        index = button.indexOfItemWithRepresentedObject(Value(stored));
    }
    if (index < 0 && !stored.isEmpty()) {
        // A stored language that the list leaves out (set from the command line, or an older
        // list) is shown by its name and kept as it is stored: opening changes nothing.
        Menu menu = button.menu();
        const std::optional<LanguageMenuEntry> entry =
            languageMenuEntry(stored, LocaleServices::autoupdatingCurrentLocale());
        menu.addItem({entry ? entry->title : stored, Value(stored)});
        button.setMenu(std::move(menu));
        button.sizeToFit();
        index = button.numberOfItems() - 1;
    }
    if (index >= 0) button.selectItemAtIndex(index);
}

}  // namespace

void QIMAddUserForm::opened() {
    setUpNameFields(userName, shortName, passwordTextField);

    // The assistant works over the form's window; the action keeps it until closed().
    if (_passwordAssistant) {
        _passwordAssistant->setBaseWindow(view() ? formWidget(view())->window() : nullptr);
        retainedAssistant_ = _passwordAssistant->shared_from_this();
    }
    // The key comes from the assistant's own bundle, not the action's.
    if (_passwordButton) {
        std::shared_ptr<Bundle> assistantBundle = Bundle::bundleForClass<PasswordAssistantButton>();
        _passwordButton->setImage(assistantBundle ? imageForResource(*assistantBundle, QStringLiteral("key"))
                                                  : nullptr);
    }

    // A stored encryption of a password that is not empty shows as the placeholder, made from
    // the parameter's key so that it tells nothing of the password, not even its length.
    openedPassword_.reset();
    openedPasswordCrypt_.reset();
    if (passwordTextField && parameters().contains(u"passwordCrypt") &&
        !isEmptyString(stringForParameter(QStringLiteral("password")))) {
        passwordTextField->setStringValue(createBlotStringFromString(QStringLiteral("password")));
        openedPassword_ = parameters().value(u"password");
        openedPasswordCrypt_ = parameters().value(u"passwordCrypt");
    }

    // A new controller puts a random stock picture into the well.
    if (mImageWell) _uppController = UserPicturePickerController::initWithImageView(mImageWell);
    if (_uppController && _uppController->picturesArray().empty()) {
        // Nothing to pick from: the well says so rather than inviting a click that opens nothing.
        const QString text = noUserPicturesText(bundle(), UserPicturePickerController::userPicturesDirectory());
        mImageWell->setToolTip(text);
        logString(text, true);
    }
    if (_uppController) {
        Value storedPath = stringForParameter(QStringLiteral("userImagePath"));
        if (isEmptyString(storedPath)) {
            // An empty library leaves the well without a path: nothing is stored then.
            if (const std::optional<QString>& path = mImageWell->imagePath()) {
                willChangeValueForKey(QStringLiteral("userImagePath"));
                parameters().set(QStringLiteral("userImagePath"), Value(*path));
                didChangeValueForKey(QStringLiteral("userImagePath"));
            }
        } else {
            _uppController->setImageWellData(storedPath.toString());
        }
    }

    buildLanguagesMenu();
    const QString stored = stringForParameter(QStringLiteral("userLanguage")).toString();
    if (_languageButton) selectStoredLanguage(*_languageButton, stored);

    BundleAction::opened();
}

void QIMAddUserForm::updateParameters() {
    // Copies of what the form holds, without change notifications: the form shows them already.
    // A picture chosen a moment ago counts although its flash has not ended yet.
    if (_uppController) _uppController->commitPendingChoice();
    if (mImageWell) {
        if (const std::optional<QString>& path = mImageWell->imagePath())
            parameters().set(QStringLiteral("userImagePath"), Value(*path));
    }
    if (_languageButton) {
        std::optional<MenuItem> selected = _languageButton->selectedItem();
        if (selected && !selected->representedObject.isNone())
            parameters().set(QStringLiteral("userLanguage"), selected->representedObject);
    }
    // The password field's text, and its protection.
    QIMAddUser::updateParameters();
}

Dictionary QIMAddUserForm::parametersAsInForm() {
    // The text fields and switches are stored as they change (their bindings); the picture and
    // the language are what updateParameters() takes from the form. The password's encryption
    // is the one thing updateParameters() adds: a password typed since is already a change.
    Dictionary parameters = this->parameters();
    std::optional<QString> picture = mImageWell ? mImageWell->imagePath() : std::nullopt;
    if (_uppController) {
        if (std::optional<QString> pending = _uppController->pendingChoicePath()) picture = pending;
    }
    if (picture) parameters.set(QStringLiteral("userImagePath"), Value(*picture));
    if (_languageButton) {
        std::optional<MenuItem> selected = _languageButton->selectedItem();
        if (selected && !selected->representedObject.isNone())
            parameters.set(QStringLiteral("userLanguage"), selected->representedObject);
    }
    return parameters;
}

void QIMAddUserForm::validateParameters() {
    // Without a password field there is no text to store, and none is never stored.
    if (!passwordTextField) return;
    Value typed(passwordTextField->stringValue());
    Value stored = stringForParameter(QStringLiteral("password"));
    // Identity, not equality: the field hands back the stored object itself while unchanged.
    if (typed.isSameObject(stored)) return;
    willChangeValueForKey(QStringLiteral("password"));
    parameters().set(QStringLiteral("password"), typed);
    didChangeValueForKey(QStringLiteral("password"));
}

bool QIMAddUserForm::restoreStoredPassword() {
    if (!passwordTextField || !openedPassword_ || !openedPasswordCrypt_) return false;
    passwordTextField->setStringValue(createBlotStringFromString(QStringLiteral("password")));
    willChangeValueForKey(QStringLiteral("password"));
    parameters().set(QStringLiteral("password"), *openedPassword_);
    parameters().set(QStringLiteral("passwordCrypt"), *openedPasswordCrypt_);
    didChangeValueForKey(QStringLiteral("password"));
    return true;
}

void QIMAddUserForm::controlTextDidEndEditing(TokenTextField* object) {
    if (!object || object != userName) return;
    // The field's text is tested, not the parameter.
    if (!shortName || !shortName->stringValue().isEmpty()) return;
    // The short-name field follows the parameter through its binding.
    suggestShortNameFrom(userName->stringValue());
}

void QIMAddUserForm::pickUserPicture(void* sender) {
    // The pick runs a nested loop; the controller stays alive through it even if the form
    // closes meanwhile.
    std::shared_ptr<UserPicturePickerController> controller = _uppController;
    if (!controller) return;
    controller->pickUserPicture(sender);
    // The keyboard goes back to the form's window once the pop-up's loop is over.
    if (QWidget* form = view() ? formWidget(view())->window() : nullptr; form && form->isVisible())
        form->activateWindow();
}

void QIMAddUserForm::closed() {
    if (_passwordAssistant) _passwordAssistant->windowDidEndSheet(nullptr);
    // Without its form the assistant lives only as long as this retain.
    if (!formLink_.link) _passwordAssistant = nullptr;
    retainedAssistant_.reset();
    if (_uppController) _uppController->stopAnimations();
    _uppController.reset();
    BundleAction::closed();
}

void QIMAddUserForm::buildLanguagesMenu() {
    std::optional<Value> identifiers = languagesFromFile(languageListFilePath());
    // One locale for the whole menu, taken afresh at every build.
    const Locale current = LocaleServices::autoupdatingCurrentLocale();
    Menu menu(QStringLiteral("Languages"));
    for (LanguageMenuEntry& entry : languageMenuEntries(identifiers, current))
        menu.addItem({std::move(entry.title), Value(std::move(entry.identifier))});
    if (!_languageButton) return;
    _languageButton->setMenu(std::move(menu));
    _languageButton->sizeToFit();
}

}  // namespace halverd
