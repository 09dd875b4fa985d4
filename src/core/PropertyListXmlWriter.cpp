// The XML writer, and what XML cannot hold.
#include "PropertyListParts.h"
#include "core/HostText.h"

#include <QStringEncoder>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <cstdint>
#include <limits>

namespace halverd::plist {

namespace {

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

class XmlWriter {
public:
    XmlWriter(Sink& sink, const PropertyListProgress& progress) : sink_(sink), out_(sink.out), progress_(progress) {}

    // False with the reason in fault() when a string or key holds what XML cannot.
    bool write(const Value& root) {
        out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
        if (!value(root, 0, Place{}, progress_ ? &progress_ : nullptr)) return false;
        out_ += "</plist>\n";
        return true;
    }

    const QString& fault() const { return fault_; }

private:
    QString fault_;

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
            if (c == u'&')
                entity = "&amp;";
            else if (c == u'<')
                entity = "&lt;";
            else if (c == u'>')
                entity = "&gt;";
            else if (c == u'\r')
                entity = "&#13;";
            else if (xmlCannotHold(c)) {
                fault_ = xmlRefusalText(place ? placeName(*place) : host::text("a key"), s[i]);
                return false;
            } else
                continue;
            utf8(QStringView(s + run, i - run));
            out_ += entity;
            run = i + 1;
        }
        utf8(QStringView(s + run, n - run));
        return true;
    }

    bool value(const Value& v, int level, const Place& place, const PropertyListProgress* progress) {
        switch (v.type()) {
            case Value::Type::None:
                return true;
            case Value::Type::Boolean:
                line(level, *v.boolean() ? "<true/>" : "<false/>");
                return true;
            case Value::Type::Integer:
                integer(level, *v.integer());
                return true;
            case Value::Type::Real:
                real(level, *v.real());
                return true;
            case Value::Type::String:
                indent(level);
                out_ += "<string>";
                if (!escaped(*v.string(), &place)) return false;
                out_ += "</string>\n";
                return true;
            case Value::Type::Data:
                data(level, *v.data());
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

    void line(int level, const char* text) {
        indent(level);
        out_ += text;
        out_ += '\n';
    }

    void integer(int level, int64_t n) {
        indent(level);
        out_ += "<integer>";
        appendNumber(out_, n);
        out_ += "</integer>\n";
    }

    void real(int level, double d) {
        indent(level);
        out_ += "<real>";
        if (std::isnan(d))
            out_ += "nan";
        else if (std::isinf(d))
            out_ += d > 0 ? "+infinity" : "-infinity";
        else if (d == 0)
            out_ += "0.0";
        else {
            char buffer[32];
            const auto end = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, 17).ptr;
            out_.append(buffer, end - buffer);
        }
        out_ += "</real>\n";
    }

    void data(int level, const QByteArray& bytes) {
        indent(level);
        out_ += "<data>\n";
        // The lines of base64 narrow with the indentation, down to a floor at eight tabs.
        const QByteArray base64 = bytes.toBase64();
        const int lineIndent = std::min(level, 8);
        const qsizetype width = 76 - 8 * lineIndent;
        for (qsizetype at = 0; at < base64.size(); at += width) {
            indent(lineIndent);
            out_.append(base64.constData() + at, std::min(width, base64.size() - at));
            out_ += '\n';
        }
        indent(level);
        out_ += "</data>\n";
    }

    void date(int level, const Date& date) {
        int32_t sec = 0, usec = 0;
        dateParts(date, &sec, &usec);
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
    }

    void uid(int level, const Uid& uid) {
        line(level, "<dict>");
        line(level + 1, "<key>CF$UID</key>");
        indent(level + 1);
        out_ += "<integer>";
        appendNumber(out_, uid.value);
        out_ += "</integer>\n";
        line(level, "</dict>");
    }

    bool array(const Array& items, int level, const PropertyListProgress* progress) {
        if (!holdsSomething(items)) {
            line(level, "<array/>");
            return true;
        }
        line(level, "<array>");
        for (size_t i = 0; i < items.size(); ++i) {
            if (!value(items[i], level + 1, Place{nullptr, qsizetype(i)}, nullptr)) return false;
            sink_.spill();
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
            indent(level + 1);
            out_ += "<key>";
            if (!escaped(key, nullptr)) return false;
            out_ += "</key>\n";
            if (!value(item, level + 1, Place{&key, -1}, nullptr)) return false;
            sink_.spill();
            if (progress) (*progress)(++done);
        }
        line(level, "</dict>");
        return true;
    }

    Sink& sink_;
    QByteArray& out_;
    const PropertyListProgress& progress_;
    QStringEncoder encoder_{QStringEncoder::Utf8};
};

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

Expected<void> writeXml(Sink& sink, const Value& root, const PropertyListProgress& progress) {
    XmlWriter writer(sink, progress);
    if (writer.write(root)) return {};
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
