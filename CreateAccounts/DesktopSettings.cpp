#include "CreateAccounts/DesktopSettings.h"

#include <glib.h>
#include <unicode/uloc.h>

#include <memory>

namespace halverd::accounts {

std::optional<QString> localeNameForLanguage(const QString& identifier) {
    if (identifier.trimmed().isEmpty()) return std::nullopt;
    const QByteArray given = identifier.trimmed().toUtf8();
    UErrorCode status = U_ZERO_ERROR;
    char canonical[ULOC_FULLNAME_CAPACITY];
    uloc_forLanguageTag(QByteArray(given).replace('_', '-').constData(), canonical, int(sizeof canonical), nullptr,
                        &status);
    if (U_FAILURE(status) || canonical[0] == '\0') {
        status = U_ZERO_ERROR;
        uloc_canonicalize(given.constData(), canonical, int(sizeof canonical), &status);
        if (U_FAILURE(status)) return std::nullopt;
    }
    char likely[ULOC_FULLNAME_CAPACITY];
    status = U_ZERO_ERROR;
    uloc_addLikelySubtags(canonical, likely, int(sizeof likely), &status);
    if (U_FAILURE(status)) return std::nullopt;
    char language[ULOC_LANG_CAPACITY];
    char country[ULOC_COUNTRY_CAPACITY];
    status = U_ZERO_ERROR;
    uloc_getLanguage(likely, language, int(sizeof language), &status);
    uloc_getCountry(likely, country, int(sizeof country), &status);
    if (U_FAILURE(status) || language[0] == '\0') return std::nullopt;
    QString name = QString::fromLatin1(language);
    const QString region = QString::fromLatin1(country);
    // A region of digits ("001", the world) is no country of a locale name.
    if (region.size() == 2 && region[0].isLetter()) name += u'_' + region;
    return name + QStringLiteral(".UTF-8");
}

namespace {

struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFilePointer = std::unique_ptr<GKeyFile, KeyFileDeleter>;

bool load(GKeyFile* file, const QByteArray& bytes, QString* error) {
    GError* why = nullptr;
    const auto flags = GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    if (g_key_file_load_from_data(file, bytes.constData(), gsize(bytes.size()), flags, &why)) return true;
    if (error) *error = QString::fromUtf8(why ? why->message : "not a key file");
    if (why) g_error_free(why);
    return false;
}

}  // namespace

bool isKeyFile(const QByteArray& bytes, QString* error) {
    KeyFilePointer file(g_key_file_new());
    return load(file.get(), bytes, error);
}

std::optional<QByteArray> keyFileWithValues(const std::optional<QByteArray>& existing,
                                            const std::vector<KeyFileValue>& values, QString* error) {
    KeyFilePointer file(g_key_file_new());
    if (existing && !existing->isEmpty() && !load(file.get(), *existing, error)) return std::nullopt;
    for (const KeyFileValue& v : values)
        g_key_file_set_string(file.get(), v.group.toUtf8().constData(), v.key.toUtf8().constData(),
                              v.value.toUtf8().constData());
    gsize length = 0;
    gchar* data = g_key_file_to_data(file.get(), &length, nullptr);
    if (!data) {
        if (error) *error = QStringLiteral("the key file cannot be written");
        return std::nullopt;
    }
    QByteArray bytes(data, qsizetype(length));
    g_free(data);
    return bytes;
}

}  // namespace halverd::accounts
