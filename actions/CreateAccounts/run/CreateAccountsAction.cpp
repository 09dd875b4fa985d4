#include "actions/CreateAccounts/run/CreateAccountsAction.h"

#include "actions/CreateAccounts/run/AccountCreator.h"
#include "actions/CreateAccounts/run/RunningSystem.h"
#include "core/Bundle.h"
#include "core/PrintableText.h"
#include "core/VariableReference.h"
#include "core/QIMCrypto.h"

#include <QObject>

#include <algorithm>
#include <iterator>
#include <vector>

namespace halverd {

namespace {

constexpr char16_t kUserArray[] = u"kUserArrayKey";

// The clear password of a record, decrypted with the key in force; nothing when it does not
// decrypt.
std::optional<QByteArray> decryptedPassword(const Dictionary& record) {
    const Value crypt = record.value(u"passwordCrypt");
    if (!crypt.data()) return std::nullopt;
    std::optional<QString> clear = QIMCrypto::decryptData(*crypt.data());
    if (!clear) return std::nullopt;
    QByteArray bytes = clear->toUtf8();
    std::fill(clear->begin(), clear->end(), QChar(0));
    return bytes;
}

// The account options a record may hold; a record without them is made as the image makes
// accounts. A value of the wrong kind is refused, never ignored.
std::optional<accounts::AccountFault> readOptions(const Dictionary& record, accounts::AccountRequest& request) {
    auto wrong = [&](const char* key) {
        return accounts::AccountFault{
            request.shortName, QStringLiteral("invalidOptionFault"), {QString::fromLatin1(key)}};
    };
    auto strings = [](const Value& value, QStringList* out) {
        if (!value.array()) return false;
        for (const Value& entry : *value.array()) {
            if (!entry.string()) return false;
            out->append(*entry.string());
        }
        return true;
    };
    if (const Value shell = record.value(u"loginShell"); !shell.isNone()) {
        if (!shell.string()) return wrong("loginShell");
        request.loginShell = shell.string()->trimmed();
    }
    if (const Value groups = record.value(u"extraGroups"); !groups.isNone() && !strings(groups, &request.extraGroups))
        return wrong("extraGroups");
    if (const Value uid = record.value(u"userID"); !uid.isNone()) {
        if (!uid.integer() || *uid.integer() < 0 || *uid.integer() > 0xffffffffLL) return wrong("userID");
        request.userID = uint(*uid.integer());
    }
    if (const Value keys = record.value(u"sshAuthorizedKeys");
        !keys.isNone() && !strings(keys, &request.sshAuthorizedKeys))
        return wrong("sshAuthorizedKeys");
    request.expirePassword = record.value(u"expirePassword").boolValue();
    request.lockPassword = record.value(u"lockPassword").boolValue();
    return std::nullopt;
}

// A fault and the image root it is said of.
struct ItemFault {
    accounts::AccountFault fault;
    QString root;
};

using ImageRequests = std::vector<std::pair<accounts::AccountCreator, std::vector<accounts::AccountRequest>>>;

// An item that names an image holds its records, and records are dictionaries: anything else is a
// fault of the step before, never a run that does nothing.
std::optional<ItemFault> checkItemShape(size_t index, const Value& list, const QString& rootPath) {
    const QString item = QString::number(index);
    if (list.isNone() && !rootPath.isEmpty())
        return ItemFault{{{}, QStringLiteral("itemWithoutRecordsErrorMessage"), {item, rootPath}}, rootPath};
    if (!list.isNone() && !list.array())
        return ItemFault{
            {{}, QStringLiteral("recordsNotAListErrorMessage"), {item, QString::fromLatin1(list.typeName())}},
            rootPath};
    for (size_t entry = 0; list.array() && entry < list.array()->size(); ++entry)
        if (const Value& record = (*list.array())[entry]; !record.dictionary())
            return ItemFault{{{},
                              QStringLiteral("recordNotADictionaryErrorMessage"),
                              {item, QString::number(entry), QString::fromLatin1(record.typeName())}},
                             rootPath};
    return std::nullopt;
}

// The checks of an image opened for an item, before any of its records is read.
std::optional<ItemFault> checkOpenedImage(accounts::AccountCreator& creator, const QString& rootPath,
                                          bool allowRunningSystem, const QString& autoLoginSession) {
    // This machine's own accounts are changed only when the action says so: the folder
    // opened, which every change goes through, is compared, never the path again.
    struct stat opened {};
    opened.st_dev = creator.root().device();
    opened.st_ino = creator.root().inode();
    if (!allowRunningSystem && creator.root().exists() && accounts::isRunningSystemRoot(opened))
        return ItemFault{{{}, QStringLiteral("runningSystemErrorMessage"), {rootPath}}, rootPath};
    creator.setAutoLoginSession(autoLoginSession);
    if (auto fault = creator.checkImage()) return ItemFault{*fault, rootPath};
    if (auto fault = creator.checkHashMethod()) return ItemFault{*fault, rootPath};
    return std::nullopt;
}

// The clear passwords of an item, wiped however the item ends.
struct Passwords {
    std::vector<QByteArray> clear;
    Passwords() = default;
    Passwords(const Passwords&) = delete;
    Passwords& operator=(const Passwords&) = delete;
    ~Passwords() {
        for (QByteArray& password : clear) wipeBytes(password);
    }
};

// The request a record asks for, with its clear password kept apart in passwords.
std::optional<accounts::AccountFault> readRequest(const Dictionary& record, accounts::AccountRequest& request,
                                                  Passwords& passwords) {
    request.shortName = record.value(u"shortName").toString();
    request.fullName = record.value(u"userName").toString();
    request.administrator = record.value(u"isAdminUser").boolValue();
    request.autoLogin = record.contains(u"autologinDataBlob");
    request.picturePath = record.value(u"userImagePath").toString();
    request.hint = record.value(u"passwordHint").toString();
    request.language = record.value(u"userLanguage").toString();
    if (auto fault = readOptions(record, request)) return fault;
    if (!record.contains(u"passwordCrypt"))
        return accounts::AccountFault{request.shortName, QStringLiteral("noPasswordFault"), {}};
    std::optional<QByteArray> password = decryptedPassword(record);
    if (!password) return accounts::AccountFault{request.shortName, QStringLiteral("passwordDecryptFault"), {}};
    // An account of the image that anyone can log in to without a password is never made.
    if (password->isEmpty()) return accounts::AccountFault{request.shortName, QStringLiteral("emptyPasswordFault"), {}};
    passwords.clear.push_back(std::move(*password));
    return std::nullopt;
}

// The requests of an item's records, each with its password hashed for the image of `creator`.
std::optional<accounts::AccountFault> readRequests(const accounts::AccountCreator& creator, const Value& list,
                                                   std::vector<accounts::AccountRequest>& requests) {
    Passwords passwords;
    for (const Value& entry : *list.array()) {
        const Dictionary* record = entry.dictionary();
        if (!record) continue;
        accounts::AccountRequest request;
        if (auto fault = readRequest(*record, request, passwords)) return fault;
        requests.push_back(std::move(request));
    }
    // Hashing is the cost of many accounts: the item's passwords are hashed side by side.
    const std::vector<std::optional<QByteArray>> hashes = creator.hashPasswords(passwords.clear);
    for (size_t i = 0; i < requests.size(); ++i) {
        if (!hashes[i]) return accounts::AccountFault{requests[i].shortName, QStringLiteral("noPasswordFault"), {}};
        requests[i].hash = *hashes[i];
    }
    return std::nullopt;
}

// Each image is locked from its check to its last write, in the order of their paths, so that
// two runs that name the same images never wait for each other in a ring.
std::optional<ItemFault> lockImages(const ImageRequests& images, std::vector<accounts::ImageLock>& locks) {
    std::vector<QString> paths;
    for (const auto& image : images) paths.push_back(image.first.root().path());
    std::sort(paths.begin(), paths.end());
    for (const QString& path : paths) {
        const auto image =
            std::find_if(images.begin(), images.end(), [&](const auto& i) { return i.first.root().path() == path; });
        // Another process may hold the lock for ever: the wait is bounded (HALVERD_LOCK_TIMEOUT).
        const double timeout = accounts::lockTimeout().value_or(60.0);
        Expected<accounts::ImageLock> lock = accounts::ImageLock::acquire(image->first.root(), timeout);
        if (!lock)
            return ItemFault{{{},
                              QStringLiteral("unreadableSettingsErrorMessage"),
                              {path + QStringLiteral("/etc"), lock.faultText()}},
                             path};
        if (lock->busy()) {
            const QString seconds = QString::number(timeout);
            if (const std::optional<pid_t> holder = lock->holder())
                return ItemFault{
                    {{}, QStringLiteral("imageLockedByErrorMessage"), {path, seconds, QString::number(*holder)}}, path};
            return ItemFault{{{}, QStringLiteral("imageLockedErrorMessage"), {path, seconds}}, path};
        }
        locks.push_back(std::move(*lock));
    }
    return std::nullopt;
}

}  // namespace

CreateAccountsAction::~CreateAccountsAction() = default;

QString CreateAccountsAction::localizedText(const QString& key, const QStringList& arguments) const {
    const QString text = bundle() ? bundle()->localizedStringForKey(key, QString(), QString()) : key;
    // %1 to %9 are filled in one pass, so that an argument holding "%2" stays as it is.
    QString filled;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const int n = i + 1 < text.size() && text[i] == u'%' ? text[i + 1].digitValue() : -1;
        if (n >= 1 && n <= arguments.size()) {
            filled += arguments[n - 1];
            ++i;
        } else {
            filled += text[i];
        }
    }
    return filled;
}

Error CreateAccountsAction::errorForFault(const accounts::AccountFault& fault, const QString& root,
                                          const SourceLocation& where) {
    QString text = localizedText(fault.key, fault.arguments);
    if (fault.account.isEmpty() && fault.key.endsWith(u"Fault")) {
        text = localizedText(QStringLiteral("recordErrorMessage"), {root, text});
    } else if (!fault.account.isEmpty()) {
        // The fault of an account is said in the sentence that names the account and the image.
        const bool whole = fault.key == u"applyErrorMessage" || fault.key == u"applyNotRestoredErrorMessage";
        text = whole ? localizedText(fault.key, {fault.account, root, fault.arguments.value(0)})
                     : localizedText(QStringLiteral("accountErrorMessage"), {fault.account, root, text});
    }
    // Names and paths stay on the one line of the message.
    text = printableText(text);
    sendTraceMessage(text, getActionDetail(), QStringLiteral("failure"), where);
    return errorForCode(0, text);
}

namespace {

// What the action's parameters say for every item.
struct RunSettings {
    QString parameterRoot;
    QString adminGroup;
    bool allowRunningSystem = false;
    QString autoLoginSession;
};

// Opens and checks the image of each item and reads its requests; items that name one image
// are one change of it (the action's own image root names it for every item), checked
// together, so that it is changed all or nothing. The first fault, or nothing.
std::optional<ItemFault> imagesOfItems(const Value& input, const RunSettings& settings, ImageRequests& images) {
    for (size_t index = 0; index < input.array()->size(); ++index) {
        const Dictionary* fields = (*input.array())[index].dictionary();
        const Value ownRoot = fields ? fields->value(kImageRootKey) : Value();
        const QString rootPath =
            ownRoot.string() && !ownRoot.string()->isEmpty() ? *ownRoot.string() : settings.parameterRoot;
        const Value list = fields ? fields->value(kUserArray) : Value();
        if (auto shape = checkItemShape(index, list, rootPath)) return shape;
        if (!list.array() || list.array()->empty()) continue;
        if (rootPath.isEmpty()) return ItemFault{{{}, QStringLiteral("noImageRootErrorMessage"), {}}, {}};
        if (hasVariableReferenceForm(rootPath))
            return ItemFault{{{}, QStringLiteral("imageRootReferenceErrorMessage"), {rootPath}}, rootPath};
        accounts::AccountCreator creator(rootPath, settings.adminGroup);
        if (auto opened = checkOpenedImage(creator, rootPath, settings.allowRunningSystem, settings.autoLoginSession))
            return opened;
        const QString root = creator.root().path();
        std::vector<accounts::AccountRequest> requests;
        if (auto fault = readRequests(creator, list, requests)) return ItemFault{*fault, root};
        auto same = std::find_if(images.begin(), images.end(),
                                 [&](const auto& image) { return image.first.root().path() == root; });
        if (same == images.end())
            images.emplace_back(std::move(creator), std::move(requests));
        else
            std::move(requests.begin(), requests.end(), std::back_inserter(same->second));
    }
    return std::nullopt;
}

}  // namespace

std::optional<accounts::AccountFault> CreateAccountsAction::applyToImage(
    accounts::AccountCreator& creator, const std::vector<accounts::AccountRequest>& requests) {
    const QString root = creator.root().path();
    return creator.apply(
        requests,
        [&](const QString& name) {
            logString(printableText(localizedText(QStringLiteral("accountCreatedMessage"), {name, root})), true);
        },
        [&](const QString& warning) {
            logString(printableText(localizedText(QStringLiteral("warningMessage"), {root, warning})), true);
        });
}

Value CreateAccountsAction::runWithInput(const Value& input, Error* error) {
    auto failWith = [&](const accounts::AccountFault& fault, const QString& root,
                        const SourceLocation& where = SourceLocation::current()) {
        if (error) *error = errorForFault(fault, root, where);
        return input;
    };
    if (!isInputValid(input)) {
        if (error) *error = errorForKey(QStringLiteral("invalidInputErrorMessage"));
        return input;
    }
    if (accounts::effectiveUserId() != 0) return failWith({{}, QStringLiteral("notRootErrorMessage"), {}}, {});

    const RunSettings settings{stringForParameter(QString::fromUtf16(kImageRootKey)).toString(),
                               stringForParameter(QString::fromUtf16(kAdminGroupKey)).toString(),
                               parameters().value(kAllowRunningSystemKey).boolValue(),
                               stringForParameter(QString::fromUtf16(kAutoLoginSessionKey)).toString().trimmed()};
    accounts::setDetailTextSource([bundle = bundle()](const QString& english) {
        return bundle ? bundle->localizedStringForKey(english, QString(), QString()) : english;
    });
    // Every image is checked before any is changed.
    ImageRequests images;
    if (auto fault = imagesOfItems(input, settings, images)) return failWith(fault->fault, fault->root);
    std::vector<accounts::ImageLock> locks;
    if (auto locked = lockImages(images, locks)) return failWith(locked->fault, locked->root);
    for (auto& [creator, requests] : images)
        if (auto fault = creator.recover()) return failWith(*fault, creator.root().path());
    for (auto& [creator, requests] : images)
        if (auto fault = creator.check(requests)) return failWith(*fault, creator.root().path());
    for (auto& [creator, requests] : images)
        if (auto fault = applyToImage(creator, requests)) return failWith(*fault, creator.root().path());
    logActionSuccess();
    return input;
}

Expected<void> CreateAccountsAction::contributeToExport(Dictionary& account, bool) {
    const QString key = QString::fromUtf16(kAdminGroupKey);
    if (!account.contains(key)) account.set(key, stringForParameter(key).toString());
    return {};
}

}  // namespace halverd
