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
    const QString* s = v.string();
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

// The record as the parameters make it, less its automatic-login blob, and the password the blob
// is made from, read once for the items of one run. The parameters do not change while the run
// appends its records, so every record the cache helps make is the one dictionaryFromUI() would
// make from the parameters themselves.
class QIMAddUser::RunRecordCache {
public:
    explicit RunRecordCache(QIMAddUser& action) : action_(action), previous_(action.runRecordCache_) {
        action_.runRecordCache_ = nullptr;
        record_ = action_.recordWithoutBlob(&withBlob_, &password_);
        // Every record of the run holds these fields once between them; each blob is its own.
        record_.shareEntries();
        action_.runRecordCache_ = this;
    }
    ~RunRecordCache() {
        if (password_ && !password_->isEmpty()) wipeBytes(password_->data(), size_t(password_->size()) * sizeof(QChar));
        action_.runRecordCache_ = previous_;
    }
    RunRecordCache(const RunRecordCache&) = delete;
    RunRecordCache& operator=(const RunRecordCache&) = delete;

    const Dictionary& record() const { return record_; }
    bool withBlob() const { return withBlob_; }
    const std::optional<QString>& password() const { return password_; }

private:
    QIMAddUser& action_;
    RunRecordCache* previous_;
    Dictionary record_;
    bool withBlob_ = false;
    std::optional<QString> password_;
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
    {
        std::optional<QString> clear = QIMCrypto::decryptData(*crypt.data(), std::nullopt, std::nullopt, nullptr);
        if (!clear) return fail(kPasswordError);
        if (!clear->isEmpty()) wipeBytes(clear->data(), size_t(clear->size()) * sizeof(QChar));
    }
    // Nor is a blob made with a key other than the one the setting names.
    if (parameters().value(u"autoLoginUser").boolValue() && !autologinKeyFromSetting()) return fail(kPasswordError);

    Value output = std::move(input);
    const RunRecordCache cache(*this);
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
        if (cache->withBlob()) appendAutologinBlob(record, cache->password());
        return record;
    }
    bool withBlob = false;
    std::optional<QString> password;
    Dictionary record = recordWithoutBlob(&withBlob, &password);
    if (withBlob) appendAutologinBlob(record, password);
    if (password && !password->isEmpty()) wipeBytes(password->data(), size_t(password->size()) * sizeof(QChar));
    return record;
}

Dictionary QIMAddUser::recordWithoutBlob(bool* withBlob, std::optional<QString>* password) {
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
    if (!crypt.isNone()) {
        record.appendNew(QStringLiteral("passwordCrypt"), crypt);
        if (*withBlob) {
            if (const QByteArray* data = crypt.data())
                *password = QIMCrypto::decryptData(*data, std::nullopt, std::nullopt, nullptr);
        }
    }
    return record;
}

void QIMAddUser::appendAutologinBlob(Dictionary& record, const std::optional<QString>& password) {
    if (auto blob = createAutologinDataBlobFromString(password))
        record.appendNew(QStringLiteral("autologinDataBlob"), std::move(*blob));
}

}  // namespace halverd
