#pragma once
// Property-list values: the one value type of parameters, workflow items, account records and
// documents. Copies are cheap (strings, data, arrays and dictionaries share their storage and
// copy on write), so handing a value on never copies its contents.
//
// "None" is the default-constructed value: an absent value, never a dangling one.
// String lengths count UTF-16 code units (QString). A dictionary keeps its keys in the order in
// which they were first set, so records and documents keep their layout.

#include <QByteArray>
#include <QByteArrayView>
#include <QAnyStringView>
#include <QAtomicInt>
#include <QHash>
#include <QSharedData>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace halverd {

class Value;

// A point in time, as property lists keep it: seconds since 2001-01-01 00:00:00 UTC.
struct Date {
    double secondsSince2001 = 0;
    friend bool operator==(const Date&, const Date&) = default;
};

// The keyed-archive object reference type of property lists. Kept only so that such documents
// are written back as they were read.
struct Uid {
    uint64_t value = 0;
    friend bool operator==(const Uid&, const Uid&) = default;
};

// An array of values. Its elements lie in one block of their own (a count, the size, the room
// and the elements), shared by the copies of the array and copied when one of them changes, so a
// copy costs a count and an array read from a document one allocation. An empty array has no
// block. Access that may change it (a non-const element, begin() or end()) gives the array its
// own block first, as a QList does.
class Array {
public:
    using value_type = Value;
    using size_type = size_t;
    using difference_type = std::ptrdiff_t;
    using reference = Value&;
    using const_reference = const Value&;
    using iterator = Value*;
    using const_iterator = const Value*;

    Array() = default;
    Array(std::initializer_list<Value> values);
    Array(size_t count, const Value& value);
    template <typename Iterator, typename = typename std::iterator_traits<Iterator>::iterator_category>
    Array(Iterator first, Iterator last) {
        if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                        typename std::iterator_traits<Iterator>::iterator_category>)
            reserve(size_t(std::distance(first, last)));
        for (; first != last; ++first) push_back(*first);
    }
    Array(const Array& other) noexcept : d_(other.d_) {
        if (d_) d_->ref.ref();
    }
    Array(Array&& other) noexcept : d_(std::exchange(other.d_, nullptr)) {}
    Array& operator=(const Array& other) noexcept {
        Array copy(other);
        std::swap(d_, copy.d_);
        return *this;
    }
    Array& operator=(Array&& other) noexcept {
        std::swap(d_, other.d_);
        return *this;
    }
    ~Array() {
        if (d_ && !d_->ref.deref()) release(d_);
    }

    size_t size() const { return d_ ? d_->size : 0; }
    bool empty() const { return size() == 0; }
    size_t capacity() const { return d_ ? d_->capacity : 0; }

    const Value* begin() const;
    const Value* end() const;
    Value* begin();
    Value* end();
    const Value& operator[](size_t i) const;
    Value& operator[](size_t i);
    // As operator[], but a place past the end throws std::out_of_range.
    const Value& at(size_t i) const;
    Value& at(size_t i);
    const Value& front() const { return (*this)[0]; }
    Value& front() { return (*this)[0]; }
    const Value& back() const { return (*this)[size() - 1]; }
    Value& back() { return (*this)[size() - 1]; }

    void push_back(Value value);
    template <typename... Args>
    Value& emplace_back(Args&&... args);
    void pop_back();
    // Inserts before a place (end() appends) or removes one; answers the place of the element.
    Value* insert(const Value* before, Value value);
    Value* erase(const Value* place);
    void reserve(size_t capacity);
    void clear() { *this = Array(); }

    friend bool operator==(const Array& a, const Array& b);

private:
    friend class Value;
    struct Block {
        QAtomicInt ref{1};
        uint32_t size = 0;
        // Room for this many elements follows the header.
        uint64_t capacity = 0;
        Value* elements() { return reinterpret_cast<Value*>(this + 1); }
        const Value* elements() const { return reinterpret_cast<const Value*>(this + 1); }
    };
    static void release(Block* block) noexcept;
    // Makes the block this array's alone, with room for at least `capacity` elements.
    void detach(size_t capacity);
    void own() {
        if (d_ && d_->ref.loadRelaxed() != 1) detach(d_->size);
    }

    Block* d_ = nullptr;
};

// An insertion-ordered dictionary with string keys: the keys stay in the order in which they were
// first set, and are written out in it. Its entries lie in one block of their own, shared by the
// copies of the dictionary and copied when one of them changes, so a copy costs a count and a
// dictionary read from a document costs one allocation. A small dictionary (the common case:
// records, parameters, items) is searched in line; a large one keeps a hash index from key to
// place, so building or reading one costs the same per key whatever its size.
//
// Many dictionaries that begin alike (the account records of a run: the same fields, each with a
// blob of its own) can hold their common first entries once: shareEntries() makes the entries so
// far a block that copies of the dictionary refer to, and entries added later are each copy's own.
// Changing or removing a shared entry gives the dictionary its own copy of them first, so every
// dictionary still behaves as one of its own.
//
// Many small dictionaries with the same keys in the same order (the items of a document) can hold
// their keys once: a reader makes them with one KeyTable (see below), and each then holds its
// values alone. Adding or removing a key gives such a dictionary its own keys first.
class Dictionary {
public:
    class Key;
    using Entry = std::pair<Key, Value>;
    // An entry as the dictionary hands it out: its key and its value where the dictionary keeps
    // them (a dictionary that holds its keys with others keeps them apart from its values).
    struct EntryRef {
        const Key& first;
        const Value& second;
    };
    class const_iterator;
    class KeyTable;

    Dictionary() = default;
    Dictionary(std::initializer_list<Entry> entries);
    Dictionary(const Dictionary& other) noexcept : d_(other.d_) {
        if (d_) d_->ref.ref();
    }
    Dictionary(Dictionary&& other) noexcept : d_(std::exchange(other.d_, nullptr)) {}
    Dictionary& operator=(const Dictionary& other) noexcept {
        Dictionary copy(other);
        std::swap(d_, copy.d_);
        return *this;
    }
    Dictionary& operator=(Dictionary&& other) noexcept {
        std::swap(d_, other.d_);
        return *this;
    }
    ~Dictionary() {
        if (d_ && !d_->ref.deref()) release(d_);
    }

    // The value under the key, or none.
    Value value(QStringView key) const;
    // The stored value under the key, or nullptr.
    const Value* find(QStringView key) const;
    Value* find(QStringView key);
    bool contains(QStringView key) const { return find(key) != nullptr; }

    // Replaces an earlier value in its place; a new key goes at the end. Setting none removes.
    void set(const QString& key, Value value);
    // Adds an entry at the end without looking for an earlier one: for building a dictionary
    // whose keys the caller knows to be distinct. A none value is left out.
    void appendNew(const QString& key, Value value);
    bool remove(QStringView key);
    void clear();
    void reserve(size_t size);
    // Makes the entries so far a block shared by the copies made from now on.
    void shareEntries();

    size_t size() const;
    bool empty() const;
    // The entry at a place in the order, which must be below size().
    EntryRef at(size_t place) const;
    const_iterator begin() const;
    const_iterator end() const;

    friend bool operator==(const Dictionary& a, const Dictionary& b);

private:
    friend class Value;
    struct SharedEntries : QSharedData {
        std::vector<Entry> entries;
    };
    // Keys held once for the dictionaries made alike: distinct, at most kIndexedSize of them.
    struct SharedKeys : QSharedData {
        std::vector<Key> keys;
    };
    // Views of the entries' keys and their places (a copy of the dictionary shares their text,
    // so the views stay good in it too).
    using Index = QHash<QStringView, uint32_t>;
    // The block: its header, then room for `capacity` entries of which the first `size` are set.
    // A small dictionary may begin with entries shared with others; a large one has its index
    // instead (it takes the shared entries in among its own when it grows large). A dictionary
    // whose keys are held with others has only its values here, one for each of those keys.
    enum class Layout : uint32_t { Entries, Indexed, SharedKeys };
    struct Block {
        QAtomicInt ref{1};
        uint32_t size = 0;
        uint32_t capacity = 0;
        Layout layout = Layout::Entries;
        // The shared first entries (a count of them held) or null; the index when indexed; the
        // keys (a count of them held) when they are held with others.
        void* extra = nullptr;
        SharedEntries* shared() const {
            return layout == Layout::Entries ? static_cast<SharedEntries*>(extra) : nullptr;
        }
        Index* index() const { return layout == Layout::Indexed ? static_cast<Index*>(extra) : nullptr; }
        const SharedKeys* keys() const {
            return layout == Layout::SharedKeys ? static_cast<const SharedKeys*>(extra) : nullptr;
        }
        Entry* entries() { return reinterpret_cast<Entry*>(this + 1); }
        const Entry* entries() const { return reinterpret_cast<const Entry*>(this + 1); }
        Value* values() { return reinterpret_cast<Value*>(this + 1); }
        const Value* values() const { return reinterpret_cast<const Value*>(this + 1); }
    };
    // Entries (a key and a value: pointers and sizes) follow the header unpadded.
    static_assert(sizeof(Block) == 24 && sizeof(Block) % alignof(void*) == 0);
    // Past this many entries the dictionary keeps its index.
    static constexpr size_t kIndexedSize = 16;
    static void release(Block* block) noexcept;
    size_t sharedSize() const;
    size_t ownSize() const { return d_ ? d_->size : 0; }
    qsizetype placeOf(QStringView key) const;
    Value& mutableAt(size_t place);
    // Makes the block this dictionary's alone, with room for `capacity` entries of its own (and
    // the shared ones moved in among its own when `withShared`). Not for shared keys.
    void detach(size_t capacity, bool withShared = false);
    bool detached() const { return d_ && d_->ref.loadRelaxed() == 1; }
    // Gives the dictionary its own copy of the entries or keys it shares, with room for
    // `capacity` entries.
    void unshare(size_t capacity = 0);
    // A dictionary of the entries' values under keys held once, equal to the entries' keys (the
    // values are moved from).
    static Dictionary withKeys(const SharedKeys* keys, Entry* entries);
    // A block for values under the keys (a count of them taken), to be put in by the caller.
    static Block* valuesBlock(const SharedKeys* keys);
    void rebuildIndex();

    Block* d_ = nullptr;
};

class Dictionary::const_iterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using reference = EntryRef;
    // What operator-> answers: the entry, kept for the expression.
    struct pointer {
        EntryRef entry;
        const EntryRef* operator->() const { return &entry; }
    };

    const_iterator() = default;
    const_iterator(const Dictionary* dictionary, size_t place) : dictionary_(dictionary), place_(place) {}
    reference operator*() const;
    pointer operator->() const;
    const_iterator& operator++() {
        ++place_;
        return *this;
    }
    const_iterator operator++(int) {
        const_iterator before = *this;
        ++place_;
        return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.place_ == b.place_; }

private:
    const Dictionary* dictionary_ = nullptr;
    size_t place_ = 0;
};

// A value is two words: its type (with the length of a string or data) and what it holds, in
// line for a scalar, otherwise a handle on a shared block. A string or data shares the very block
// of the QString or QByteArray it was made from; a string made from text that Qt does not own (a
// literal) keeps a pointer to that text. A string whose text is all ASCII may be held as its
// bytes, one a character, in a block of its own that holds a count and the bytes and nothing
// else (as the readers hold the strings of a document): it reads, compares and is written as the
// same text held as UTF-16.
class Value {
public:
    enum class Type { None, Boolean, Integer, Real, String, Data, Date, Uid, Array, Dictionary };

    Value() noexcept = default;
    Value(bool b) noexcept : head_(uint64_t(Type::Boolean)) { u_.boolean = b; }
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Value(T i) noexcept : head_(uint64_t(Type::Integer)) {
        u_.integer = int64_t(i);
    }
    Value(double d) noexcept : head_(uint64_t(Type::Real)) { u_.real = d; }
    Value(const char* utf8) : Value(QString::fromUtf8(utf8)) {}
    Value(const char16_t* s) : Value(QString::fromUtf16(s)) {}
    Value(QString s) : head_(uint64_t(Type::String)) { take(s); }
    Value(QByteArray d) : head_(uint64_t(Type::Data)) { take(d); }
    // A string of ASCII text held as its bytes, copied into a block of the value's own (or, when
    // empty, none); every byte must be below 0x80.
    static Value asciiString(QByteArrayView bytes);
    // A string of the text, held as bytes when it is all ASCII and as UTF-16 otherwise.
    static Value compactString(QStringView text);
    // Whether every unit of the text is below 0x80, in one pass that the compiler widens.
    static bool isAscii(QStringView text) {
        const char16_t* s = text.utf16();
        char16_t any = 0;
        for (qsizetype i = 0; i < text.size(); ++i) any |= s[i];
        return any < 0x80;
    }
    static bool isAscii(QByteArrayView bytes) {
        unsigned char any = 0;
        for (char c : bytes) any |= static_cast<unsigned char>(c);
        return any < 0x80;
    }
    Value(Date d) noexcept : head_(uint64_t(Type::Date)) { u_.date = d; }
    Value(Uid u) noexcept : head_(uint64_t(Type::Uid)) { u_.uid = u; }
    Value(halverd::Array a) noexcept : head_(uint64_t(Type::Array)) { u_.array = std::exchange(a.d_, nullptr); }
    Value(halverd::Dictionary d) noexcept : head_(uint64_t(Type::Dictionary)) {
        u_.dictionary = std::exchange(d.d_, nullptr);
    }
    // Pointers other than text must not turn into booleans by accident.
    template <typename T>
    Value(T*) = delete;

    Value(const Value& other) noexcept : head_(other.head_), u_(other.u_) { retain(); }
    Value(Value&& other) noexcept : head_(std::exchange(other.head_, 0)), u_(other.u_) {}
    Value& operator=(const Value& other) noexcept {
        Value copy(other);
        swap(copy);
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        swap(other);
        return *this;
    }
    ~Value() {
        if (type() >= Type::String) release();
    }
    void swap(Value& other) noexcept {
        std::swap(head_, other.head_);
        std::swap(u_, other.u_);
    }

    Type type() const { return Type(head_ & kTypeMask); }
    bool isNone() const { return type() == Type::None; }
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isBoolean() const { return type() == Type::Boolean; }
    bool isNumber() const { return type() == Type::Integer || type() == Type::Real; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }
    explicit operator bool() const { return !isNone(); }

    // The text of a string or the bytes of data (sharing the value's block; a string held as
    // bytes gives a QString of its own), or nothing when the value is of another type.
    std::optional<QString> string() const;
    std::optional<QByteArray> data() const;
    // The same without a share of the block: good while the value is. Empty for another type. A
    // string's view is Latin-1 (ASCII, in fact) when it is held as bytes and UTF-16 otherwise.
    QAnyStringView stringView() const {
        if (!isString()) return QAnyStringView();
        if (head_ & kAsciiText) return asciiView();
        return utf16View();
    }
    // Whether the string is held as bytes. Its text is then asciiView() (ASCII, as Latin-1), and
    // otherwise utf16View(); each is empty for a value that is not held so.
    bool isAsciiString() const { return (head_ & (kTypeMask | kAsciiText)) == (uint64_t(Type::String) | kAsciiText); }
    QLatin1StringView asciiView() const {
        return isAsciiString()
                   ? QLatin1StringView(static_cast<const char*>(textStart()), qsizetype(head_ >> kSizeShift))
                   : QLatin1StringView();
    }
    QStringView utf16View() const {
        Q_ASSERT(!isAsciiString());
        return (head_ & (kTypeMask | kAsciiText)) == uint64_t(Type::String) ? utf16Text() : QStringView();
    }
    QByteArrayView dataView() const {
        return isData() ? QByteArrayView(static_cast<const char*>(textStart()), qsizetype(head_ >> kSizeShift))
                        : QByteArrayView();
    }
    // Typed access: nullptr when the value is of another type. The pointer is into the value
    // itself (an array or dictionary too: the value holds its handle), so it is good while the
    // value is: keep the value, not only the pointer, of a temporary such as dictionary.value(key).
    const bool* boolean() const { return type() == Type::Boolean ? &u_.boolean : nullptr; }
    const int64_t* integer() const { return type() == Type::Integer ? &u_.integer : nullptr; }
    const double* real() const { return type() == Type::Real ? &u_.real : nullptr; }
    const halverd::Date* date() const { return type() == Type::Date ? &u_.date : nullptr; }
    const halverd::Uid* uid() const { return type() == Type::Uid ? &u_.uid : nullptr; }
    const halverd::Array* array() const {
        return type() == Type::Array ? reinterpret_cast<const halverd::Array*>(&u_.array) : nullptr;
    }
    const halverd::Dictionary* dictionary() const {
        return type() == Type::Dictionary ? reinterpret_cast<const halverd::Dictionary*>(&u_.dictionary) : nullptr;
    }
    // Mutable access to a container; it detaches from other values that share it when it is
    // first changed.
    halverd::Array* mutableArray();
    halverd::Dictionary* mutableDictionary() {
        return type() == Type::Dictionary ? reinterpret_cast<halverd::Dictionary*>(&u_.dictionary) : nullptr;
    }

    // The text when the value is a string, otherwise "".
    QString toString() const;
    // The boolean reading of a value: a boolean as it is, a number when it is not zero, a string
    // whose first significant character is Y, y, T, t or a digit 1-9; everything else is no.
    bool boolValue() const;

    // Deep equality of content.
    friend bool operator==(const Value& a, const Value& b);
    // Identity: the very same string (or data, array, dictionary) object, not merely an equal one.
    // Copies of a value are the same object; a string made separately is another one, even when
    // it holds the same text.
    bool isSameObject(const Value& other) const;

    // A short name of the type, for messages ("string", "dictionary", ...).
    static const char* typeName(Type type);
    const char* typeName() const { return typeName(type()); }

private:
    // head_: the type in the low byte; for a string or data, whether the text is Qt's shared
    // block (or text Qt does not own, such as a literal), for a string whether it is held as
    // bytes (in an AsciiBlock) rather than UTF-16, and the length from bit 16 on.
    static constexpr uint64_t kTypeMask = 0xff;
    static constexpr uint64_t kForeignText = 0x100;
    static constexpr uint64_t kAsciiText = 0x200;
    static constexpr unsigned kSizeShift = 16;
    // The block of a string held as bytes: the count of the values that share it, then the bytes
    // (no terminating NUL: the value knows the length). A QByteArray's block would take a header
    // four times as large and a byte more, which costs a size class of the allocator for many
    // names and paths.
    struct AsciiBlock {
        QAtomicInt ref{1};
        char* bytes() { return reinterpret_cast<char*>(this + 1); }
    };
    static_assert(sizeof(AsciiBlock) == 4);
    friend class Dictionary::Key;
    // The text of a string held as UTF-16 (as a key's always is).
    QStringView utf16Text() const {
        return QStringView(static_cast<const char16_t*>(textStart()), qsizetype(head_ >> kSizeShift));
    }
    // Makes the value a string held as bytes, of `size` bytes that the caller puts where the
    // answer points (none when empty: then null when `from` is).
    char* ascii(qsizetype size, const char* from);
    // A string's or data's first character or byte.
    const void* textStart() const;
    // Takes the QString's or QByteArray's share of its block (or points at text Qt does not own).
    template <typename Text>
    void take(Text& text);
    // A copy of text that begins further into its block (what is left after text was removed
    // from its front), so that the block alone tells where the text begins.
    static QString tight(const QString& text);
    static QByteArray tight(const QByteArray& bytes);
    // A string's or data's text, taking a share of its block.
    template <typename Text>
    Text text() const;
    // The share of the block that a copy takes, and gives back when it goes.
    void retain() noexcept;
    void release() noexcept;
    template <typename Text>
    void releaseText() noexcept;

    uint64_t head_ = 0;
    union Payload {
        Payload() noexcept : integer(0) {}
        bool boolean;
        int64_t integer;
        double real;
        halverd::Date date;
        halverd::Uid uid;
        // A string's or data's block (QArrayData, or an AsciiBlock for a string held as bytes),
        // or its text when kForeignText is set.
        void* text;
        // An array or a dictionary is its block's pointer and nothing else: the value holds that
        // pointer and hands it out as the array or dictionary itself.
        halverd::Array::Block* array;
        halverd::Dictionary::Block* dictionary;
    } u_;
    static_assert(std::is_trivially_copyable_v<Payload>);
};
static_assert(sizeof(Value) == 16);

template <typename Text>
inline void Value::take(Text& text) {
    if (text.data_ptr().d_ptr() && text.data_ptr().freeSpaceAtBegin() != 0) text = tight(text);
    typename Text::DataPointer& block = text.data_ptr();
    head_ |= uint64_t(block.size) << kSizeShift;
    if (!block.d_ptr()) {
        head_ |= kForeignText;
        u_.text = block.data();
    } else {
        u_.text = block.d_ptr();
        block.d = nullptr;
        block.ptr = nullptr;
        block.size = 0;
    }
}
// Qt keeps a block's text right after its header, for strings and data alike.
inline const void* Value::textStart() const {
    using StringBlock = QTypedArrayData<char16_t>;
    static_assert(alignof(StringBlock::AlignmentDummy) == alignof(QTypedArrayData<char>::AlignmentDummy));
    if (head_ & (kForeignText | kAsciiText)) {
        if (head_ & kForeignText) return u_.text;
        return static_cast<AsciiBlock*>(u_.text)->bytes();
    }
    return StringBlock::dataStart(static_cast<QArrayData*>(u_.text), alignof(StringBlock::AlignmentDummy));
}
inline void Value::retain() noexcept {
    switch (type()) {
        case Type::String:
        case Type::Data:
            if (head_ & kForeignText) break;
            if (head_ & kAsciiText)
                static_cast<AsciiBlock*>(u_.text)->ref.ref();
            else
                static_cast<QArrayData*>(u_.text)->ref();
            break;
        case Type::Array:
            if (u_.array) u_.array->ref.ref();
            break;
        case Type::Dictionary:
            if (u_.dictionary) u_.dictionary->ref.ref();
            break;
        default:
            break;
    }
}
static_assert(sizeof(Dictionary) == sizeof(void*) && std::is_standard_layout_v<Dictionary>);
static_assert(sizeof(Array) == sizeof(void*) && std::is_standard_layout_v<Array>);

inline const Value* Array::begin() const { return d_ ? d_->elements() : nullptr; }
inline const Value* Array::end() const { return begin() + size(); }
inline Value* Array::begin() {
    own();
    return d_ ? d_->elements() : nullptr;
}
inline Value* Array::end() { return begin() + size(); }
inline const Value& Array::operator[](size_t i) const { return begin()[i]; }
inline Value& Array::operator[](size_t i) { return begin()[i]; }
inline void Array::push_back(Value value) {
    const size_t n = size();
    // An array grows to twice its size when it is full (the first element makes room for one).
    if (!d_ || d_->ref.loadRelaxed() != 1 || n == d_->capacity)
        detach(n == capacity() ? std::max<size_t>(2 * n, 1) : capacity());
    new (d_->elements() + d_->size) Value(std::move(value));
    ++d_->size;
}
template <typename... Args>
Value& Array::emplace_back(Args&&... args) {
    push_back(Value(std::forward<Args>(args)...));
    return back();
}

// A dictionary's key: its text held as a string value holds it, in two words (a QString is
// three), always as UTF-16. It reads as the QString or QStringView it stands for.
class Dictionary::Key {
public:
    Key(QString text) : text_(std::move(text)) {}
    Key(const char16_t* text) : text_(QString::fromUtf16(text)) {}
    Key(const char* utf8) : text_(QString::fromUtf8(utf8)) {}

    QStringView view() const { return text_.utf16Text(); }
    QString toString() const { return *text_.string(); }
    operator QString() const { return toString(); }
    operator QStringView() const { return view(); }
    qsizetype size() const { return view().size(); }
    bool isEmpty() const { return view().isEmpty(); }
    QChar operator[](qsizetype i) const { return view()[i]; }
    QByteArray toUtf8() const { return view().toUtf8(); }
    std::string toStdString() const { return toString().toStdString(); }

    friend bool operator==(const Key& a, const Key& b) { return a.view() == b.view(); }
    friend bool operator==(const Key& a, QStringView b) { return a.view() == b; }
    friend bool operator==(const Key& a, const QString& b) { return a.view() == QStringView(b); }
    friend bool operator==(const Key& a, const char16_t* b) { return a.view() == QStringView(b); }
    friend bool operator==(const Key& a, const char* utf8) { return a.view() == QString::fromUtf8(utf8); }

private:
    Value text_;
};
static_assert(sizeof(Dictionary::Entry) == 32);

// Hands out the small dictionaries a reader makes, holding the keys once for all of them that
// have the same keys in the same order (a document's items): each such dictionary then holds its
// values alone. The keys met last are tried first, so a document of items alike costs a few
// comparisons of keys a dictionary; at most a few hundred sets of keys are kept.
class Dictionary::KeyTable {
public:
    KeyTable() = default;
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;
    ~KeyTable();

    // The dictionary of the entries, in their order (the entries are moved from). A key given
    // twice keeps its first place and its last value, as setting it again would.
    Dictionary make(Entry* entries, size_t count);

private:
    static constexpr size_t kMostKeySets = 256;
    static size_t hashOf(const Entry* entries, size_t count);
    static bool sameKeys(const SharedKeys* keys, const Entry* entries, size_t count);

    // Each set of keys with a count held by the table.
    QHash<size_t, SharedKeys*> known_;
    const SharedKeys* last_ = nullptr;
};

bool operator==(const Dictionary& a, const Dictionary& b);

// Defined here, where Value is complete (clang instantiates these bodies at the class's end).
inline void Dictionary::appendNew(const QString& key, Value value) {
    if (value.isNone()) return;
    if (d_ && d_->keys()) unshare(size() + 1);
    const size_t own = ownSize();
    // A small dictionary grows by one: records and items are copied and then given one more
    // entry by the million, and doubling would leave most of each one's room unused.
    if (!detached() || own == d_->capacity) detach(size() < kIndexedSize ? own + 1 : std::max<size_t>(own * 2, 4));
    new (d_->entries() + own) Entry(key, std::move(value));
    ++d_->size;
    if (Index* index = d_->index()) {
        // A key given twice (appendNew trusts its caller) is found at its first place, as in a
        // small dictionary.
        const QStringView k(d_->entries()[own].first);
        if (!index->contains(k)) index->insert(k, uint32_t(size() - 1));
    } else if (size() > kIndexedSize)
        rebuildIndex();
}
inline void Dictionary::clear() { *this = Dictionary(); }
inline void Dictionary::reserve(size_t size) {
    if (d_ && d_->keys()) {
        if (size > this->size()) unshare(size);
        return;
    }
    const size_t shared = sharedSize();
    if (size > shared && (!detached() || size - shared > d_->capacity)) detach(std::max(size - shared, ownSize()));
}
inline size_t Dictionary::sharedSize() const {
    const SharedEntries* shared = d_ ? d_->shared() : nullptr;
    return shared ? shared->entries.size() : 0;
}
inline size_t Dictionary::size() const { return sharedSize() + ownSize(); }
inline bool Dictionary::empty() const { return size() == 0; }
inline Dictionary::EntryRef Dictionary::at(size_t place) const {
    if (const SharedKeys* keys = d_->keys()) return {keys->keys[place], d_->values()[place]};
    const size_t shared = sharedSize();
    const Entry& entry = place < shared ? d_->shared()->entries[place] : d_->entries()[place - shared];
    return {entry.first, entry.second};
}
inline Dictionary::const_iterator::reference Dictionary::const_iterator::operator*() const {
    return dictionary_->at(place_);
}
inline Dictionary::const_iterator::pointer Dictionary::const_iterator::operator->() const {
    return {dictionary_->at(place_)};
}
inline Dictionary::const_iterator Dictionary::begin() const { return const_iterator(this, 0); }
inline Dictionary::const_iterator Dictionary::end() const { return const_iterator(this, size()); }

}  // namespace halverd
