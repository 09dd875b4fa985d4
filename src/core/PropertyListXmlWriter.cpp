// The XML writer, and what XML cannot hold.
#include "PropertyListParts.h"
#include "core/HostText.h"

#include <QStringEncoder>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

namespace halverd::plist {

namespace {

struct Place {
    const Dictionary::Key* key = nullptr;  // the value of this key
    qsizetype element = -1;                // or the element at this index
};

QString placeName(const Place& place) {
    if (place.key) return QStringLiteral("\"%1\"").arg(place.key->view());
    if (place.element >= 0) return host::text("element %1").arg(place.element);
    return host::text("a string");
}

QString xmlRefusalText(const QString& what, QChar c) {
    return host::text("%1 holds the character U+%2, which XML cannot hold")
        .arg(what, QStringLiteral("%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0')).toUpper());
}

constexpr bool xmlCannotHold(char16_t c) {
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
    const double clamped =
        std::clamp(whole, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max()));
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

// What a character below U+0080 asks of the writer.
enum CharacterKind : uint8_t { Plain, Escaped, Refused };

constexpr std::array<uint8_t, 0x80> characterKinds() {
    std::array<uint8_t, 0x80> kinds{};
    for (char16_t c = 0; c < 0x20; ++c) kinds[c] = xmlCannotHold(c) ? Refused : Plain;
    kinds[u'\r'] = kinds[u'&'] = kinds[u'<'] = kinds[u'>'] = Escaped;
    return kinds;
}
constexpr std::array<uint8_t, 0x80> kCharacterKinds = characterKinds();

// The XML of a value, written straight into the sink's buffer: the buffer is kept at its full
// capacity while the writer works in it (p_ is where the next byte goes) and cut back to what
// was written whenever the sink looks at it.
class XmlWriter {
public:
    explicit XmlWriter(Sink& sink) : sink_(sink), out_(sink.out) { open(); }
    ~XmlWriter() { close(); }
    XmlWriter(const XmlWriter&) = delete;
    XmlWriter& operator=(const XmlWriter&) = delete;

    // False with the reason in fault() when a string or key holds what XML cannot.
    bool write(const Value& root, const PropertyListProgress* progress) {
        literal("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n");
        if (!value(root, 0, Place{}, progress)) return false;
        literal("</plist>\n");
        return true;
    }

    // The items [begin, end) of an array, at the level of its items, as the array writes them.
    // False with the reason in fault() and the item in faultItem() at the first text that XML
    // cannot hold; false as well, without a fault, when `stop` reaches an item first.
    bool items(const Array& list, size_t begin, size_t end, int level, const std::atomic<size_t>& stop) {
        for (size_t i = begin; i < end; ++i) {
            if (i >= stop.load(std::memory_order_relaxed)) return false;
            if (!value(list[i], level, Place{nullptr, qsizetype(i)}, nullptr)) {
                faultItem_ = i;
                return false;
            }
        }
        return true;
    }

    const QString& fault() const { return fault_; }
    size_t faultItem() const { return faultItem_; }

private:
    // Room for this much is made before a line (or the start of a text) is written.
    static constexpr qsizetype kLineRoom = 128;
    static constexpr qsizetype kShortText = 4096;

    void open() {
        const qsizetype used = out_.size();
        if (out_.capacity() - used < kLineRoom) out_.reserve(std::max(used + kLineRoom, 2 * out_.capacity()));
        out_.resize(out_.capacity());
        base_ = out_.data();
        p_ = base_ + used;
        end_ = base_ + out_.size();
    }
    void close() { out_.resize(p_ - base_); }

    void room(qsizetype n) {
        if (end_ - p_ >= n) return;
        const qsizetype used = p_ - base_;
        out_.resize(used);
        out_.reserve(std::max(used + n, 2 * out_.capacity()));
        open();
    }

    // Between the elements of a container: the sink takes what it would take in spill().
    void spill() {
        if (!sink_.due(p_ - base_)) return;
        close();
        sink_.spill();
        open();
    }

    template <size_t N>
    void put(const char (&text)[N]) {
        std::memcpy(p_, text, N - 1);
        p_ += N - 1;
    }
    template <size_t N>
    void literal(const char (&text)[N]) {
        room(qsizetype(N));
        put(text);
    }
    void indent(int level) {
        std::memset(p_, '\t', size_t(level));
        p_ += level;
    }
    // A line of markup; level and text together within kLineRoom (levels are below kMaxDepth).
    template <size_t N>
    void line(int level, const char (&text)[N]) {
        room(level + qsizetype(N) + 1);
        indent(level);
        put(text);
        *p_++ = '\n';
    }
    template <size_t N>
    void start(int level, const char (&tag)[N]) {
        room(level + qsizetype(N) + kLineRoom);
        indent(level);
        put(tag);
    }

    // The text with &, < and > as entities and a carriage return as a character reference (raw,
    // every XML reader would read it back as a line feed), each text encoded on its own (half
    // of a surrogate pair becomes U+FFFD where it stands). The place (none: a key) is named only
    // when the text holds a character that XML cannot.
    bool escaped(QStringView text, const Place* place) {
        const qsizetype n = text.size();
        const char16_t* s = text.utf16();
        // Most texts are short and plain ASCII: copied as they are looked at.
        qsizetype i = 0;
        if (n <= kShortText) {
            room(n + kLineRoom);
            for (; i < n; ++i) {
                const char16_t c = s[i];
                if (c >= 0x80 || kCharacterKinds[c] != Plain) break;
                p_[i] = char(c);
            }
            if (i == n) {
                p_ += n;
                return true;
            }
        }
        qsizetype escapes = 0;
        bool ascii = true;
        for (; i < n; ++i) {
            const char16_t c = s[i];
            if (c >= 0x80) {
                ascii = false;
                if (c < 0xFFFE) continue;
            } else if (const uint8_t kind = kCharacterKinds[c]; kind == Plain) {
                continue;
            } else if (kind == Escaped) {
                ++escapes;
                continue;
            }
            fault_ = xmlRefusalText(place ? placeName(*place) : host::text("a key"), QChar(c));
            return false;
        }
        if (ascii) {
            room(n + 4 * escapes + kLineRoom);
            if (escapes == 0) {
                for (qsizetype i = 0; i < n; ++i) p_[i] = char(s[i]);
                p_ += n;
                return true;
            }
            for (qsizetype i = 0; i < n; ++i) {
                if (kCharacterKinds[s[i]] == Plain)
                    *p_++ = char(s[i]);
                else
                    entity(s[i]);
            }
            return true;
        }
        // A character of UTF-16 is at most three bytes of UTF-8; an entity at most five.
        room(encoder_.requiredSpace(n) + 2 * escapes + kLineRoom);
        if (escapes == 0) {
            p_ = encoder_.appendToBuffer(p_, QStringView(s, n));
            return true;
        }
        qsizetype run = 0;
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t c = s[i];
            if (c >= 0x80 || kCharacterKinds[c] == Plain) continue;
            p_ = encoder_.appendToBuffer(p_, QStringView(s + run, i - run));
            entity(c);
            run = i + 1;
        }
        p_ = encoder_.appendToBuffer(p_, QStringView(s + run, n - run));
        return true;
    }

    // The same for a string held as bytes: ASCII, so each byte is its own UTF-8.
    // Out of line: value() is called for every value, and stays as small as it was without it.
    Q_NEVER_INLINE bool escaped(QLatin1StringView text, const Place& place) {
        const qsizetype n = text.size();
        const char* s = text.data();
        qsizetype i = 0;
        if (n <= kShortText) {
            room(n + kLineRoom);
            for (; i < n && kCharacterKinds[uchar(s[i])] == Plain; ++i) p_[i] = s[i];
            if (i == n) {
                p_ += n;
                return true;
            }
        }
        qsizetype escapes = 0;
        for (; i < n; ++i) {
            const uint8_t kind = kCharacterKinds[uchar(s[i])];
            if (kind == Escaped) {
                ++escapes;
            } else if (kind == Refused) {
                fault_ = xmlRefusalText(placeName(place), QChar(QLatin1Char(s[i])));
                return false;
            }
        }
        room(n + 4 * escapes + kLineRoom);
        for (qsizetype i = 0; i < n; ++i) {
            if (kCharacterKinds[uchar(s[i])] == Plain)
                *p_++ = s[i];
            else
                entity(char16_t(s[i]));
        }
        return true;
    }

    void entity(char16_t c) {
        switch (c) {
            case u'&':
                put("&amp;");
                return;
            case u'<':
                put("&lt;");
                return;
            case u'>':
                put("&gt;");
                return;
            default:
                put("&#13;");
        }
    }

    bool value(const Value& v, int level, const Place& place, const PropertyListProgress* progress) {
        switch (v.type()) {
            case Value::Type::None:
                return true;
            case Value::Type::Boolean:
                if (*v.boolean())
                    line(level, "<true/>");
                else
                    line(level, "<false/>");
                return true;
            case Value::Type::Integer:
                start(level, "<integer>");
                number(*v.integer());
                put("</integer>\n");
                return true;
            case Value::Type::Real:
                real(level, *v.real());
                return true;
            case Value::Type::String:
                start(level, "<string>");
                if (v.isAsciiString() ? !escaped(v.asciiView(), place) : !escaped(v.utf16View(), &place)) return false;
                put("</string>\n");
                return true;
            case Value::Type::Data:
                data(level, borrowedBytes(v.dataView()));
                return true;
            case Value::Type::Date:
                date(level, *v.date());
                return true;
            case Value::Type::Uid:
                uid(level, *v.uid());
                return true;
            case Value::Type::Array:
                return array(*v.array(), level, progress);
            case Value::Type::Dictionary:
                return dictionary(*v.dictionary(), level, progress);
        }
        return true;
    }

    template <typename T>
    void number(T n) {
        p_ = std::to_chars(p_, end_, n).ptr;
    }

    void real(int level, double d) {
        start(level, "<real>");
        if (std::isnan(d))
            put("nan");
        else if (std::isinf(d)) {
            if (d > 0)
                put("+infinity");
            else
                put("-infinity");
        } else if (d == 0)
            put("0.0");
        else
            p_ = std::to_chars(p_, end_, d, std::chars_format::general, 17).ptr;
        put("</real>\n");
    }

    void data(int level, const QByteArray& bytes) {
        line(level, "<data>");
        // The lines of base64 narrow with the indentation, down to a floor at eight tabs.
        const QByteArray base64 = bytes.toBase64();
        const int lineIndent = std::min(level, 8);
        const qsizetype width = 76 - 8 * lineIndent;
        const qsizetype lines = (base64.size() + width - 1) / width;
        room(base64.size() + lines * (lineIndent + 1) + level + kLineRoom);
        for (qsizetype at = 0; at < base64.size(); at += width) {
            const qsizetype n = std::min(width, base64.size() - at);
            indent(lineIndent);
            std::memcpy(p_, base64.constData() + at, size_t(n));
            p_ += n;
            *p_++ = '\n';
        }
        indent(level);
        put("</data>\n");
    }

    void date(int level, const Date& date) {
        int32_t sec = 0, usec = 0;
        dateParts(date, &sec, &usec);
        // Whole seconds, cut toward zero.
        const time_t t = time_t(double(sec) + double(usec) / 1e6) + kUnixSecondsAt2001;
        struct tm parts {};
        gmtime_r(&t, &parts);
        start(level, "<date>");
        p_ += std::strftime(p_, size_t(end_ - p_), "%Y-%m-%dT%H:%M:%SZ", &parts);
        put("</date>\n");
    }

    void uid(int level, const Uid& uid) {
        line(level, "<dict>");
        line(level + 1, "<key>CF$UID</key>");
        start(level + 1, "<integer>");
        number(uid.value);
        put("</integer>\n");
        line(level, "</dict>");
    }

    bool array(const Array& items, int level, const PropertyListProgress* progress) {
        if (!holdsSomething(items)) {
            line(level, "<array/>");
            return true;
        }
        line(level, "<array>");
        // The root array (a run's items) goes on in blocks on other threads once it shows
        // itself long.
        const BlockPlan plan = level == 0 ? blockPlan() : BlockPlan{};
        const uint64_t start = position();
        for (size_t i = 0; i < items.size(); ++i) {
            if (plan.threads > 1 && goesOnInBlocks(plan, i, items.size(), position() - start)) {
                if (!blocks(items, i, plan, position() - start, progress)) return false;
                break;
            }
            if (!value(items[i], level + 1, Place{nullptr, qsizetype(i)}, nullptr)) return false;
            spill();
            if (progress) (*progress)(i + 1);
        }
        line(level, "</array>");
        return true;
    }

    bool dictionary(const Dictionary& entries, int level, const PropertyListProgress* progress) {
        if (entries.empty()) {
            line(level, "<dict/>");
            return true;
        }
        line(level, "<dict>");
        size_t done = 0;
        for (const auto& [key, item] : entries) {
            start(level + 1, "<key>");
            if (!escaped(key, nullptr)) return false;
            put("</key>\n");
            if (!value(item, level + 1, Place{&key, -1}, nullptr)) return false;
            spill();
            if (progress) (*progress)(++done);
        }
        line(level, "</dict>");
        return true;
    }

    // Bytes written so far.
    uint64_t position() const { return sink_.position() - uint64_t(out_.size()) + uint64_t(p_ - base_); }

    // The items from `first` on in blocks; the ones before made `lead` bytes.
    bool blocks(const Array& items, size_t first, const BlockPlan& plan, uint64_t lead,
                const PropertyListProgress* progress);

    Sink& sink_;
    QByteArray& out_;
    char* base_ = nullptr;
    char* p_ = nullptr;
    char* end_ = nullptr;
    QString fault_;
    size_t faultItem_ = 0;
    QStringEncoder encoder_{QStringEncoder::Utf8, QStringEncoder::Flag::Stateless};
};

// --- Writing a long root array in blocks ------------------------------------------------------

bool XmlWriter::blocks(const Array& items, size_t first, const BlockPlan& plan, uint64_t lead,
                       const PropertyListProgress* progress) {
    close();
    auto write = [&items](QByteArray& out, size_t begin, size_t end, const std::atomic<size_t>& stop,
                          BlockFault* fault) {
        Sink sink(out);
        XmlWriter writer(sink);
        if (writer.items(items, begin, end, 1, stop)) return true;
        if (!writer.fault().isEmpty()) *fault = BlockFault{writer.fault(), writer.faultItem()};
        return false;
    };
    const bool written = writeInBlocks(sink_, items, first, plan, lead, write, true, progress, &fault_);
    open();
    return written;
}

std::optional<QString> xmlRefusal(const Value& value, const Place& place, int depth) {
    if (depth > kMaxDepth) return std::nullopt;  // deeper values are never read in the first place
    if (value.isAsciiString()) {
        for (char c : value.asciiView())
            if (xmlCannotHold(char16_t(c))) return xmlRefusalText(placeName(place), QLatin1Char(c));
    } else if (value.isString()) {
        const QStringView s = value.utf16View();
        if (auto at = firstCharacterXmlCannotHold(s)) return xmlRefusalText(placeName(place), s[*at]);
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

Expected<void> writeXml(Sink& sink, const Value& root, const PropertyListProgress& progress) {
    XmlWriter writer(sink);
    if (writer.write(root, progress ? &progress : nullptr)) return {};
    return Fault{writer.fault()};
}

}  // namespace halverd::plist

namespace halverd {

std::optional<qsizetype> firstCharacterXmlCannotHold(QStringView text) {
    for (qsizetype i = 0; i < text.size(); ++i)
        if (plist::xmlCannotHold(text[i].unicode())) return i;
    return std::nullopt;
}

std::optional<QString> whyXmlCannotHold(const Value& value) { return plist::xmlRefusal(value, plist::Place{}, 0); }

}  // namespace halverd
