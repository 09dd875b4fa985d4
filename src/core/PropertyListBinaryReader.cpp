// The binary reader ("bplist00"): the objects are read from the bytes as they are referred to,
// from the top object through the offset table, straight into values, with the guards in the
// same walk: the depth, a container that holds itself, and the number of values that shared
// references build (a container referred to twice stands for its values twice, as every reader
// reads it, so a small file could otherwise stand for a very large value). Lists that share no
// container (those of every writer) are walked once; at the first container met again, the
// values the whole list would build are counted (each object once, without building anything),
// so that a list that would build too many is refused before it has built them. A list within
// the budget has each container that it refers to more than once read once and shared where it
// is referred to. Whatever does not add up (an offset or a reference out of range, a length past
// the end) is a damaged list.
#include "PropertyListParts.h"
#include "core/HostText.h"

#include <QHash>
#include <QStringDecoder>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace halverd::plist {

namespace {

// Values that shared references may build, at the least; a larger file may build as many values
// as it has bytes (every reference costs a byte or more, so no file whose containers are each
// referred to once comes near that).
constexpr uint64_t kMinValueBudget = uint64_t(1) << 20;

class BinaryReader {
public:
    explicit BinaryReader(const QByteArray& bytes)
        : p_(reinterpret_cast<const unsigned char*>(bytes.constData())),
          size_(uint64_t(bytes.size())),
          budget_(std::max(kMinValueBudget, size_)) {}

    Expected<Value> read() {
        if (!trailer(&top_)) return Fault{damaged()};
        state_.assign(size_t(objects_), 0);
        Value root;
        if (!object(top_, 0, &root)) return Fault{fault_.isEmpty() ? damaged() : fault_};
        return root;
    }

private:
    struct Marker {
        unsigned kind = 0, low = 0;
        uint64_t length = 0;
        uint64_t start = 0;  // of the contents, after the marker and length
    };

    static QString damaged() { return host::text("damaged binary property list"); }

    bool fail(const QString& why) {
        if (fault_.isEmpty()) fault_ = why;
        return false;
    }

    uint64_t bigEndian(uint64_t at, unsigned width) const {
        uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v = (v << 8) | p_[at + i];
        return v;
    }

    bool trailer(uint64_t* top) {
        constexpr uint64_t kHeader = 8, kTrailer = 32;
        if (size_ < kHeader + kTrailer) return false;
        const uint64_t at = size_ - kTrailer;
        offsetSize_ = p_[at + 6];
        refSize_ = p_[at + 7];
        objects_ = bigEndian(at + 8, 8);
        *top = bigEndian(at + 16, 8);
        table_ = bigEndian(at + 24, 8);
        return offsetSize_ >= 1 && offsetSize_ <= 8 && refSize_ >= 1 && refSize_ <= 8 && table_ >= kHeader &&
               table_ <= at && objects_ <= (at - table_) / offsetSize_ && *top < objects_;
    }

    // The object's marker and, for the kinds that have one, its length.
    bool marker(uint64_t index, Marker* m) const {
        const uint64_t offset = bigEndian(table_ + index * offsetSize_, offsetSize_);
        if (offset < 8 || offset >= table_) return false;
        const unsigned byte = p_[offset];
        m->kind = byte >> 4;
        m->low = byte & 0xF;
        m->length = m->low;
        m->start = offset + 1;
        if (m->low == 0xF && m->kind >= 0x4) {
            if (m->start >= size_ || (p_[m->start] >> 4) != 0x1) return false;
            const unsigned width = 1u << (p_[m->start] & 0xF);
            if (width > 8 || m->start + 1 + width > size_) return false;
            m->length = bigEndian(m->start + 1, width);
            m->start += 1 + width;
        }
        return m->start <= size_;
    }

    // Whether `count` items of `unit` bytes fit between the start and the end of the file.
    bool fits(const Marker& m, uint64_t count, uint64_t unit) const {
        return m.start <= size_ && count <= (size_ - m.start) / unit;
    }

    bool object(uint64_t index, int depth, Value* out) {
        if (depth > kMaxDepth) return fail(depthFault());
        deepest_ = std::max(deepest_, depth);
        if (index >= objects_) return false;
        if (++built_ > budget_) return fail(budgetFault());
        Marker m;
        if (!marker(index, &m)) return false;
        switch (m.kind) {
            case 0x0:
                if (m.low == 0x8 || m.low == 0x9) {
                    *out = Value(m.low == 0x9);
                    return true;
                }
                return fail(host::text("it holds an element of no known type"));
            case 0x1:
                return integer(m, out);
            case 0x2:
                return real(m, out);
            case 0x3:
                if (m.low != 0x3 || !fits(m, 1, 8)) return false;
                *out = Value(Date{bitsAsDouble(bigEndian(m.start, 8))});
                return true;
            case 0x4:
                if (!fits(m, m.length, 1)) return false;
                *out =
                    Value(m.length == 0 ? QByteArray("")
                                        : QByteArray(reinterpret_cast<const char*>(p_ + m.start), qsizetype(m.length)));
                return true;
            case 0x5:
            case 0x6:
                return sharedString(index, m, out);
            case 0x8: {
                const unsigned width = m.low + 1;
                if (width > 8 || !fits(m, 1, width)) return false;
                // Written as XML, an object reference is an integer: it must be one that reads back.
                const uint64_t uid = bigEndian(m.start, width);
                if (uid > uint64_t(std::numeric_limits<int64_t>::max()))
                    return fail(host::text("an integer is larger than %1").arg(std::numeric_limits<int64_t>::max()));
                *out = Value(Uid{uid});
                return true;
            }
            case 0xA:
            case 0xC:  // a set, read as the array of its members
            case 0xD:
                return container(index, m, depth, out);
            default:
                return fail(host::text("it holds an element of no known type"));
        }
    }

    static double bitsAsDouble(uint64_t bits) {
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

    bool integer(const Marker& m, Value* out) {
        // 1, 2 and 4 bytes are unsigned, 8 signed; 16 bytes hold what 8 cannot: an unsigned
        // integer above the signed range (refused: no value here holds it) or a sign extension.
        const unsigned width = 1u << m.low;
        if (width > 16 || !fits(m, 1, width)) return false;
        if (width <= 8) {
            *out = Value(int64_t(bigEndian(m.start, width)));
            return true;
        }
        const uint64_t high = bigEndian(m.start, 8), low = bigEndian(m.start + 8, 8);
        const bool negative = int64_t(low) < 0;
        if (high != (negative ? ~uint64_t(0) : 0)) {
            if (int64_t(high) < 0)
                return fail(host::text("an integer is smaller than %1").arg(std::numeric_limits<int64_t>::min()));
            return fail(host::text("an integer is larger than %1").arg(std::numeric_limits<int64_t>::max()));
        }
        if (high == 0 && negative)
            return fail(host::text("an integer is larger than %1").arg(std::numeric_limits<int64_t>::max()));
        *out = Value(int64_t(low));
        return true;
    }

    bool real(const Marker& m, Value* out) {
        if (m.low == 0x2 && fits(m, 1, 4)) {
            const auto bits = uint32_t(bigEndian(m.start, 4));
            float f = 0;
            std::memcpy(&f, &bits, sizeof f);
            *out = Value(double(f));
            return true;
        }
        if (m.low != 0x3 || !fits(m, 1, 8)) return false;
        *out = Value(bitsAsDouble(bigEndian(m.start, 8)));
        return true;
    }

    // ASCII (taken as UTF-8, as the writers of such lists do) or UTF-16, big-endian. A NUL would
    // be cut by writers, so the value would not read back as itself; a lone half of a surrogate
    // pair is no character.
    bool string(const Marker& m, QString* out) {
        if (m.kind != 0x6) {
            QByteArrayView bytes;
            if (!narrowBytes(m, &bytes)) return false;
            if (Value::isAscii(bytes)) {
                *out = QString::fromLatin1(bytes.data(), bytes.size());
                return true;
            }
            *out = decoder_(bytes);
            if (decoder_.hasError()) return fail(host::text("a string is not valid UTF-8"));
            return true;
        }
        if (!fits(m, m.length, 2)) return false;
        const auto n = qsizetype(m.length);
        const unsigned char* s = p_ + m.start;
        QString text(n, Qt::Uninitialized);
        char16_t* d = reinterpret_cast<char16_t*>(text.data());
        for (qsizetype i = 0; i < n; ++i) {
            d[i] = char16_t((s[2 * i] << 8) | s[2 * i + 1]);
            if (d[i] == 0) return fail(host::text("a string holds a NUL character"));
        }
        if (!QStringView(text).isValidUtf16()) return fail(host::text("a string is not valid UTF-16"));
        *out = std::move(text);
        return true;
    }

    // The bytes of a one-byte string, refused where they reach past the list or hold a NUL.
    bool narrowBytes(const Marker& m, QByteArrayView* out) {
        if (!fits(m, m.length, 1)) return false;
        const auto* s = reinterpret_cast<const char*>(p_ + m.start);
        const auto n = qsizetype(m.length);
        if (n > 0 && std::memchr(s, 0, size_t(n))) return fail(host::text("a string holds a NUL character"));
        *out = QByteArrayView(s, n);
        return true;
    }

    // A string object that the list refers to from many places (writers store equal strings
    // once) is read once from its second use on, and its values share the text, as the list does.
    bool sharedString(uint64_t index, const Marker& m, Value* out) {
        uint8_t& state = state_[size_t(index)];
        if (state & kSeen) {
            if (auto it = keys_.constFind(index); it != keys_.constEnd()) {
                *out = Value(*it);
                return true;
            }
        }
        // Met for the first time, an ASCII string is held as its bytes (one a character); one
        // read again is kept as a QString with the keys.
        if (!(state & kSeen) && m.kind == 0x5) {
            QByteArrayView bytes;
            if (!narrowBytes(m, &bytes)) return false;
            if (Value::isAscii(bytes)) {
                state |= kSeen;
                *out = Value::asciiString(bytes);
                return true;
            }
        }
        QString text;
        if (!string(m, &text)) return false;
        if (state & kSeen) keys_.insert(index, text);
        state |= kSeen;
        *out = Value(std::move(text));
        return true;
    }

    // Dictionary keys repeat from item to item, each one object: each is read once and shared.
    bool key(uint64_t index, QString* out) {
        if (auto it = keys_.constFind(index); it != keys_.constEnd()) {
            *out = *it;
            ++built_;
            return true;
        }
        Marker m;
        if (index >= objects_ || !marker(index, &m)) return false;
        if (m.kind != 0x5 && m.kind != 0x6) return fail(host::text("a dictionary key is no string"));
        if (!string(m, out)) return false;
        ++built_;
        keys_.insert(index, *out);
        return true;
    }

    QString budgetFault() const {
        return host::text("its shared references would build more than %1 values").arg(budget_);
    }

    bool container(uint64_t index, const Marker& m, int depth, Value* out) {
        uint8_t& state = state_[size_t(index)];
        if (state & kOpen) return fail(host::text("a container holds itself"));
        const uint64_t per = m.kind == 0xD ? 2 : 1;
        if (m.start > size_ || m.length > (size_ - m.start) / refSize_ / per) return false;
        if ((state & kSeen) && !countedWhole_) {
            countedWhole_ = true;
            const uint64_t whole = countOf(top_, 0);
            if (!fault_.isEmpty()) return false;
            if (whole > budget_) return fail(budgetFault());
        }
        const bool shared = state & kShared;
        if (shared) {
            if (auto it = sharedContainers_.constFind(index); it != sharedContainers_.constEnd()) {
                if (depth + it->height > kMaxDepth) return fail(depthFault());
                deepest_ = std::max(deepest_, depth + it->height);
                *out = it->value;
                return true;
            }
        }
        state |= kOpen | kSeen;
        const int outer = std::exchange(deepest_, depth);
        const bool read = m.kind == 0xD ? dictionary(m, depth, out) : array(m, depth, out);
        state_[size_t(index)] &= uint8_t(~kOpen);
        const int height = deepest_ - depth;
        deepest_ = std::max(outer, deepest_);
        if (read && shared) sharedContainers_.insert(index, Built{*out, height});
        return read;
    }

    // The values the object builds, each shared one as often as it is referred to; at most one
    // past the budget. Each container is counted once (a count of its own, while the reading
    // walk's marks stay as they are).
    uint64_t countOf(uint64_t index, int depth) {
        if (depth > kMaxDepth) {
            fail(depthFault());
            return 0;
        }
        Marker m;
        if (index >= objects_ || !marker(index, &m) || (m.kind != 0xA && m.kind != 0xC && m.kind != 0xD)) return 1;
        if (counts_.empty()) counts_.assign(size_t(objects_), 0);
        uint32_t& memo = counts_[size_t(index)];
        if (memo == kCounting) {
            fail(host::text("a container holds itself"));
            return 0;
        }
        if (memo != 0) {
            state_[size_t(index)] |= kShared;  // met again: read once, and handed on from then on
            return memo;
        }
        const uint64_t per = m.kind == 0xD ? 2 : 1;
        if (m.start > size_ || m.length > (size_ - m.start) / refSize_ / per) return 1;
        memo = kCounting;
        const uint64_t cap = budget_ + 1;
        uint64_t n = 1 + (per == 2 ? m.length : 0);  // the container and its keys
        const uint64_t values = m.start + (per == 2 ? m.length * refSize_ : 0);
        for (uint64_t i = 0; i < m.length && n < cap && fault_.isEmpty(); ++i)
            n = std::min(cap, n + countOf(ref(values, i), depth + 1));
        counts_[size_t(index)] = uint32_t(std::min<uint64_t>(n, kCounting - 1));
        return n;
    }

    uint64_t ref(uint64_t start, uint64_t i) const { return bigEndian(start + i * refSize_, refSize_); }

    bool array(const Marker& m, int depth, Value* out) {
        Array items;
        items.reserve(size_t(std::min<uint64_t>(m.length, budget_)));
        for (uint64_t i = 0; i < m.length; ++i) {
            Value item;
            if (!object(ref(m.start, i), depth + 1, &item)) return false;
            items.push_back(std::move(item));
        }
        *out = Value(std::move(items));
        return true;
    }

    bool dictionary(const Marker& m, int depth, Value* out) {
        // The entries gather at the end of the reader's list (those of the dictionaries inside
        // gather after them and are gone again when those are made).
        const size_t first = entries_.size();
        const uint64_t values = m.start + m.length * refSize_;
        for (uint64_t i = 0; i < m.length; ++i) {
            QString k;
            if (!key(ref(m.start, i), &k)) return false;
            Value item;
            if (!object(ref(values, i), depth + 1, &item)) return false;
            entries_.emplace_back(std::move(k), std::move(item));
        }
        // A key given twice (a damaged file can do that) keeps its first place and its last
        // value, as setting it again would.
        *out = Value(keyTable_.make(entries_.data() + first, entries_.size() - first));
        entries_.erase(entries_.begin() + std::ptrdiff_t(first), entries_.end());
        return true;
    }

    const unsigned char* p_;
    uint64_t size_;
    uint64_t budget_;
    unsigned offsetSize_ = 0, refSize_ = 0;
    uint64_t objects_ = 0, table_ = 0;
    uint64_t top_ = 0;
    uint64_t built_ = 0;
    // Per object: on the path being read (kOpen), read before (kSeen), a container that the list
    // refers to more than once (kShared, known once the whole list is counted).
    static constexpr uint8_t kOpen = 1, kSeen = 2, kShared = 4;
    std::vector<uint8_t> state_;
    // Per object, once a container is met again: the values it builds (kCounting while counted).
    static constexpr uint32_t kCounting = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> counts_;
    bool countedWhole_ = false;
    // The containers referred to more than once, each as it was read, with the levels it nests:
    // the value that a second reference builds is the same, so it is handed on (shared, as every
    // value copies on write) rather than built again. The depth it reaches where it is met again
    // is checked all the same.
    struct Built {
        Value value;
        int height = 0;
    };
    QHash<uint64_t, Built> sharedContainers_;
    int deepest_ = 0;                // the deepest level read so far, within the container being read
    QHash<uint64_t, QString> keys_;  // keys, and strings used more than once, by object
    std::vector<Dictionary::Entry> entries_;
    Dictionary::KeyTable keyTable_;
    QStringDecoder decoder_{QStringDecoder::Utf8, QStringDecoder::Flag::Stateless};
    QString fault_;
};

}  // namespace

Expected<Value> readBinary(const QByteArray& bytes) { return BinaryReader(bytes).read(); }

}  // namespace halverd::plist
