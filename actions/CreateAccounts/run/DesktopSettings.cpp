/*
 * Checks GLib key files and sets string values in them, working on bytes in memory and touching no
 * file itself. Both entry points parse through one helper, so they accept the same syntax.
 */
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

Expected<void> load(GKeyFile* file, const QByteArray& bytes) {
    GError* why = nullptr;
    // Without these flags the parse would drop comments and translations for other locales, and
    // writing the file back would lose them.
    const auto flags = GKeyFileFlags(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
    if (g_key_file_load_from_data(file, bytes.constData(), gsize(bytes.size()), flags, &why)) return {};
    // The message is copied into the fault before its GError is freed.
    const Fault fault{QString::fromUtf8(why ? why->message : "not a key file")};
    if (why) g_error_free(why);
    return fault;
}

}  // namespace

Expected<void> isKeyFile(const QByteArray& bytes) {
    KeyFilePointer file(g_key_file_new());
    return load(file.get(), bytes);
}

Expected<QByteArray> keyFileWithValues(const std::optional<QByteArray>& existing,
                                       const std::vector<KeyFileValue>& values) {
    KeyFilePointer file(g_key_file_new());
    // Absent or empty content starts a new key file; content that does not parse is a fault, never
    // overwritten.
    if (existing && !existing->isEmpty()) HALVERD_TRY(load(file.get(), *existing));
    // Missing groups are created, and a later entry for the same group and key replaces an earlier
    // one.
    for (const KeyFileValue& v : values)
        g_key_file_set_string(file.get(), v.group.toUtf8().constData(), v.key.toUtf8().constData(),
                              v.value.toUtf8().constData());
    gsize length = 0;
    gchar* data = g_key_file_to_data(file.get(), &length, nullptr);
    if (!data) return Fault{detailText("the key file cannot be written")};
    QByteArray bytes(data, qsizetype(length));
    g_free(data);
    return bytes;
}

}  // namespace halverd::accounts
