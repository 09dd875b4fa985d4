/*
 * Checks the reading and writing of property lists through two calls: dataFromPropertyList turns a
 * Value into XML, binary or JSON bytes, and propertyListFromData makes a Value of XML or binary
 * bytes without being told which they are. The tests send values out and back, feed in
 * hand-written XML and patched binary bytes, and read the JSON with Qt's parser. A value without a
 * form gives empty bytes; refused input gives no value and one line of error.
 */
#include "support/platform/PropertyList.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace halverd;

namespace halverd {
// Failures show the value as JSON.
static void PrintTo(const Value& v, std::ostream* os) {
    *os << dataFromPropertyList(v, PropertyListFormat::Json).toStdString();
}
}  // namespace halverd

namespace {

// Sample for the round trip and the JSON test, with empty strings, data and containers beside full
// ones. Its key order matters: the JSON test looks for "zeta" before "text" and "b" before "a".
// The data is given its length, 9, because its first byte is NUL, where a plain C string would
// end.
Value richValue() {
    return Value(Dictionary{
        {"zeta", "first key, not sorted"},
        {"text", QString::fromUtf8("Jos\xC3\xA9 \xF0\x9F\x98\x80 <&> \"quoted\"")},
        {"empty", ""},
        {"yes", true},
        {"no", false},
        {"negative", -42},
        {"large", int64_t(1) << 62},
        {"smallest", std::numeric_limits<int64_t>::min()},
        {"real", 0.1},
        {"huge", 1e300},
        {"data", QByteArray("\x00\x01\xFFsecret", 9)},
        {"noData", QByteArray("")},
        {"date", Date{123456789}},
        {"list", Array{Value(1), Value("two"), Value(Array{}), Value(Dictionary{})}},
        {"nested", Dictionary{{"b", 2}, {"a", Array{Value(Dictionary{{"kUserArrayKey", Array{}}})}}}},
    });
}

// Lists the keys in the order the dictionary walks them, so that order is compared on its own. The
// value must be a dictionary; keys of nested ones are not looked at.
std::vector<QString> keysOf(const Value& v) {
    std::vector<QString> keys;
    for (const auto& [k, _] : *v.dictionary()) keys.push_back(k);
    return keys;
}

}  // namespace

class PropertyListRoundTrip : public testing::TestWithParam<PropertyListFormat> {};

TEST_P(PropertyListRoundTrip, KeepsEveryTypeTheValuesAndTheKeyOrder) {
    Value original = richValue();
    // Only the binary form has a type of its own for object references.
    if (GetParam() == PropertyListFormat::Binary) original.mutableDictionary()->set("uid", Uid{7});
    QByteArray bytes = dataFromPropertyList(original, GetParam());
    ASSERT_FALSE(bytes.isEmpty());
    QString error;
    std::optional<Value> back = propertyListFromData(bytes, &error);
    ASSERT_TRUE(back) << error.toStdString();
    EXPECT_EQ(*back, original);
    EXPECT_EQ(keysOf(*back), keysOf(original));
    // Integers stay integers and keep their sign (property lists store them unsigned inside).
    EXPECT_EQ(*back->dictionary()->value(u"negative").integer(), -42);
    // -2^63 has no positive counterpart in int64_t, so code that keeps the magnitude and the sign
    // apart would go wrong just here.
    EXPECT_EQ(*back->dictionary()->value(u"smallest").integer(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(back->dictionary()->value(u"date").date()->secondsSince2001, 123456789.0);
    if (GetParam() == PropertyListFormat::Binary) EXPECT_EQ(back->dictionary()->value(u"uid").uid()->value, 7u);
}

// JSON is left out because it is only written: propertyListFromData refuses it, as the "json" case
// below shows.
INSTANTIATE_TEST_SUITE_P(XmlAndBinary, PropertyListRoundTrip,
                         testing::Values(PropertyListFormat::Xml, PropertyListFormat::Binary));

TEST(PropertyList, ReadsXmlAsOtherToolsWriteIt) {
    // The byte order mark, the DOCTYPE, the white space between elements and the line break inside
    // the base64 must not change the result. AAEC decodes to 00 01 02 and /w== to FF, four bytes
    // together.
    const QByteArray xml =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"http://example.invalid/plist.dtd\">\n"
        "<plist version=\"1.0\"><array>\n"
        "  <dict><key>n</key><integer>-5</integer><key>min</key><integer>-9223372036854775808</integer><key>r</key><real>2.5</real>"
        "<key>d</key><data>AAEC\n  /w==</data><key>t</key><date>2001-01-02T00:00:00Z</date>"
        "<key>s</key><string>a &amp; b &lt;c&gt;</string></dict>\n"
        "  <true/><false/><string></string>\n"
        "</array></plist>\n";
    QString error;
    std::optional<Value> v = propertyListFromData(xml, &error);
    ASSERT_TRUE(v) << error.toStdString();
    ASSERT_TRUE(v->isArray());
    const Array& a = *v->array();
    ASSERT_EQ(a.size(), 4u);
    const Dictionary& d = *a[0].dictionary();
    EXPECT_EQ(d.value(u"n"), Value(-5));
    EXPECT_EQ(d.value(u"min"), Value(std::numeric_limits<int64_t>::min()));
    EXPECT_EQ(d.value(u"r"), Value(2.5));
    EXPECT_EQ(d.value(u"d"), Value(QByteArray("\x00\x01\x02\xFF", 4)));
    // Dates count seconds from the start of 2001 in UTC, so one day later is 24 * 3600 = 86400.
    EXPECT_EQ(d.value(u"t").date()->secondsSince2001, 86400.0);
    EXPECT_EQ(d.value(u"s"), Value("a & b <c>"));
    EXPECT_EQ(a[1], Value(true));
    EXPECT_EQ(a[2], Value(false));
    EXPECT_EQ(a[3], Value(""));
}

TEST(PropertyList, RefusesWhatIsNoPropertyListWithOneLine) {
    const QByteArray binaryHeader = dataFromPropertyList(Value(Array{Value("x")}), PropertyListFormat::Binary);
    // A key holding a NUL: the bytes of {"ab": "x"} with the key's "b" made 0.
    QByteArray nulKey = dataFromPropertyList(Value(Dictionary{{"ab", "x"}}), PropertyListFormat::Binary);
    // In the binary form 0x52 marks an ASCII string of length 2. The new bytes are as long as the
    // old, so the offsets stored behind them still hold and the NUL is the only damage. The
    // literal is split because "\x52ab" would be read as one long escape.
    nulKey.replace(QByteArray("\x52" "ab"), QByteArray("\x52" "a\x00", 3));
    QByteArray deep;
    // The 600 tags are all closed again, so depth is the only thing wrong with this input.
    for (int i = 0; i < 600; ++i) deep += "<array>";
    for (int i = 0; i < 600; ++i) deep += "</array>";
    // Each case breaks one thing. In the UTF-8 case, C3 opens a two-byte character but 28 cannot
    // continue it. The large integer is 2^64 - 1, which fits an unsigned 64-bit number but not
    // int64_t.
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"empty", ""},
        {"plain text", "hello world\n"},
        {"json", "{\"formatVersion\": 1}"},
        {"html", "<html><body>no</body></html>"},
        {"unclosed", "<plist><dict><key>a</key><string>b</string>"},
        {"binary header only", "bplist00"},
        {"truncated binary", binaryHeader.left(binaryHeader.size() - 5)},
        {"binary key with a NUL", nulKey},
        {"invalid utf-8", "<plist><string>\xC3\x28</string></plist>"},
        {"nested too deep", "<plist>" + deep + "</plist>"},
        {"integer above the signed range", "<plist><integer>18446744073709551615</integer></plist>"},
    };
    for (const auto& c : cases) {
        QString error;
        std::optional<Value> v = propertyListFromData(c.bytes, &error);
        EXPECT_FALSE(v) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
        EXPECT_FALSE(error.contains(u'\n')) << c.name;
    }
}

TEST(PropertyList, NoneHasNoFormAndIsLeftOutOfContainers) {
    EXPECT_TRUE(dataFromPropertyList(Value(), PropertyListFormat::Xml).isEmpty());
    EXPECT_TRUE(dataFromPropertyList(Value(), PropertyListFormat::Json).isEmpty());
    // The gap closes up: 2 moves from index 2 to index 1 when the array is read back.
    Value withNone(Array{Value(1), Value(), Value(2)});
    for (auto format : {PropertyListFormat::Xml, PropertyListFormat::Binary}) {
        std::optional<Value> back = propertyListFromData(dataFromPropertyList(withNone, format));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, Value(Array{Value(1), Value(2)}));
    }
}

TEST(PropertyList, JsonKeepsKeyOrderAndWritesDataAndDatesAsText) {
    QByteArray json = dataFromPropertyList(richValue(), PropertyListFormat::Json);
    QJsonParseError parseError;
    QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    ASSERT_EQ(parseError.error, QJsonParseError::NoError) << json.toStdString();
    QJsonObject o = doc.object();
    EXPECT_EQ(o["text"].toString(), QString::fromUtf8("Jos\xC3\xA9 \xF0\x9F\x98\x80 <&> \"quoted\""));
    EXPECT_EQ(o["data"].toString(), QByteArray("\x00\x01\xFFsecret", 9).toBase64());
    EXPECT_EQ(o["noData"].toString(), "");
    // 123456789 seconds are 1428 days and 77589 seconds: 29 November 2004, 21:33:09.
    EXPECT_EQ(o["date"].toString(), "2004-11-29T21:33:09Z");
    EXPECT_EQ(o["negative"].toInteger(), -42);
    EXPECT_EQ(o["large"].toInteger(), int64_t(1) << 62);
    EXPECT_EQ(o["yes"].toBool(), true);
    EXPECT_EQ(o["list"].toArray().size(), 4);
    EXPECT_TRUE(o["list"].toArray()[3].isObject());
    // The keys come in the value's order, not sorted.
    EXPECT_LT(json.indexOf("\"zeta\""), json.indexOf("\"text\""));
    EXPECT_LT(json.indexOf("\"b\""), json.indexOf("\"a\""));
    EXPECT_TRUE(json.endsWith("}\n"));

    // JSON has no infinity, so null stands in for it, and control characters must be escaped or
    // the parser refuses the text.
    QByteArray odd = dataFromPropertyList(
        Value(Array{Value(std::numeric_limits<double>::infinity()), Value(QString("tab\tnl\n\x01"))}),
        PropertyListFormat::Json);
    QJsonDocument oddDoc = QJsonDocument::fromJson(odd, &parseError);
    ASSERT_EQ(parseError.error, QJsonParseError::NoError) << odd.toStdString();
    EXPECT_TRUE(oddDoc.array()[0].isNull());
    EXPECT_EQ(oddDoc.array()[1].toString(), QString("tab\tnl\n\x01"));
}

TEST(PropertyList, AKeyGivenTwiceKeepsItsFirstPlaceAndLastValue) {
    // Binary bytes of dictionaries patched so that their last key repeats their first.
    Dictionary large;
    // Two digits keep all keys at three characters, so k39 can be overwritten by k00. Forty
    // entries also need the longer form of the count, as a marker byte holds counts only up to 14.
    for (int i = 0; i < 40; ++i) large.set(QString::asprintf("k%02d", i), i);
    // In the first case a=1, b=2 becomes a=1, a=2, which must read as one key with the value 2. In
    // the second, k39=39 becomes a second k00, leaving 39 keys with 39 in first place.
    const struct {
        Value value;
        QByteArray from, to;
        size_t keys;
        Value first;
    } cases[] = {
        {Value(Dictionary{{"a", 1}, {"b", 2}}), "\x51" "b", "\x51" "a", 1, Value(2)},
        {Value(large), "\x53" "k39", "\x53" "k00", 39, Value(39)},
    };
    for (const auto& c : cases) {
        QByteArray bytes = dataFromPropertyList(c.value, PropertyListFormat::Binary);
        // Without a match the replacement would do nothing, and the dictionary would hold no
        // repeated key.
        ASSERT_GE(bytes.indexOf(c.from), 0);
        bytes.replace(c.from, c.to);
        std::optional<Value> v = propertyListFromData(bytes);
        ASSERT_TRUE(v && v->dictionary());
        EXPECT_EQ(v->dictionary()->size(), c.keys);
        EXPECT_EQ(v->dictionary()->begin()->second, c.first);
    }
}

TEST(PropertyList, TellsWhatXmlCannotHold) {
    // XML 1.0 allows only tab, line feed and carriage return below U+0020. The message names the
    // key a bad string is stored under, or says "a string" where there is none and "a key" where
    // the key itself is bad.
    const struct {
        Value value;
        std::optional<QString> why;
    } cases[] = {
        {Value("tab\tand\nline\r ends"), std::nullopt},
        {Value(QByteArray("\x01\x02", 2)), std::nullopt},  // data is written as base64
        {Value(QString("bell\x07")), QStringLiteral("a string holds the character U+0007, which XML cannot hold")},
        {Value(Array{Value("fine"), Value(Dictionary{{"userName", QString("a\x01")}})}),
         QStringLiteral("\"userName\" holds the character U+0001, which XML cannot hold")},
        {Value(Dictionary{{QString("k\x1f"), "v"}}), QStringLiteral("a key holds the character U+001F, which XML cannot hold")},
        {Value(QString(QChar(0xFFFE))), QStringLiteral("a string holds the character U+FFFE, which XML cannot hold")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(whyXmlCannotHold(c.value), c.why) << c.value.typeName();
        if (!c.why) continue;
        // Binary keeps what XML cannot.
        EXPECT_EQ(propertyListFromData(dataFromPropertyList(c.value, PropertyListFormat::Binary)), c.value);
    }
}
