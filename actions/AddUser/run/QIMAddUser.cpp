// The run: the action checks its parameters and its input, has the password protected, and
// appends a freshly built account record to the record list of every workflow item.
#include "actions/AddUser/run/QIMAddUser.h"

#include "core/AutologinKey.h"
#include "core/Bundle.h"
#include "core/InstallPaths.h"
#include "core/QIMCrypto.h"

#include <QFileInfo>

namespace halverd {

namespace {

constexpr char16_t kInvalidInput[] = u"invalidInputErrorMessage";
constexpr char16_t kUserNameError[] = u"userNameErrorMessage";
constexpr char16_t kShortNameError[] = u"shortNameErrorMessage";
constexpr char16_t kUserPictureError[] = u"userPictureErrorMessage";
constexpr char16_t kPasswordError[] = u"passwordErrorText";

bool isEmptyText(const Value& v) {
    const std::optional<QString> s = v.string();
    return s && s->isEmpty();
}

// Every element is a workflow item (a dictionary) whose record list, when it has one, is an array.
bool holdsOnlyWorkflowItems(const Array& items) {
    for (const Value& item : items) {
        const Dictionary* d = item.dictionary();
        if (!d) return false;
        const Value* records = d->find(kUserArrayKey);
        if (records && !records->isArray()) return false;
    }
    return true;
}

constexpr char kDefaultPicturesDirectory[] = "/Library/User Pictures";

}  // namespace

QString QIMAddUser::stockPicturesDirectory() {
    const QString setting = qEnvironmentVariable("HALVERD_USER_PICTURES");
    if (!setting.isEmpty()) return setting;
    if (QFileInfo(QString::fromUtf8(kDefaultPicturesDirectory)).isDir())
        return QString::fromUtf8(kDefaultPicturesDirectory);
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty()) dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    QStringList candidates;
    for (const QString& dir : dataDirs.split(u':', Qt::SkipEmptyParts))
        candidates << (dir.endsWith(u'/') ? dir : dir + u'/') + QStringLiteral("pixmaps/faces");
    candidates << paths::dataDirectory() + QStringLiteral("/User Pictures");
    for (const QString& candidate : candidates)
        if (QFileInfo(candidate).isDir()) return candidate;
    return QString::fromUtf8(kDefaultPicturesDirectory);
}

// The record as the parameters make it, less its automatic-login blob, and what the blobs are
// made from (the decrypted password and the key in force), read once for the items of one run.
// The parameters and the key setting do not change while the run appends its records, so every
// record the cache helps make is the one dictionaryFromUI() would make from the parameters
// themselves.
class QIMAddUser::RunRecordCache {
public:
    // `password` is the decryption of the stored password; `key` the automatic-login key, when
    // the account logs in automatically.
    RunRecordCache(QIMAddUser& action, std::optional<QString> password, const std::optional<AutologinKey>& key)
        : action_(action), previous_(action.runRecordCache_) {
        action_.runRecordCache_ = nullptr;
        bool withBlob = false;
        record_ = action_.recordWithoutBlob(&withBlob);
        // Every record of the run holds these fields once between them; each blob is its own.
        record_.shareEntries();
        if (withBlob && password && key && password->isValidUtf16()) blobs_.emplace(*password, *key);
        if (password && !password->isEmpty()) wipeBytes(password->data(), size_t(password->size()) * sizeof(QChar));
        action_.runRecordCache_ = this;
    }
    ~RunRecordCache() { action_.runRecordCache_ = previous_; }
    RunRecordCache(const RunRecordCache&) = delete;
    RunRecordCache& operator=(const RunRecordCache&) = delete;

    const Dictionary& record() const { return record_; }
    // What makes the blob of every record, or none when the records take none.
    const std::optional<AutologinBlobMaker>& blobs() const { return blobs_; }

private:
    QIMAddUser& action_;
    RunRecordCache* previous_;
    Dictionary record_;
    std::optional<AutologinBlobMaker> blobs_;
};

QIMAddUser::QIMAddUser() = default;
QIMAddUser::~QIMAddUser() = default;

bool QIMAddUser::initWithDefinition(const Dictionary& definition, bool fromArchive) {
    return BundleAction::initWithDefinition(definition, fromArchive);
}

void QIMAddUser::updateParameters() {
    validateParameters();
    doPasswordMagic();
    BundleAction::updateParameters();
}

// Without a form there is no password field, and no text of it to store.
void QIMAddUser::validateParameters() {}

Value QIMAddUser::runWithInput(const Value& input, Error* error) { return runWithInput(Value(input), error); }

// The items are changed in place when the host gave them up; a copy of a value shares them, so
// the version above changes nothing of the caller's.
Value QIMAddUser::runWithInput(Value&& input, Error* error) {
    // Every check comes before the first item is touched: a failed run changes no item. The
    // error (and with it its trace and activity-log line) is made only when the host asks for it.
    auto fail = [&](const char16_t* key) {
        if (error) *error = errorForKey(QString::fromUtf16(key));
        return input;
    };
    if (!isInputValid(input) || !holdsOnlyWorkflowItems(*input.array())) return fail(kInvalidInput);
    if (isEmptyText(stringForParameter(QStringLiteral("userName")))) return fail(kUserNameError);
    if (isEmptyText(stringForParameter(QStringLiteral("shortName")))) return fail(kShortNameError);
    if (isEmptyText(stringForParameter(QStringLiteral("userImagePath")))) {
        // The text says where the stock pictures are, to choose one of them.
        if (error) {
            const QString key = QString::fromUtf16(kUserPictureError);
            QString text = bundle() ? bundle()->localizedStringForKey(key, QStringLiteral(""), QString()) : key;
            if (text.contains(u"%1")) text = text.arg(stockPicturesDirectory());
            sendTraceMessage(text, getActionDetail(), QStringLiteral("failure"));
            *error = errorForCode(0, text);
        }
        return input;
    }
    doPasswordMagic();
    // The record carries the encrypted password for the next step of the build, which decrypts
    // it; one that does not decrypt with the key in force (made with another key file, damaged,
    // or no key file at all) would pass on an account that cannot get its password, and a blob
    // asked for could not be made.
    const Value crypt = parameters().value(u"passwordCrypt");
    if (!crypt.data()) return fail(kPasswordError);
    // The one decryption of the run: the blobs, when the records take them, are made from it.
    std::optional<QString> clear = QIMCrypto::decryptData(*crypt.data(), std::nullopt, std::nullopt, nullptr);
    if (!clear) return fail(kPasswordError);
    // Nor is a blob made with a key other than the one the setting names. The setting is read
    // once a run: a run made after it changed uses the new key.
    std::optional<AutologinKey> key;
    if (parameters().value(u"autoLoginUser").boolValue()) {
        const Expected<AutologinKey> setting = autologinKeyFromSetting();
        if (!setting) {
            if (!clear->isEmpty()) wipeBytes(clear->data(), size_t(clear->size()) * sizeof(QChar));
            return fail(kPasswordError);
        }
        key = *setting;
    }

    Value output = std::move(input);
    const RunRecordCache cache(*this, std::move(clear), key);
    const QString userArrayKey = QString::fromUtf16(kUserArrayKey);
    for (Value& item : *output.mutableArray()) {
        Dictionary* dictionary = item.mutableDictionary();
        // Whoever else holds the former record list keeps it as it was: the list is copied
        // when it is shared and grows in place when this item alone holds it, so a run through
        // many actions costs no more per action than the records it adds.
        if (Value* former = dictionary->find(kUserArrayKey))
            former->mutableArray()->push_back(Value(dictionaryFromUI()));
        else
            dictionary->set(userArrayKey, Value(Array{Value(dictionaryFromUI())}));
    }
    logActionSuccess();
    return output;
}

Dictionary QIMAddUser::dictionaryFromUI() {
    if (const RunRecordCache* cache = runRecordCache_) {
        Dictionary record = cache->record();
        if (cache->blobs()) record.appendNew(QStringLiteral("autologinDataBlob"), cache->blobs()->make());
        return record;
    }
    bool withBlob = false;
    Dictionary record = recordWithoutBlob(&withBlob);
    if (!withBlob) return record;
    const Value crypt = parameters().value(u"passwordCrypt");
    std::optional<QString> password =
        crypt.data() ? QIMCrypto::decryptData(*crypt.data(), std::nullopt, std::nullopt, nullptr) : std::nullopt;
    if (auto blob = createAutologinDataBlobFromString(password))
        record.appendNew(QStringLiteral("autologinDataBlob"), std::move(*blob));
    if (password && !password->isEmpty()) wipeBytes(password->data(), size_t(password->size()) * sizeof(QChar));
    return record;
}

Dictionary QIMAddUser::recordWithoutBlob(bool* withBlob) {
    const Value crypt = parameters().value(u"passwordCrypt");
    *withBlob = !crypt.isNone() && parameters().value(u"autoLoginUser").boolValue();
    Dictionary record;
    record.reserve(crypt.isNone() ? 6 : *withBlob ? 8 : 7);
    record.appendNew(QStringLiteral("userName"), stringForParameter(QStringLiteral("userName")));
    record.appendNew(QStringLiteral("shortName"), stringForParameter(QStringLiteral("shortName")));
    record.appendNew(QStringLiteral("isAdminUser"), parameters().value(u"isAdministrator"));
    record.appendNew(QStringLiteral("userImagePath"), stringForParameter(QStringLiteral("userImagePath")));
    record.appendNew(QStringLiteral("passwordHint"), stringForParameter(QStringLiteral("passwordHint")));
    record.appendNew(QStringLiteral("userLanguage"), parameters().value(u"userLanguage"));
    if (!crypt.isNone()) record.appendNew(QStringLiteral("passwordCrypt"), crypt);
    return record;
}

}  // namespace halverd
