// The binary writer ("bplist00"): the objects, then the offset table, then the trailer. Objects are
// written children first, so a container's references are known when it is written; a first pass
// counts the values (an upper bound of the objects), which fixes the width of a reference. Equal
// strings and equal data are written once and referred to wherever they occur (as far as the
// writer's tables reach).
#include "PropertyListParts.h"

#include <QHash>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace halverd::plist {

namespace {

// Where a string's or data's bytes lie, and how many: values that share their storage (a
// document's keys and repeated texts, the records' shared fields) are equal without a look at
// their text.
struct Storage {
    const void* at = nullptr;
    qsizetype size = 0;
    bool bytes = false;  // a string held as bytes
    friend bool operator==(const Storage&, const Storage&) = default;
};

size_t qHash(const Storage& s, size_t seed = 0) { return qHashMulti(seed, s.at, s.size, s.bytes); }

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

    // A string held as bytes, which stay where they are while the writer works.
    uint64_t string(QLatin1StringView text) {
        const Storage storage{text.data(), text.size(), true};
        if (auto same = stored_.constFind(storage); same != stored_.constEnd()) return *same;
        return ascii(QByteArrayView(text.data(), text.size()), storage, true);
    }

    // A string held as UTF-16, or a key. An ASCII text is looked up and written as its bytes,
    // as a string held as bytes is, so that equal texts are written once whatever their holding.
    uint64_t string(QStringView text) {
        const Storage storage{text.data(), text.size(), false};
        if (auto same = stored_.constFind(storage); same != stored_.constEnd()) return *same;
        const qsizetype n = text.size();
        const char16_t* s = text.utf16();
        narrowed_.resize(n);
        char* d = narrowed_.data();
        char16_t any = 0;
        for (qsizetype i = 0; i < n; ++i) {
            any |= s[i];
            d[i] = char(s[i]);
        }
        if (any < 0x80) return ascii(QByteArrayView(d, n), storage, false);
        const QString borrowed = borrowedText(text);
        auto it = strings_.constFind(borrowed);
        if (it != strings_.constEnd()) {
            if (stored_.size() < kMostStored) stored_.insert(storage, *it);
            return *it;
        }
        const uint64_t id = begin();
        marker(0x6, uint64_t(n));
        for (qsizetype i = 0; i < n; ++i) bigEndian(s[i], 2);
        if (texts() < kMostTexts) strings_.insert(borrowed, id);
        return id;
    }

    // An ASCII text; its bytes are kept for the table unless they stay where they are.
    uint64_t ascii(QByteArrayView bytes, const Storage& storage, bool staying) {
        auto it = asciiStrings_.constFind(bytes);
        if (it != asciiStrings_.constEnd()) {
            if (stored_.size() < kMostStored) stored_.insert(storage, *it);
            return *it;
        }
        const uint64_t id = begin();
        marker(0x5, uint64_t(bytes.size()));
        out_.append(bytes.data(), bytes.size());
        if (texts() < kMostTexts) asciiStrings_.insert(staying ? bytes : kept(bytes), id);
        return id;
    }

    qsizetype texts() const { return strings_.size() + asciiStrings_.size(); }

    // A copy of the bytes that stays while the writer works: in blocks that are never moved.
    QByteArrayView kept(QByteArrayView bytes) {
        if (kept_.empty() || kept_.back().capacity() - kept_.back().size() < bytes.size()) {
            kept_.emplace_back();
            kept_.back().reserve(std::max(kKeptBlock, bytes.size()));
        }
        QByteArray& block = kept_.back();
        const qsizetype at = block.size();
        block.append(bytes.data(), bytes.size());
        return QByteArrayView(block.constData() + at, bytes.size());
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
            case Value::Type::None:
                return 0;  // never asked: none is left out of containers
            case Value::Type::Boolean: {
                const uint64_t id = begin();
                out_ += char(*v.boolean() ? 0x09 : 0x08);
                return id;
            }
            case Value::Type::Integer:
                return integer(*v.integer());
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
            case Value::Type::Uid:
                return uid(v.uid()->value);
            case Value::Type::String:
                return v.isAsciiString() ? string(v.asciiView()) : string(v.utf16View());
            case Value::Type::Data:
                return data(borrowedBytes(v.dataView()));
            case Value::Type::Array:
                return array(*v.array(), progress);
            case Value::Type::Dictionary:
                return dictionary(*v.dictionary(), progress);
        }
        return 0;
    }

    uint64_t integer(int64_t n) {
        const uint64_t id = begin();
        // Negative integers take all eight bytes, as every reader reads those signed.
        const unsigned width = n < 0 ? 8 : widthOf(uint64_t(n));
        out_ += char(0x10 | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3));
        bigEndian(uint64_t(n), width);
        return id;
    }

    uint64_t uid(uint64_t u) {
        const uint64_t id = begin();
        const unsigned width = widthOf(u);
        out_ += char(0x80 | (width - 1));
        bigEndian(u, width);
        return id;
    }

    uint64_t data(const QByteArray& d) {
        const Storage storage{d.constData(), d.size()};
        if (auto same = storedData_.constFind(storage); same != storedData_.constEnd()) return *same;
        auto it = data_.constFind(d);
        if (it != data_.constEnd()) {
            if (storedData_.size() < kMostStored) storedData_.insert(storage, *it);
            return *it;
        }
        const uint64_t id = begin();
        marker(0x4, uint64_t(d.size()));
        out_ += d;
        if (data_.size() < kMostTexts) data_.insert(d, id);
        return id;
    }

    uint64_t array(const Array& items, const PropertyListProgress* progress) {
        // The children's numbers wait on one shared stack while the children are written.
        const size_t from = ids_.size();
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

    uint64_t dictionary(const Dictionary& entries, const PropertyListProgress* progress) {
        const size_t from = ids_.size();
        for (const auto& entry : entries) ids_.push_back(string(entry.first.view()));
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

    Sink& sink_;
    QByteArray& out_;
    const PropertyListProgress& progress_;
    unsigned refSize_ = 1;
    std::vector<uint64_t> offsets_;
    std::vector<uint64_t> ids_;
    // Equal texts and data are written once, as many distinct ones as the tables hold: a list
    // of a million items has a million names, which would make the tables larger than the
    // caches (and a third of the time), while the texts that repeat (keys, shared fields) are
    // met early and kept.
    static constexpr qsizetype kMostTexts = 1 << 16;
    QHash<QString, uint64_t> strings_;              // texts that are not ASCII
    QHash<QByteArrayView, uint64_t> asciiStrings_;  // and those that are, as bytes
    static constexpr qsizetype kKeptBlock = 1 << 16;
    std::vector<QByteArray> kept_;  // the bytes of ASCII texts held as UTF-16, for the table
    QByteArray narrowed_;           // a text held as UTF-16 as bytes, while it is looked up
    QHash<QByteArray, uint64_t> data_;
    // The same by where the text lies, for those met more than once (a text met once is not
    // looked for again), as many as stay in the caches (equal texts built apart lie apart, and
    // are then found by their text): nothing changes the value while it is written.
    static constexpr qsizetype kMostStored = 256;
    QHash<Storage, uint64_t> stored_, storedData_;
};

}  // namespace

void writeBinary(Sink& sink, const Value& root, const PropertyListProgress& progress) {
    BinaryWriter(sink, progress).write(root);
}

}  // namespace halverd::plist
