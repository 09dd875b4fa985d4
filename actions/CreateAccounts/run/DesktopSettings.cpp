#include "actions/CreateAccounts/run/DesktopSettings.h"
#include "actions/CreateAccounts/run/ImageRoot.h"

#include <glib.h>
#include <unicode/uloc.h>

#include <memory>

namespace halverd::accounts {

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
        if (error) *error = detailText("the key file cannot be written");
        return std::nullopt;
    }
    QByteArray bytes(data, qsizetype(length));
    g_free(data);
    return bytes;
}

}  // namespace halverd::accounts
