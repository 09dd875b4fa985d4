/*
 * Gives dictionaries, arrays and values their shared storage: it takes, copies, splits and frees
 * the counted blocks behind them, and compares their content. A dictionary's block has one of
 * three layouts (entries, perhaps after a shared run; entries with a hash index; values alone
 * under shared keys), and placeOf() turns a key into a place that the accessors resolve by layout.
 * A change first brings the block to a count of one, with unshare() before detach(), because
 * detach() does not accept shared keys. A replaced block goes to a temporary, whose destructor
 * gives back the old count and frees the block when that was the last.
 */
#include "core/Value.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>

namespace halverd {

// Goes through set(), so a key listed twice keeps its first place and takes its last value, and a
// none value leaves no entry.
Dictionary::Dictionary(std::initializer_list<Entry> entries) {
    for (const auto& [key, value] : entries) set(key, value);
}

namespace {
// Keys are equal when their UTF-16 code units are (as QString's equality has it), compared by
// length first and then bytewise in line: lookups of records and parameters are hot.
inline bool sameKey(QStringView a, QStringView b) {
    const qsizetype n = b.size();
    if (a.size() != n) return false;
    const QChar* p = a.data();
    const QChar* q = b.data();
    // The empty case must leave here, since the next line reads the first and last units. Equal
    // pointers mean copies of one key, whose text is shared.
    if (n == 0 || p == q) return true;
    // Testing both ends first turns away keys such as "item1" and "item2" without a call to
    // memcmp.
    return p[0] == q[0] && p[n - 1] == q[n - 1] && std::memcmp(p, q, size_t(n) * sizeof(QChar)) == 0;
}
}  // namespace

// Answers a place counted over the shared entries first and then the own ones, or -1. at() and
// mutableAt() count the same way.
qsizetype Dictionary::placeOf(QStringView key) const {
    if (!d_) return -1;
    if (const Index* index = d_->index()) {
        auto it = index->constFind(key);
        return it == index->constEnd() ? -1 : qsizetype(*it);
    }
    if (const SharedKeys* keys = d_->keys()) {
        for (size_t i = 0; i < d_->size; ++i)
            if (sameKey(keys->keys[i], key)) return qsizetype(i);
        return -1;
    }
    const size_t shared = sharedSize();
    for (size_t i = 0; i < shared; ++i)
        if (sameKey(d_->shared()->entries[i].first, key)) return qsizetype(i);
    const Entry* own = d_->entries();
    // With 3 shared entries, the own entry at i = 2 is place 5.
    for (size_t i = 0; i < d_->size; ++i)
        if (sameKey(own[i].first, key)) return qsizetype(shared + i);
    return -1;
}

// Runs once the count has reached zero. The layout decides what follows the header, values or
// entries, and so what must be destroyed before the raw memory goes.
void Dictionary::release(Block* block) noexcept {
    if (const SharedKeys* keys = block->keys()) {
        std::destroy_n(block->values(), block->size);
        // The table that made the keys and other dictionaries may still hold them; the last holder
        // deletes them.
        if (!keys->ref.deref()) delete keys;
        block->~Block();
        ::operator delete(block);
        return;
    }
    std::destroy_n(block->entries(), block->size);
    if (Index* index = block->index())
        delete index;
    else if (SharedEntries* shared = block->shared(); shared && !shared->ref.deref())
        delete shared;
    block->~Block();
    ::operator delete(block);
}

// Without `withShared`, `capacity` counts own entries and the shared ones stay where they are.
// With it, they are put in front of the own ones and the count covers both.
void Dictionary::detach(size_t capacity, bool withShared) {
    Q_ASSERT(!d_ || !d_->keys());
    const size_t shared = withShared ? sharedSize() : 0;
    const size_t own = ownSize();
    // A request that is too small is raised, so no entry is lost: 3 shared and 2 own entries taken
    // together get room for at least 5.
    capacity = std::max(capacity, shared + own);
    void* memory = ::operator new(sizeof(Block) + capacity * sizeof(Entry));
    Block* block = new (memory) Block;
    block->capacity = uint32_t(capacity);
    Entry* to = block->entries();
    if (d_) {
        // A block with no other holder can be emptied by moving; otherwise its entries are still
        // in use elsewhere and are copied.
        const bool alone = d_->ref.loadRelaxed() == 1;
        // The keys keep their text (moved or copied alike), so the index's views stay good.
        SharedEntries* first = d_->shared();
        if (shared) {
            std::vector<Entry>& from = first->entries;
            if (alone && first->ref.loadRelaxed() == 1)
                std::uninitialized_move(from.begin(), from.end(), to);
            else
                std::uninitialized_copy(from.begin(), from.end(), to);
        } else if (first) {
            // The new block needs a count of its own, because the old block gives its count back
            // when it is released.
            first->ref.ref();
            block->extra = first;
        }
        if (alone)
            std::uninitialized_move_n(d_->entries(), own, to + shared);
        else
            std::uninitialized_copy_n(d_->entries(), own, to + shared);
        block->size = uint32_t(shared + own);
        if (const Index* index = d_->index()) {
            block->extra = new Index(*index);
            block->layout = Layout::Indexed;
        }
    }
    // `old` destroys what is left in the former block, moved-from entries included, or just lowers
    // its count when others still use it.
    Dictionary old;
    old.d_ = std::exchange(d_, block);
}

// Called on a block of the dictionary's own.
void Dictionary::rebuildIndex() {
    const size_t n = size();
    // The same limit builds and drops the index: the 17th entry creates it, and a removal that
    // leaves 16 deletes it and returns to searching in line.
    if (n <= kIndexedSize) {
        if (Index* index = d_->index()) {
            delete index;
            d_->layout = Layout::Entries;
            d_->extra = nullptr;
        }
        return;
    }
    // `extra` holds either shared entries or an index, so shared entries must move in among the
    // own ones before an index takes that field.
    unshare();
    Index* index = d_->index();
    if (!index) {
        index = new Index;
        d_->extra = index;
        d_->layout = Layout::Indexed;
    }
    index->clear();
    index->reserve(qsizetype(n));
    // Runs from the end because a later insert overwrites an earlier one: for a key at places 9
    // and 2, the 9 goes in first and the 2 replaces it, so the first place wins.
    for (size_t i = n; i-- > 0;) index->insert(QStringView(at(i).first), uint32_t(i));
}

void Dictionary::shareEntries() {
    // A large dictionary keeps its entries its own (and its index); copies behave alike.
    if (ownSize() == 0 || d_->index()) return;
    // Takes in entries shared earlier, or keys held with others, so that the new shared block
    // covers the whole dictionary from its first entry.
    unshare();
    auto block = new SharedEntries;
    block->entries.reserve(d_->size);
    if (detached())
        std::move(d_->entries(), d_->entries() + d_->size, std::back_inserter(block->entries));
    else
        block->entries.assign(d_->entries(), d_->entries() + d_->size);
    // A QSharedData count starts at zero; this is the count held by the block made next.
    block->ref.ref();
    // The replacement has no own entries and no room for them. The first entry added to it or to a
    // copy therefore makes a new block, which refers to the same shared entries.
    Dictionary rest;
    rest.d_ = new (::operator new(sizeof(Block))) Block;
    rest.d_->extra = block;
    *this = std::move(rest);
}

// Leaves the dictionary without shared entries or shared keys. When it had neither, the block
// itself may still be shared with copies, so callers go on to check detached().
void Dictionary::unshare(size_t capacity) {
    if (!d_) return;
    const SharedKeys* keys = d_->keys();
    if (!keys) {
        if (sharedSize() != 0) detach(std::max(capacity, size()), true);
        return;
    }
    const size_t n = d_->size;
    capacity = std::max(capacity, n);
    Block* block = new (::operator new(sizeof(Block) + capacity * sizeof(Entry))) Block;
    block->capacity = uint32_t(capacity);
    Entry* to = block->entries();
    const bool alone = detached();
    Value* from = d_->values();
    // The keys are copied, since other dictionaries may use them; the values are moved when this
    // dictionary is their sole holder.
    for (size_t i = 0; i < n; ++i) new (to + i) Entry(keys->keys[i], alone ? std::move(from[i]) : from[i]);
    block->size = uint32_t(n);
    Dictionary old;
    old.d_ = std::exchange(d_, block);
}

// The size is set before a single value exists, so the caller must construct all `n` values before
// the block is read or released.
Dictionary::Block* Dictionary::valuesBlock(const SharedKeys* keys) {
    const size_t n = keys->keys.size();
    Block* block = new (::operator new(sizeof(Block) + n * sizeof(Value))) Block;
    block->size = block->capacity = uint32_t(n);
    block->layout = Layout::SharedKeys;
    keys->ref.ref();
    block->extra = const_cast<SharedKeys*>(keys);
    return block;
}

// Expects one entry for each key, in the same order. It takes the values and leaves the entries'
// own keys untouched.
Dictionary Dictionary::withKeys(const SharedKeys* keys, Entry* entries) {
    Dictionary made;
    made.d_ = valuesBlock(keys);
    for (size_t i = 0; i < made.d_->size; ++i) new (made.d_->values() + i) Value(std::move(entries[i].second));
    return made;
}

// `place` must be below size(). Changing a value leaves shared keys shared, because the set of
// keys stays the same.
Value& Dictionary::mutableAt(size_t place) {
    if (const SharedKeys* keys = d_->keys()) {
        if (!detached()) {
            // A copy of the values under the same keys.
            Block* block = valuesBlock(keys);
            std::uninitialized_copy_n(d_->values(), block->size, block->values());
            Dictionary old;
            old.d_ = std::exchange(d_, block);
        }
        return d_->values()[place];
    }
    // A shared entry is about to change, so all of them become own entries and sharedSize() drops
    // to 0: place 1 of 3 shared ones becomes own entry 1. Place 4 leaves them shared and is also
    // own entry 1 (4 - 3).
    if (place < sharedSize()) unshare();
    if (!detached()) detach(d_->capacity);
    return d_->entries()[place - sharedSize()].second;
}

// Gives back just the table's own counts, so dictionaries made by it can outlive it.
Dictionary::KeyTable::~KeyTable() {
    for (SharedKeys* keys : std::as_const(known_))
        if (!keys->ref.deref()) delete keys;
}

// Each result seeds the next step, so the same keys in another order are hashed as a different
// sequence.
size_t Dictionary::KeyTable::hashOf(const Entry* entries, size_t count) {
    size_t hash = count;
    for (size_t i = 0; i < count; ++i) hash = qHashMulti(hash, QStringView(entries[i].first));
    return hash;
}

// Confirms a match key by key, since different sets of keys can share a hash.
bool Dictionary::KeyTable::sameKeys(const SharedKeys* keys, const Entry* entries, size_t count) {
    if (keys->keys.size() != count) return false;
    for (size_t i = 0; i < count; ++i)
        if (!sameKey(keys->keys[i], entries[i].first)) return false;
    return true;
}

Dictionary Dictionary::KeyTable::make(Entry* entries, size_t count) {
    // Keys held once pay from two on; a large dictionary keeps its index instead.
    const bool small = count >= 2 && count <= kIndexedSize;
    size_t hash = 0;
    if (small) {
        // Tried before any hashing, so a run of like items costs comparisons alone. Stored key
        // sets hold distinct keys, so a match also rules out a repeated key.
        if (last_ && sameKeys(last_, entries, count)) return withKeys(last_, entries);
        hash = hashOf(entries, count);
        if (auto it = known_.constFind(hash); it != known_.constEnd() && sameKeys(*it, entries, count)) {
            last_ = *it;
            return withKeys(last_, entries);
        }
    }
    Dictionary made;
    made.reserve(count);
    // set() settles repeated keys: a, b, a gives two entries, with the last value of a in first
    // place. The size then differs from `count`, which keeps such keys out of the table.
    for (size_t i = 0; i < count; ++i) made.set(entries[i].first, std::move(entries[i].second));
    // Keys met for the first time (and each once: a key given twice makes a dictionary of its own).
    if (!small || made.size() != count || size_t(known_.size()) >= kMostKeySets || known_.contains(hash)) return made;
    // Reached with 2 to 16 distinct keys, no entry dropped, room in the table and an unused hash.
    // When two key sets collide, the one stored first stays.
    auto* keys = new SharedKeys;
    keys->keys.reserve(count);
    for (size_t i = 0; i < count; ++i) keys->keys.push_back(made.d_->entries()[i].first);
    // This count is the table's; withKeys() adds another for the dictionary it returns.
    keys->ref.ref();
    known_.insert(hash, keys);
    last_ = keys;
    return withKeys(keys, made.d_->entries());
}

const Value* Dictionary::find(QStringView key) const {
    const qsizetype i = placeOf(key);
    return i < 0 ? nullptr : &at(size_t(i)).second;
}

// A hit gives the dictionary its own storage even if the caller goes on to read only; a miss
// copies nothing. The pointer is good until the dictionary next changes its block.
Value* Dictionary::find(QStringView key) {
    const qsizetype i = placeOf(key);
    return i < 0 ? nullptr : &mutableAt(size_t(i));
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
    // The lookup has already made the value this dictionary's own, so assigning through the
    // pointer does not show in copies.
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    appendNew(key, std::move(value));
}

bool Dictionary::remove(QStringView key) {
    const qsizetype i = placeOf(key);
    if (i < 0) return false;
    // The order is kept, so the place found above still holds, and from here it counts directly
    // into the own entries.
    unshare();
    if (!detached()) detach(d_->capacity);
    Entry* entries = d_->entries();
    // Closes the gap and leaves the last slot to be destroyed: removing place 1 of 4 moves entries
    // 2 and 3 to 1 and 2, and slot 3 goes.
    std::move(entries + i + 1, entries + d_->size, entries + i);
    std::destroy_at(entries + d_->size - 1);
    --d_->size;
    // The places after it moved; removal is rare next to lookup.
    if (d_->index()) rebuildIndex();
    return true;
}

// Order does not count: {a: 1, b: 2} equals {b: 2, a: 1}.
bool operator==(const Dictionary& a, const Dictionary& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        const Value* other = b.find(key);
        if (!other || !(*other == value)) return false;
    }
    return true;
}

namespace {
// What a QString or QByteArray is made of: its pointer (a block, the first unit, the length),
// the block and the unit (char16_t or char).
template <typename Text>
struct TextParts {
    using Pointer = typename Text::DataPointer;
    using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(std::declval<const Pointer&>().data())>>;
    using Block = QTypedArrayData<Unit>;
    // Finds the text from the block alone. This relies on take() having copied, through tight(),
    // any text that began further into its block.
    static Unit* start(void* block) {
        return Block::dataStart(static_cast<Block*>(block), alignof(typename Block::AlignmentDummy));
    }
};
}  // namespace

QString Value::tight(const QString& text) { return QString(text.constData(), text.size()); }
QByteArray Value::tight(const QByteArray& bytes) { return QByteArray(bytes.constData(), bytes.size()); }

template <typename Text>
Text Value::text() const {
    using Parts = TextParts<Text>;
    const qsizetype size = qsizetype(head_ >> kSizeShift);
    // Wraps the foreign text without copying or counting it, so the result depends on that text
    // staying in place.
    if (head_ & kForeignText)
        return Text(Parts::Pointer::fromRawData(static_cast<const typename Parts::Unit*>(u_.text), size));
    auto* block = static_cast<typename Parts::Block*>(u_.text);
    // The pointer built below adopts a count and does not add one, so it must be taken here; the
    // returned text gives it back.
    block->ref();
    return Text(typename Parts::Pointer(block, Parts::start(block), size));
}

// The block goes back as QString and QByteArray themselves give it back.
template <typename Text>
void Value::releaseText() noexcept {
    using Parts = TextParts<Text>;
    if (head_ & kForeignText) return;
    // Adopts this value's count and drops it on leaving the scope, which frees the block if it was
    // the last. Characters need no destruction, so the length can be 0.
    typename Parts::Pointer last(static_cast<typename Parts::Block*>(u_.text), Parts::start(u_.text), 0);
}

// Leaves the head and pointer as they were, so it suits a value that is about to go. The
// destructor also calls it for dates and uids, which fall to the default and have nothing to give
// back.
void Value::release() noexcept {
    switch (type()) {
        case Type::String:
            if (!(head_ & kAsciiText))
                releaseText<QString>();
            else if (auto* block = static_cast<AsciiBlock*>(u_.text); !(head_ & kForeignText) && !block->ref.deref())
                ::operator delete(block);
            break;
        case Type::Data:
            releaseText<QByteArray>();
            break;
        case Type::Array:
            if (u_.array && !u_.array->ref.deref()) Array::release(u_.array);
            break;
        case Type::Dictionary:
            if (u_.dictionary && !u_.dictionary->ref.deref()) Dictionary::release(u_.dictionary);
            break;
        default:
            break;
    }
}

std::optional<QString> Value::string() const {
    if (!isString()) return std::nullopt;
    if (head_ & kAsciiText)
        return QString::fromLatin1(static_cast<const char*>(textStart()), qsizetype(head_ >> kSizeShift));
    return text<QString>();
}

namespace {
// What an empty string held as bytes points at.
constexpr char kNoBytes[1] = "";
}  // namespace

// Overwrites the head without releasing anything, so it is meant for a fresh value. Five bytes
// give 0x50204: length 5 from bit 16 on, the flag 0x200 and type 4.
char* Value::ascii(qsizetype size, const char* from) {
    head_ = uint64_t(Type::String) | kAsciiText | (uint64_t(size) << kSizeShift);
    // An empty string gets no block. The foreign flag keeps copies and releases from looking for a
    // count, and the pointer records whether the source was null.
    if (size == 0) {
        head_ |= kForeignText;
        u_.text = const_cast<char*>(from ? kNoBytes : nullptr);
        return nullptr;
    }
    auto* block = new (::operator new(sizeof(AsciiBlock) + size_t(size))) AsciiBlock;
    u_.text = block;
    return block->bytes();
}

Value Value::asciiString(QByteArrayView bytes) {
    Q_ASSERT(isAscii(bytes));
    Value v;
    if (char* to = v.ascii(bytes.size(), bytes.data())) std::memcpy(to, bytes.data(), size_t(bytes.size()));
    return v;
}

Value Value::compactString(QStringView text) {
    if (!isAscii(text)) return Value(text.toString());
    const char16_t* s = text.utf16();
    const qsizetype n = text.size();
    Value v;
    // The source pointer is passed just for its being null or not. The narrowing below loses
    // nothing, as all units are under 0x80.
    if (char* to = v.ascii(n, reinterpret_cast<const char*>(s)))
        for (qsizetype i = 0; i < n; ++i) to[i] = char(s[i]);
    return v;
}

std::optional<QByteArray> Value::data() const {
    if (!isData()) return std::nullopt;
    return text<QByteArray>();
}

// The array copies its elements itself when it is first changed.
Array* Value::mutableArray() { return isArray() ? reinterpret_cast<halverd::Array*>(&u_.array) : nullptr; }

Array::Array(std::initializer_list<Value> values) : Array(values.begin(), values.end()) {}

Array::Array(size_t count, const Value& value) {
    reserve(count);
    for (size_t i = 0; i < count; ++i) push_back(value);
}

void Array::release(Block* block) noexcept {
    std::destroy_n(block->elements(), block->size);
    block->~Block();
    ::operator delete(block);
}

void Array::detach(size_t capacity) {
    const size_t n = size();
    capacity = std::max(capacity, n);
    // With no elements and no room asked for, the array goes back to having no block.
    if (capacity == 0) {
        *this = Array();
        return;
    }
    Block* block = new (::operator new(sizeof(Block) + capacity * sizeof(Value))) Block;
    block->capacity = capacity;
    if (d_) {
        if (d_->ref.loadRelaxed() == 1)
            std::uninitialized_move_n(d_->elements(), n, block->elements());
        else
            std::uninitialized_copy_n(d_->elements(), n, block->elements());
        block->size = uint32_t(n);
    }
    Array old;
    old.d_ = std::exchange(d_, block);
}

// A shared block is replaced even when it has room enough, and the new one is sized by the
// request: 3 elements in a shared block with room for 8 get room for 4 after reserve(4).
void Array::reserve(size_t capacity) {
    if (capacity > this->capacity() || (d_ && d_->ref.loadRelaxed() != 1)) detach(capacity);
}

// Needs at least one element. If the block was shared, the array's own copy has room for its
// present elements alone.
void Array::pop_back() {
    own();
    std::destroy_at(d_->elements() + d_->size - 1);
    --d_->size;
}

Value* Array::insert(const Value* before, Value value) {
    // Turned into an index first, because push_back() may replace the block and leave `before`
    // pointing into the old one.
    const size_t at = size_t(before - std::as_const(*this).begin());
    push_back(std::move(value));
    Value* elements = d_->elements();
    // The new element is at the end and is rotated into place: x inserted at 1 in a, b, c goes
    // from a, b, c, x to a, x, b, c.
    std::rotate(elements + at, elements + d_->size - 1, elements + d_->size);
    return elements + at;
}

// Answers the element that followed the removed one, or the end when the last was removed. The
// place becomes an index before begin() can swap the block.
Value* Array::erase(const Value* place) {
    const size_t at = size_t(place - std::as_const(*this).begin());
    Value* elements = begin();
    std::move(elements + at + 1, elements + d_->size, elements + at);
    pop_back();
    return d_->elements() + at;
}

const Value& Array::at(size_t i) const {
    if (i >= size()) throw std::out_of_range("halverd::Array::at");
    return (*this)[i];
}

Value& Array::at(size_t i) {
    if (i >= size()) throw std::out_of_range("halverd::Array::at");
    return (*this)[i];
}

// The form with both ends also compares the lengths, so a shorter array does not equal a longer
// one that starts alike.
bool operator==(const Array& a, const Array& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

QString Value::toString() const {
    // Other types give an empty text that is not null.
    std::optional<QString> s = string();
    return s ? *std::move(s) : QStringLiteral("");
}

bool Value::boolValue() const {
    switch (type()) {
        case Type::Boolean:
            return *boolean();
        case Type::Integer:
            return *integer() != 0;
        case Type::Real:
            return *real() != 0.0;
        // Spaces, signs and zeros are passed over and the first other character decides: " -007"
        // is yes by its 7, "0.5" is no by its point, and "00" runs out and is no.
        case Type::String: {
            // The answer, or none to look at the next character.
            const auto reading = [](QChar c) -> std::optional<bool> {
                if (c.isSpace() || c == u'+' || c == u'-' || c == u'0') return std::nullopt;
                return c == u'Y' || c == u'y' || c == u'T' || c == u't' || (c >= u'1' && c <= u'9');
            };
            if (isAsciiString()) {
                for (char c : asciiView())
                    if (const std::optional<bool> yes = reading(QLatin1Char(c))) return *yes;
            } else {
                for (QChar c : utf16View())
                    if (const std::optional<bool> yes = reading(c)) return *yes;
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
            // Large integers round here: 9007199254740993 equals the real 9007199254740992.0,
            // while two integers are compared exactly.
            double x = a.integer() ? double(*a.integer()) : *a.real();
            double y = b.integer() ? double(*b.integer()) : *b.real();
            return x == y;
        }
        return false;
    }
    switch (a.type()) {
        case Value::Type::None:
            return true;
        case Value::Type::Boolean:
            return *a.boolean() == *b.boolean();
        case Value::Type::Integer:
            return *a.integer() == *b.integer();
        case Value::Type::Real:
            // A real that is not a number is unequal even to itself, and so is an array or
            // dictionary holding one.
            return *a.real() == *b.real();
        case Value::Type::String:
            // The length counts characters in either holding.
            if ((a.head_ >> Value::kSizeShift) != (b.head_ >> Value::kSizeShift)) return false;
            // The views let a string held as bytes equal the same text held as UTF-16, without
            // building a QString.
            return QAnyStringView::equal(a.stringView(), b.stringView());
        case Value::Type::Data:
            return a.dataView() == b.dataView();
        case Value::Type::Date:
            return *a.date() == *b.date();
        case Value::Type::Uid:
            return *a.uid() == *b.uid();
        case Value::Type::Array:
            return *a.array() == *b.array();
        case Value::Type::Dictionary:
            return *a.dictionary() == *b.dictionary();
    }
    return false;
}

bool Value::isSameObject(const Value& other) const {
    if (type() != other.type()) return false;
    switch (type()) {
        case Type::None:
            return true;
        case Type::String:
        case Type::Data:
            // The head includes the length and the way the text is held, so equal texts held as
            // bytes and as UTF-16 are different objects.
            return head_ == other.head_ && textStart() == other.textStart();
        case Type::Array:
            // Arrays and dictionaries without elements have no block: all of them are alike, as
            // scalars are.
            return u_.array == other.u_.array;
        case Type::Dictionary:
            return u_.dictionary == other.u_.dictionary;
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
