#include "core/PropertyList.h"
#include "core/HostText.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QHash>
#include <QJsonValue>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QXmlStreamReader>

#include <plist/plist.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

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
        if (depth > kMaxDepth) return fail(host::text("nested deeper than %1 levels").arg(kMaxDepth));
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
                    return fail(host::text("an integer is larger than %1").arg(std::numeric_limits<int64_t>::max()));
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
                // The root's items are let go of as soon as they are built, so that the reader's
                // tree shrinks while the value grows: the two are never held whole at once.
                if (depth == 0) releaseContents(item);
                items.push_back(std::move(v));
            }
            *out = Value(std::move(items));
            return true;
        }
        case PLIST_DICT: {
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
        case PLIST_KEY:
        case PLIST_NONE:
        default:
            return fail(host::text("it holds an element of no known type"));
        }
    }
};

// --- Guards run before libplist builds a tree ------------------------------------------------

// Values that shared references may build, at the least; a larger file may build as many values
// as it has bytes (every reference costs a byte or more, so no file whose containers are each
// referred to once comes near that).
constexpr uint64_t kMinValueBudget = uint64_t(1) << 20;

QString depthFault() { return host::text("nested deeper than %1 levels").arg(kMaxDepth); }

// libplist's binary reader recurses once per level of nesting, and builds a container anew for
// every reference to it. Before it sees a binary list, the object graph is walked here without
// recursion, from the top object through the offset table and the containers' references: the
// depth and the number of values the reader would build are measured (each object once), and a
// container that holds itself is refused. The reader of 2.2 also aborts the process (an
// assertion) on a dictionary key holding a NUL character, and its writer cuts strings at one:
// every string object of the table is looked at for a NUL, wherever in the file its bytes lie.
// What does not add up (an offset or a reference out of range) is left to the reader.
class BinaryScan {
public:
    explicit BinaryScan(const QByteArray& bytes)
        : p_(reinterpret_cast<const unsigned char*>(bytes.constData())), size_(uint64_t(bytes.size())),
          budget_(std::max(kMinValueBudget, size_)) {}

    std::optional<QString> fault() {
        constexpr uint64_t kHeader = 8, kTrailer = 32;
        if (size_ < kHeader + kTrailer) return std::nullopt;
        const uint64_t trailer = size_ - kTrailer;
        offsetSize_ = p_[trailer + 6];
        refSize_ = p_[trailer + 7];
        objects_ = bigEndian(trailer + 8, 8);
        const uint64_t top = bigEndian(trailer + 16, 8);
        table_ = bigEndian(trailer + 24, 8);
        if (offsetSize_ == 0 || offsetSize_ > 8 || refSize_ == 0 || refSize_ > 8 || table_ < kHeader ||
            table_ > trailer || objects_ > (trailer - table_) / offsetSize_ || top >= objects_)
            return std::nullopt;
        for (uint64_t i = 0; i < objects_; ++i)
            if (stringHoldsNul(i)) return host::text("a string holds a NUL character");
        return walk(top);
    }

private:
    struct Object {
        unsigned kind = 0;
        uint64_t length = 0;
        uint64_t start = 0;  // of the contents, after the marker and length
    };
    struct Frame {
        uint64_t object, refs, count, next;
        uint64_t built;
        unsigned height;
    };

    uint64_t bigEndian(uint64_t at, unsigned width) const {
        uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v = (v << 8) | p_[at + i];
        return v;
    }

    bool object(uint64_t index, Object* o) const {
        if (index >= objects_) return false;
        const uint64_t offset = bigEndian(table_ + index * offsetSize_, offsetSize_);
        if (offset >= size_) return false;
        const unsigned marker = p_[offset];
        o->kind = marker >> 4;
        o->length = marker & 0xF;
        o->start = offset + 1;
        if (o->length == 0xF && o->kind != 0x0 && o->kind != 0x1 && o->kind != 0x2 && o->kind != 0x3) {
            if (o->start >= size_ || (p_[o->start] >> 4) != 0x1) return false;
            const unsigned width = 1u << (p_[o->start] & 0xF);
            if (width > 8 || o->start + 1 + width > size_) return false;
            o->length = bigEndian(o->start + 1, width);
            o->start += 1 + width;
        }
        return true;
    }

    bool stringHoldsNul(uint64_t index) const {
        Object o;
        if (!object(index, &o) || (o.kind != 0x5 && o.kind != 0x6)) return false;
        const uint64_t unit = o.kind == 0x6 ? 2 : 1;
        if (o.start > size_ || o.length > (size_ - o.start) / unit) return false;
        for (uint64_t j = 0; j < o.length; ++j) {
            const uint64_t at = o.start + j * unit;
            if (p_[at] == 0 && (unit == 1 || p_[at + 1] == 0)) return true;
        }
        return false;
    }

    // The references of an array, a set or a dictionary (keys, then values); false for others.
    bool container(uint64_t index, uint64_t* refs, uint64_t* count) const {
        Object o;
        if (!object(index, &o) || (o.kind != 0xA && o.kind != 0xC && o.kind != 0xD)) return false;
        const uint64_t n = o.kind == 0xD ? 2 : 1;
        if (o.start > size_ || o.length > (size_ - o.start) / refSize_ / n) return false;
        *refs = o.start;
        *count = o.length * n;
        return true;
    }

    std::optional<QString> walk(uint64_t top) {
        // Per object: 0 not yet seen, 1 open (on the path being walked), 2 measured.
        std::vector<uint8_t> state(objects_, 0);
        std::vector<uint16_t> height(objects_, 0);
        std::vector<uint32_t> built(objects_, 0);
        const uint64_t cap = std::min<uint64_t>(budget_ + 1, std::numeric_limits<uint32_t>::max());
        std::vector<Frame> stack;
        uint64_t doneBuilt = 0;
        unsigned doneHeight = 0;
        // Either opens a frame for a container met for the first time, or leaves its measure (or
        // a leaf's) in doneBuilt and doneHeight.
        auto visit = [&](uint64_t index) -> std::optional<QString> {
            const size_t depth = stack.size();
            if (index < objects_ && state[index] == 2) {
                doneBuilt = built[index];
                doneHeight = height[index];
            } else if (index < objects_ && state[index] == 1) {
                return host::text("a container holds itself");
            } else {
                uint64_t refs = 0, count = 0;
                if (!container(index, &refs, &count) || count == 0) {
                    doneBuilt = 1;
                    doneHeight = 0;
                } else {
                    if (depth >= size_t(kMaxDepth)) return depthFault();
                    state[index] = 1;
                    stack.push_back({index, refs, count, 0, 1, 0});
                    return std::nullopt;
                }
            }
            if (depth + doneHeight > size_t(kMaxDepth)) return depthFault();
            return std::nullopt;
        };
        if (auto why = visit(top)) return why;
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.next < f.count) {
                const uint64_t child = bigEndian(f.refs + f.next * refSize_, refSize_);
                ++f.next;
                const size_t before = stack.size();
                if (auto why = visit(child)) return why;
                if (stack.size() > before) continue;
            } else {
                state[f.object] = 2;
                built[f.object] = uint32_t(std::min(f.built, cap));
                height[f.object] = uint16_t(f.height);
                doneBuilt = f.built;
                doneHeight = f.height;
                stack.pop_back();
                if (stack.empty()) break;
            }
            Frame& parent = stack.back();
            parent.built = std::min(parent.built + doneBuilt, cap);
            parent.height = std::max(parent.height, doneHeight + 1);
            if (parent.built > budget_)
                return host::text("its shared references would build more than %1 values").arg(budget_);
        }
        return std::nullopt;
    }

    const unsigned char* p_;
    uint64_t size_;
    uint64_t budget_;
    unsigned offsetSize_ = 0, refSize_ = 0;
    uint64_t objects_ = 0, table_ = 0;
};

// libplist's XML reader takes documents that are not well-formed (a missing end tag, content
// after the root, two values in the plist element, a key without a value) and recurses once per
// level of nesting. QtCore's XML reader looks at the document first, with the depth counted. It
// is given the bytes a piece at a time: given them all, it would decode the whole text at once,
// twice over.
std::optional<QString> xmlFault(const QByteArray& bytes) {
    constexpr qsizetype kPiece = 1 << 16;
    QXmlStreamReader xml;
    qsizetype fed = 0;
    auto feed = [&] {
        const qsizetype n = std::min(kPiece, bytes.size() - fed);
        xml.addData(bytes.sliced(fed, n));
        fed += n;
    };
    feed();
    struct Open {
        enum Kind { Plist, Dict, Array, Other } kind;
        int values = 0;
        bool keyPending = false;
    };
    std::vector<Open> open;
    int containers = 0;
    auto refuse = [&](const QString& why) -> std::optional<QString> {
        return host::text("not a well-formed XML property list: %1 (line %2)").arg(why).arg(xml.lineNumber());
    };
    for (;;) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::Invalid) {
            // The end of a piece reads as the end of the document until the next one comes.
            if (xml.error() == QXmlStreamReader::PrematureEndOfDocumentError && fed < bytes.size()) {
                feed();
                continue;
            }
            break;
        }
        if (token == QXmlStreamReader::EndDocument) break;
        if (token == QXmlStreamReader::StartElement) {
            const QStringView name = xml.name();
            Open* parent = open.empty() ? nullptr : &open.back();
            if (name == u"plist" && !parent) {
                open.push_back({Open::Plist});
                continue;
            }
            const bool isKey = name == u"key";
            if (parent && parent->kind == Open::Dict) {
                if (isKey == parent->keyPending)
                    return refuse(isKey ? host::text("a key without a value") : host::text("a value without a key"));
                parent->keyPending = isKey;
            }
            if (!isKey) {
                if (parent) ++parent->values;
                if (parent && parent->kind == Open::Plist && parent->values > 1)
                    return refuse(host::text("the plist element holds more than one value"));
                if (containers > kMaxDepth) return depthFault();
            }
            const bool isArray = name == u"array", isDict = name == u"dict";
            if (isArray || isDict) ++containers;
            open.push_back({isArray ? Open::Array : isDict ? Open::Dict : Open::Other});
        } else if (token == QXmlStreamReader::EndElement) {
            const Open closed = open.back();
            open.pop_back();
            if (closed.kind == Open::Dict && closed.keyPending) return refuse(host::text("a key without a value"));
            if (closed.kind == Open::Plist && closed.values == 0) return refuse(host::text("the plist element holds no value"));
            if (closed.kind == Open::Dict || closed.kind == Open::Array) --containers;
        }
    }
    if (xml.hasError()) {
        // The reader's message may quote the document (an encoding's name, say): it is made one
        // line of printable text.
        QString why = xml.errorString().simplified();
        for (QChar& c : why)
            if (c.category() == QChar::Other_Control) c = u'?';
        return refuse(why);
    }
    return std::nullopt;
}

// --- Writing -----------------------------------------------------------------------------------

// Where a writer's bytes go: memory, or a device in chunks (never the whole text at once). The
// writers append to `out` and call spill() between values.
class Sink {
public:
    explicit Sink(QByteArray& memory) : out(memory) {}
    explicit Sink(QIODevice& device) : out(chunk_), device_(&device) { chunk_.reserve(kChunk * 2); }

    QByteArray& out;

    void spill() {
        if (device_ && out.size() >= kChunk) flush();
    }
    // Bytes written so far, to the device and still held.
    uint64_t position() const { return flushed_ + uint64_t(out.size()); }
    // Writes what is held; false with the device's reason when any write fell short.
    bool finish(QString* reason) {
        if (device_) flush();
        if (failure_.isEmpty()) return true;
        if (reason) *reason = failure_;
        return false;
    }

private:
    static constexpr qsizetype kChunk = 1 << 16;
    void flush() {
        if (failure_.isEmpty() && !out.isEmpty() && device_->write(out) != out.size())
            failure_ = device_->errorString().isEmpty() ? host::text("a write fell short") : device_->errorString();
        flushed_ += uint64_t(out.size());
        out.resize(0);  // keeps the capacity
    }

    QByteArray chunk_;
    QIODevice* device_ = nullptr;
    uint64_t flushed_ = 0;
    QString failure_;
};

// Where a string stands, for the one line that names it when XML cannot hold it.
struct Place {
    const QString* key = nullptr;  // the value of this key
    qsizetype element = -1;        // or the element at this index
};

QString placeName(const Place& place) {
    if (place.key) return QStringLiteral("\"%1\"").arg(*place.key);
    if (place.element >= 0) return host::text("element %1").arg(place.element);
    return host::text("a string");
}

QString xmlRefusalText(const QString& what, QChar c) {
    return host::text("%1 holds the character U+%2, which XML cannot hold")
        .arg(what, QStringLiteral("%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0')).toUpper());
}

bool xmlCannotHold(char16_t c) {
    return (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE || c == 0xFFFF;
}

// Whether a container holds anything but none: an array of nothing but none is written empty.
bool holdsSomething(const Array& items) {
    return std::any_of(items.begin(), items.end(), [](const Value& v) { return !v.isNone(); });
}

// Seconds and microseconds as the property lists of this system have always stored a date: whole
// seconds in the signed 32-bit range.
void dateParts(const Date& date, int32_t* sec, int32_t* usec) {
    double t = date.secondsSince2001;
    if (!std::isfinite(t)) t = 0;
    const double whole = std::floor(t);
    const double clamped = std::clamp(whole, double(std::numeric_limits<int32_t>::min()),
                                      double(std::numeric_limits<int32_t>::max()));
    int32_t u = whole == clamped ? int32_t(std::lround((t - whole) * 1e6)) : 0;
    int32_t s = int32_t(clamped);
    if (u >= 1000000 && s < std::numeric_limits<int32_t>::max()) {
        ++s;
        u -= 1000000;
    }
    *sec = s;
    *usec = std::min(u, 999999);
}

constexpr int64_t kUnixSecondsAt2001 = 978307200;

template <typename T> void appendNumber(QByteArray& out, T n) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    out.append(buffer, end - buffer);
}

class XmlWriter {
public:
    XmlWriter(Sink& sink, const PropertyListProgress& progress) : sink_(sink), out_(sink.out), progress_(progress) {}

    // False with the reason in `fault` when a string or key holds what XML cannot.
    bool write(const Value& root) {
        out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
        if (!value(root, 0, Place{}, progress_ ? &progress_ : nullptr)) return false;
        out_ += "</plist>\n";
        return true;
    }

    QString fault;

private:
    void indent(int level) { out_.append(level, '\t'); }

    void utf8(QStringView text) {
        const qsizetype at = out_.size();
        out_.resize(at + encoder_.requiredSpace(text.size()));
        char* end = encoder_.appendToBuffer(out_.data() + at, text);
        out_.resize(end - out_.constData());
    }

    // The text with &, < and > as entities and a carriage return as a character reference (raw,
    // every XML reader would read it back as a line feed). The place (none: a key) is named only
    // when the text holds a character that XML cannot.
    bool escaped(const QString& text, const Place* place) {
        const qsizetype n = text.size();
        const QChar* s = text.constData();
        qsizetype run = 0;
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t c = s[i].unicode();
            if (c > u'>' && c < 0xFFFE) continue;
            const char* entity = nullptr;
            if (c == u'&') entity = "&amp;";
            else if (c == u'<') entity = "&lt;";
            else if (c == u'>') entity = "&gt;";
            else if (c == u'\r') entity = "&#13;";
            else if (xmlCannotHold(c)) {
                fault = xmlRefusalText(place ? placeName(*place) : host::text("a key"), s[i]);
                return false;
            } else continue;
            utf8(QStringView(s + run, i - run));
            out_ += entity;
            run = i + 1;
        }
        utf8(QStringView(s + run, n - run));
        return true;
    }

    bool value(const Value& v, int level, const Place& place, const PropertyListProgress* progress) {
        switch (v.type()) {
        case Value::Type::None: return true;
        case Value::Type::Boolean:
            indent(level);
            out_ += *v.boolean() ? "<true/>\n" : "<false/>\n";
            return true;
        case Value::Type::Integer:
            indent(level);
            out_ += "<integer>";
            appendNumber(out_, *v.integer());
            out_ += "</integer>\n";
            return true;
        case Value::Type::Real: {
            indent(level);
            out_ += "<real>";
            const double d = *v.real();
            if (std::isnan(d)) out_ += "nan";
            else if (std::isinf(d)) out_ += d > 0 ? "+infinity" : "-infinity";
            else if (d == 0) out_ += "0.0";
            else {
                char buffer[32];
                const auto end = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, 17).ptr;
                out_.append(buffer, end - buffer);
            }
            out_ += "</real>\n";
            return true;
        }
        case Value::Type::String:
            indent(level);
            out_ += "<string>";
            if (!escaped(*v.string(), &place)) return false;
            out_ += "</string>\n";
            return true;
        case Value::Type::Data: {
            indent(level);
            out_ += "<data>\n";
            // The lines of base64 narrow with the indentation, down to a floor at eight tabs.
            const QByteArray base64 = v.data()->toBase64();
            const int lineIndent = std::min(level, 8);
            const qsizetype width = 76 - 8 * lineIndent;
            for (qsizetype at = 0; at < base64.size(); at += width) {
                indent(lineIndent);
                out_.append(base64.constData() + at, std::min(width, base64.size() - at));
                out_ += '\n';
            }
            indent(level);
            out_ += "</data>\n";
            return true;
        }
        case Value::Type::Date: {
            int32_t sec = 0, usec = 0;
            dateParts(*v.date(), &sec, &usec);
            // Whole seconds, cut toward zero.
            const time_t t = time_t(double(sec) + double(usec) / 1e6) + kUnixSecondsAt2001;
            struct tm parts {};
            gmtime_r(&t, &parts);
            char buffer[32];
            const size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
            indent(level);
            out_ += "<date>";
            out_.append(buffer, qsizetype(length));
            out_ += "</date>\n";
            return true;
        }
        case Value::Type::Uid:
            indent(level);
            out_ += "<dict>\n";
            indent(level + 1);
            out_ += "<key>CF$UID</key>\n";
            indent(level + 1);
            out_ += "<integer>";
            appendNumber(out_, v.uid()->value);
            out_ += "</integer>\n";
            indent(level);
            out_ += "</dict>\n";
            return true;
        case Value::Type::Array: {
            const Array& items = *v.array();
            indent(level);
            if (!holdsSomething(items)) {
                out_ += "<array/>\n";
                return true;
            }
            out_ += "<array>\n";
            for (size_t i = 0; i < items.size(); ++i) {
                if (!value(items[i], level + 1, Place{nullptr, qsizetype(i)}, nullptr)) return false;
                sink_.spill();
                if (progress) (*progress)(i + 1);
            }
            indent(level);
            out_ += "</array>\n";
            return true;
        }
        case Value::Type::Dictionary: {
            const Dictionary& entries = *v.dictionary();
            indent(level);
            if (entries.empty()) {
                out_ += "<dict/>\n";
                return true;
            }
            out_ += "<dict>\n";
            size_t done = 0;
            for (const auto& [key, item] : entries) {
                indent(level + 1);
                out_ += "<key>";
                if (!escaped(key, nullptr)) return false;
                out_ += "</key>\n";
                if (!value(item, level + 1, Place{&key, -1}, nullptr)) return false;
                sink_.spill();
                if (progress) (*progress)(++done);
            }
            indent(level);
            out_ += "</dict>\n";
            return true;
        }
        }
        return true;
    }

    Sink& sink_;
    QByteArray& out_;
    const PropertyListProgress& progress_;
    QStringEncoder encoder_{QStringEncoder::Utf8};
};

// A binary list ("bplist00"): the objects, then the offset table, then the trailer. Objects are
// written children first, so a container's references are known when it is written; a first pass
// counts the values (an upper bound of the objects), which fixes the width of a reference. Equal
// strings (keys among them) and equal data are written once and shared.
class BinaryWriter {
public:
    BinaryWriter(Sink& sink, const PropertyListProgress& progress) : sink_(sink), out_(sink.out), progress_(progress) {}

    void write(const Value& root) {
        const uint64_t most = count(root);
        refSize_ = widthOf(most > 0 ? most - 1 : 0);
        offsets_.reserve(size_t(most));
        out_ += "bplist00";
        const uint64_t top = value(root, progress_ ? &progress_ : nullptr);
        const uint64_t table = sink_.position();
        const unsigned offsetSize = widthOf(offsets_.empty() ? 0 : offsets_.back());
        for (uint64_t offset : offsets_) {
            bigEndian(offset, offsetSize);
            sink_.spill();
        }
        out_.append(6, '\0');
        out_ += char(offsetSize);
        out_ += char(refSize_);
        bigEndian(offsets_.size(), 8);
        bigEndian(top, 8);
        bigEndian(table, 8);
    }

private:
    static unsigned widthOf(uint64_t n) { return n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFFu ? 4 : 8; }

    static uint64_t count(const Value& v) {
        if (const Array* a = v.array()) {
            uint64_t n = 1;
            for (const Value& item : *a) n += item.isNone() ? 0 : count(item);
            return n;
        }
        if (const Dictionary* d = v.dictionary()) {
            uint64_t n = 1;
            for (const auto& entry : *d) n += 1 + count(entry.second);
            return n;
        }
        return v.isNone() ? 0 : 1;
    }

    void bigEndian(uint64_t n, unsigned width) {
        for (unsigned i = width; i-- > 0;) out_ += char((n >> (8 * i)) & 0xFF);
    }

    // A new object starts here; its number.
    uint64_t begin() {
        offsets_.push_back(sink_.position());
        return offsets_.size() - 1;
    }

    void marker(unsigned kind, uint64_t length) {
        if (length < 0xF) {
            out_ += char((kind << 4) | unsigned(length));
            return;
        }
        out_ += char((kind << 4) | 0xF);
        const unsigned width = widthOf(length);
        out_ += char(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3));
        bigEndian(length, width);
    }

    uint64_t string(const QString& text) {
        auto it = strings_.constFind(text);
        if (it != strings_.constEnd()) return *it;
        const uint64_t id = begin();
        const qsizetype n = text.size();
        const QChar* s = text.constData();
        const bool ascii = std::all_of(s, s + n, [](QChar c) { return c.unicode() < 0x80; });
        marker(ascii ? 0x5 : 0x6, uint64_t(n));
        if (ascii) {
            const qsizetype at = out_.size();
            out_.resize(at + n);
            for (qsizetype i = 0; i < n; ++i) out_[at + i] = char(s[i].unicode());
        } else {
            for (qsizetype i = 0; i < n; ++i) bigEndian(s[i].unicode(), 2);
        }
        strings_.insert(text, id);
        return id;
    }

    void real(unsigned kind, double d) {
        out_ += char((kind << 4) | 3);
        uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        bigEndian(bits, 8);
    }

    void refs(const std::vector<uint64_t>& ids, size_t from) {
        for (size_t i = from; i < ids.size(); ++i) bigEndian(ids[i], refSize_);
    }

    uint64_t value(const Value& v, const PropertyListProgress* progress) {
        switch (v.type()) {
        case Value::Type::None: return 0;  // never asked: none is left out of containers
        case Value::Type::Boolean: {
            const uint64_t id = begin();
            out_ += char(*v.boolean() ? 0x09 : 0x08);
            return id;
        }
        case Value::Type::Integer: {
            const uint64_t id = begin();
            const int64_t n = *v.integer();
            // Negative integers take all eight bytes, as every reader reads those signed.
            const unsigned width = n < 0 ? 8 : widthOf(uint64_t(n));
            out_ += char(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3));
            bigEndian(uint64_t(n), width);
            return id;
        }
        case Value::Type::Real: {
            const uint64_t id = begin();
            real(0x2, *v.real());
            return id;
        }
        case Value::Type::Date: {
            const uint64_t id = begin();
            const double t = v.date()->secondsSince2001;
            real(0x3, std::isfinite(t) ? t : 0);
            return id;
        }
        case Value::Type::Uid: {
            const uint64_t id = begin();
            const uint64_t u = v.uid()->value;
            const unsigned width = widthOf(u);
            out_ += char(0x80 | (width - 1));
            bigEndian(u, width);
            return id;
        }
        case Value::Type::String: return string(*v.string());
        case Value::Type::Data: {
            const QByteArray& d = *v.data();
            auto it = data_.constFind(d);
            if (it != data_.constEnd()) return *it;
            const uint64_t id = begin();
            marker(0x4, uint64_t(d.size()));
            out_ += d;
            data_.insert(d, id);
            return id;
        }
        case Value::Type::Array: {
            // The children's numbers wait on one shared stack while the children are written.
            const size_t from = ids_.size();
            const Array& items = *v.array();
            for (size_t i = 0; i < items.size(); ++i) {
                if (items[i].isNone()) continue;
                const uint64_t child = value(items[i], nullptr);
                ids_.push_back(child);
                sink_.spill();
                if (progress) (*progress)(i + 1);
            }
            const uint64_t id = begin();
            marker(0xA, ids_.size() - from);
            refs(ids_, from);
            ids_.resize(from);
            return id;
        }
        case Value::Type::Dictionary: {
            const size_t from = ids_.size();
            const Dictionary& entries = *v.dictionary();
            for (const auto& entry : entries) ids_.push_back(string(entry.first));
            size_t done = 0;
            for (const auto& entry : entries) {
                const uint64_t child = value(entry.second, nullptr);
                ids_.push_back(child);
                sink_.spill();
                if (progress) (*progress)(++done);
            }
            const uint64_t id = begin();
            marker(0xD, (ids_.size() - from) / 2);
            refs(ids_, from);
            ids_.resize(from);
            return id;
        }
        }
        return 0;
    }

    Sink& sink_;
    QByteArray& out_;
    const PropertyListProgress& progress_;
    unsigned refSize_ = 1;
    std::vector<uint64_t> offsets_;
    std::vector<uint64_t> ids_;
    QHash<QString, uint64_t> strings_;
    QHash<QByteArray, uint64_t> data_;
};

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

void writeJson(const Value& value, int indent, Sink& sink, const PropertyListProgress* progress) {
    QByteArray& out = sink.out;
    auto newline = [&](int level) {
        out += '\n';
        out.append(level * 4, ' ');
    };
    switch (value.type()) {
    case Value::Type::None: out += "null"; return;
    case Value::Type::Boolean: out += *value.boolean() ? "true" : "false"; return;
    case Value::Type::Integer: appendNumber(out, *value.integer()); return;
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
    case Value::Type::Uid: appendNumber(out, value.uid()->value); return;
    case Value::Type::Array: {
        const Array& items = *value.array();
        if (items.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].isNone()) continue;
            if (!first) out += ',';
            first = false;
            newline(indent + 1);
            writeJson(items[i], indent + 1, sink, nullptr);
            sink.spill();
            if (progress) (*progress)(i + 1);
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
        size_t done = 0;
        for (const auto& [key, item] : entries) {
            if (!first) out += ',';
            first = false;
            newline(indent + 1);
            appendJsonString(key, out);
            out += ": ";
            writeJson(item, indent + 1, sink, nullptr);
            sink.spill();
            if (progress) (*progress)(++done);
        }
        newline(indent);
        out += '}';
        return;
    }
    }
}

// Writes the value to the sink; false with the reason when XML cannot hold one of its texts.
bool writeTo(Sink& sink, const Value& value, PropertyListFormat format, const PropertyListProgress& progress,
             QString* why) {
    if (value.isNone()) return true;
    switch (format) {
    case PropertyListFormat::Json:
        writeJson(value, 0, sink, progress ? &progress : nullptr);
        sink.out += '\n';
        return true;
    case PropertyListFormat::Binary: BinaryWriter(sink, progress).write(value); return true;
    case PropertyListFormat::Xml: {
        XmlWriter writer(sink, progress);
        if (writer.write(value)) return true;
        if (why) *why = writer.fault;
        return false;
    }
    }
    return true;
}

}  // namespace

namespace {

// Reads the bytes into a value; `release` (when given) is called once libplist needs the bytes
// no more, before the value is built.
Expected<Value> read(const QByteArray& bytes, const std::function<void()>& release) {
    auto refuse = [](const QString& reason) { return Fault{reason}; };
    if (bytes.isEmpty()) return refuse(host::text("the file is empty"));
    if (uint64_t(bytes.size()) > std::numeric_limits<uint32_t>::max())
        return refuse(host::text("the file is too large for a property list"));
    const auto length = uint32_t(bytes.size());
    const bool binary = plist_is_binary(bytes.constData(), length) != 0;

    plist_t raw = nullptr;
    if (binary) {
        if (auto why = BinaryScan(bytes).fault()) return refuse(*why);
        plist_from_bin(bytes.constData(), length, &raw);
    } else {
        // A text property list must at least begin like XML; anything else is no property list,
        // and the XML reader need not look at it. A UTF-8 byte-order mark, which editors write,
        // is skipped: the XML reader does not expect one.
        qsizetype start = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
        qsizetype i = start;
        while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
        if (i >= bytes.size() || bytes[i] != '<')
            return refuse(host::text("neither an XML nor a binary property list"));
        if (auto why = xmlFault(bytes)) return refuse(*why);
        plist_from_xml(bytes.constData() + start, length - uint32_t(start), &raw);
    }
    Node root(raw);
    if (release) release();
    if (!root)
        return refuse(binary ? host::text("damaged binary property list")
                             : host::text("not a well-formed XML property list"));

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

QByteArray dataFromPropertyList(const Value& value, PropertyListFormat format) {
    QByteArray out;
    Sink sink(out);
    if (!writeTo(sink, value, format, {}, nullptr)) return {};
    return out;
}

bool writePropertyList(const Value& value, PropertyListFormat format, QIODevice& device, PropertyListWriteError* error,
                       const PropertyListProgress& progress) {
    Sink sink(device);
    QString why;
    if (!writeTo(sink, value, format, progress, &why)) {
        if (error) *error = {true, why};
        return false;
    }
    if (!sink.finish(&why)) {
        if (error) *error = {false, why};
        return false;
    }
    return true;
}

std::optional<qsizetype> firstCharacterXmlCannotHold(QStringView text) {
    for (qsizetype i = 0; i < text.size(); ++i)
        if (xmlCannotHold(text[i].unicode())) return i;
    return std::nullopt;
}

namespace {

std::optional<QString> xmlRefusal(const Value& value, const Place& place, int depth) {
    if (depth > kMaxDepth) return std::nullopt;  // deeper values are never read in the first place
    if (const QString* s = value.string()) {
        if (auto at = firstCharacterXmlCannotHold(*s)) return xmlRefusalText(placeName(place), (*s)[*at]);
    } else if (const Array* a = value.array()) {
        for (size_t i = 0; i < a->size(); ++i)
            if (auto why = xmlRefusal((*a)[i], Place{nullptr, qsizetype(i)}, depth + 1)) return why;
    } else if (const Dictionary* d = value.dictionary()) {
        for (const auto& [key, item] : *d) {
            if (auto at = firstCharacterXmlCannotHold(key)) return xmlRefusalText(host::text("a key"), key[*at]);
            if (auto why = xmlRefusal(item, Place{&key, -1}, depth + 1)) return why;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<QString> whyXmlCannotHold(const Value& value) { return xmlRefusal(value, Place{}, 0); }

}  // namespace halverd
