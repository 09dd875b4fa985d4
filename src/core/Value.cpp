#include "core/Value.h"

#include <cstring>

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
    if (!index_.isEmpty()) {
        auto it = index_.constFind(key);
        return it == index_.constEnd() ? -1 : qsizetype(*it);
    }
    const size_t shared = sharedSize();
    for (size_t i = 0; i < shared; ++i)
        if (sameKey(shared_->entries[i].first, key)) return qsizetype(i);
    for (size_t i = 0; i < own_.size(); ++i)
        if (sameKey(own_[i].first, key)) return qsizetype(shared + i);
    return -1;
}

void Dictionary::rebuildIndex() {
    index_.clear();
    const size_t n = size();
    if (n <= kIndexedSize) return;
    index_.reserve(qsizetype(n));
    for (size_t i = n; i-- > 0;) index_.insert(QStringView(at(i).first), uint32_t(i));
}

void Dictionary::shareEntries() {
    if (own_.empty()) return;
    unshare();
    auto block = new SharedEntries;
    block->entries = std::move(own_);
    own_ = {};
    shared_.reset(block);
}

void Dictionary::unshare() {
    if (!shared_) return;
    // The keys keep their text, so the index's views stay good.
    std::vector<Entry> entries;
    entries.reserve(size());
    if (shared_->ref.loadRelaxed() == 1)
        std::move(shared_->entries.begin(), shared_->entries.end(), std::back_inserter(entries));
    else
        entries = shared_->entries;
    std::move(own_.begin(), own_.end(), std::back_inserter(entries));
    shared_.reset();
    own_ = std::move(entries);
}

Dictionary::Entry& Dictionary::mutableAt(size_t place) {
    if (place < sharedSize()) unshare();
    return own_[place - sharedSize()];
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
    own_.erase(own_.begin() + i);
    // The places after it moved; removal is rare next to lookup.
    if (!index_.isEmpty()) rebuildIndex();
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

const Dictionary* Value::dictionary() const {
    auto p = std::get_if<std::shared_ptr<halverd::Dictionary>>(&v_);
    return p ? p->get() : nullptr;
}

Array* Value::mutableArray() {
    auto p = std::get_if<std::shared_ptr<halverd::Array>>(&v_);
    if (!p) return nullptr;
    if (p->use_count() > 1) *p = std::make_shared<halverd::Array>(**p);
    return p->get();
}

Dictionary* Value::mutableDictionary() {
    auto p = std::get_if<std::shared_ptr<halverd::Dictionary>>(&v_);
    if (!p) return nullptr;
    if (p->use_count() > 1) *p = std::make_shared<halverd::Dictionary>(**p);
    return p->get();
}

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
            return dictionary() == other.dictionary();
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
