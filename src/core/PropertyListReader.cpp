// The reader: XML by the reader of PropertyListXmlReader.cpp; binary by libplist's C API behind
// RAII, after the guards, its tree turned into values.
#include "PropertyListParts.h"
#include "core/HostText.h"

#include <QByteArrayView>
#include <QHash>
#include <QStringDecoder>

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

namespace halverd {

namespace {

using plist::depthFault;
using plist::kMaxDepth;
using plist::binaryFault;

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
        // Checked before the reader sees the file, and again here for what libplist reads of a
        // damaged one: a NUL would be cut by writers, so the value would not read back as itself.
        if (length > 0 && std::memchr(utf8, 0, length)) return fail(host::text("a string holds a NUL character"));
        *out = decoder(QByteArrayView(utf8, qsizetype(length)));
        if (decoder.hasError()) return fail(host::text("a string is not valid UTF-8"));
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

    // Frees what a small container of the reader's tree holds (the container itself stays, empty).
    // Large ones are left whole: libplist removes an element in time linear in their size.
    static void releaseContents(plist_t node) {
        constexpr uint32_t kSmall = 64;
        const plist_type type = plist_get_node_type(node);
        if (type == PLIST_ARRAY) {
            if (plist_array_get_size(node) > kSmall) return;
            while (plist_array_get_size(node) > 0) plist_array_remove_item(node, 0);
        } else if (type == PLIST_DICT) {
            if (plist_dict_get_size(node) > kSmall) return;
            while (plist_dict_get_size(node) > 0) {
                plist_dict_iter raw = nullptr;
                plist_dict_new_iter(node, &raw);
                Iterator it(raw);
                char* rawKey = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, raw, &rawKey, &item);
                CBuffer key(rawKey);
                if (!rawKey) return;
                plist_dict_remove_item(node, rawKey);
            }
        }
    }

    bool convert(plist_t node, int depth, Value* out) {
        if (depth > kMaxDepth) return fail(depthFault());
        switch (plist_get_node_type(node)) {
        case PLIST_ARRAY: return array(node, depth, out);
        case PLIST_DICT: return dictionary(node, depth, out);
        case PLIST_KEY:
        case PLIST_NONE: return fail(host::text("it holds an element of no known type"));
        default: return scalar(node, out);
        }
    }

    bool scalar(plist_t node, Value* out) {
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            *out = Value(b != 0);
            return true;
        }
        case PLIST_UINT: return integer(node, out);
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
        default: return fail(host::text("it holds an element of no known type"));
        }
    }

    bool integer(plist_t node, Value* out) {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // The reader keeps integers in 64 bits and marks those above the signed range apart
        // from negative ones; a fresh node of the same bits carries the negative mark, so a
        // node that differs from it is an unsigned integer no value here can hold. It is
        // refused rather than read as a negative number.
        if (u > uint64_t(std::numeric_limits<int64_t>::max())) {
            Node signedForm(plist_new_uint(u));
            if (!plist_compare_node_value(node, signedForm.get()))
                return fail(host::text("an integer is larger than %1").arg(std::numeric_limits<int64_t>::max()));
        }
        *out = Value(int64_t(u));
        return true;
    }

    bool array(plist_t node, int depth, Value* out) {
        Array items;
        items.reserve(plist_array_get_size(node));
        plist_array_iter raw = nullptr;
        plist_array_new_iter(node, &raw);
        Iterator it(raw);
        for (;;) {
            plist_t item = nullptr;
            plist_array_next_item(node, raw, &item);
            if (!item) break;
            Value v;
            if (!convert(item, depth + 1, &v)) return false;
            // The root's items are let go of as soon as they are built, so that the reader's
            // tree shrinks while the value grows: the two are never held whole at once.
            if (depth == 0) releaseContents(item);
            items.push_back(std::move(v));
        }
        *out = Value(std::move(items));
        return true;
    }

    bool dictionary(plist_t node, int depth, Value* out) {
        Dictionary entries;
        entries.reserve(plist_dict_get_size(node));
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
            // A key given twice (a damaged file can do that) keeps its first place and its
            // last value, as setting it again would.
            entries.set(k, std::move(v));
        }
        *out = Value(std::move(entries));
        return true;
    }
};

// Reads the bytes into a value; `release` (when given) is called once libplist needs the bytes
// no more, before the value is built.
Expected<Value> read(const QByteArray& bytes, const std::function<void()>& release) {
    auto refuse = [](const QString& reason) { return Fault{reason}; };
    if (bytes.isEmpty()) return refuse(host::text("the file is empty"));
    if (uint64_t(bytes.size()) > std::numeric_limits<uint32_t>::max())
        return refuse(host::text("the file is too large for a property list"));
    const auto length = uint32_t(bytes.size());
    const bool binary = plist_is_binary(bytes.constData(), length) != 0;

    if (!binary) {
        // A text property list must at least begin like XML; anything else is no property list,
        // and the XML reader need not look at it. A UTF-8 byte-order mark, which editors write,
        // may come first.
        qsizetype i = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
        if (i >= bytes.size() || bytes[i] != '<')
            return refuse(host::text("neither an XML nor a binary property list"));
        return plist::readXml(bytes);
    }
    if (auto why = binaryFault(bytes)) return refuse(*why);
    plist_t raw = nullptr;
    plist_from_bin(bytes.constData(), length, &raw);
    Node root(raw);
    if (release) release();
    if (!root)
        return refuse(host::text("damaged binary property list"));

    Reader reader;
    Value value;
    if (!reader.convert(root.get(), 0, &value)) return refuse(reader.error);
    return value;
}


}  // namespace

Expected<Value> propertyListFromData(const QByteArray& bytes) { return read(bytes, {}); }

Expected<Value> propertyListFromData(QByteArray&& bytes) {
    return read(bytes, [&] { bytes = QByteArray(); });
}

}  // namespace halverd
