#include "core/Value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

using namespace halverd;

TEST(Value, DictionaryKeepsInsertionOrderAndReplacesInPlace) {
    Dictionary d{{"b", 1}, {"a", 2}};
    d.set("c", 3);
    d.set("b", "x");
    std::vector<QString> keys;
    for (const auto& [k, v] : d) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<QString>{"b", "a", "c"}));
    EXPECT_EQ(d.value(u"b"), Value("x"));
    d.set("a", Value());
    EXPECT_FALSE(d.contains(u"a"));
}

TEST(Value, ALargeDictionaryFindsEveryKeyAfterChangesAndCopies) {
    // Large enough to keep an index; every change must leave the order and the lookups right.
    Dictionary d;
    for (int i = 0; i < 100; ++i) d.set(QString::number(i), i);
    d.set("50", "replaced");
    d.appendNew("new", true);
    EXPECT_TRUE(d.remove(u"10"));
    EXPECT_FALSE(d.remove(u"10"));
    Value original(d);
    Value copy = original;
    copy.mutableDictionary()->set("copy only", 1);
    copy.mutableDictionary()->remove(u"0");
    for (const Value* v : {&original, &copy}) {
        const Dictionary& e = *v->dictionary();
        EXPECT_EQ(e.value(u"50"), Value("replaced"));
        EXPECT_EQ(e.value(u"99"), Value(99));
        EXPECT_EQ(e.value(u"new"), Value(true));
        EXPECT_FALSE(e.contains(u"10"));
        qsizetype place = 0;
        for (const auto& [key, value] : e) EXPECT_EQ(e.find(key), &e.at(size_t(place++)).second) << key.toStdString();
    }
    EXPECT_EQ(original.dictionary()->size(), 100u);
    EXPECT_TRUE(original.dictionary()->contains(u"0"));
    EXPECT_FALSE(original.dictionary()->contains(u"copy only"));
    EXPECT_EQ(copy.dictionary()->at(0).first, "1");
    EXPECT_EQ(copy.dictionary()->at(copy.dictionary()->size() - 1).first, "copy only");
    d.clear();
    EXPECT_FALSE(d.contains(u"99"));
}

TEST(Value, ACopiedDictionaryChangedInEveryWayLeavesItsTwinAsItWas) {
    // Copies share one block of entries until one of them changes: each way of changing one,
    // small (searched in line) and large (indexed) alike, leaves the other as it was.
    using Change = std::function<void(Dictionary&)>;
    const std::vector<std::pair<const char*, Change>> changes = {
        {"set", [](Dictionary& d) { d.set("1", "one"); }},
        {"set new", [](Dictionary& d) { d.set("new", 1); }},
        {"appendNew", [](Dictionary& d) { d.appendNew("new", 1); }},
        {"remove", [](Dictionary& d) { d.remove(u"1"); }},
        {"mutable find", [](Dictionary& d) { *d.find(u"1") = Value("one"); }},
        {"nested", [](Dictionary& d) { d.find(u"inner")->mutableDictionary()->set("x", 2); }},
        {"reserve then set",
         [](Dictionary& d) {
             d.reserve(100);
             d.set("1", "one");
         }},
        {"shareEntries then set",
         [](Dictionary& d) {
             d.shareEntries();
             d.set("1", "one");
         }},
        {"clear", [](Dictionary& d) { d.clear(); }},
    };
    // The entries of a dictionary made with a key table (its keys held with a sibling's).
    const auto madeAlike = [](Dictionary::KeyTable& table, int size) {
        std::vector<Dictionary::Entry> entries;
        for (int i = 0; i < size; ++i) entries.emplace_back(QString::number(i), i);
        entries.emplace_back("inner", Dictionary{{"x", 1}});
        return table.make(entries.data(), entries.size());
    };
    for (const bool alike : {false, true}) {
        for (int size : {3, 40}) {
            Dictionary::KeyTable table;
            const Dictionary sibling = madeAlike(table, size);
            Dictionary base = madeAlike(table, size);
            if (!alike) {
                base = Dictionary();
                for (int i = 0; i < size; ++i) base.appendNew(QString::number(i), i);
                base.appendNew("inner", Dictionary{{"x", 1}});
            }
            const Dictionary before = base;
            for (const auto& [name, change] : changes) {
                const std::string trace = std::string(name) + " " + std::to_string(size) + (alike ? " alike" : "");
                Value twin(base);
                Value changed = twin;
                change(*changed.mutableDictionary());
                EXPECT_NE(changed, twin) << trace;
                EXPECT_EQ(twin, Value(before)) << trace;
                EXPECT_EQ(twin.dictionary()->value(u"1"), Value(1)) << trace;
                EXPECT_EQ(twin.dictionary()->value(u"inner"), Value(Dictionary{{"x", 1}})) << trace;
                EXPECT_EQ(base.size(), size_t(size + 1)) << trace;
                EXPECT_EQ(sibling, before) << trace;
                // The change alone on a dictionary of its own, and then a lookup of every key.
                Dictionary alone = madeAlike(table, size);
                change(alone);
                EXPECT_EQ(alone, *changed.dictionary()) << trace;
                for (size_t place = 0; place < alone.size(); ++place)
                    EXPECT_EQ(std::as_const(alone).find(alone.at(place).first), &alone.at(place).second) << trace;
            }
        }
    }
}

// Small dictionaries made with one key table hold their keys once when they have the same keys
// in the same order, and each reads as a dictionary of its own entries whatever it was made from.
TEST(Value, DictionariesMadeAlikeHoldTheirKeysOnce) {
    Dictionary::KeyTable table;
    using Entries = std::vector<Dictionary::Entry>;
    const auto make = [&table](Entries entries) { return table.make(entries.data(), entries.size()); };
    const auto item = [](int i) {
        return Entries{{"name", QStringLiteral("item %1").arg(i)}, {"index", i}, {"users", Array{}}};
    };
    std::vector<Dictionary> items;
    for (int i = 0; i < 100; ++i) items.push_back(make(item(i)));
    const Dictionary other = make({{"index", 1}, {"name", "item 1"}, {"users", Array{}}});
    const Dictionary twice = make({{"name", "a"}, {"index", 1}, {"name", "b"}});
    const Dictionary one = make({{"name", "a"}});
    Entries large;
    for (int i = 0; i < 40; ++i) large.emplace_back(QString::number(i), i);
    const Dictionary many = make(large);
    const Dictionary again = make(item(7));

    for (int i = 0; i < 100; ++i) {
        const Dictionary& d = items[size_t(i)];
        ASSERT_EQ(d.size(), 3u);
        EXPECT_EQ(d.value(u"name"), Value(QStringLiteral("item %1").arg(i)));
        EXPECT_EQ(d.value(u"index"), Value(i));
        EXPECT_FALSE(d.contains(u"missing"));
        EXPECT_EQ(d.at(0).first, "name");
        EXPECT_EQ(d.at(2).first, "users");
        // The very same keys.
        EXPECT_EQ(&d.at(1).first, &items[0].at(1).first);
        Dictionary plain;
        for (const auto& [key, value] : item(i)) plain.appendNew(key, value);
        EXPECT_EQ(d, plain);
        EXPECT_EQ(plain, d);
    }
    EXPECT_EQ(&again.at(0).first, &items[0].at(0).first);
    // Another order is another set of keys; the dictionaries are still equal.
    EXPECT_EQ(other.at(0).first, "index");
    EXPECT_NE(&other.at(1).first, &items[0].at(0).first);
    EXPECT_EQ(other, items[1]);
    // A key given twice keeps its first place and its last value.
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice.at(0).first, "name");
    EXPECT_EQ(twice.value(u"name"), Value("b"));
    EXPECT_EQ(one.value(u"name"), Value("a"));
    ASSERT_EQ(many.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(many.value(QString::number(i)), Value(i));

    // Past the sets of keys the table keeps, dictionaries are made as ever.
    for (int i = 0; i < 300; ++i) {
        const Dictionary d = make({{QStringLiteral("k%1").arg(i), i}, {"common", true}});
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d.at(0).first, QStringLiteral("k%1").arg(i));
        EXPECT_EQ(d.value(u"common"), Value(true));
    }
    // The keys outlive the table and the dictionaries made alike.
    Dictionary kept;
    {
        Dictionary::KeyTable scoped;
        Entries first = item(5), second = item(6);
        const Dictionary sibling = scoped.make(first.data(), first.size());
        kept = scoped.make(second.data(), second.size());
    }
    EXPECT_EQ(kept.value(u"name"), Value("item 6"));
    EXPECT_EQ(kept.at(2).first, "users");
}

TEST(Value, CopiesOfSharedEntriesBehaveAsDictionariesOfTheirOwn) {
    // Small (searched in line) and large (indexed) alike: each copy of a dictionary whose first
    // entries are shared is changed, added to, grown large and emptied apart from the others.
    for (int size : {3, 10, 40}) {
        Dictionary base;
        for (int i = 0; i < size; ++i) base.appendNew(QString::number(i), i);
        base.shareEntries();
        Dictionary replaced = base, removed = base, added = base, emptied = base;
        const Dictionary untouched = base;
        replaced.set("1", "one");
        *removed.find(u"2") = Value();  // through the mutable lookup
        EXPECT_TRUE(removed.remove(u"0"));
        added.appendNew("blob", QByteArray("b"));
        added.shareEntries();
        Dictionary addedCopy = added;
        addedCopy.set("more", true);
        emptied.clear();
        Dictionary grown = base;
        for (int i = 0; i < 20; ++i) grown.appendNew(QStringLiteral("g%1").arg(i), i);
        grown.set("g3", "three");
        EXPECT_TRUE(grown.remove(u"1"));
        ASSERT_EQ(grown.size(), size_t(size + 19));
        for (size_t place = 0; place < grown.size(); ++place)
            EXPECT_EQ(std::as_const(grown).find(grown.at(place).first), &grown.at(place).second) << size;
        EXPECT_EQ(grown.value(u"g3"), Value("three"));
        EXPECT_EQ(grown.value(u"2"), Value(2));
        EXPECT_FALSE(base.contains(u"g0"));

        for (const Dictionary* d : std::initializer_list<const Dictionary*>{&base, &untouched, &added, &addedCopy}) {
            EXPECT_EQ(d->value(u"1"), Value(1)) << size;
            EXPECT_EQ(d->value(u"2"), Value(2)) << size;
        }
        EXPECT_EQ(replaced.value(u"1"), Value("one"));
        EXPECT_EQ(replaced.size(), size_t(size));
        EXPECT_FALSE(removed.contains(u"0"));
        EXPECT_TRUE(removed.find(u"2")->isNone());
        EXPECT_EQ(removed.size(), size_t(size - 1));
        EXPECT_EQ(removed.at(0).first, "1");
        EXPECT_FALSE(base.contains(u"blob"));
        EXPECT_EQ(added.value(u"blob"), Value(QByteArray("b")));
        EXPECT_FALSE(added.contains(u"more"));
        EXPECT_EQ(addedCopy.value(u"more"), Value(true));
        EXPECT_TRUE(emptied.empty());
        EXPECT_EQ(untouched, base);
        EXPECT_NE(added, base);

        // Order and places run across the shared entries and the copy's own.
        std::vector<QString> keys;
        for (const auto& [key, value] : std::as_const(addedCopy)) {
            EXPECT_EQ(std::as_const(addedCopy).find(key), &addedCopy.at(keys.size()).second) << key.toStdString();
            keys.push_back(key);
        }
        ASSERT_EQ(keys.size(), size_t(size + 2));
        EXPECT_EQ(keys.front(), "0");
        EXPECT_EQ(keys[size_t(size)], "blob");
        EXPECT_EQ(keys.back(), "more");
    }
}

TEST(Value, CopiesShareUntilWrittenAndIdentityDiffersFromEquality) {
    Value a(Array{Value("one"), Value("two")});
    Value b = a;
    EXPECT_TRUE(a.isSameObject(b));
    b.mutableArray()->push_back(Value("three"));
    EXPECT_EQ(a.array()->size(), 2u);
    EXPECT_EQ(b.array()->size(), 3u);
    EXPECT_FALSE(a.isSameObject(b));

    Value s1(QString("secret"));
    Value s2 = s1;
    Value s3(QString::fromUtf8("secret"));
    EXPECT_TRUE(s1.isSameObject(s2));
    EXPECT_EQ(s1, s3);
    EXPECT_FALSE(s1.isSameObject(s3));
}

TEST(Value, BoolValueAndNumbers) {
    EXPECT_TRUE(Value(true).boolValue());
    EXPECT_FALSE(Value(0).boolValue());
    EXPECT_TRUE(Value(2).boolValue());
    // A string reads the same whether it is held as UTF-16 or as bytes.
    const std::pair<const char*, bool> strings[] = {{"YES", true},    {"NO", false}, {" \t+0007", true}, {"-0", false},
                                                    {"  true", true}, {"", false},   {"0 1", true}};
    for (const auto& [text, yes] : strings) {
        EXPECT_EQ(Value(text).boolValue(), yes) << text;
        EXPECT_EQ(Value::asciiString(QByteArray(text)).boolValue(), yes) << text;
    }
    EXPECT_FALSE(Value().boolValue());
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value(true));
}

// A string or data keeps its text whatever kind of QString or QByteArray it was made from: one
// that owns its block, a literal that Qt does not own, what is left after text was removed from
// its front (which begins further into its block), null and empty; a string held as the bytes of
// ASCII text (copied into a block of its own) the same. Each reads and compares as its text whatever its holding, and
// what string() and data() answer stays good after the value is gone.
TEST(Value, TextKeepsWhatItWasMadeFromAndOutlivesTheValue) {
    QString front = QString::number(1234567890);
    front.remove(0, 3);
    QByteArray bytes = QByteArray("0123456789abcdef");
    bytes.remove(0, 10);
    ASSERT_NE(front.data_ptr().freeSpaceAtBegin(), 0);
    ASSERT_NE(bytes.data_ptr().freeSpaceAtBegin(), 0);
    struct Case {
        const char* name;
        QString text;
        std::function<Value()> make;
        bool ascii;
    };
    const auto utf16 = [](const QString& text) { return [text] { return Value(text); }; };
    const auto ascii = [](const QByteArray& bytes) { return [bytes] { return Value::asciiString(bytes); }; };
    const QString own = QString::number(42) + QString::fromUtf8("\xc3\xa9");
    const Case strings[] = {
        {"own block", own, utf16(own), false},
        {"literal", QStringLiteral("literal text"), utf16(QStringLiteral("literal text")), false},
        {"front removed", front, utf16(front), false},
        {"null", QString(), utf16(QString()), false},
        {"empty", QString::fromUtf8(""), utf16(QString::fromUtf8("")), false},
        {"bytes, own block", "user name 7", ascii(QByteArray("user name 7")), true},
        {"bytes Qt does not own", "raw & <text>", ascii(QByteArray::fromRawData("raw & <text>", 12)), true},
        {"bytes from within a block", "abcdef", ascii(bytes), true},
        {"bytes, null", QString(), ascii(QByteArray()), true},
        {"bytes, empty", QString::fromUtf8(""), ascii(QByteArray("")), true},
    };
    for (const Case& c : strings) {
        SCOPED_TRACE(c.name);
        QString kept;
        {
            const Value v = c.make();
            ASSERT_TRUE(v.isString());
            EXPECT_EQ(v.isAsciiString(), c.ascii);
            ASSERT_TRUE(v.string());
            EXPECT_EQ(*v.string(), c.text);
            EXPECT_EQ(v.string()->isNull(), c.text.isNull());
            EXPECT_EQ(v.toString(), c.text);
            EXPECT_EQ(v.stringView(), QAnyStringView(c.text));
            EXPECT_EQ(c.ascii ? QAnyStringView(v.asciiView()) : QAnyStringView(v.utf16View()), QAnyStringView(c.text));
            // Equal to the same text made apart, held either way, and to nothing longer or shorter.
            const Value apart(QString(c.text.constData(), c.text.size()));
            const Value compact = Value::compactString(c.text);
            EXPECT_EQ(compact.isAsciiString(),
                      std::all_of(c.text.begin(), c.text.end(), [](QChar ch) { return ch.unicode() < 0x80; }));
            for (const Value& other : {apart, compact}) {
                EXPECT_EQ(v, other);
                EXPECT_EQ(other, v);
                EXPECT_NE(v, Value(c.text + u'x'));
                EXPECT_NE(Value::compactString(c.text + u'x'), v);
                if (!c.text.isEmpty()) {
                    EXPECT_FALSE(v.isSameObject(other));
                }
            }
            const Value copy = v;
            EXPECT_TRUE(copy.isSameObject(v));
            Value moved = Value(copy);
            EXPECT_TRUE(moved.isSameObject(v));
            kept = *copy.string();
        }
        EXPECT_EQ(kept, c.text);
    }
    for (const QByteArray& d : {QByteArray("\0\1\2", 3), QByteArray::fromRawData("raw", 3), bytes, QByteArray()}) {
        QByteArray kept;
        {
            const Value v(d);
            ASSERT_TRUE(v.data());
            EXPECT_EQ(*v.data(), d);
            EXPECT_EQ(v.dataView(), QByteArrayView(d));
            kept = *v.data();
        }
        EXPECT_EQ(kept, d);
    }
    EXPECT_FALSE(Value(1).string());
    EXPECT_TRUE(Value(1).stringView().isNull());
    EXPECT_TRUE(Value(1).asciiView().isNull());
    EXPECT_TRUE(Value(1).utf16View().isNull());
    EXPECT_FALSE(Value(QStringLiteral("x")).data());
    EXPECT_FALSE(Value(QStringLiteral("x")).isSameObject(Value(QStringLiteral("xy"))));
}

// Every change to an array that shares its block (full or with room to spare) leaves the other
// copy as it was; an array with room grows in place.
TEST(Value, AnArrayChangedInEveryWayLeavesItsTwinAsItWas) {
    const auto numbers = [](std::initializer_list<int> list) {
        Array out;
        for (int i : list) out.push_back(Value(i));
        return out;
    };
    struct Case {
        const char* name;
        std::function<void(Array&)> change;
        Array expected;
    };
    const Case cases[] = {
        {"push_back", [](Array& a) { a.push_back(Value(4)); }, numbers({1, 2, 3, 4})},
        {"emplace_back", [](Array& a) { a.emplace_back(4); }, numbers({1, 2, 3, 4})},
        {"pop_back", [](Array& a) { a.pop_back(); }, numbers({1, 2})},
        {"insert at the front", [](Array& a) { a.insert(a.begin(), Value(0)); }, numbers({0, 1, 2, 3})},
        {"insert in the middle", [](Array& a) { a.insert(a.begin() + 2, Value(9)); }, numbers({1, 2, 9, 3})},
        {"insert at the end", [](Array& a) { a.insert(a.end(), Value(4)); }, numbers({1, 2, 3, 4})},
        {"erase", [](Array& a) { EXPECT_EQ(*a.erase(a.begin() + 1), Value(3)); }, numbers({1, 3})},
        {"element", [](Array& a) { a[1] = Value(7); }, numbers({1, 7, 3})},
        {"back", [](Array& a) { a.back() = Value(7); }, numbers({1, 2, 7})},
        {"iteration",
         [](Array& a) {
             for (Value& v : a) v = Value(*v.integer() * 10);
         },
         numbers({10, 20, 30})},
        {"reserve", [](Array& a) { a.reserve(100); }, numbers({1, 2, 3})},
        {"clear", [](Array& a) { a.clear(); }, Array()},
    };
    for (const Case& c : cases) {
        for (const bool roomToSpare : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (roomToSpare ? ", with room" : ", full"));
            Array original;
            if (roomToSpare) original.reserve(8);
            for (int i : {1, 2, 3}) original.push_back(Value(i));
            ASSERT_EQ(original.capacity(), roomToSpare ? 8u : 4u);
            const Value a(original);
            Value b = a;
            c.change(*b.mutableArray());
            EXPECT_EQ(*b.array(), c.expected);
            EXPECT_EQ(*a.array(), numbers({1, 2, 3}));
            // Changed alone, the array keeps its block.
            const Value* before = b.array()->begin();
            Array& alone = *b.mutableArray();
            if (!alone.empty() && alone.size() < alone.capacity()) {
                alone.push_back(Value(5));
                EXPECT_EQ(b.array()->begin(), before);
                EXPECT_EQ(b.array()->back(), Value(5));
            }
        }
    }
    const Array three = numbers({1, 2, 3});
    EXPECT_THROW(three.at(3), std::out_of_range);
    EXPECT_EQ(three.at(2), Value(3));
    EXPECT_EQ(Array(3, Value("x")), Array({Value("x"), Value("x"), Value("x")}));
    EXPECT_TRUE(Array().empty());
    EXPECT_EQ(Array().begin(), Array().end());
}
