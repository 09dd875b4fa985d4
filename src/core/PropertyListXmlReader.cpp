// The XML reader: QtCore's XML tokenizer, its tokens turned into values in the same pass in
// which the document is checked (well-formedness, depth, what each element may hold, the
// characters XML cannot hold). A value that does not read as its element says (an integer out of
// range or with trailing text, bad base64, an impossible date) is refused with its line and
// column, never changed into another value.
#include "PropertyListParts.h"
#include "core/HostText.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QThread>
#include <QTime>
#include <QXmlStreamReader>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace halverd::plist {

namespace {

// Seconds since 2001 that the writers of this system keep for a date: the signed 32-bit range.
constexpr double kEarliestDate = double(std::numeric_limits<int32_t>::min());
constexpr double kLatestDate = double(std::numeric_limits<int32_t>::max());
constexpr int64_t kUnixSecondsAt2001 = 978307200;

bool isSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

QStringView trimmed(QStringView text) {
    qsizetype from = 0, to = text.size();
    while (from < to && isSpace(text[from].unicode())) ++from;
    while (to > from && isSpace(text[to - 1].unicode())) --to;
    return text.sliced(from, to - from);
}

// The ASCII text as bytes, for the number parsers; false when it holds anything else or is long
// beyond any number.
bool asciiCopy(QStringView text, char* buffer, size_t size, size_t* length) {
    if (size_t(text.size()) >= size) return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c >= 0x80) return false;
        buffer[i] = char(c);
    }
    *length = size_t(text.size());
    return true;
}

enum class IntegerFault { None, NotANumber, TooLarge, TooSmall };

// Decimal, or hexadecimal after 0x, with an optional sign and space around.
IntegerFault parseInteger(QStringView text, int64_t* out) {
    char buffer[80];
    size_t length = 0;
    if (!asciiCopy(trimmed(text), buffer, sizeof buffer, &length) || length == 0) return IntegerFault::NotANumber;
    const char* p = buffer;
    const char* end = buffer + length;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    int base = 10;
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (p == end || *p == '+' || *p == '-') return IntegerFault::NotANumber;
    uint64_t magnitude = 0;
    const auto [stop, error] = std::from_chars(p, end, magnitude, base);
    if (error == std::errc::result_out_of_range) return negative ? IntegerFault::TooSmall : IntegerFault::TooLarge;
    if (error != std::errc() || stop != end) return IntegerFault::NotANumber;
    constexpr uint64_t kMostNegative = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
    if (negative) {
        if (magnitude > kMostNegative) return IntegerFault::TooSmall;
        *out = magnitude == kMostNegative ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
    } else {
        if (magnitude > uint64_t(std::numeric_limits<int64_t>::max())) return IntegerFault::TooLarge;
        *out = int64_t(magnitude);
    }
    return IntegerFault::None;
}

// A decimal number, or an infinity or NaN as the writers of property lists spell them.
bool parseReal(QStringView text, double* out) {
    char buffer[400];
    size_t length = 0;
    if (!asciiCopy(trimmed(text), buffer, sizeof buffer, &length) || length == 0) return false;
    const char* p = buffer;
    const char* end = buffer + length;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    const QLatin1StringView word(p, end - p);
    if (word.compare(QLatin1StringView("inf"), Qt::CaseInsensitive) == 0 ||
        word.compare(QLatin1StringView("infinity"), Qt::CaseInsensitive) == 0) {
        *out = negative ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    if (word.compare(QLatin1StringView("nan"), Qt::CaseInsensitive) == 0) {
        *out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (p == end || *p == '+' || *p == '-') return false;
    double d = 0;
    const auto [stop, error] = std::from_chars(p, end, d, std::chars_format::general);
    // A magnitude beyond the range of a double reads as infinite or zero, as every reader has it.
    if ((error != std::errc() && error != std::errc::result_out_of_range) || stop != end) return false;
    *out = negative ? -d : d;
    return true;
}

// Base64 with line breaks and indentation anywhere, as the writers lay it out.
bool parseData(QStringView text, QByteArray* out) {
    QByteArray base64;
    base64.reserve(text.size());
    for (QChar ch : text) {
        const char16_t c = ch.unicode();
        if (isSpace(c)) continue;
        const bool alphabet = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                              c == u'+' || c == u'/' || c == u'=';
        if (!alphabet) return false;
        base64 += char(c);
    }
    auto decoded =
        QByteArray::fromBase64Encoding(base64, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) return false;
    *out = decoded.decoded.isNull() ? QByteArray("") : std::move(decoded.decoded);
    return true;
}

enum class DateFault { None, Invalid, OutOfRange };

// YYYY-MM-DDTHH:MM:SS, a fraction of a second and the Z being optional; always UTC.
DateFault parseDate(QStringView text, double* secondsSince2001) {
    char buffer[64];
    size_t length = 0;
    if (!asciiCopy(trimmed(text), buffer, sizeof buffer, &length) || length < 19) return DateFault::Invalid;
    auto digits = [&](size_t at, size_t count, int* value) {
        const auto [stop, error] = std::from_chars(buffer + at, buffer + at + count, *value);
        return error == std::errc() && stop == buffer + at + count && buffer[at] != '-' && buffer[at] != '+';
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(0, 4, &year) || buffer[4] != '-' || !digits(5, 2, &month) || buffer[7] != '-' || !digits(8, 2, &day) ||
        buffer[10] != 'T' || !digits(11, 2, &hour) || buffer[13] != ':' || !digits(14, 2, &minute) ||
        buffer[16] != ':' || !digits(17, 2, &second))
        return DateFault::Invalid;
    size_t at = 19;
    double fraction = 0;
    if (at < length && buffer[at] == '.') {
        const size_t from = at;
        ++at;
        while (at < length && buffer[at] >= '0' && buffer[at] <= '9') ++at;
        if (at == from + 1) return DateFault::Invalid;
        // "0.5" and not ".5": the parser wants a digit first.
        char number[72] = "0";
        std::copy(buffer + from, buffer + at, number + 1);
        std::from_chars(number, number + 1 + (at - from), fraction);
    }
    if (at < length && buffer[at] == 'Z') ++at;
    if (at != length) return DateFault::Invalid;
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid()) return DateFault::Invalid;
    const double seconds = double(QDateTime(date, time, Qt::UTC).toSecsSinceEpoch() - kUnixSecondsAt2001) + fraction;
    if (seconds < kEarliestDate || seconds >= kLatestDate + 1) return DateFault::OutOfRange;
    *secondsSince2001 = seconds;
    return DateFault::None;
}

QString dateText(double secondsSince2001) {
    return QDateTime::fromSecsSinceEpoch(int64_t(secondsSince2001) + kUnixSecondsAt2001, Qt::UTC).toString(Qt::ISODate);
}

// QtCore's tokenizer compares each attribute of a start tag with every one before it, and each
// default attribute of a document type's internal subset with those of every tag it applies to:
// time quadratic in their number. A property list has no use for either (only the plist element
// carries one attribute, its version), so the bytes of each piece are looked at before the
// tokenizer is given them: a tag with more than a few attributes and an internal subset are
// refused. This is no parser: it tells markup from text (comments, CDATA sections, processing
// instructions and quoted values aside) just well enough to count, and leaves every judgement
// of well-formedness to the tokenizer.
class MarkupGuard {
public:
    static constexpr int kMaxAttributes = 16;

    // The offset of the first byte at fault in the piece, or -1; the reason in `why`.
    qsizetype scan(const char* p, qsizetype n, QString* why) {
        for (qsizetype i = 0; i < n; ++i) {
            if (state_ == State::Text) {
                // Text is passed over up to the next markup.
                const void* next = std::memchr(p + i, '<', size_t(n - i));
                if (!next) return -1;
                last_ = p[i];
                i = static_cast<const char*>(next) - p;
                state_ = State::Open;
                continue;
            }
            if (state_ == State::Tag) {
                // A tag is passed over up to its end or its next quoted value, its attributes
                // counted by their '='. (The C library's searches do it: they cost a fuzzer's
                // tracing nothing per byte.)
                const char* from = p + i;
                const char* stop = find(from, p + n, '>');
                stop = find(from, stop, '"');
                stop = find(from, stop, '\'');
                for (const char* e = from; (e = find(e, stop, '=')) != stop; ++e) {
                    if (++attributes_ > kMaxAttributes) {
                        *why = host::text("an element with more than %1 attributes").arg(kMaxAttributes);
                        return e - p;
                    }
                }
                if (stop > from) last_ = stop[-1];
                i = stop - p;
                if (i == n) return -1;
            } else if (state_ == State::Quoted) {
                const char* stop = find(p + i, p + n, quote_);
                if (stop > p + i) last_ = stop[-1];
                i = stop - p;
                if (i == n) return -1;
            }
            const char c = p[i];
            const Step step = markup(c, why);
            if (step == Step::Fault) return i;
            if (step == Step::Next) last_ = c;
        }
        return -1;
    }

private:
    // The first `c` in [from, to), or `to`.
    static const char* find(const char* from, const char* to, char c) {
        const void* at = from < to ? std::memchr(from, c, size_t(to - from)) : nullptr;
        return at ? static_cast<const char*>(at) : to;
    }

    // What a byte of markup does: moves on (and is the last byte seen), moves on unseen, or is
    // at fault.
    enum class Step { Next, Unseen, Fault };

    Step markup(char c, QString* why) {
        switch (state_) {
            case State::Text:
                return Step::Next;  // scan() passes text over
            case State::Open:
                return open(c, why);
            case State::Tag:
                return tag(c, why);
            case State::Quoted:
                if (c == quote_) state_ = afterQuote_;
                return Step::Next;
            case State::Instruction:
                if (c == '>' && last_ == '?') state_ = State::Text;
                return Step::Next;
            case State::Bang:
                return bang(c);
            case State::Comment:
                if (c == '>' && run_ >= 2) state_ = State::Text;
                run_ = c == '-' ? run_ + 1 : 0;
                return Step::Next;
            case State::Cdata:
                if (c == '>' && run_ >= 2) state_ = State::Text;
                run_ = c == ']' ? run_ + 1 : 0;
                return Step::Next;
            case State::Doctype:
                return doctype(c, why);
        }
        return Step::Next;
    }

    // The byte after a '<'.
    Step open(char c, QString* why) {
        if (c == '!') {
            state_ = State::Bang;
            bang_.clear();
            return Step::Next;
        }
        if (c == '?') {
            state_ = State::Instruction;
            return Step::Next;
        }
        state_ = State::Tag;
        attributes_ = 0;
        return tag(c, why);  // the name's first character is the tag's
    }

    // Inside a start or end tag: its attributes are counted.
    Step tag(char c, QString* why) {
        if (c == '"' || c == '\'') {
            quote_ = c;
            afterQuote_ = State::Tag;
            state_ = State::Quoted;
        } else if (c == '=' && ++attributes_ > kMaxAttributes) {
            *why = host::text("an element with more than %1 attributes").arg(kMaxAttributes);
            return Step::Fault;
        } else if (c == '>') {
            state_ = State::Text;
        }
        return Step::Next;
    }

    // After "<!": a comment, a CDATA section, a document type, or no markup of a property list.
    Step bang(char c) {
        bang_ += c;
        if (bang_ == "--") {
            state_ = State::Comment;
            last_ = 0;
            run_ = 0;
            return Step::Unseen;
        }
        if (bang_ == "[CDATA[") {
            state_ = State::Cdata;
            run_ = 0;
        } else if (bang_ == "DOCTYPE") {
            state_ = State::Doctype;
        } else if (!QByteArrayLiteral("[CDATA[").startsWith(bang_) && !QByteArrayLiteral("DOCTYPE").startsWith(bang_) &&
                   bang_ != "-") {
            state_ = State::Tag;  // no markup of a property list: the tokenizer says so
            attributes_ = 0;
        }
        return Step::Next;
    }

    // Inside a document type: an internal subset is refused.
    Step doctype(char c, QString* why) {
        if (c == '"' || c == '\'') {
            quote_ = c;
            afterQuote_ = State::Doctype;
            state_ = State::Quoted;
            return Step::Unseen;
        }
        if (c == '[') {
            *why = host::text("a document type with declarations of its own");
            return Step::Fault;
        }
        if (c == '>') state_ = State::Text;
        return Step::Next;
    }

    enum class State { Text, Open, Tag, Quoted, Instruction, Bang, Comment, Cdata, Doctype };
    State state_ = State::Text;
    State afterQuote_ = State::Tag;
    QByteArray bang_;
    char quote_ = 0;
    char last_ = 0;
    int run_ = 0;
    int attributes_ = 0;
};

// Where a reader's text lies in a document that it is a part of (after that document's own
// beginning, which it reads first): the line ends before it beyond those of that beginning, as
// the tokenizer counts them and as bytes, so that a fault names its place in the document.
struct Place {
    qint64 lines = 0;
    qsizetype lineEnds = 0;
};

class XmlReader {
public:
    // QtCore's reader is given the bytes a piece at a time: given them all, it would decode the
    // whole text at once, twice over.
    static constexpr qsizetype kPiece = 1 << 16;

    // The text in one or more parts, in order; each part is let go of once the tokenizer has it,
    // and is given to it in pieces that never span two parts. `givingUp` is asked before each
    // piece whether the result is still wanted.
    explicit XmlReader(std::deque<QByteArray> parts, Place place = {}, std::function<bool()> givingUp = {})
        : parts_(std::move(parts)), givingUp_(std::move(givingUp)), lines_(place.lineEnds), lineOffset_(place.lines) {}

    Expected<Value> read() {
        feed();
        while (fault_.isEmpty()) {
            const QXmlStreamReader::TokenType token = xml_.readNext();
            if (token == QXmlStreamReader::Invalid) {
                // The end of a piece reads as the end of the document until the next one comes.
                if (xml_.error() == QXmlStreamReader::PrematureEndOfDocumentError && !parts_.empty()) {
                    feed();
                    continue;
                }
                break;
            }
            if (token == QXmlStreamReader::EndDocument) break;
            if (token == QXmlStreamReader::StartElement)
                start(xml_.name());
            else if (token == QXmlStreamReader::EndElement)
                end();
            else if (token == QXmlStreamReader::Characters)
                characters();
            // With a document type, the tokenizer hands on a reference to an entity that no one
            // declares rather than refuse it: it would be dropped from the text.
            else if (token == QXmlStreamReader::EntityReference)
                notWellFormedAt(host::text("an entity the document does not declare"));
            else if (token == QXmlStreamReader::StartDocument)
                encoding_ = xml_.documentEncoding().toString();
        }
        if (!fault_.isEmpty()) return Fault{fault_};
        if (xml_.hasError()) return Fault{readerFault()};
        if (!haveRoot_) return Fault{notWellFormed(host::text("the plist element holds no value"))};
        return std::move(root_);
    }

    // After read(): the line ends of the text read, as the tokenizer counts them and as bytes
    // (each beyond the place it was given), and the encoding that its declaration names.
    qint64 linesRead() const { return xml_.lineNumber() - 1; }
    qsizetype lineEndsRead() const { return lines_; }
    const QString& declaredEncoding() const { return encoding_; }

private:
    enum class Leaf { None, String, Key, Integer, Real, True, False, Data, Date };
    // Keys of dictionaries smaller than this are kept once for the document, and so are strings
    // up to kInternedLength long, as long as the tables have room: records, items and
    // parameters repeat them from one to the next.
    static constexpr size_t kInternedBelow = 64;
    static constexpr qsizetype kInternedLength = 32;
    static constexpr qsizetype kMostKeys = 1 << 16, kMostStrings = 1 << 12;
    // An open container. Frames are kept for reuse, one a depth, so that their lists keep their
    // room from one container to the next; a container gets its own at its end, of its size.
    struct Frame {
        enum Kind { Plist, Array, Dict };
        Kind kind = Plist;
        halverd::Array items;
        std::vector<Dictionary::Entry> entries;
        QString key;
        bool keyPending = false;
        int values = 0;
    };

    void feed() {
        if (givingUp_ && givingUp_()) {
            fault_ = QStringLiteral("given up");  // never shown: the result is not wanted
            return;
        }
        const QByteArray& part = parts_.front();
        const qsizetype n = std::min(kPiece, part.size() - fed_);
        const char* p = part.constData() + fed_;
        QString why;
        if (const qsizetype at = guard_.scan(p, n, &why); at >= 0) {
            const qsizetype line = 1 + lines_ + QByteArrayView(p, at).count('\n');
            fault_ = host::text("not a well-formed XML property list: %1 (line %2)").arg(why).arg(line);
            return;
        }
        lines_ += QByteArrayView(p, n).count('\n');
        xml_.addData(n == part.size() ? part : part.sliced(fed_, n));
        fed_ += n;
        if (fed_ == part.size()) {
            parts_.pop_front();
            fed_ = 0;
        }
    }

    void notWellFormedAt(const QString& why) { fault_ = notWellFormed(why); }

    qint64 lineNumber() const { return xml_.lineNumber() + lineOffset_; }

    QString notWellFormed(const QString& why) const {
        return host::text("not a well-formed XML property list: %1 (line %2)").arg(why).arg(lineNumber());
    }

    // A value that is not what its element says, at the element's place.
    void refuseValue(const QString& why) {
        fault_ = host::text("%1 (line %2, column %3)").arg(why).arg(leafLine_).arg(leafColumn_);
    }

    QString readerFault() const {
        // The reader's message may quote the document (an encoding's name, say): it is made one
        // line of printable text.
        QString why = xml_.errorString().simplified();
        for (QChar& c : why)
            if (c.category() == QChar::Other_Control) c = u'?';
        return notWellFormed(why);
    }

    int containers() const { return int(depth_) - (depth_ == 0 || frames_.front().kind != Frame::Plist ? 0 : 1); }

    void open(Frame::Kind kind) {
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& frame = frames_[depth_++];
        frame.kind = kind;
        frame.items.clear();
        frame.entries.clear();
        frame.key = QString();
        frame.keyPending = false;
        frame.values = 0;
    }
    Frame* top() { return depth_ == 0 ? nullptr : &frames_[depth_ - 1]; }

    enum class Element { Other, Plist, Array, Dict, Key, String, Integer, Real, True, False, Data, Date };

    // The element a name names: told apart by length first, as they are met by the million.
    static Element elementNamed(QStringView name) {
        const auto is = [&](const char16_t* word) {
            return std::memcmp(name.data(), word, size_t(name.size()) * sizeof(char16_t)) == 0;
        };
        switch (name.size()) {
            case 3:
                if (is(u"key")) return Element::Key;
                break;
            case 4:
                if (is(u"dict")) return Element::Dict;
                if (is(u"true")) return Element::True;
                if (is(u"real")) return Element::Real;
                if (is(u"data")) return Element::Data;
                if (is(u"date")) return Element::Date;
                break;
            case 5:
                if (is(u"array")) return Element::Array;
                if (is(u"false")) return Element::False;
                if (is(u"plist")) return Element::Plist;
                break;
            case 6:
                if (is(u"string")) return Element::String;
                break;
            case 7:
                if (is(u"integer")) return Element::Integer;
                break;
        }
        return Element::Other;
    }

    static Leaf leafOf(Element element) {
        switch (element) {
            case Element::String:
                return Leaf::String;
            case Element::Key:
                return Leaf::Key;
            case Element::Integer:
                return Leaf::Integer;
            case Element::Real:
                return Leaf::Real;
            case Element::True:
                return Leaf::True;
            case Element::False:
                return Leaf::False;
            case Element::Data:
                return Leaf::Data;
            case Element::Date:
                return Leaf::Date;
            default:
                return Leaf::None;
        }
    }

    void start(QStringView name) {
        const Element element = elementNamed(name);
        leafLine_ = lineNumber();
        leafColumn_ = xml_.columnNumber();
        if (leaf_ != Leaf::None) return refuseValue(host::text("a value element holds another element"));
        if (haveRoot_ && depth_ == 0) return notWellFormedAt(host::text("the plist element holds more than one value"));
        if (depth_ == 0 && element == Element::Plist && !sawPlist_) {
            sawPlist_ = true;
            return open(Frame::Plist);
        }
        const bool isKey = element == Element::Key;
        Frame* parent = top();
        if (isKey && (!parent || parent->kind != Frame::Dict))
            return refuseValue(host::text("a key outside a dictionary"));
        if (parent && parent->kind == Frame::Dict) {
            if (isKey == parent->keyPending)
                return notWellFormedAt(isKey ? host::text("a key without a value")
                                             : host::text("a value without a key"));
            parent->keyPending = isKey;
        }
        if (!isKey) {
            if (parent) ++parent->values;
            if (parent && parent->kind == Frame::Plist && parent->values > 1)
                return notWellFormedAt(host::text("the plist element holds more than one value"));
            if (containers() > kMaxDepth) {
                fault_ = depthFault();
                return;
            }
        }
        if (element == Element::Array) return open(Frame::Array);
        if (element == Element::Dict) return open(Frame::Dict);
        leaf_ = leafOf(element);
        if (leaf_ == Leaf::None) return refuseValue(host::text("it holds an element of no known type"));
        text_.resize(0);  // keeps its room
    }

    void characters() {
        if (leaf_ != Leaf::None) {
            text_.append(xml_.text());
        } else if (!xml_.isWhitespace()) {
            leafLine_ = lineNumber();
            leafColumn_ = xml_.columnNumber();
            refuseValue(host::text("text outside a value"));
        }
    }

    void end() {
        if (leaf_ != Leaf::None) return endLeaf();
        Frame& closed = frames_[--depth_];
        switch (closed.kind) {
            case Frame::Plist:
                if (closed.values == 0) notWellFormedAt(host::text("the plist element holds no value"));
                return;
            case Frame::Array:
                return deliver(Value(arrayOf(closed.items)));
            case Frame::Dict:
                if (closed.keyPending) return notWellFormedAt(host::text("a key without a value"));
                return deliver(Value(dictionaryOf(closed.entries)));
        }
    }

    // The items, in a list of their own: a large list is handed on as it is, a small one copied
    // to one of its size while the frame keeps its room.
    static halverd::Array arrayOf(halverd::Array& items) {
        if (items.capacity() > 256) return std::exchange(items, {});
        return halverd::Array(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }

    // A key given twice keeps its first place and its last value, as setting it again would.
    Dictionary dictionaryOf(std::vector<Dictionary::Entry>& entries) {
        Dictionary d = keyTable_.make(entries.data(), entries.size());
        entries.clear();
        return d;
    }

    void deliver(Value value) {
        Frame* parent = top();
        if (!parent || parent->kind == Frame::Plist) {
            root_ = std::move(value);
            haveRoot_ = true;
            return;
        }
        if (parent->kind == Frame::Array)
            parent->items.push_back(std::move(value));
        else
            parent->entries.emplace_back(std::move(parent->key), std::move(value));
    }

    bool checkCharacters(const QString& text, bool key) {
        if (auto at = firstCharacterXmlCannotHold(text)) {
            refuseValue(
                host::text("%1 holds the character U+%2, which XML cannot hold")
                    .arg(key ? host::text("a key") : host::text("a string"),
                         QStringLiteral("%1").arg(uint(text[*at].unicode()), 4, 16, QLatin1Char('0')).toUpper()));
            return false;
        }
        // A document in an encoding that can spell half of a surrogate pair on its own (UTF-7,
        // UTF-16) gives a text that is no Unicode text: it would be written as another one, or
        // refused when read back.
        if (!QStringView(text).isValidUtf16()) {
            refuseValue(host::text("a string is not valid UTF-16"));
            return false;
        }
        return true;
    }

    void endLeaf() {
        const Leaf leaf = leaf_;
        leaf_ = Leaf::None;
        switch (leaf) {
            case Leaf::None:
                return;
            case Leaf::Key: {
                // Those of a large dictionary are its own.
                Frame& parent = *top();
                if (parent.entries.size() < kInternedBelow) {
                    if (auto it = keys_.constFind(text_); it != keys_.constEnd()) {
                        parent.key = *it;
                        return;
                    }
                }
                if (!checkCharacters(text_, true)) return;
                parent.key = QStringView(text_).toString();
                if (parent.entries.size() < kInternedBelow && keys_.size() < kMostKeys)
                    keys_.insert(QStringView(parent.key), parent.key);
                return;
            }
            case Leaf::String: {
                // A text kept once was looked at when it was first read. An ASCII text is held as
                // its bytes, one a character.
                const bool keepable = text_.size() <= kInternedLength;
                const bool ascii = Value::isAscii(text_);
                if (keepable && ascii) {
                    narrowed_.resize(text_.size());
                    for (qsizetype i = 0; i < text_.size(); ++i) narrowed_[i] = char(text_[i].unicode());
                    if (auto it = asciiStrings_.constFind(narrowed_); it != asciiStrings_.constEnd())
                        return deliver(*it);
                } else if (keepable) {
                    if (auto it = strings_.constFind(text_); it != strings_.constEnd()) return deliver(Value(*it));
                }
                if (!checkCharacters(text_, false)) return;
                const bool room = keepable && strings_.size() + asciiStrings_.size() < kMostStrings;
                if (ascii) {
                    Value string = keepable ? Value::asciiString(narrowed_) : Value::compactString(text_);
                    if (room) asciiStrings_.insert(QByteArrayView(string.asciiView().data(), text_.size()), string);
                    return deliver(std::move(string));
                }
                QString copy = QStringView(text_).toString();
                if (room) strings_.insert(QStringView(copy), copy);
                return deliver(Value(std::move(copy)));
            }
            case Leaf::True:
            case Leaf::False:
                if (!trimmed(text_).isEmpty()) return refuseValue(host::text("a true or false element holds text"));
                return deliver(Value(leaf == Leaf::True));
            case Leaf::Integer:
                return endInteger();
            case Leaf::Real: {
                double d = 0;
                if (!parseReal(text_, &d)) return refuseValue(host::text("a real element holds no number"));
                return deliver(Value(d));
            }
            case Leaf::Data: {
                QByteArray bytes;
                if (!parseData(text_, &bytes)) return refuseValue(host::text("a data element holds no valid base64"));
                return deliver(Value(std::move(bytes)));
            }
            case Leaf::Date:
                return endDate();
        }
    }

    void endInteger() {
        int64_t n = 0;
        switch (parseInteger(text_, &n)) {
            case IntegerFault::None:
                return deliver(Value(n));
            case IntegerFault::NotANumber:
                return refuseValue(host::text("an integer element holds no integer"));
            case IntegerFault::TooLarge:
                return refuseValue(host::text("an integer is larger than %1").arg(std::numeric_limits<int64_t>::max()));
            case IntegerFault::TooSmall:
                return refuseValue(
                    host::text("an integer is smaller than %1").arg(std::numeric_limits<int64_t>::min()));
        }
    }

    void endDate() {
        double seconds = 0;
        switch (parseDate(text_, &seconds)) {
            case DateFault::None:
                return deliver(Value(Date{seconds}));
            case DateFault::Invalid:
                return refuseValue(host::text("a date element holds no valid date"));
            case DateFault::OutOfRange:
                return refuseValue(
                    host::text("a date is outside %1 to %2").arg(dateText(kEarliestDate), dateText(kLatestDate)));
        }
    }

    std::deque<QByteArray> parts_;
    std::function<bool()> givingUp_;
    qsizetype fed_ = 0;    // of the first part
    qsizetype lines_ = 0;  // line ends given to the tokenizer, from the place given
    qint64 lineOffset_ = 0;
    QString encoding_;
    MarkupGuard guard_;
    QXmlStreamReader xml_;
    std::vector<Frame> frames_;
    size_t depth_ = 0;  // frames in use
    Leaf leaf_ = Leaf::None;
    QHash<QByteArrayView, Value> asciiStrings_;  // strings held as bytes, by a view of those
    // A short ASCII text as bytes, to look it up (never null: an empty text is a string).
    QByteArray narrowed_ = QByteArray(kInternedLength, Qt::Uninitialized);
    QString text_;
    qint64 leafLine_ = 0, leafColumn_ = 0;
    QHash<QStringView, QString> keys_, strings_;  // each a view of its own text
    Dictionary::KeyTable keyTable_;
    Value root_;
    bool haveRoot_ = false;
    bool sawPlist_ = false;
    QString fault_;
};

// --- A large document on several threads --------------------------------------------------
//
// A document whose root is an array of items (a run's input and output are) is cut into chunks
// at lines that begin as its first item does, and each chunk is read by a reader of its own on a
// thread: given first the document's own beginning up to its first item (its declaration, its
// document type and the depth of the items are then those of the document), then the chunk,
// then the end tags of the array and the plist for every chunk but the last. A cut is a guess,
// but a chunk read without a fault proves that its end is a place between two items: a cut inside
// a comment, a CDATA section, an instruction or an item would leave its reader with those end
// tags where they close nothing, or close the wrong element. The first chunk begins where the
// document does, so the chunks' items are taken in order while every chunk before was read.
// From the first chunk that was not (a fault, or a cut that was no place between items), the
// rest of the document is read by one reader given the same pieces as the reader of the whole
// document, so that its items or its fault (line and column too) are what reading the whole
// document gives. The text of a chunk is kept until its items are taken.

// Smaller documents are read by one reader: threads would save less than they cost.
constexpr qsizetype kChunkedFrom = qsizetype(8) << 20;
// Chunks are at least this large, and the threads have a few each, so that one slow chunk
// leaves the others something to do.
constexpr qsizetype kLeastChunk = qsizetype(1) << 20;
constexpr qsizetype kChunksAThread = 4;
// More threads would add little, and each keeps a heap of its own in the allocator.
constexpr int kMostThreads = 16;

constexpr qsizetype kPiece = XmlReader::kPiece;

QByteArray closingTags() { return QByteArrayLiteral("</array></plist>"); }

// The bytes from the document's start to the line of its first item, read on their own.
struct Beginning {
    QByteArray bytes;
    QByteArray itemLine;  // a line end, the indentation of the first item and its '<'
    qint64 lines = 0;     // line ends, as the tokenizer counts them
    qsizetype lineEnds = 0;
};

// The beginning of a document that is a plist element holding an array of items, in UTF-8: up
// to the line end after the array's start tag, read as an empty array when the end tags follow
// it. None when the document may be another one, or the beginning is in any doubt.
std::optional<Beginning> beginningOf(QByteArrayView text) {
    const QByteArrayView head = text.first(std::min(text.size(), kPiece));
    const qsizetype plist = head.indexOf("<plist");
    const qsizetype array = plist < 0 ? -1 : head.indexOf("<array", plist);
    const qsizetype tagEnd = array < 0 ? -1 : head.indexOf('>', array);
    const qsizetype lineEnd = tagEnd < 0 ? -1 : head.indexOf('\n', tagEnd);
    if (lineEnd < 0) return std::nullopt;
    qsizetype item = lineEnd + 1;
    while (item < text.size() && (text[item] == ' ' || text[item] == '\t')) ++item;
    if (item + 1 >= text.size() || text[item] != '<' || text[item + 1] == '/') return std::nullopt;
    Beginning beginning;
    beginning.bytes = text.first(lineEnd + 1).toByteArray();
    beginning.itemLine = text.sliced(lineEnd, item + 1 - lineEnd).toByteArray();
    // A document in UTF-16 or UTF-32 is told by its byte-order mark or, without one, by its NUL
    // bytes.
    if (text.startsWith("\xFE\xFF") || text.startsWith("\xFF\xFE") || beginning.bytes.contains('\0'))
        return std::nullopt;
    XmlReader reader({beginning.bytes, closingTags()});
    const Expected<Value> read = reader.read();
    if (!read || *read != Value(Array{})) return std::nullopt;
    const QString& encoding = reader.declaredEncoding();
    if (!encoding.isEmpty() && encoding.compare(QLatin1StringView("UTF-8"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    beginning.lines = reader.linesRead();
    beginning.lineEnds = reader.lineEndsRead();
    return beginning;
}

// Where the chunks after the first begin: at the first line after each `chunkBytes` that begins
// as the first item's does (and is no end tag).
std::vector<qsizetype> cutsOf(QByteArrayView text, const Beginning& beginning, qsizetype chunkBytes) {
    std::vector<qsizetype> cuts;
    const qsizetype n = beginning.itemLine.size();
    for (qsizetype last = beginning.bytes.size();;) {
        qsizetype at = text.indexOf(beginning.itemLine, std::max(last, last + chunkBytes - 1));
        while (at >= 0 && at + n < text.size() && text[at + n] == '/') at = text.indexOf(beginning.itemLine, at + 1);
        if (at < 0 || at + n >= text.size()) return cuts;
        last = at + 1;
        cuts.push_back(last);
    }
}

// The document's text, given to readers as views in the pieces that the reader of the whole
// document gives its tokenizer. A text given over (a run's input) gives its pages back to the
// system as the chunks that hold them are taken: the text shrinks as the value grows, as it
// does for one reader, and is never copied. (Its block stays allocated: only the pages before
// the place, which no reader looks at again, are dropped.)
class Text {
public:
    explicit Text(const QByteArray& bytes) : data_(bytes.constData()), size_(bytes.size()) {}
    explicit Text(QByteArray&& bytes)
        : owned_(std::move(bytes)), data_(owned_.constData()), size_(owned_.size()), drops_(owned_.isDetached()) {}
    Text(Text&&) = delete;

    qsizetype size() const { return size_; }

    QByteArrayView view(qsizetype from, qsizetype to) const { return QByteArrayView(data_ + from, to - from); }

    // The bytes [from, to) as parts.
    void appendTo(std::deque<QByteArray>& parts, qsizetype from, qsizetype to) const {
        for (qsizetype at = from; at < to;) {
            const qsizetype n = std::min(kPiece - at % kPiece, to - at);
            parts.push_back(QByteArray::fromRawData(data_ + at, n));
            at += n;
        }
    }

    // No reader looks at the bytes before `at` again.
    void releaseBefore(qsizetype at) {
#ifdef MADV_DONTNEED
        static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        const uintptr_t from = (uintptr_t(data_ + released_) + page - 1) / page * page;
        const uintptr_t to = uintptr_t(data_ + at) / page * page;
        if (drops_ && to >= from + kDropAtLeast &&
            madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0)
            released_ = qsizetype(to - uintptr_t(data_));
#else
        Q_UNUSED(at);
#endif
    }

private:
    // Pages are dropped a few at a time.
    static constexpr uintptr_t kDropAtLeast = uintptr_t(1) << 20;

    QByteArray owned_;
    const char* data_ = nullptr;
    qsizetype size_ = 0;
    qsizetype released_ = 0;
    bool drops_ = false;
};

// What the reader of one chunk found.
struct ChunkRead {
    bool done = false;
    bool read = false;
    halverd::Array items;
    qint64 lines = 0;  // of the chunk's own bytes
    qsizetype lineEnds = 0;
};

Expected<Value> readInChunks(Text& text, const Beginning& beginning, const std::vector<qsizetype>& cuts, int threads,
                             ChunkedReading* how) {
    const size_t count = cuts.size() + 1;
    const auto startOf = [&](size_t chunk) { return chunk == 0 ? 0 : cuts[chunk - 1]; };
    const auto endOf = [&](size_t chunk) { return chunk + 1 == count ? text.size() : cuts[chunk]; };
    // The tokenizer names the line where it was when it met a byte that is no UTF-8 in the
    // piece it decoded: a place that depends on where that piece began. A document that holds
    // such a byte is read by one reader.
    {
        std::atomic<size_t> next{0};
        std::atomic<bool> valid{true};
        const auto check = [&] {
            for (size_t chunk; valid.load() && (chunk = next++) < count;)
                if (!text.view(startOf(chunk), endOf(chunk)).isValidUtf8()) valid = false;
        };
        std::vector<std::thread> helpers = startThreads(int(std::min<qsizetype>(threads, qsizetype(count))) - 1, check);
        check();
        for (std::thread& helper : helpers) helper.join();
        if (!valid) {
            if (how) *how = {count, 0};
            std::deque<QByteArray> parts;
            text.appendTo(parts, 0, text.size());
            return XmlReader(std::move(parts)).read();
        }
    }
    std::vector<ChunkRead> chunks(count);
    std::mutex mutex;  // guards the pieces and the chunks' results
    std::atomic<size_t> next{0};
    std::atomic<size_t> firstFault{count};  // the first chunk that was not read
    size_t taken = 0;                       // the chunks before were read

    const auto work = [&] {
        for (size_t chunk; (chunk = next++) < count && chunk < firstFault.load();) {
            std::deque<QByteArray> parts;
            {
                std::lock_guard lock(mutex);
                if (chunk > 0) parts.push_back(beginning.bytes);
                text.appendTo(parts, startOf(chunk), endOf(chunk));
                if (chunk + 1 < count) parts.push_back(closingTags());
            }
            // A chunk after one that was not read is of no use.
            XmlReader reader(std::move(parts), {}, [&, chunk] { return firstFault.load() < chunk; });
            Expected<Value> read = reader.read();
            std::lock_guard lock(mutex);
            ChunkRead& result = chunks[chunk];
            result.done = true;
            result.read = bool(read);
            if (!read) {
                size_t first = firstFault.load();
                while (chunk < first && !firstFault.compare_exchange_weak(first, chunk)) {
                }
                continue;
            }
            result.items = std::move(*read->mutableArray());
            result.lines = reader.linesRead() - (chunk > 0 ? beginning.lines : 0);
            result.lineEnds = reader.lineEndsRead() - (chunk > 0 ? beginning.lineEnds : 0);
            while (taken < count && chunks[taken].done && chunks[taken].read) ++taken;
            text.releaseBefore(taken == count ? text.size() : startOf(taken));
        }
    };
    std::vector<std::thread> helpers = startThreads(int(std::min<qsizetype>(threads, qsizetype(count))) - 1, work);
    work();
    for (std::thread& helper : helpers) helper.join();

    if (how) *how = {count, taken};
    size_t total = 0;
    for (size_t chunk = 0; chunk < taken; ++chunk) total += chunks[chunk].items.size();
    halverd::Array items;
    if (taken < count) {
        // Read on from the first chunk that was not, as the whole document would be.
        std::deque<QByteArray> parts;
        Place place;
        if (taken > 0) {
            parts.push_back(beginning.bytes);
            place = {-beginning.lines, -beginning.lineEnds};
            for (size_t chunk = 0; chunk < taken; ++chunk) {
                place.lines += chunks[chunk].lines;
                place.lineEnds += chunks[chunk].lineEnds;
            }
        }
        text.appendTo(parts, startOf(taken), text.size());
        Expected<Value> rest = XmlReader(std::move(parts), place).read();
        if (!rest || taken == 0) return rest;
        items = std::move(*rest->mutableArray());
        total += items.size();
    }
    halverd::Array all;
    all.reserve(total);
    for (size_t chunk = 0; chunk < taken; ++chunk) {
        std::move(chunks[chunk].items.begin(), chunks[chunk].items.end(), std::back_inserter(all));
        chunks[chunk].items = {};
    }
    std::move(items.begin(), items.end(), std::back_inserter(all));
    chunks = {};
    items = {};
#ifdef __GLIBC__
    // The chunks' lists and their readers' buffers were the threads' own: their room is given
    // back, as the threads' heaps do not serve the rest of the program.
    malloc_trim(0);
#endif
    return Value(std::move(all));
}

// Reads the bytes in chunks of about `chunkBytes` where their form allows it, otherwise as one
// reader reads them; `bytes` given over (a run's input) is let go of as it is read.
template <typename Bytes>
Expected<Value> readCut(Bytes&& bytes, qsizetype chunkBytes, int threads, ChunkedReading* how) {
    std::optional<Beginning> beginning;
    if (chunkBytes < bytes.size()) beginning = beginningOf(bytes);
    std::vector<qsizetype> cuts;
    if (beginning) cuts = cutsOf(bytes, *beginning, std::max<qsizetype>(1, chunkBytes));
    if (!cuts.empty()) {
        Text text(std::forward<Bytes>(bytes));
        return readInChunks(text, *beginning, cuts, std::max(1, threads), how);
    }
    if (how) *how = {};
    if constexpr (std::is_same_v<Bytes, const QByteArray&>) {
        return XmlReader({bytes}).read();
    } else {
        // Copied into parts and let go of, so that the text shrinks as the value grows: a large
        // document and its value are never held whole at once. Each part is one piece for the
        // tokenizer, given to it as it is.
        std::deque<QByteArray> parts;
        for (qsizetype at = 0; at < bytes.size(); at += kPiece)
            parts.push_back(bytes.sliced(at, std::min(kPiece, bytes.size() - at)));
        bytes = QByteArray();
        return XmlReader(std::move(parts)).read();
    }
}

// A thread more for each kChunkedFrom bytes, as many as there are processors: each keeps a
// few hundred kilobytes of the allocator's own, which a document of some megabytes should not
// pay many times over.
int readingThreads(qsizetype size) {
    if (size < kChunkedFrom) return 1;
    const qsizetype wanted = 1 + size / kChunkedFrom;
    return int(std::min<qsizetype>({wanted, QThread::idealThreadCount(), kMostThreads}));
}

// Chunks for a document of `size` bytes on `threads` threads; none (one reader) when it is small.
qsizetype chunkBytesFor(qsizetype size, int threads) {
    if (size < kChunkedFrom || threads < 2) return size + 1;
    return std::max(kLeastChunk, size / (qsizetype(threads) * kChunksAThread));
}

}  // namespace

Expected<Value> readXmlInChunks(const QByteArray& bytes, qsizetype chunkBytes, int threads, ChunkedReading* how) {
    return readCut(bytes, chunkBytes, threads, how);
}

Expected<Value> readXmlInChunks(QByteArray&& bytes, qsizetype chunkBytes, int threads, ChunkedReading* how) {
    return readCut(std::move(bytes), chunkBytes, threads, how);
}

Expected<Value> readXml(const QByteArray& bytes) {
    const int threads = readingThreads(bytes.size());
    if (bytes.size() < kChunkedFrom || threads < 2) return XmlReader({bytes}).read();
    return readCut(bytes, chunkBytesFor(bytes.size(), threads), threads, nullptr);
}

Expected<Value> readXml(QByteArray&& bytes) {
    const int threads = readingThreads(bytes.size());
    return readCut(std::move(bytes), chunkBytesFor(bytes.size(), threads), threads, nullptr);
}

}  // namespace halverd::plist
