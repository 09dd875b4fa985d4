#include "support/platform/PropertyList.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QHash>
#include <QJsonValue>
#include <QSet>
#include <QStringDecoder>

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

namespace halverd {

namespace {

// Deeper documents are refused: nothing the product stores nests this far, and a limit keeps
// a hostile file from exhausting the stack in the conversion (or in the destruction of values).
constexpr int kMaxDepth = 512;

// Owned libplist node trees and buffers.
struct NodeDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

struct MallocDeleter {
    void operator()(void* p) const { std::free(p); }
};
using CBuffer = std::unique_ptr<char, MallocDeleter>;
using Iterator = std::unique_ptr<void, MallocDeleter>;

struct Reader {
    QString error;
    // Reading stops at the first invalid string, so one decoder serves the whole document.
    QStringDecoder decoder{QStringDecoder::Utf8, QStringDecoder::Flag::Stateless};
    // Dictionary keys repeat from item to item; each distinct key is decoded once and shared.
    QHash<QByteArray, QString> keys;

    bool fail(QString reason) {
        if (error.isEmpty()) error = std::move(reason);
        return false;
    }

    bool text(const char* utf8, size_t length, QString* out) {
        *out = decoder(QByteArrayView(utf8, qsizetype(length)));
        if (decoder.hasError()) return fail(QStringLiteral("a string is not valid UTF-8"));
        return true;
    }

    bool internedKey(const char* utf8, QString* out) {
        const QByteArray bytes = QByteArray::fromRawData(utf8, qsizetype(std::strlen(utf8)));
        auto it = keys.constFind(bytes);
        if (it != keys.constEnd()) {
            *out = *it;
            return true;
        }
        if (!text(bytes.constData(), size_t(bytes.size()), out)) return false;
        keys.insert(QByteArray(bytes.constData(), bytes.size()), *out);
        return true;
    }

    bool convert(plist_t node, int depth, Value* out) {
        if (depth > kMaxDepth) return fail(QStringLiteral("nested deeper than %1 levels").arg(kMaxDepth));
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            *out = Value(b != 0);
            return true;
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(node, &u);
            // The reader keeps integers in 64 bits and marks those above the signed range apart
            // from negative ones; a fresh node of the same bits carries the negative mark, so a
            // node that differs from it is an unsigned integer no value here can hold. It is
            // refused rather than read as a negative number.
            if (u > uint64_t(std::numeric_limits<int64_t>::max())) {
                Node signedForm(plist_new_uint(u));
                if (!plist_compare_node_value(node, signedForm.get()))
                    return fail(QStringLiteral("an integer is larger than %1").arg(std::numeric_limits<int64_t>::max()));
            }
            *out = Value(int64_t(u));
            return true;
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            *out = Value(d);
            return true;
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* p = plist_get_string_ptr(node, &length);
            QString s;
            if (!text(p ? p : "", p ? size_t(length) : 0, &s)) return false;
            *out = Value(std::move(s));
            return true;
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char* p = plist_get_data_ptr(node, &length);
            *out = Value(p ? QByteArray(p, qsizetype(length)) : QByteArray(""));
            return true;
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            *out = Value(Date{double(sec) + double(usec) / 1e6});
            return true;
        }
        case PLIST_UID: {
            uint64_t u = 0;
            plist_get_uid_val(node, &u);
            *out = Value(Uid{u});
            return true;
        }
        case PLIST_ARRAY: {
            Array items;
            uint32_t n = plist_array_get_size(node);
            items.reserve(n);
            plist_array_iter raw = nullptr;
            plist_array_new_iter(node, &raw);
            Iterator it(raw);
            for (;;) {
                plist_t item = nullptr;
                plist_array_next_item(node, raw, &item);
                if (!item) break;
                Value v;
                if (!convert(item, depth + 1, &v)) return false;
                items.push_back(std::move(v));
            }
            *out = Value(std::move(items));
            return true;
        }
        case PLIST_DICT: {
            Dictionary entries;
            const uint32_t n = plist_dict_get_size(node);
            entries.reserve(n);
            // A large dictionary's keys are appended without a search; a key given twice (a
            // damaged file can do that) keeps its first place and its last value, as setting it
            // again would. Small ones, the common case, are cheaper to search than to hash.
            const bool large = n > 32;
            QSet<QString> seen;
            if (large) seen.reserve(qsizetype(n));
            plist_dict_iter raw = nullptr;
            plist_dict_new_iter(node, &raw);
            Iterator it(raw);
            for (;;) {
                char* rawKey = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, raw, &rawKey, &item);
                CBuffer key(rawKey);
                if (!item) break;
                QString k;
                if (!internedKey(rawKey ? rawKey : "", &k)) return false;
                Value v;
                if (!convert(item, depth + 1, &v)) return false;
                if (!large || seen.contains(k)) {
                    entries.set(k, std::move(v));
                } else {
                    seen.insert(k);
                    entries.appendNew(k, std::move(v));
                }
            }
            *out = Value(std::move(entries));
            return true;
        }
        case PLIST_KEY:
        case PLIST_NONE:
        default:
            return fail(QStringLiteral("it holds an element of no known type"));
        }
    }
};

// The binary reader of libplist 2.2 aborts the process (an assertion) when a dictionary key holds
// a NUL character, and its writer cuts strings at one. Such strings are refused before the reader
// sees them: every object of the binary offset table that is a string (ASCII or UTF-16) is looked
// at for a NUL. A table that does not add up is left to the reader, which refuses it.
bool binaryStringsHoldNul(const QByteArray& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const uint64_t size = uint64_t(bytes.size());
    constexpr uint64_t kHeader = 8, kTrailer = 32;
    if (size < kHeader + kTrailer) return false;
    auto bigEndian = [&](uint64_t at, unsigned width) {
        uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[at + i];
        return v;
    };
    const unsigned char* trailer = p + size - kTrailer;
    const unsigned offsetSize = trailer[6];
    const uint64_t objects = bigEndian(size - kTrailer + 8, 8);
    const uint64_t table = bigEndian(size - kTrailer + 24, 8);
    if (offsetSize == 0 || offsetSize > 8 || table >= size || objects > (size - table) / offsetSize) return false;
    for (uint64_t i = 0; i < objects; ++i) {
        const uint64_t offset = bigEndian(table + i * offsetSize, offsetSize);
        if (offset >= size) continue;
        const unsigned marker = p[offset];
        const unsigned kind = marker >> 4;
        if (kind != 0x5 && kind != 0x6) continue;
        uint64_t length = marker & 0xF;
        uint64_t start = offset + 1;
        if (length == 0xF) {
            if (start >= size || (p[start] >> 4) != 0x1) continue;
            const unsigned width = 1u << (p[start] & 0xF);
            if (width > 8 || start + 1 + width > size) continue;
            length = bigEndian(start + 1, width);
            start += 1 + width;
        }
        const uint64_t unit = kind == 0x6 ? 2 : 1;
        if (start > size || length > (size - start) / unit) continue;
        for (uint64_t j = 0; j < length; ++j) {
            const uint64_t at = start + j * unit;
            if (p[at] == 0 && (unit == 1 || p[at + 1] == 0)) return true;
        }
    }
    return false;
}

// --- Writing through libplist --------------------------------------------------------------

Node nodeFromValue(const Value& value) {
    switch (value.type()) {
    case Value::Type::None: return nullptr;
    case Value::Type::Boolean: return Node(plist_new_bool(*value.boolean() ? 1 : 0));
    case Value::Type::Integer: return Node(plist_new_uint(uint64_t(*value.integer())));
    case Value::Type::Real: return Node(plist_new_real(*value.real()));
    case Value::Type::String: return Node(plist_new_string(value.string()->toUtf8().constData()));
    case Value::Type::Data: {
        const QByteArray& d = *value.data();
        return Node(plist_new_data(d.constData(), uint64_t(d.size())));
    }
    case Value::Type::Date: {
        double t = value.date()->secondsSince2001;
        if (!std::isfinite(t)) t = 0;
        double whole = std::floor(t);
        double clamped = std::clamp(whole, double(std::numeric_limits<int32_t>::min()),
                                    double(std::numeric_limits<int32_t>::max()));
        int32_t usec = whole == clamped ? int32_t(std::lround((t - whole) * 1e6)) : 0;
        int32_t sec = int32_t(clamped);
        if (usec >= 1000000 && sec < std::numeric_limits<int32_t>::max()) {
            ++sec;
            usec -= 1000000;
        }
        return Node(plist_new_date(sec, std::min(usec, 999999)));
    }
    case Value::Type::Uid: return Node(plist_new_uid(value.uid()->value));
    case Value::Type::Array: {
        Node array(plist_new_array());
        for (const Value& item : *value.array()) {
            // An absent value has no form; it is left out rather than written as something else.
            if (Node child = nodeFromValue(item)) plist_array_append_item(array.get(), child.release());
        }
        return array;
    }
    case Value::Type::Dictionary: {
        Node dict(plist_new_dict());
        for (const auto& [key, item] : *value.dictionary()) {
            if (Node child = nodeFromValue(item))
                plist_dict_set_item(dict.get(), key.toUtf8().constData(), child.release());
        }
        return dict;
    }
    }
    return nullptr;
}

// --- JSON ----------------------------------------------------------------------------------
// QJsonObject sorts its keys, so the structure is laid out here (in the value's own order, with
// the indentation QJsonDocument uses) and every scalar is encoded by QJsonDocument itself.

QByteArray jsonScalar(const QJsonValue& v) {
    QByteArray doc = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return doc.mid(1, doc.size() - 2);  // strip the surrounding [ ]
}

// A string goes out as its UTF-8 text in quotes when nothing in it needs an escape (no quote,
// backslash or control character: the common case by far); QJsonDocument encodes the others.
void appendJsonString(const QString& text, QByteArray& out) {
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c == u'"' || c == u'\\' || c.unicode() == 0x7F || c.isSurrogate()) {
            out += jsonScalar(QJsonValue(text));
            return;
        }
    }
    out += '"';
    out += text.toUtf8();
    out += '"';
}

QString isoDate(const Date& date) {
    static const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    double ms = std::round(date.secondsSince2001 * 1000.0);
    if (!std::isfinite(ms)) ms = 0;
    QDateTime t = epoch.addMSecs(qint64(ms));
    return t.toString(qint64(ms) % 1000 == 0 ? Qt::ISODate : Qt::ISODateWithMs);
}

void writeJson(const Value& value, int indent, QByteArray& out) {
    auto newline = [&](int level) {
        out += '\n';
        out.append(QByteArray(level * 4, ' '));
    };
    switch (value.type()) {
    case Value::Type::None: out += "null"; return;
    case Value::Type::Boolean: out += *value.boolean() ? "true" : "false"; return;
    case Value::Type::Integer: out += QByteArray::number(qlonglong(*value.integer())); return;
    case Value::Type::Real:
        // JSON has no form for infinities and NaN; QJsonDocument writes them as null.
        out += jsonScalar(QJsonValue(*value.real()));
        return;
    case Value::Type::String: appendJsonString(*value.string(), out); return;
    case Value::Type::Data:
        // Base64 text needs no escape.
        out += '"';
        out += value.data()->toBase64();
        out += '"';
        return;
    case Value::Type::Date: out += jsonScalar(QJsonValue(isoDate(*value.date()))); return;
    case Value::Type::Uid: out += QByteArray::number(qulonglong(value.uid()->value)); return;
    case Value::Type::Array: {
        const Array& items = *value.array();
        if (items.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const Value& item : items) {
            if (item.isNone()) continue;
            if (!first) out += ',';
            first = false;
            newline(indent + 1);
            writeJson(item, indent + 1, out);
        }
        newline(indent);
        out += ']';
        return;
    }
    case Value::Type::Dictionary: {
        const Dictionary& entries = *value.dictionary();
        if (entries.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, item] : entries) {
            if (item.isNone()) continue;
            if (!first) out += ',';
            first = false;
            newline(indent + 1);
            appendJsonString(key, out);
            out += ": ";
            writeJson(item, indent + 1, out);
        }
        newline(indent);
        out += '}';
        return;
    }
    }
}

}  // namespace

std::optional<Value> propertyListFromData(const QByteArray& bytes, QString* error) {
    auto refuse = [&](const QString& reason) -> std::optional<Value> {
        if (error) *error = reason;
        return std::nullopt;
    };
    if (bytes.isEmpty()) return refuse(QStringLiteral("the file is empty"));
    if (uint64_t(bytes.size()) > std::numeric_limits<uint32_t>::max())
        return refuse(QStringLiteral("the file is too large for a property list"));
    const auto length = uint32_t(bytes.size());
    const bool binary = plist_is_binary(bytes.constData(), length) != 0;

    plist_t raw = nullptr;
    if (binary) {
        if (binaryStringsHoldNul(bytes)) return refuse(QStringLiteral("a string holds a NUL character"));
        plist_from_bin(bytes.constData(), length, &raw);
    } else {
        // A text property list must at least begin like XML; anything else is no property list,
        // and the XML reader need not look at it. A UTF-8 byte-order mark, which editors write,
        // is skipped: the XML reader does not expect one.
        qsizetype start = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        qsizetype i = start;
        while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
        if (i >= bytes.size() || bytes[i] != '<')
            return refuse(QStringLiteral("neither an XML nor a binary property list"));
        plist_from_xml(bytes.constData() + start, length - uint32_t(start), &raw);
    }
    Node root(raw);
    if (!root)
        return refuse(binary ? QStringLiteral("damaged binary property list")
                             : QStringLiteral("not a well-formed XML property list"));

    Reader reader;
    Value value;
    if (!reader.convert(root.get(), 0, &value)) return refuse(reader.error);
    return value;
}

QByteArray dataFromPropertyList(const Value& value, PropertyListFormat format) {
    if (value.isNone()) return {};
    if (format == PropertyListFormat::Json) {
        QByteArray out;
        writeJson(value, 0, out);
        out += '\n';
        return out;
    }
    Node root = nodeFromValue(value);
    if (!root) return {};
    char* raw = nullptr;
    uint32_t length = 0;
    if (format == PropertyListFormat::Xml) {
        plist_to_xml(root.get(), &raw, &length);
    } else {
        plist_to_bin(root.get(), &raw, &length);
    }
    if (!raw) return {};
    QByteArray out(raw, qsizetype(length));
    if (format == PropertyListFormat::Xml) {
        plist_to_xml_free(raw);
        // The document type line points at an outside DTD that no reader here fetches or needs;
        // documents are written without it.
        const qsizetype start = out.indexOf("<!DOCTYPE");
        const qsizetype root = out.indexOf("<plist");
        if (start >= 0 && root > start) {
            const qsizetype end = out.indexOf('>', start);
            if (end > start && end < root) out.remove(start, end + 1 - start + (out.at(end + 1) == '\n' ? 1 : 0));
        }
    } else {
        plist_to_bin_free(raw);
    }
    return out;
}

std::optional<qsizetype> firstCharacterXmlCannotHold(QStringView text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if ((c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE || c == 0xFFFF) return i;
    }
    return std::nullopt;
}

namespace {

QString xmlRefusalText(const QString& what, const QString& text, qsizetype at) {
    return QStringLiteral("%1 holds the character U+%2, which XML cannot hold")
        .arg(what, QStringLiteral("%1").arg(uint(text[at].unicode()), 4, 16, QLatin1Char('0')).toUpper());
}

std::optional<QString> xmlRefusal(const Value& value, const QString& where, int depth) {
    if (depth > kMaxDepth) return std::nullopt;  // deeper values are never read in the first place
    if (const QString* s = value.string()) {
        if (auto at = firstCharacterXmlCannotHold(*s))
            return xmlRefusalText(where.isEmpty() ? QStringLiteral("a string") : where, *s, *at);
    } else if (const Array* a = value.array()) {
        for (size_t i = 0; i < a->size(); ++i)
            if (auto why = xmlRefusal((*a)[i], QStringLiteral("element %1").arg(i), depth + 1)) return why;
    } else if (const Dictionary* d = value.dictionary()) {
        for (const auto& [key, item] : *d) {
            if (auto at = firstCharacterXmlCannotHold(key)) return xmlRefusalText(QStringLiteral("a key"), key, *at);
            if (auto why = xmlRefusal(item, QStringLiteral("\"%1\"").arg(key), depth + 1)) return why;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<QString> whyXmlCannotHold(const Value& value) { return xmlRefusal(value, QString(), 0); }

}  // namespace halverd
