#include "core/Value.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace halverd {

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
    for (const auto& [key, value] : entries) set(key, value);
}

namespace {
// Keys are equal when their UTF-16 code units are (as QString's equality has it), compared by
// length first and then bytewise in line: lookups of records and parameters are hot.
inline bool sameKey(const QString& a, QStringView b) {
    const qsizetype n = b.size();
    if (a.size() != n) return false;
    const QChar* p = a.constData();
    const QChar* q = b.data();
    if (n == 0 || p == q) return true;
    return p[0] == q[0] && p[n - 1] == q[n - 1] && std::memcmp(p, q, size_t(n) * sizeof(QChar)) == 0;
}
}  // namespace

qsizetype Dictionary::placeOf(QStringView key) const {
    if (!d_) return -1;
    if (!d_->index.isEmpty()) {
        auto it = d_->index.constFind(key);
        return it == d_->index.constEnd() ? -1 : qsizetype(*it);
    }
    const size_t shared = sharedSize();
    for (size_t i = 0; i < shared; ++i)
        if (sameKey(d_->shared->entries[i].first, key)) return qsizetype(i);
    const Entry* own = d_->entries();
    for (size_t i = 0; i < d_->size; ++i)
        if (sameKey(own[i].first, key)) return qsizetype(shared + i);
    return -1;
}

void Dictionary::release(Block* block) noexcept {
    std::destroy_n(block->entries(), block->size);
    block->~Block();
    ::operator delete(block);
}

void Dictionary::detach(size_t capacity, bool withShared) {
    const size_t shared = withShared ? sharedSize() : 0;
    const size_t own = ownSize();
    capacity = std::max(capacity, shared + own);
    void* memory = ::operator new(sizeof(Block) + capacity * sizeof(Entry));
    Block* block = new (memory) Block;
    block->capacity = uint32_t(capacity);
    Entry* to = block->entries();
    if (d_) {
        const bool alone = d_->ref.loadRelaxed() == 1;
        // The keys keep their text (moved or copied alike), so the index's views stay good.
        if (shared) {
            std::vector<Entry>& from = d_->shared->entries;
            if (alone && d_->shared->ref.loadRelaxed() == 1)
                std::uninitialized_move(from.begin(), from.end(), to);
            else
                std::uninitialized_copy(from.begin(), from.end(), to);
        } else {
            block->shared = d_->shared;
        }
        if (alone)
            std::uninitialized_move_n(d_->entries(), own, to + shared);
        else
            std::uninitialized_copy_n(d_->entries(), own, to + shared);
        block->size = uint32_t(shared + own);
        block->index = d_->index;
    }
    Dictionary old;
    old.d_ = std::exchange(d_, block);
}

void Dictionary::rebuildIndex() {
    d_->index.clear();
    const size_t n = size();
    if (n <= kIndexedSize) return;
    d_->index.reserve(qsizetype(n));
    for (size_t i = n; i-- > 0;) d_->index.insert(QStringView(at(i).first), uint32_t(i));
}

void Dictionary::shareEntries() {
    if (ownSize() == 0) return;
    unshare();
    auto block = new SharedEntries;
    block->entries.reserve(d_->size);
    if (detached())
        std::move(d_->entries(), d_->entries() + d_->size, std::back_inserter(block->entries));
    else
        block->entries.assign(d_->entries(), d_->entries() + d_->size);
    QHash<QStringView, uint32_t> index = d_->index;
    Dictionary rest;
    rest.d_ = new (::operator new(sizeof(Block))) Block;
    rest.d_->shared.reset(block);
    rest.d_->index = std::move(index);
    *this = std::move(rest);
}

void Dictionary::unshare() {
    if (sharedSize() == 0) return;
    detach(size(), true);
}

Dictionary::Entry& Dictionary::mutableAt(size_t place) {
    if (place < sharedSize()) unshare();
    if (!detached()) detach(d_->capacity);
    return d_->entries()[place - sharedSize()];
}

const Value* Dictionary::find(QStringView key) const {
    const qsizetype i = placeOf(key);
    return i < 0 ? nullptr : &at(size_t(i)).second;
}

Value* Dictionary::find(QStringView key) {
    const qsizetype i = placeOf(key);
    return i < 0 ? nullptr : &mutableAt(size_t(i)).second;
}

Value Dictionary::value(QStringView key) const {
    const Value* v = find(key);
    return v ? *v : Value();
}

void Dictionary::set(const QString& key, Value value) {
    if (value.isNone()) {
        remove(key);
        return;
    }
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    appendNew(key, std::move(value));
}

bool Dictionary::remove(QStringView key) {
    const qsizetype i = placeOf(key);
    if (i < 0) return false;
    unshare();
    if (!detached()) detach(d_->capacity);
    Entry* entries = d_->entries();
    std::move(entries + i + 1, entries + d_->size, entries + i);
    std::destroy_at(entries + d_->size - 1);
    --d_->size;
    // The places after it moved; removal is rare next to lookup.
    if (!d_->index.isEmpty()) rebuildIndex();
    return true;
}

bool operator==(const Dictionary& a, const Dictionary& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        const Value* other = b.find(key);
        if (!other || !(*other == value)) return false;
    }
    return true;
}

const Array* Value::array() const {
    auto p = std::get_if<std::shared_ptr<halverd::Array>>(&v_);
    return p ? p->get() : nullptr;
}

const Dictionary* Value::dictionary() const { return std::get_if<halverd::Dictionary>(&v_); }

Array* Value::mutableArray() {
    auto p = std::get_if<std::shared_ptr<halverd::Array>>(&v_);
    if (!p) return nullptr;
    if (p->use_count() > 1) *p = std::make_shared<halverd::Array>(**p);
    return p->get();
}

// The dictionary copies its entries itself when one of the values that share them changes it.
Dictionary* Value::mutableDictionary() { return std::get_if<halverd::Dictionary>(&v_); }

QString Value::toString() const {
    const QString* s = string();
    return s ? *s : QStringLiteral("");
}

bool Value::boolValue() const {
    switch (type()) {
        case Type::Boolean:
            return *boolean();
        case Type::Integer:
            return *integer() != 0;
        case Type::Real:
            return *real() != 0.0;
        case Type::String: {
            for (QChar c : *string()) {
                if (c.isSpace()) continue;
                if (c == u'+' || c == u'-' || c == u'0') continue;
                return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
            }
            return false;
        }
        default:
            return false;
    }
}

bool operator==(const Value& a, const Value& b) {
    if (a.type() != b.type()) {
        // Numbers compare by value across integer and real, as property-list numbers do.
        if (a.isNumber() && b.isNumber()) {
            double x = a.integer() ? double(*a.integer()) : *a.real();
            double y = b.integer() ? double(*b.integer()) : *b.real();
            return x == y;
        }
        return false;
    }
    if (a.isArray()) return *a.array() == *b.array();
    if (a.isDictionary()) return *a.dictionary() == *b.dictionary();
    return a.v_ == b.v_;
}

bool Value::isSameObject(const Value& other) const {
    if (type() != other.type()) return false;
    switch (type()) {
        case Type::None:
            return true;
        case Type::String: {
            const QString& a = *string();
            const QString& b = *other.string();
            return a.size() == b.size() && a.constData() == b.constData();
        }
        case Type::Data:
            return data()->constData() == other.data()->constData() && data()->size() == other.data()->size();
        case Type::Array:
            return array() == other.array();
        case Type::Dictionary:
            // Dictionaries without entries have no block: all of them are alike, as scalars are.
            return dictionary()->d_ == other.dictionary()->d_;
        default:
            return *this == other;  // scalars have no identity of their own
    }
}

const char* Value::typeName(Type type) {
    switch (type) {
        case Type::None:
            return "none";
        case Type::Boolean:
            return "boolean";
        case Type::Integer:
            return "integer";
        case Type::Real:
            return "real";
        case Type::String:
            return "string";
        case Type::Data:
            return "data";
        case Type::Date:
            return "date";
        case Type::Uid:
            return "uid";
        case Type::Array:
            return "array";
        case Type::Dictionary:
            return "dictionary";
    }
    return "unknown";
}

}  // namespace halverd
