/*
 * Turns the bytes of a catalog into a hash from original text to translation. fromData() checks
 * the header and the bounds of both string tables, then copies the strings out; catalogAtPath()
 * puts file reading and a cache shared by the process in front of it. translation() looks only in
 * the finished hash and needs neither the file nor the lock.
 */
#include "support/platform/MessageCatalog.h"

#include "support/platform/FileManager.h"

#include <map>
#include <mutex>

namespace halverd {

namespace {

constexpr uint32_t kMagic = 0x950412de;
constexpr uint32_t kMagicSwapped = 0xde120495;
constexpr qsizetype kHeaderSize = 28;

// The caller must have checked that four bytes lie at the offset. Going through uint8_t keeps a
// byte such as 0x80 from being widened as a negative char.
uint32_t readWord(const QByteArray& bytes, qsizetype offset, bool bigEndian) {
    auto b = [&](qsizetype i) { return uint32_t(uint8_t(bytes[offset + i])); };
    return bigEndian ? (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)) : (b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0));
}

}  // namespace

std::optional<MessageCatalog> MessageCatalog::fromData(const QByteArray& bytes, QString* error) {
    auto fail = [&](const char* reason) -> std::optional<MessageCatalog> {
        if (error) *error = QString::fromLatin1(reason);
        return std::nullopt;
    };
    if (bytes.size() < kHeaderSize) return fail("too short for a message catalog");
    bool bigEndian;
    // Read as little-endian first: a big-endian file then shows the swapped constant, which
    // settles the order for the words that follow.
    uint32_t magic = readWord(bytes, 0, false);
    if (magic == kMagic) bigEndian = false;
    else if (magic == kMagicSwapped) bigEndian = true;
    else return fail("not a message catalog (wrong magic number)");

    uint32_t revision = readWord(bytes, 4, bigEndian);
    // The upper half is the major revision: 0x00010001 passes as 1, 0x00020000 is refused.
    if ((revision >> 16) > 1) return fail("unknown message catalog revision");
    const uint64_t count = readWord(bytes, 8, bigEndian);
    const uint64_t originals = readWord(bytes, 12, bigEndian);
    const uint64_t translations = readWord(bytes, 16, bigEndian);
    const uint64_t size = uint64_t(bytes.size());
    // A table entry takes 8 bytes. With a size of 100 and a table at 28, at most (100 - 28) / 8 =
    // 9 entries fit. Each start is checked first, so the unsigned subtraction cannot wrap.
    if (originals > size || translations > size || count > (size - originals) / 8 || count > (size - translations) / 8)
        return fail("message tables lie outside the file");

    // One string of a table: its bytes up to the first zero byte (plural forms and the
    // terminator follow it), or nothing when it lies outside the file.
    auto stringAt = [&](uint64_t table, uint64_t index) -> std::optional<QByteArray> {
        uint64_t length = readWord(bytes, qsizetype(table + 8 * index), bigEndian);
        uint64_t offset = readWord(bytes, qsizetype(table + 8 * index + 4), bigEndian);
        if (offset > size || length > size - offset) return std::nullopt;
        QByteArray s = QByteArray::fromRawData(bytes.constData() + offset, qsizetype(length));
        qsizetype zero = s.indexOf('\0');
        // Copied, since s only borrows the file's bytes, which the catalog may outlive.
        return QByteArray(s.constData(), zero < 0 ? s.size() : zero);
    };

    MessageCatalog catalog;
    catalog.messages_.reserve(qsizetype(count));
    for (uint64_t i = 0; i < count; ++i) {
        auto key = stringAt(originals, i);
        auto text = stringAt(translations, i);
        if (!key || !text) return fail("a message lies outside the file");
        if (key->isEmpty() || text->isEmpty()) continue;  // the header, or an untranslated message
        catalog.messages_.insert(*key, QString::fromUtf8(*text));
    }
    return catalog;
}

std::shared_ptr<const MessageCatalog> MessageCatalog::catalogAtPath(const QString& path) {
    static std::mutex mutex;
    static std::map<QString, std::shared_ptr<const MessageCatalog>> cache;
    // Held through the loading too, so two threads asking for one path parse it once.
    std::lock_guard lock(mutex);
    auto it = cache.find(path);
    if (it != cache.end()) return it->second;
    std::shared_ptr<const MessageCatalog> catalog;
    if (auto bytes = FileManager::contentsAtPath(path)) {
        if (auto parsed = fromData(*bytes)) catalog = std::make_shared<const MessageCatalog>(std::move(*parsed));
    }
    cache.emplace(path, catalog);
    return catalog;
}

std::optional<QString> MessageCatalog::translation(const QString& key) const {
    auto it = messages_.constFind(key.toUtf8());
    if (it == messages_.constEnd()) return std::nullopt;
    return *it;
}

}  // namespace halverd
