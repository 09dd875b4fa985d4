/*
 * Checks that values written as XML, binary or JSON property lists read back as they were, and
 * that bad input is refused with one line. Sample values are written by the project's writers and
 * read by its own reader, by libplist, by Python's plistlib or by Qt's JSON parser, so a mistake
 * shared by writer and reader still shows. Hand-built XML and binary bytes cover what the writers
 * do not produce. The later tests compare block writing and chunked reading with the result of one
 * thread or one reader; the block settings outlast a single call, so a guard object sets and
 * resets them.
 */
#include "core/PropertyList.h"
#include "PropertyListParts.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using namespace halverd;

namespace halverd {
// Failures show the value as JSON.
static void PrintTo(const Value& v, std::ostream* os) {
    *os << dataFromPropertyList(v, PropertyListFormat::Json).toStdString();
}
}  // namespace halverd

namespace {

// Holds the types that XML and binary have in common, with keys out of alphabetical order ("zeta"
// first, "b" before "a") so that a writer or reader that sorts is noticed. The data starts with a
// zero byte and therefore needs its explicit length of 9; without it the array would end up empty.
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

// Gives the keys in stored order, so that a test can check the order on its own beside the
// comparison of the values. The value must be a dictionary: the pointer from dictionary() is
// followed without a check.
std::vector<QString> keysOf(const Value& v) {
    std::vector<QString> keys;
    for (const auto& [k, _] : *v.dictionary()) keys.push_back(k);
    return keys;
}

}  // namespace

// Adds nothing to the fixture base but the parameter, the format that a run writes and reads.
class PropertyListRoundTrip : public testing::TestWithParam<PropertyListFormat> {};

// One round trip through the format of the run. The equality check covers the whole tree; the
// lines after it name single values again, so that a failure in the sign of an integer or in a
// date is told apart from a general mismatch.
TEST_P(PropertyListRoundTrip, KeepsEveryTypeTheValuesAndTheKeyOrder) {
    Value original = richValue();
    // Only the binary form has a type of its own for object references.
    if (GetParam() == PropertyListFormat::Binary) original.mutableDictionary()->set("uid", Uid{7});
    // An empty result is how this function reports that nothing could be written, so it is ruled
    // out before reading; otherwise a writer's failure would show up as a reader's.
    QByteArray bytes = dataFromPropertyList(original, GetParam());
    ASSERT_FALSE(bytes.isEmpty());
    Expected<Value> back = propertyListFromData(bytes);
    ASSERT_TRUE(back) << back.faultText().toStdString();
    EXPECT_EQ(*back, original);
    EXPECT_EQ(keysOf(*back), keysOf(original));
    // Integers stay integers and keep their sign (property lists store them unsigned inside).
    EXPECT_EQ(*back->dictionary()->value(u"negative").integer(), -42);
    // The smallest 64-bit integer has no positive counterpart of the same width, so code that
    // reads the digits first and negates afterwards is most likely to go wrong here.
    EXPECT_EQ(*back->dictionary()->value(u"smallest").integer(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(back->dictionary()->value(u"date").date()->secondsSince2001, 123456789.0);
    if (GetParam() == PropertyListFormat::Binary) {
        EXPECT_EQ(back->dictionary()->value(u"uid").uid()->value, 7u);
    }
}

// Runs the parameterised test once for each of the two formats. JSON is not among them: it turns
// data and dates into text, and the reader refuses JSON input altogether.
INSTANTIATE_TEST_SUITE_P(XmlAndBinary, PropertyListRoundTrip,
                         testing::Values(PropertyListFormat::Xml, PropertyListFormat::Binary));

TEST(PropertyList, ReadsXmlAsOtherToolsWriteIt) {
    // The document gathers liberties that other writers take: a byte-order mark, a document type,
    // base64 broken by a line end and spaces, blanks around a hexadecimal integer, a CDATA
    // section. The comment holds 17 assignments and a tag, one more than the 16 attributes an
    // element may have, so whatever counts attributes must pass over comments; the equals signs in
    // the string ask the same for text.
    const QByteArray xml =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"http://example.invalid/plist.dtd\">\n"
        "<!-- a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 j=10 k=11 l=12 m=13 n=14 o=15 p=16 q=17 <dict> -->\n"
        "<plist version=\"1.0\"><array>\n"
        "  "
        "<dict><key>n</key><integer>-5</integer><key>min</key><integer>-9223372036854775808</integer><key>r</"
        "key><real>2.5</real>"
        "<key>d</key><data>AAEC\n  /w==</data><key>t</key><date>2001-01-02T00:00:00Z</date>"
        "<key>s</key><string>a &amp; b <![CDATA[<c>]]>=================</string><key>hex</key><integer> -0x10 "
        "</integer>"
        "<key>inf</key><real>-infinity</real><key>frac</key><date>2001-01-01T00:00:01.5Z</date></dict>\n"
        "  <true/><false/><string></string>\n"
        "</array></plist>\n";
    Expected<Value> v = propertyListFromData(xml);
    ASSERT_TRUE(v) << v.faultText().toStdString();
    ASSERT_TRUE(v->isArray());
    const Array& a = *v->array();
    ASSERT_EQ(a.size(), 4u);
    const Dictionary& d = *a[0].dictionary();
    EXPECT_EQ(d.value(u"n"), Value(-5));
    EXPECT_EQ(d.value(u"min"), Value(std::numeric_limits<int64_t>::min()));
    EXPECT_EQ(d.value(u"r"), Value(2.5));
    // AAEC decodes to 00 01 02 and /w== to FF, so the line end and the two spaces between the
    // groups have to be skipped rather than counted or refused.
    EXPECT_EQ(d.value(u"d"), Value(QByteArray("\x00\x01\x02\xFF", 4)));
    // Dates count seconds from the start of 2001 in UTC, so the second of January 2001 is one day,
    // 86400. The date further below has a fraction of a second, which must survive as 1.5.
    EXPECT_EQ(d.value(u"t").date()->secondsSince2001, 86400.0);
    EXPECT_EQ(d.value(u"s"), Value("a & b <c>================="));
    // The sign stands before the 0x prefix and the text is padded: " -0x10 " is minus sixteen.
    EXPECT_EQ(d.value(u"hex"), Value(-16));
    EXPECT_EQ(d.value(u"inf"), Value(-HUGE_VAL));
    EXPECT_EQ(d.value(u"frac").date()->secondsSince2001, 1.5);
    // A document whose root is a value without the plist element, as libplist reads it too.
    EXPECT_EQ(propertyListFromData("<dict><key>a</key><true/></dict>"),
              Expected<Value>(Value(Dictionary{{"a", true}})));
    EXPECT_EQ(a[1], Value(true));
    EXPECT_EQ(a[2], Value(false));
    EXPECT_EQ(a[3], Value(""));
}

TEST(PropertyList, RefusesWhatIsNoPropertyListWithOneLine) {
    // A complete, valid list despite its name. Cutting 5 bytes off its end damages the 32-byte
    // trailer, which a reader needs to find the offset table and the top object.
    const QByteArray binaryHeader = dataFromPropertyList(Value(Array{Value("x")}), PropertyListFormat::Binary);
    // A key holding a NUL: the bytes of {"ab": "x"} with the key's "b" made 0.
    QByteArray nulKey = dataFromPropertyList(Value(Dictionary{{"ab", "x"}}), PropertyListFormat::Binary);
    // 0x52 marks an ASCII string of two characters. The replacement has the same three bytes in
    // length, so the offsets in the table stay right and the NUL is the one thing wrong with the
    // list. The length 3 is passed because the text would otherwise end at that NUL.
    nulKey.replace(QByteArray("\x52"
                              "ab"),
                   QByteArray("\x52"
                              "a\x00",
                              3));
    QByteArray deep;
    // 600 levels are well past the limit of 512, and the tags are balanced, so depth is the one
    // reason to refuse this document.
    for (int i = 0; i < 600; ++i) deep += "<array>";
    for (int i = 0; i < 600; ++i) deep += "</array>";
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
    // The fault must be present and fit on one line for every case, since callers can then put it
    // into a one-line message. What it says is checked in the tests further down.
    for (const auto& c : cases) {
        Expected<Value> v = propertyListFromData(c.bytes);
        ASSERT_FALSE(v) << c.name;
        const QString& error = v.faultText();
        EXPECT_FALSE(error.isEmpty()) << c.name;
        EXPECT_FALSE(error.contains(u'\n')) << c.name;
    }
}

TEST(PropertyList, RefusesXmlValuesThatAreNotWhatTheirElementSaysNamingThePlace) {
    // Each value is placed after a 12-character key on the fourth line. An integer tag is 9
    // characters long, so a fault in its content is reported where that tag ends: 12 + 9 = column
    // 21. Some cases give just the start of the place, which leaves the column open, and those
    // that are not well-formed expect a line without a column.
    const struct {
        const char* value;
        const char* fault;
        const char* place;
    } cases[] = {
        {"<integer>-9223372036854775809</integer>", "an integer is smaller than -9223372036854775808",
         "(line 4, column 21)"},
        {"<integer>9223372036854775808</integer>", "an integer is larger than 9223372036854775807",
         "(line 4, column 21)"},
        {"<integer>12abc</integer>", "an integer element holds no integer", "(line 4, column 21)"},
        {"<integer></integer>", "an integer element holds no integer", "(line 4"},
        {"<real>1.5x</real>", "a real element holds no number", "(line 4"},
        {"<data>AAEC\n  /w*=</data>", "a data element holds no valid base64", "(line 4"},
        {"<date>2023-02-30T00:00:00Z</date>", "a date element holds no valid date", "(line 4"},
        {"<date>tomorrow</date>", "a date element holds no valid date", "(line 4"},
        {"<date>2100-01-01T00:00:00Z</date>", "a date is outside 1932-12-13T20:45:52Z to 2069-01-19T03:14:07Z",
         "(line 4"},
        {"<true>yes</true>", "a true or false element holds text", "(line 4"},
        {"<strin>x</strin>", "an element of no known type", "(line 4"},
        {"<string>a<b/></string>", "a value element holds another element", "(line 4"},
        {"<string>a\xEF\xBF\xBE</string>", "not a well-formed XML property list", "(line 4)"},
        {"<array>loose text</array>", "text outside a value", "(line 4"},
        {"<array><key>k</key></array>", "a key outside a dictionary", "(line 4"},
        // Lone halves of a surrogate pair are no characters: dropped, they would make these two
        // keys one.
        {"<integer>1</integer><key>a&#xD800;</key><integer>2</integer>", "not a well-formed XML property list",
         "(line 4)"},
        {"<string>a\x01</string>", "not a well-formed XML property list", "(line 4)"},
    };
    for (const auto& c : cases) {
        const QByteArray xml = QByteArray(
                                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                   "<key>a</key>") +
                               c.value + "\n</dict>\n</plist>\n";
        Expected<Value> v = propertyListFromData(xml);
        // The message prints the value that was wrongly accepted; it is evaluated just when the
        // check fails, so following the pointer of a refused result does not happen.
        ASSERT_FALSE(v) << c.value << " read as " << ::testing::PrintToString(*v);
        const std::string fault = v.faultText().toStdString();
        EXPECT_NE(fault.find(c.fault), std::string::npos) << c.value << ": " << fault;
        EXPECT_NE(fault.find(c.place), std::string::npos) << c.value << ": " << fault;
        EXPECT_EQ(fault.find('\n'), std::string::npos) << c.value;
    }
}

// An encoding that can spell half of a surrogate pair on its own gives a text that no writer
// keeps as it is: such a string or key is refused, a whole pair is read.
TEST(PropertyList, RefusesXmlTextsWithAHalfOfASurrogatePair) {
    const QByteArray head = "<?xml version=\"1.0\" encoding=\"UTF-7\"?>\n<plist version=\"1.0\">\n";
    for (const char* body : {"<string>a+2D0-b</string>", "<dict><key>+2D0-</key><true/></dict>",
                             "<array><string>+3R4-</string></array>"}) {
        Expected<Value> v = propertyListFromData(head + body + "\n</plist>\n");
        ASSERT_FALSE(v) << body << " read as " << ::testing::PrintToString(*v);
        EXPECT_TRUE(v.faultText().startsWith("a string is not valid UTF-16 (line 3"))
            << body << ": " << v.faultText().toStdString();
    }
    // Both halves in one run form a single character outside the basic plane and must be read;
    // this shows that the refusals above are about lone halves and not about the encoding.
    Expected<Value> pair = propertyListFromData(head + "<string>+2DTdHg-</string>\n</plist>\n");
    ASSERT_TRUE(pair) << pair.faultText().toStdString();
    EXPECT_EQ(*pair, Value(QString::fromUtf8("\xF0\x9D\x84\x9E")));
}

// A none value on its own gives empty bytes. Inside an array it is dropped and the items close up:
// 1, none, 2 reads back as 1, 2, so positions after a none change on a round trip.
TEST(PropertyList, NoneHasNoFormAndIsLeftOutOfContainers) {
    EXPECT_TRUE(dataFromPropertyList(Value(), PropertyListFormat::Xml).isEmpty());
    EXPECT_TRUE(dataFromPropertyList(Value(), PropertyListFormat::Json).isEmpty());
    Value withNone(Array{Value(1), Value(), Value(2)});
    for (auto format : {PropertyListFormat::Xml, PropertyListFormat::Binary}) {
        Expected<Value> back = propertyListFromData(dataFromPropertyList(withNone, format));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, Value(Array{Value(1), Value(2)}));
    }
}

// Qt's parser serves as an independent judge of the JSON. Its object sorts the keys, so the order
// has to be checked in the raw bytes instead.
TEST(PropertyList, JsonKeepsKeyOrderAndWritesDataAndDatesAsText) {
    QByteArray json = dataFromPropertyList(richValue(), PropertyListFormat::Json);
    QJsonParseError parseError;
    QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    ASSERT_EQ(parseError.error, QJsonParseError::NoError) << json.toStdString();
    QJsonObject o = doc.object();
    EXPECT_EQ(o["text"].toString(), QString::fromUtf8("Jos\xC3\xA9 \xF0\x9F\x98\x80 <&> \"quoted\""));
    EXPECT_EQ(o["data"].toString(), QByteArray("\x00\x01\xFFsecret", 9).toBase64());
    EXPECT_EQ(o["noData"].toString(), "");
    // 123456789 seconds are 1428 days and 77589 seconds: 1428 days after the start of 2001 is 29
    // November 2004, and the rest is 21:33:09.
    EXPECT_EQ(o["date"].toString(), "2004-11-29T21:33:09Z");
    EXPECT_EQ(o["negative"].toInteger(), -42);
    EXPECT_EQ(o["large"].toInteger(), int64_t(1) << 62);
    EXPECT_EQ(o["yes"].toBool(), true);
    EXPECT_EQ(o["list"].toArray().size(), 4);
    EXPECT_TRUE(o["list"].toArray()[3].isObject());
    // The keys come in the value's order, not sorted.
    EXPECT_LT(json.indexOf("\"zeta\""), json.indexOf("\"text\""));
    // The quoted "b" and "a" come from the nested dictionary, which puts "b" first, so the order
    // is kept below the root as well.
    EXPECT_LT(json.indexOf("\"b\""), json.indexOf("\"a\""));
    EXPECT_TRUE(json.endsWith("}\n"));

    // JSON has no form for infinity, so it becomes null, and a control character in a string has
    // to be escaped or the parser would refuse the document.
    QByteArray odd = dataFromPropertyList(
        Value(Array{Value(std::numeric_limits<double>::infinity()), Value(QString("tab\tnl\n\x01"))}),
        PropertyListFormat::Json);
    QJsonDocument oddDoc = QJsonDocument::fromJson(odd, &parseError);
    ASSERT_EQ(parseError.error, QJsonParseError::NoError) << odd.toStdString();
    EXPECT_TRUE(oddDoc.array()[0].isNull());
    EXPECT_EQ(oddDoc.array()[1].toString(), QString("tab\tnl\n\x01"));
}

// Repeated keys cannot be built through Dictionary, whose set() would replace the value, so they
// are made by patching the written bytes. The last key is renamed to the first, and its value must
// then be found at the first place: {"a": 1, "b": 2} becomes {"a": 2} with one key.
TEST(PropertyList, AKeyGivenTwiceKeepsItsFirstPlaceAndLastValue) {
    // Binary bytes of dictionaries patched so that their last key repeats their first.
    Dictionary large;
    // The two-digit format keeps every key at three characters, so k39 can be overwritten with k00
    // without moving an offset. Forty entries become 39, and the first one then holds 39, the
    // value of the last.
    for (int i = 0; i < 40; ++i) large.set(QString::asprintf("k%02d", i), i);
    const struct {
        Value value;
        QByteArray from, to;
        size_t keys;
        Value first;
    } cases[] = {
        {Value(Dictionary{{"a", 1}, {"b", 2}}),
         "\x51"
         "b",
         "\x51"
         "a",
         1, Value(2)},
        {Value(large),
         "\x53"
         "k39",
         "\x53"
         "k00",
         39, Value(39)},
    };
    for (const auto& c : cases) {
        QByteArray bytes = dataFromPropertyList(c.value, PropertyListFormat::Binary);
        // Makes sure the pattern is really in the bytes. If the writer marked its strings
        // differently, the replacement would do nothing and the test would check an ordinary
        // dictionary.
        ASSERT_GE(bytes.indexOf(c.from), 0);
        bytes.replace(c.from, c.to);
        Expected<Value> v = propertyListFromData(bytes);
        ASSERT_TRUE(v && v->dictionary());
        EXPECT_EQ(v->dictionary()->size(), c.keys);
        EXPECT_EQ(v->dictionary()->begin()->second, c.first);
    }
}

// The answer is nullopt when XML can hold the value; tab, line feed and carriage return are the
// control characters it allows. Otherwise the text names the place as well as the character: a
// string under a key by that key, a faulty key as "a key", and a string elsewhere as "a string".
TEST(PropertyList, TellsWhatXmlCannotHold) {
    const struct {
        Value value;
        std::optional<QString> why;
    } cases[] = {
        {Value("tab\tand\nline\r ends"), std::nullopt},
        {Value(QByteArray("\x01\x02", 2)), std::nullopt},  // data is written as base64
        {Value(QString("bell\x07")), QStringLiteral("a string holds the character U+0007, which XML cannot hold")},
        {Value(Array{Value("fine"), Value(Dictionary{{"userName", QString("a\x01")}})}),
         QStringLiteral("\"userName\" holds the character U+0001, which XML cannot hold")},
        {Value(Dictionary{{QString("k\x1f"), "v"}}),
         QStringLiteral("a key holds the character U+001F, which XML cannot hold")},
        {Value(QString(QChar(0xFFFE))), QStringLiteral("a string holds the character U+FFFE, which XML cannot hold")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(whyXmlCannotHold(c.value), c.why) << c.value.typeName();
        // Where XML can hold the value there is nothing more to show. The others go through the
        // binary form, which proves that the limit belongs to XML and not to the value.
        if (!c.why) continue;
        // Binary keeps what XML cannot.
        EXPECT_EQ(propertyListFromData(dataFromPropertyList(c.value, PropertyListFormat::Binary)), c.value);
    }
}

namespace {

// A value of every kind with the edges of each: what every reader must read back as it was.
Value everyKind() {
    // Covers an empty array, an empty dictionary and a chain of arrays that ends in a dictionary,
    // so that empty and deep containers pass through each reader and writer.
    Array nested{Value(Array{}), Value(Dictionary{}), Value(Array{Value(Array{Value(Dictionary{{"deep", 1}})})})};
    Dictionary large;  // large enough for the dictionary's index
    // Every third entry, 14 of the 40, holds the same text. Together with "sameData" further down
    // this gives the binary writer equal objects to write once, which a later test counts.
    for (int i = 0; i < 40; ++i)
        large.set(QStringLiteral("key %1").arg(i), i % 3 == 0 ? Value("shared text") : Value(i));
    // The numbers sit at the edges of their types: both ends of the 64-bit range, the largest
    // finite double, the smallest one above zero, and 3.0, which must stay a real and not become
    // an integer. One date lies before 2001 and is therefore negative. The tests refer to some
    // entries by key or position, so reordering them breaks checks such as the one for the sixth
    // key.
    return Value(Dictionary{
        {"empty", ""},
        {"ascii", "plain"},
        {"latin", QString::fromUtf8("Jos\xC3\xA9 M\xC3\xBCller")},
        {"nonBmp", QString::fromUtf8("\xF0\x9F\x98\x80 \xF0\x90\x8D\x88")},
        {"markup", "<a href=\"x\">&amp;</a> ]]>"},
        {QString::fromUtf8("k\xC3\xABy"), "a key outside ASCII"},
        {"long", QString(300, u'x')},
        {"zero", 0},
        {"negative", -1},
        {"int64Min", std::numeric_limits<int64_t>::min()},
        {"int64Max", std::numeric_limits<int64_t>::max()},
        {"wide", int64_t(1) << 40},
        {"real", -0.1},
        {"huge", 1.7976931348623157e308},
        {"tiny", 5e-324},
        {"whole", 3.0},
        {"date", Date{700000000}},
        {"before2001", Date{-86400}},
        {"data", QByteArray("\x00\x01\xFE\xFF", 4)},
        {"longData", QByteArray(200, '\x7F')},
        {"noData", QByteArray("")},
        {"sameData", QByteArray("\x00\x01\xFE\xFF", 4)},
        {"yes", true},
        {"no", false},
        {"nested", nested},
        {"large", large},
    });
}

// Lets a unique_ptr own a libplist tree. plist_t is a plain void pointer, hence the pointer to
// void; unique_ptr does not call the deleter for null, so a failed parse needs no special care.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using LibNode = std::unique_ptr<void, PlistFree>;

// What libplist reads from the bytes, in its own XML (without the document type line, as ours).
QByteArray libplistXml(const QByteArray& bytes) {
    // Starts as null because the parsers report a refusal through this pointer; their return
    // values are not looked at.
    plist_t raw = nullptr;
    if (plist_is_binary(bytes.constData(), uint32_t(bytes.size())))
        plist_from_bin(bytes.constData(), uint32_t(bytes.size()), &raw);
    else
        plist_from_xml(bytes.constData(), uint32_t(bytes.size()), &raw);
    LibNode node(raw);
    // The returned text is not XML, so a refusal fails the byte comparison in the caller with a
    // readable message instead of following a null pointer.
    if (!node) return "<libplist refused it>";
    char* text = nullptr;
    uint32_t length = 0;
    plist_to_xml(node.get(), &text, &length);
    // The text is copied out before libplist's own buffer is released on the next line.
    QByteArray xml(text, qsizetype(length));
    plist_to_xml_free(text);
    // Removes the document type together with its line feed, so no empty line stays behind. With
    // the line gone the result can be compared byte for byte with our writer's output.
    const qsizetype start = xml.indexOf("<!DOCTYPE");
    if (start >= 0) xml.remove(start, xml.indexOf('\n', start) + 1 - start);
    return xml;
}

// Goes from the highest byte to the lowest: bigEndian(258, 4) gives 00 00 01 02. Bytes above the
// width are dropped, and the width must not exceed 8, as a shift by 64 or more is undefined.
QByteArray bigEndian(uint64_t n, int width) {
    QByteArray out;
    for (int i = width; i-- > 0;) out += char((n >> (8 * i)) & 0xFF);
    return out;
}

// A binary list of the objects as given (references four bytes wide), the first the top.
QByteArray binaryList(const std::vector<QByteArray>& objects) {
    // The header takes 8 bytes, so the first object lies at offset 8. A single object of 5 bytes
    // puts the offset table at 13.
    QByteArray out = "bplist00";
    QByteArray table;
    for (const QByteArray& object : objects) {
        table += bigEndian(uint64_t(out.size()), 4);
        out += object;
    }
    const uint64_t tableAt = uint64_t(out.size());
    out += table;
    // The trailer is 32 bytes: 6 unused, the width of an offset, the width of a reference, then
    // the number of objects, the index of the top object and the place of the table, 8 bytes each.
    // Both widths are 4, so objects passed in must spell their references in four bytes.
    out += QByteArray(6, '\0') + char(4) + char(4);
    out += bigEndian(objects.size(), 8) + bigEndian(0, 8) + bigEndian(tableAt, 8);
    return out;
}

QByteArray arrayOf(const std::vector<uint32_t>& refs) {
    // Up to 14 items the count sits in the low half of the marker, so {1, 1} starts with A2. From
    // 15 on that half is F and the count follows as a four-byte integer, which 0x12 announces: 100
    // references start with AF 12 00 00 00 64. The references are indexes into the list given to
    // binaryList().
    QByteArray out = refs.size() < 15 ? QByteArray(1, char(0xA0 | refs.size()))
                                      : QByteArray("\xAF\x12", 2) + bigEndian(refs.size(), 4);
    for (uint32_t r : refs) out += bigEndian(r, 4);
    return out;
}

}  // namespace

// Three comparisons for each format: our reader gives the same value, the same key order, and
// libplist's XML of what it read equals our XML. The last one also holds the binary form to the
// XML form, since both are compared with the same text.
TEST(PropertyList, WhatOurWritersWriteEveryReaderReadsBackEqual) {
    const Value value = everyKind();
    const QByteArray xml = dataFromPropertyList(value, PropertyListFormat::Xml);
    const QByteArray binary = dataFromPropertyList(value, PropertyListFormat::Binary);
    ASSERT_TRUE(binary.startsWith("bplist00"));
    for (const QByteArray* bytes : {&xml, &binary}) {
        Expected<Value> back = propertyListFromData(*bytes);
        ASSERT_TRUE(back) << back.faultText().toStdString();
        EXPECT_EQ(*back, value);
        EXPECT_EQ(keysOf(*back), keysOf(value));
        // libplist reads the same: its own XML of what it read is ours, byte for byte.
        EXPECT_EQ(libplistXml(*bytes).toStdString(), xml.toStdString());
    }
    // Equal strings and data are written once.
    EXPECT_EQ(binary.count("shared text"), 1);
    // "data" and "sameData" hold these four bytes, so finding them once shows that the second use
    // is a reference to the first.
    EXPECT_EQ(binary.count(QByteArray("\x00\x01\xFE\xFF", 4)), 1);
}

// The readers hold a string of ASCII text as its bytes and every other one as UTF-16; keys are
// UTF-16 whatever their text.
TEST(PropertyList, ReadersHoldAsciiStringsAsBytes) {
    const Value value = everyKind();
    for (PropertyListFormat format : {PropertyListFormat::Xml, PropertyListFormat::Binary}) {
        Expected<Value> back = propertyListFromData(dataFromPropertyList(value, format));
        ASSERT_TRUE(back) << back.faultText().toStdString();
        const Dictionary& read = *back->dictionary();
        for (const char16_t* key : {u"empty", u"ascii", u"markup", u"long"})
            EXPECT_TRUE(read.value(key).isAsciiString()) << QString::fromUtf16(key).toStdString();
        // One accented or wide character is enough to make the whole string UTF-16; there is no
        // mixed holding.
        for (const char16_t* key : {u"latin", u"nonBmp"})
            EXPECT_FALSE(read.value(key).isAsciiString()) << QString::fromUtf16(key).toStdString();
        EXPECT_EQ(read.value(u"large").dictionary()->value(u"key 3"), Value("shared text"));
        // An empty string must stay a string that is there but has no characters. QString tells
        // null from empty, and an XML element without text could easily turn into the null one.
        EXPECT_FALSE(read.value(u"empty").string()->isNull());
        // Position 5 is the key outside ASCII in everyKind(), after five others.
        EXPECT_EQ(read.at(5).first, QString::fromUtf8("k\xC3\xABy"));
        EXPECT_EQ(*back, value);
    }
    // Short texts are kept once for an XML document whatever their holding.
    Expected<Value> xml =
        propertyListFromData(QByteArray("<plist version=\"1.0\"><array><string>Jos\xC3\xA9</string>"
                                        "<string>Jos\xC3\xA9</string></array></plist>"));
    ASSERT_TRUE(xml);
    EXPECT_FALSE(xml->array()->at(0).isAsciiString());
    // Sharing is checked by identity, not by equality: the two accented strings must be the same
    // object, although neither is held as bytes.
    EXPECT_TRUE(xml->array()->at(0).isSameObject(xml->array()->at(1)));
}

// A string is written as its text, byte for byte in every format whether it is held as UTF-16 or
// as bytes (the entities and escapes too), and equal texts once in a binary list whatever their
// holding. A text that XML cannot hold is refused in the same words.
TEST(PropertyList, WritersWriteAStringHeldAsBytesAsTheSameTextHeldAsUtf16) {
    // Every text here is plain ASCII, because asciiString() is given its Latin-1 bytes as they
    // are. The two long ones put 5000 plain characters in a row, one of them followed by
    // characters that need escaping, so an escape late in a long run is covered too.
    const QString texts[] = {"",
                             "plain",
                             "x86_64",
                             "a & b < c > d",
                             "line\r\nend\ttab",
                             "\"quoted\" \\back\\slash/",
                             QString("del\x7f"),
                             "]]> --> <!-- &amp;",
                             QString(5000, u'x') + "&<>\r\"",
                             QString(5000, u'y')};
    // The forbidden character comes last, first and behind 4100 good ones, so a check that looks
    // at part of a text would miss one of them.
    const QString notXml[] = {QString("bell\x07"), QString("\x1f start"), QString(4100, u'z') + QChar(1)};
    // Each text as an element, as a value under a key, and as a key: once as UTF-16, once held
    // as bytes, once the first use as bytes and the others as UTF-16.
    const auto document = [](const auto& list, int holding) {
        // The number picks the holding: 0 takes UTF-16 throughout, 1 takes bytes for the element
        // and the value, 2 takes bytes for the element and UTF-16 for the value. The key is a
        // QString in each case, so a text held as bytes always has a UTF-16 twin in the same
        // document to be matched with.
        Array items;
        for (const QString& text : list) {
            const Value asBytes = Value::asciiString(text.toLatin1());
            const Value asUtf16(text);
            const Value& first = holding == 0 ? asUtf16 : asBytes;
            const Value& then = holding == 1 ? asBytes : asUtf16;
            items.push_back(first);
            items.push_back(Value(Dictionary{{"text", then}, {text, then}}));
        }
        return Value(std::move(items));
    };
    for (PropertyListFormat format : {PropertyListFormat::Xml, PropertyListFormat::Binary, PropertyListFormat::Json}) {
        SCOPED_TRACE(int(format));
        const QByteArray utf16 = dataFromPropertyList(document(texts, 0), format);
        ASSERT_FALSE(utf16.isEmpty());
        // The UTF-16 document is the yardstick. Equal bytes for the other two holdings mean that
        // neither the escaping nor the sharing of equal texts depends on how a text is held.
        for (int holding : {1, 2}) EXPECT_EQ(dataFromPropertyList(document(texts, holding), format), utf16) << holding;
        if (format == PropertyListFormat::Binary) {
            // The text occurs three times in the document, as an element, a value and a key, and
            // must still be written once.
            EXPECT_EQ(utf16.count("x86_64"), 1);
        }
        if (format == PropertyListFormat::Xml) {
            EXPECT_TRUE(utf16.contains("<string>a &amp; b &lt; c &gt; d</string>"));
            // The texts of the second list make XML writing fail, so that format leaves the loop
            // here and is looked at on its own after it.
            continue;
        }
        const QByteArray notXmlUtf16 = dataFromPropertyList(document(notXml, 0), format);
        ASSERT_FALSE(notXmlUtf16.isEmpty());
        EXPECT_EQ(dataFromPropertyList(document(notXml, 1), format), notXmlUtf16);
        if (format == PropertyListFormat::Binary) {
            EXPECT_EQ(propertyListFromData(notXmlUtf16), document(notXml, 0));
        }
    }
    for (const QString& text : notXml) {
        const Value asBytes = Value::asciiString(text.toLatin1());
        const std::optional<QString> why = whyXmlCannotHold(Value(text));
        ASSERT_TRUE(why);
        EXPECT_EQ(whyXmlCannotHold(asBytes), why);
        // The same text is tried alone, held as bytes, inside an array and under a key, since the
        // wording depends on the place. Each time the writer's fault must be exactly what
        // whyXmlCannotHold() says beforehand.
        for (const Value& v : {Value(text), asBytes, Value(Array{asBytes}), Value(Dictionary{{"k", asBytes}})}) {
            QBuffer buffer;
            buffer.open(QIODevice::WriteOnly);
            const Expected<void> written = writePropertyList(v, PropertyListFormat::Xml, buffer);
            ASSERT_FALSE(written);
            EXPECT_EQ(written.faultText(), whyXmlCannotHold(v));
        }
    }
}

// The reverse direction: libplist builds its tree from our binary list and writes both forms, and
// our reader must get the original value and key order from them. Our own XML writer plays no part
// here.
TEST(PropertyList, WhatLibplistWritesOurReadersReadAsItMeantIt) {
    const Value value = everyKind();
    const QByteArray ours = dataFromPropertyList(value, PropertyListFormat::Binary);
    plist_t raw = nullptr;
    plist_from_bin(ours.constData(), uint32_t(ours.size()), &raw);
    LibNode node(raw);
    ASSERT_TRUE(node);
    char* text = nullptr;
    uint32_t length = 0;
    plist_to_xml(node.get(), &text, &length);
    const QByteArray xml(text, qsizetype(length));
    plist_to_xml_free(text);
    // The first buffer has been released, so the pointer is cleared before it is used for the
    // second call.
    text = nullptr;
    plist_to_bin(node.get(), &text, &length);
    const QByteArray binary(text, qsizetype(length));
    plist_to_bin_free(text);
    for (const QByteArray* bytes : {&xml, &binary}) {
        Expected<Value> back = propertyListFromData(*bytes);
        ASSERT_TRUE(back) << back.faultText().toStdString();
        EXPECT_EQ(*back, value);
        EXPECT_EQ(keysOf(*back), keysOf(value));
    }
}

// An XML parser turns a raw carriage return, alone or before a line feed, into a line feed. The
// writer therefore spells it as a character reference, in keys as well as strings, while the line
// feed can stay as it is.
TEST(PropertyList, ACarriageReturnIsWrittenToReadBackAsItself) {
    const Value value(Array{Value("line\r\nend\r"), Value(Dictionary{{"key\r", "v"}})});
    const QByteArray xml = dataFromPropertyList(value, PropertyListFormat::Xml);
    EXPECT_TRUE(xml.contains("<string>line&#13;\nend&#13;</string>")) << xml.toStdString();
    EXPECT_EQ(propertyListFromData(xml), value);
    // libplist writes what it read back with the raw character.
    EXPECT_TRUE(libplistXml(xml).contains("line\r\nend\r")) << libplistXml(xml).toStdString();
}

TEST(PropertyList, PythonReadsOurBinaryAndXmlAsEqual) {
    const QString python = QStandardPaths::findExecutable("python3");
    if (python.isEmpty()) GTEST_SKIP() << "no python3";
    QTemporaryDir dir;
    Value value = everyKind();
    value.mutableDictionary()->set("cr", "a\rb");
    // Each file object goes out of scope at the end of its turn, which closes the file and writes
    // out its buffer before Python opens it.
    for (auto [name, format] :
         {std::pair{"list.bin", PropertyListFormat::Binary}, std::pair{"list.xml", PropertyListFormat::Xml}}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(dataFromPropertyList(value, format));
    }
    QProcess p;
    p.setWorkingDirectory(dir.path());
    // The script compares the two files with each other, checks single values against literals,
    // and then writes both forms again for the second half of the test. sort_keys=False is needed
    // there because plistlib sorts keys by default and the order is checked afterwards. A failed
    // assertion ends the script before it prints "ok".
    p.start(python, {"-c",
                     "import plistlib, datetime\n"
                     "b = plistlib.load(open('list.bin', 'rb'))\n"
                     "x = plistlib.load(open('list.xml', 'rb'))\n"
                     "assert b == x, 'binary and XML differ'\n"
                     "assert b['cr'] == 'a\\rb' and b['nonBmp'] == '\\U0001F600 \\U00010348'\n"
                     "assert b['int64Min'] == -2**63 and b['int64Max'] == 2**63 - 1 and b['negative'] == -1\n"
                     "assert b['date'] == datetime.datetime(2023, 3, 8, 20, 26, 40)\n"
                     "assert b['large']['key 3'] == 'shared text' and b['nested'][2] == [[{'deep': 1}]]\n"
                     "plistlib.dump(b, open('py.bin', 'wb'), fmt=plistlib.FMT_BINARY, sort_keys=False)\n"
                     "plistlib.dump(b, open('py.xml', 'wb'), sort_keys=False)\n"
                     "print('ok')\n"});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.readAllStandardOutput().trimmed(), "ok") << p.readAllStandardError().toStdString();
    // And what plistlib writes, ours read as plistlib meant it (its XML writes a carriage return
    // as a line feed).
    for (const char* name : {"py.bin", "py.xml"}) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        Expected<Value> back = propertyListFromData(f.readAll());
        ASSERT_TRUE(back) << name << ": " << back.faultText().toStdString();
        Value expected = value;
        // The raw carriage return that plistlib puts into XML is read as a line feed, so "a\rb" is
        // expected back as "a\nb" from that file alone.
        if (QByteArray(name) == "py.xml") expected.mutableDictionary()->set("cr", "a\nb");
        EXPECT_EQ(*back, expected) << name;
        EXPECT_EQ(keysOf(*back), keysOf(expected)) << name;
    }
}

// Small inputs that would grow or nest without bound. They must be refused by counting while
// reading, since merely building the value would use up the stack or the memory.
TEST(PropertyList, RefusesWhatWouldExhaustTheStackOrMemoryBeforeBuildingIt) {
    std::vector<QByteArray> deep;  // 100000 arrays, each holding the next
    // Each object refers to the one after it by index, and an empty string ends the chain.
    for (uint32_t i = 0; i + 1 < 100000; ++i) deep.push_back(arrayOf({i + 1}));
    deep.push_back("\x50");
    std::vector<QByteArray> bomb;  // 40 arrays, each holding the next one twice: 2^40 values
    // Forty doublings make 2^40 values from 41 small objects, against a budget of 1048576, which
    // is 2^20.
    for (uint32_t i = 0; i < 40; ++i) bomb.push_back(arrayOf({i + 1, i + 1}));
    bomb.push_back(
        "\x51"
        "a");
    std::vector<QByteArray> wide;  // 100 references to one array of 100000 short strings
    // 100 times 100000 is ten million values. The inner array fits the budget on its own, so the
    // references to it have to be counted as well as the objects.
    wide.push_back(arrayOf(std::vector<uint32_t>(100, 1)));
    wide.push_back(arrayOf(std::vector<uint32_t>(100000, 2)));
    wide.push_back(
        "\x51"
        "a");
    // A chain of 300 arrays referred to twice from the top and again from the end of another
    // chain of 300: read once and shared, it is still too deep where it is met the third time.
    std::vector<QByteArray> deepAgain{arrayOf({1, 1, 301})};
    // Objects 1 to 300 form the first chain and 301 to 600 the second, with the empty string at
    // 601. From the top the first chain is some 300 levels deep, which is allowed. Through the
    // second chain it starts after 300 more and passes 512, so the depth of a shared object must
    // be judged again at each place where it is used.
    for (uint32_t i = 1; i < 300; ++i) deepAgain.push_back(arrayOf({i + 1}));
    deepAgain.push_back(arrayOf({601}));
    for (uint32_t i = 301; i < 600; ++i) deepAgain.push_back(arrayOf({i + 1}));
    deepAgain.push_back(arrayOf({1}));
    deepAgain.push_back("\x50");
    QByteArray deepXml = "<plist>";
    // No end tags follow. The depth limit has to act while the tags are being opened, before the
    // missing ends are noticed.
    for (int i = 0; i < 100000; ++i) deepXml += "<array>";
    // The names are for failure messages. A fault here is a part of the expected text, mostly
    // without a place, because these cases are about the reason for the refusal.
    const struct {
        const char* name;
        QByteArray bytes;
        const char* fault;
    } cases[] = {
        {"deep binary", binaryList(deep), "nested deeper than 512 levels"},
        {"deep XML", deepXml, "nested deeper than 512 levels"},
        {"deep where met again", binaryList(deepAgain), "nested deeper than 512 levels"},
        {"shared references", binaryList(bomb), "would build more than 1048576 values"},
        {"shared past the budget", binaryList(wide), "would build more than"},
        {"an array holding itself", binaryList({arrayOf({0})}), "a container holds itself"},
        // A string whose length runs over its bytes into the offset table, which holds zeros.
        {"a string past the objects",
         binaryList({QByteArray("\x5F\x10\x08"
                                "ab",
                                5)}),
         "a string holds a NUL character"},
        {"no end tag", "<plist version=\"1.0\"><string>a</string>", "not a well-formed XML property list"},
        {"trailing garbage", "<plist><string>a</string></plist>garbage", "not a well-formed XML property list"},
        {"a second root", "<plist><string>a</string></plist><plist><string>b</string></plist>", "not a well-formed"},
        {"two values", "<plist><string>a</string><string>b</string></plist>", "holds more than one value"},
        {"a key without a value", "<plist><dict><key>a</key></dict></plist>", "a key without a value"},
        // The tokenizer takes time quadratic in the attributes of a tag and in the default
        // attributes that a document type declares.
        {"many attributes", "<plist " + QByteArray("a=\"'>\" ").repeated(17) + "><true/></plist>",
         "an element with more than 16 attributes"},
        {"an undeclared entity", "<!DOCTYPE plist PUBLIC \"-//x\" \"x.dtd\"><plist><string>a&x;</string></plist>",
         "an entity the document does not declare"},
        {"an internal subset", "<!DOCTYPE plist [<!ATTLIST plist a CDATA 'x'>]><plist><true/></plist>",
         "a document type with declarations of its own"},
        {"a fault quoting the document", "<?xml version=\"1.0\" encoding=\"\rUTF-8\"?><plist><true/></plist>",
         "not a well-formed XML property list"},
    };
    for (const auto& c : cases) {
        Expected<Value> v = propertyListFromData(c.bytes);
        ASSERT_FALSE(v) << c.name;
        const QString& error = v.faultText();
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.fault))) << c.name << ": " << error.toStdString();
        EXPECT_FALSE(error.contains(u'\n')) << c.name;
    }
    // Sharing within the budget, and nesting up to the limit, are read.
    std::vector<QByteArray> shared{arrayOf(std::vector<uint32_t>(1000, 1)), arrayOf(std::vector<uint32_t>(10, 2)),
                                   "\x51"
                                   "a"};
    // 1000 references to an array of 10 strings make about eleven thousand values, far below the
    // budget, so sharing alone is no reason to refuse.
    Expected<Value> v = propertyListFromData(binaryList(shared));
    ASSERT_TRUE(v && v->array());
    EXPECT_EQ(v->array()->size(), 1000u);
    EXPECT_EQ(v->array()->back(), Value(Array(10, Value("a"))));
    // Takes the last 513 objects of the long chain: 512 arrays and the empty string, which then
    // lies exactly 512 levels below the root.
    std::vector<QByteArray> limit(deep.end() - 513, deep.end());
    // The copied arrays still carry their old indexes, so each is rebuilt to point at its new
    // neighbour. The last object is left out because it is the string.
    for (uint32_t i = 0; i + 1 < limit.size(); ++i) limit[i] = arrayOf({i + 1});
    EXPECT_TRUE(propertyListFromData(binaryList(limit)));
}

TEST(PropertyList, ReadsBinaryObjectsAsTheirMarkersSayAndRefusesWhatNoValueHolds) {
    // Halves for 16-byte integers, which marker 0x14 announces as the high eight bytes followed by
    // the low eight.
    const QByteArray zeros(8, '\0'), ones(8, '\xFF');
    // 2^63 as eight bytes: one more than the largest signed value. With zeros above it, it is a
    // positive number that does not fit; the same bytes also serve as an object reference that is
    // too large.
    const QByteArray top = QByteArray(1, '\x80') + QByteArray(7, '\0');
    // Each case lists raw objects for binaryList(), the first being the top. The high half of a
    // marker gives the type and the low half a size or count: 0x62 is a UTF-16 string of two
    // units, 0xD1 a dictionary with one key reference and one value reference, 0xC1 a set with one
    // member, which is read as an array. Lengths are passed wherever the bytes contain zeros.
    const struct {
        const char* name;
        std::vector<QByteArray> objects;
        std::optional<Value> value;  // or refused with the fault
        const char* fault;
    } cases[] = {
        {"a 16-byte integer with its sign extended", {"\x14" + ones + ones}, Value(-1), ""},
        {"a 16-byte integer above the signed range", {"\x14" + zeros + top}, std::nullopt, "an integer is larger than"},
        {"a 16-byte integer beyond 64 bits",
         {"\x14" + QByteArray(7, '\0') + '\x01' + zeros},
         std::nullopt,
         "an integer is larger than"},
        {"a 4-byte real", {QByteArray("\x22\x3F\xC0\x00\x00", 5)}, Value(1.5), ""},
        {"a set",
         {QByteArray("\xC1\0\0\0\x01", 5),
          "\x51"
          "a"},
         Value(Array{Value("a")}),
         ""},
        {"a lone surrogate", {QByteArray("\x62\xD8\x00\x00\x61", 5)}, std::nullopt, "not valid UTF-16"},
        {"a key that is no string",
         {QByteArray("\xD1\0\0\0\x01\0\0\0\x02", 9), "\x10\x05", "\x09"},
         std::nullopt,
         "a dictionary key is no string"},
        {"null", {QByteArray(1, '\0')}, std::nullopt, "no known type"},
        // An object reference is written to XML as an integer, which must read back.
        {"an object reference above the signed range", {"\x87" + top}, std::nullopt, "an integer is larger than"},
        {"a reference past the objects",
         {QByteArray("\xA1\0\0\0\x07", 5)},
         std::nullopt,
         "damaged binary property list"},
    };
    for (const auto& c : cases) {
        Expected<Value> v = propertyListFromData(binaryList(c.objects));
        // A case either has an expected value, and its fault is left empty, or it has none and
        // must be refused with the fault given.
        if (c.value) {
            EXPECT_EQ(v, Expected<Value>(*c.value)) << c.name << ": " << (v ? "" : v.faultText().toStdString());
            continue;
        }
        ASSERT_FALSE(v) << c.name;
        EXPECT_TRUE(v.faultText().contains(QString::fromUtf8(c.fault)))
            << c.name << ": " << v.faultText().toStdString();
    }
}

TEST(PropertyList, ChecksALargeXmlDocumentToItsEndWithCharactersOfEveryWidth) {
    // Long enough to be looked at in many pieces; the shifts put every byte of the wide
    // characters at the places where one piece ends and the next begins.
    const QString text = QString::fromUtf8("a\u00e9\u20ac\U0001F600");
    // The text takes 1 + 2 + 3 + 4 = 10 bytes, so an item with its tags and line end takes 28, a
    // multiple of 4. With pieces whose length is also a multiple of 4, the boundaries would keep
    // hitting the same places of an item modulo 4; moving the items by 0 to 3 bytes reaches the
    // others.
    for (int shift = 0; shift < 4; ++shift) {
        QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n";
        xml += QByteArray(shift, ' ');
        Array expected;
        for (int i = 0; i < 6000; ++i) {
            xml += "<string>" + text.toUtf8() + "</string>\n";
            expected.push_back(Value(text));
        }
        const QByteArray whole = xml + "</array>\n</plist>\n";
        Expected<Value> read = propertyListFromData(whole);
        EXPECT_EQ(read, Expected<Value>(Value(expected))) << shift << (read ? "" : read.faultText().toStdString());
        // A fault near the end is found, on its own line.
        Expected<Value> late = propertyListFromData(xml + "<dict><key>a</key></dict>\n</array>\n</plist>\n");
        ASSERT_FALSE(late);
        EXPECT_TRUE(late.faultText().contains(u"a key without a value (line 6004)")) << late.faultText().toStdString();
        // Without its end tags the document is cut off between two items, where each piece looks
        // complete; the missing end must still be noticed.
        Expected<Value> cut = propertyListFromData(xml);
        ASSERT_FALSE(cut);
        EXPECT_TRUE(cut.faultText().contains(u"not a well-formed XML property list")) << cut.faultText().toStdString();
    }
}

TEST(PropertyList, ReadsAnXmlDocumentItIsGivenAcrossThePartsItLetsGoOf) {
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n";
    for (int i = 0; i < 60000; ++i) xml += "<string>item " + QByteArray::number(i) + "</string>\n";
    ASSERT_GT(xml.size(), 1 << 20);  // more than one part
    const QByteArray whole = xml + "</array>\n</plist>\n";
    // The temporary copy hands the text over, while the call further down reads it from a constant
    // that has to be left as it is. Both copies share their bytes until one changes, so letting go
    // of parts must not damage the other.
    Expected<Value> read = propertyListFromData(QByteArray(whole));
    ASSERT_TRUE(read) << read.faultText().toStdString();
    ASSERT_EQ(read->array()->size(), 60000u);
    EXPECT_EQ(read->array()->back(), Value("item 59999"));
    EXPECT_EQ(read, propertyListFromData(whole));
    // A fault in the last part is named at its line.
    QByteArray late = xml + "<dict " + QByteArray("a=\"x\" ").repeated(17) + "/>\n</array>\n</plist>\n";
    Expected<Value> refused = propertyListFromData(std::move(late));
    ASSERT_FALSE(refused);
    // Moving the text in must really empty the caller's variable, as the reader could not release
    // parts that the caller still holds.
    EXPECT_TRUE(late.isEmpty());
    EXPECT_TRUE(refused.faultText().contains(u"(line 60004)")) << refused.faultText().toStdString();
}

TEST(PropertyList, StreamingXmlStopsAtWhatXmlCannotHoldNamingThePlace) {
    // Three good items come first, so the writer has begun its output by the time it meets the
    // fault in the fourth.
    Array items(3, Value(Dictionary{{"name", "fine"}}));
    items.push_back(Value(Dictionary{{"name", QString("bell\x07")}}));
    QBuffer device;
    device.open(QIODevice::WriteOnly);
    const Expected<void> written = writePropertyList(Value(items), PropertyListFormat::Xml, device);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.faultText(), "\"name\" holds the character U+0007, which XML cannot hold");
    // Asking in advance and writing until it fails must give the same words.
    EXPECT_EQ(whyXmlCannotHold(Value(items)), written.faultText());
    // The binary form holds it, and tells how far it came.
    QBuffer binary;
    binary.open(QIODevice::WriteOnly);
    std::vector<size_t> done;
    ASSERT_TRUE(
        writePropertyList(Value(items), PropertyListFormat::Binary, binary, [&](size_t n) { done.push_back(n); }));
    // The callback gets the number of root items done so far, once after each of the four items.
    EXPECT_EQ(done, (std::vector<size_t>{1, 2, 3, 4}));
    EXPECT_EQ(binary.data(), dataFromPropertyList(Value(items), PropertyListFormat::Binary));
}

// Sharing saves memory for documents with many similar items, but it must stay invisible: the test
// first proves by identity that texts are shared, then changes one copy and checks that nothing
// else moves.
TEST(PropertyList, ADocumentsEqualKeysAndShortStringsAreKeptOnceAndItsDictionariesApart) {
    const QByteArray xml =
        "<plist version=\"1.0\"><array>"
        "<dict><key>name</key><string>one</string><key>arch</key><string>arm64</string></dict>"
        "<dict><key>name</key><string>two</string><key>arch</key><string>arm64</string></dict>"
        "<dict><key>name</key><string>arm64</string></dict>"
        "</array></plist>";
    Expected<Value> read = propertyListFromData(xml);
    ASSERT_TRUE(read);
    const Value expected(Array{Value(Dictionary{{"name", "one"}, {"arch", "arm64"}}),
                               Value(Dictionary{{"name", "two"}, {"arch", "arm64"}}),
                               Value(Dictionary{{"name", "arm64"}})});
    EXPECT_EQ(*read, expected);
    const Array& items = *read->array();
    const Dictionary& first = *items[0].dictionary();
    const Dictionary& second = *items[1].dictionary();
    // Compares the addresses of the characters, not the characters themselves; equal keys with
    // texts of their own would pass an ordinary comparison.
    EXPECT_EQ(first.at(0).first.view().data(), second.at(0).first.view().data()) << "one key text for the document";
    EXPECT_TRUE(first.value(u"arch").isSameObject(second.value(u"arch")));
    // The string is shared even between different keys, "arch" in one item and "name" in another.
    EXPECT_TRUE(first.value(u"arch").isSameObject(items[2].dictionary()->value(u"name")));
    EXPECT_TRUE(first.value(u"arch").isAsciiString());

    // Changing one item, its key or its shared string, leaves the others as they were read.
    Value changed = *read;
    // The copy shares its contents with the value read before. The mutable accessors have to
    // separate the array and this dictionary from the original, or the change would show in both.
    Dictionary& changedFirst = *(*changed.mutableArray())[0].mutableDictionary();
    changedFirst.set("arch", "x86_64");
    changedFirst.remove(u"name");
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(changed.array()->at(1), expected.array()->at(1));
    EXPECT_EQ(changed.array()->at(0), Value(Dictionary{{"arch", "x86_64"}}));
    // A value with both shared and separated parts must still be written and read as a whole.
    EXPECT_EQ(propertyListFromData(dataFromPropertyList(changed, PropertyListFormat::Xml)), changed);
}

namespace {

// How the XML writer splits a long root array, for the length of a test.
class BlockWritingForTest {
public:
    // Takes effect for later writes until the object goes away; nullopt leaves the writer to its
    // own settings.
    explicit BlockWritingForTest(std::optional<plist::BlockWriting> settings) {
        plist::setBlockWritingForTests(settings);
    }
    // Also runs when a check leaves the test early, so no setting leaks into the next test. It
    // resets to nullopt and not to the earlier setting, so two of these objects must not be
    // nested.
    ~BlockWritingForTest() { plist::setBlockWritingForTests(std::nullopt); }
};

// What one call of writeWith() saw, kept together so that two ways of writing can be compared
// field by field.
struct Written {
    Expected<void> result;
    QByteArray device;  // what went to the device
    QByteArray memory;  // dataFromPropertyList()
    std::vector<size_t> progress;
    bool progressOnCallingThread = true;
};

// Writes the value twice under the same settings, once to a device with a progress callback and
// once to memory. Progress is recorded for the device alone. A failed write does not stop it: the
// partial output stays in "device" for the tests of faults.
Written writeWith(const Value& value, std::optional<plist::BlockWriting> settings,
                  PropertyListFormat format = PropertyListFormat::Xml) {
    BlockWritingForTest setting(settings);
    Written w;
    QBuffer device;
    device.open(QIODevice::WriteOnly);
    const auto caller = std::this_thread::get_id();
    w.result = writePropertyList(value, format, device, [&](size_t done) {
        w.progress.push_back(done);
        // The callback appends to a vector without a lock, which is correct as long as it is
        // called from one thread; the flag records whether that held.
        if (std::this_thread::get_id() != caller) w.progressOnCallingThread = false;
    });
    w.device = device.data();
    w.memory = dataFromPropertyList(value, format);
    return w;
}

// On the calling thread alone: how the array is written when it is short.
const plist::BlockWriting kOneThread{0, 1, 1};

// Items of every kind, the i-th alike in every list: texts that need entities or are wider than
// ASCII, data of several lengths, dates, reals, nested arrays, none values among the items.
Value mixedItem(int i) {
    // The kind repeats every nine items while the contents depend on i, so neighbouring blocks
    // differ in content and length and a swapped or repeated block is noticed. Remainders 0, 7 and
    // 8 give the dictionary.
    switch (i % 9) {
        case 6:
            return Value();  // written as nothing, counted all the same
        case 1:
            return Value(QStringLiteral("a&b <%1> \"q\"\r\n\t").arg(i));
        case 2:
            // The length runs through 0 to 60, so the base64 ends with each kind of padding and
            // wraps differently; item 488, for example, is empty because 488 is 8 times 61.
            return Value(QByteArray(i % 61, char(i)));
        case 3:
            // Gives dates before 2001 and, for odd i, half seconds: item 3 is 259201.5 - 1000000 =
            // -740798.5.
            return Value(Date{i * 86400.5 - 1e6});
        case 4:
            return Value(i * -0.1);
        case 5:
            return Value(
                Array{Value(i), Value(), Value(Array{Value(QString::fromUtf8("caf\xC3\xA9 \xF0\x9F\x98\x80"))})});
        // The blob grows by three bytes per item, so late items are much longer than early ones
        // and blocks with the same number of items differ in size. The array of two none values
        // has to come out empty.
        default:
            return Value(Dictionary{{"name", QStringLiteral("item %1").arg(i)},
                                    {"k<&>", QString::fromUtf8("\xE2\x82\xAC%1").arg(i)},
                                    {"blob", QByteArray(3 * i, '\xA5')},
                                    {"when", Date{double(i)}},
                                    {"none", Array{Value(), Value()}},
                                    {"empty", Dictionary{}},
                                    {"uid", Uid{uint64_t(i)}},
                                    {"yes", i % 2 == 0}});
    }
}

Value mixedItems(int count) {
    Array items;
    for (int i = 0; i < count; ++i) items.push_back(mixedItem(i));
    return Value(std::move(items));
}

// The progress expected of a writer that reports each item once and in order: 1, 2, 3 for n = 3.
std::vector<size_t> oneTo(size_t n) {
    std::vector<size_t> counts(n);
    for (size_t i = 0; i < n; ++i) counts[i] = i + 1;
    return counts;
}

const QByteArray kChunkedHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"http://example.invalid/plist.dtd\">\n"
    "<plist version=\"1.0\">\n<array>\n";
const QByteArray kChunkedTail = "</array>\n</plist>\n";

// Items as the writers lay them out: one a line at one tab, what they hold deeper.
QByteArray chunkedItems(int from, int to) {
    // Takes the items from "from" up to but not including "to". Each is 8 lines long, and the
    // numbers in the names and indexes show a lost or doubled item.
    QByteArray out;
    for (int i = from; i < to; ++i)
        out += "\t<dict>\n\t\t<key>name</key>\n\t\t<string>item " + QByteArray::number(i) +
               "</string>\n\t\t<key>index</key>\n\t\t<integer>" + QByteArray::number(i) +
               "</integer>\n\t\t<key>kUserArrayKey</key>\n\t\t<array/>\n\t</dict>\n";
    return out;
}

QByteArray chunkedDocument(const QByteArray& middle, const QByteArray& head = kChunkedHead) {
    return head + chunkedItems(0, 12) + middle + chunkedItems(12, 24) + kChunkedTail;
}

// Puts all the nesting on a single line, so that there is no place inside it that looks like the
// beginning of an item.
QByteArray nestedArrays(int depth) {
    return "\t" + QByteArray("<array>").repeated(depth) + QByteArray("</array>").repeated(depth) + "\n";
}

// Shortens a value that was read to 200 bytes of JSON, since a failure message with a whole
// document would be unreadable.
std::string describe(const Expected<Value>& read) {
    return read ? dataFromPropertyList(*read, PropertyListFormat::Json).left(200).toStdString()
                : read.faultText().toStdString();
}

}  // namespace

TEST(PropertyList, WritesALongArrayInBlocksByteForByteAsOnOneThread) {
    struct Case {
        int items;
        plist::BlockWriting blocks;
    };
    // The item counts lie just below, on and just above 8 and 64, so the last block is met full,
    // nearly empty and missing; the large counts give more blocks than threads.
    const Case cases[] = {
        {1, {0, 8, 4}},  {7, {0, 8, 4}},  {8, {0, 8, 4}},   {9, {0, 8, 4}},   {16, {0, 8, 2}},    {17, {3, 8, 4}},
        {63, {5, 8, 3}}, {64, {0, 1, 4}}, {65, {64, 8, 4}}, {200, {0, 7, 8}}, {200, {199, 1, 2}}, {1000, {10, 3, 16}},
    };
    for (const Case& c : cases) {
        const Value value = mixedItems(c.items);
        // The output of the calling thread alone is the reference for the other three outputs, two
        // to a device and to memory in blocks and one to memory on one thread.
        const Written one = writeWith(value, kOneThread);
        ASSERT_TRUE(one.result) << one.result.faultText().toStdString();
        const Written blocks = writeWith(value, c.blocks);
        const std::string name = std::to_string(c.items) + " items, blocks of " + std::to_string(c.blocks.blockItems) +
                                 " after " + std::to_string(c.blocks.leadItems) + " on " +
                                 std::to_string(c.blocks.threads) + " threads";
        ASSERT_TRUE(blocks.result) << name << ": " << blocks.result.faultText().toStdString();
        EXPECT_EQ(blocks.device.toStdString(), one.device.toStdString()) << name;
        EXPECT_EQ(blocks.memory, one.device) << name;
        EXPECT_EQ(one.memory, one.device) << name;
        // Every item counted once, in order (a none item too), from the calling thread.
        EXPECT_EQ(blocks.progress, oneTo(size_t(c.items))) << name;
        EXPECT_EQ(one.progress, blocks.progress) << name;
        EXPECT_TRUE(blocks.progressOnCallingThread) << name;
        // JSON alike (its progress passes over none items), beginning with none or not.
        Array noneFirst(size_t(c.items % 3 + 1), Value());
        for (const Value& element : *value.array()) noneFirst.push_back(element);
        for (const Value& list : {value, Value(noneFirst)}) {
            const Written json = writeWith(list, c.blocks, PropertyListFormat::Json);
            const Written jsonOne = writeWith(list, kOneThread, PropertyListFormat::Json);
            EXPECT_EQ(json.device.toStdString(), jsonOne.device.toStdString()) << name;
            EXPECT_EQ(json.memory, jsonOne.device) << name;
            EXPECT_EQ(json.progress, jsonOne.progress) << name;
            EXPECT_TRUE(json.progressOnCallingThread) << name;
        }
    }
    // A root array of nothing but none is written empty, in blocks or not.
    const Value nones(Array(40, Value()));
    EXPECT_EQ(writeWith(nones, plist::BlockWriting{0, 4, 4}).device, writeWith(nones, kOneThread).device);
}

TEST(PropertyList, WritesALargeArrayInBlocksThatEveryReaderReadsBackEqual) {
    // Some megabytes of run items with their records: the measured settings write most of them
    // in blocks on other threads.
    const Value record(Dictionary{{"userName", "Jane Doe"},
                                  {"shortName", "jane"},
                                  {"userImagePath", "/pictures/jane & john.png"},
                                  {"passwordCrypt", QByteArray(48, '\x5a')}});
    Array items;
    // The items share one record value, so the list is large when written but modest in memory.
    for (int i = 0; i < 20000; ++i)
        items.push_back(Value(Dictionary{{"name", QStringLiteral("item %1").arg(i)},
                                         {"imageRoot", QStringLiteral("/srv/images/item-%1").arg(i)},
                                         {"index", i},
                                         {"kUserArrayKey", Array{record}}}));
    const Value value(std::move(items));
    // Passing nullopt leaves the writer's own settings in force, unlike the other tests, which set
    // small blocks.
    const Written measured = writeWith(value, std::nullopt);
    ASSERT_TRUE(measured.result);
    // Guards the purpose of the test: with less output the writer might stay on the calling thread
    // and the comparison below would prove nothing about blocks.
    ASSERT_GT(measured.device.size(), 6 << 20);
    EXPECT_EQ(measured.device, writeWith(value, kOneThread).device);
    EXPECT_EQ(measured.progress, oneTo(20000));
    EXPECT_EQ(propertyListFromData(measured.device), Expected<Value>(value));
    EXPECT_EQ(libplistXml(measured.device), measured.device);
}

TEST(PropertyList, WritingInBlocksStopsAtTheFirstTextXmlCannotHoldAsOnOneThread) {
    // Faults in two blocks (the later one may well be found first): the earlier is the one told.
    struct Case {
        const char* name;
        int at;
        Value item;
    };
    const Case cases[] = {
        {"an item's string", 45, Value(QString("bell\x07"))},
        {"a string in an item", 45,
         Value(Dictionary{{"name", "fine"},
                          {"note", QString("form\x0C"
                                           "feed")}})},
        {"a key deep in an item", 45, Value(Array{Value(Dictionary{{QString("esc\x1B"), 1}})})},
        {"the last item", 199, Value(QString(QChar(0xFFFE)))},
    };
    for (const Case& c : cases) {
        // Copies the array out of the temporary value before that value is gone.
        Array items = *mixedItems(200).array();
        items[size_t(c.at)] = c.item;
        // The second fault lies 16 items further on, in another block for either setting. In the
        // last case item 199 has no room for one behind it, so it stands alone.
        if (c.at + 16 < 200) items[size_t(c.at + 16)] = Value(QString("later\x01"));
        const Value value(std::move(items));
        const Written one = writeWith(value, kOneThread);
        ASSERT_FALSE(one.result) << c.name;
        for (const plist::BlockWriting& blocks : {plist::BlockWriting{0, 8, 4}, plist::BlockWriting{40, 1, 8}}) {
            const Written written = writeWith(value, blocks);
            ASSERT_FALSE(written.result) << c.name;
            EXPECT_EQ(written.result.faultText(), one.result.faultText()) << c.name;
            EXPECT_EQ(whyXmlCannotHold(value), written.result.faultText()) << c.name;
            // The function that returns bytes gives nothing at all after a fault, whereas a device
            // keeps what had already been sent. The missing end tag shows that such output cannot
            // pass for a complete document.
            EXPECT_TRUE(written.memory.isEmpty()) << c.name;
            EXPECT_FALSE(written.device.contains("</plist>")) << c.name;
            // What went out is what the calling thread alone wrote, as far as it goes.
            EXPECT_TRUE(one.device.startsWith(written.device) || written.device.startsWith(one.device)) << c.name;
            // A fault in item 45 means that items 0 to 44 were reported, 45 in all, even if other
            // threads had already finished later blocks.
            EXPECT_EQ(written.progress, oneTo(size_t(c.at))) << c.name;
            EXPECT_EQ(written.progress, one.progress) << c.name;
        }
    }
}

namespace {

// A device that takes the first `room` bytes and then refuses every write.
class FillingDevice : public QIODevice {
public:
    // Opens itself, so that a test can hand it to the writer at once.
    explicit FillingDevice(qint64 room) : room_(room) { open(QIODevice::WriteOnly); }
    QByteArray taken;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override {
        // A write that does not fit is refused whole, with none of its bytes taken. A smaller one
        // afterwards could still fit, so a writer that went on after the refusal would leave a
        // gap, which the test would see.
        if (taken.size() + size > room_) {
            // The writer must pass this text on as its fault.
            setErrorString("no space left");
            return -1;
        }
        taken.append(data, size);
        return size;
    }

private:
    qint64 room_;
};

}  // namespace

TEST(PropertyList, WritingInBlocksToADeviceThatFillsUpFails) {
    const Value value = mixedItems(3000);
    for (auto format : {PropertyListFormat::Xml, PropertyListFormat::Json}) {
        BlockWritingForTest blocks(plist::BlockWriting{0, 16, 4});
        FillingDevice device(100000);
        const Expected<void> written = writePropertyList(value, format, device);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.faultText(), "no space left");
        const QByteArray whole = dataFromPropertyList(value, format);
        // The complete output has to be more than twice what the device takes, or the device might
        // not fill up and the test would show nothing.
        ASSERT_GT(whole.size(), 200000);
        // What was taken must be an unbroken beginning of the full output, with no block missing
        // or out of turn before the refusal.
        EXPECT_EQ(device.taken, whole.left(device.taken.size()));
    }
}

TEST(PropertyList, WritesEachTextOnItsOwnWithHalfASurrogatePairAsAReplacement) {
    // Half of a pair at the end of one text is no start of the next one's character.
    const QString high(QChar(0xD800)), low(QChar(0xDC00));
    // The first two items end and begin with matching halves in neighbouring texts, and the third
    // separates them by a character that needs an entity. An encoder that carried the first half
    // over would join them into one character.
    const Value value(Array{Value(high), Value(low), Value("x" + high + "&" + low), Value(Dictionary{{high, "y"}})});
    const QByteArray xml = dataFromPropertyList(value, PropertyListFormat::Xml);
    const QByteArray replacement = "\xEF\xBF\xBD";
    EXPECT_TRUE(xml.contains("<string>" + replacement + "</string>\n\t<string>" + replacement + "</string>"))
        << xml.toStdString();
    EXPECT_TRUE(xml.contains("<string>x" + replacement + "&amp;" + replacement + "</string>")) << xml.toStdString();
    EXPECT_TRUE(xml.contains("<key>" + replacement + "</key>")) << xml.toStdString();
}

// A large document whose root is an array of items is read in chunks cut where a line begins
// as an item does, each chunk by a reader of its own. Wherever the cuts fall (in a comment, a
// CDATA section, an instruction, an item), the result is what one reader of the whole document
// gives: the same value, or the same fault at the same line and column.
TEST(PropertyList, ReadingInChunksGivesWhatOneReaderGives) {
    // The middle already contains a CR LF, so the replacement turns it into CR CR LF. The string
    // thus has a lone carriage return next to a normal line end, on top of the changed ends of all
    // other lines.
    QByteArray crlf = chunkedDocument("\t<string>a\r\nb</string>\n");
    crlf.replace("\n", "\r\n");
    QByteArray crlfFault = chunkedDocument("\t<integer>1x</integer>\n");
    crlfFault.replace("\n", "\r\n");
    // The byte E9 is no UTF-8 on its own and is right just because of the declared encoding, so a
    // chunk read without the head would be misread or refused.
    QByteArray latin1 = chunkedDocument("\t<string>caf\xE9</string>\n",
                                        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                                        "<plist version=\"1.0\">\n<array>\n");
    QByteArray utf16;
    {
        const QString text = QString::fromUtf8(chunkedDocument(
            "\t<string>caf\xC3\xA9</string>\n", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<plist>\n<array>\n"));
        // The mark announces little-endian units and utf16() gives them in the order of the host,
        // so the sample is meant for a little-endian host.
        utf16 = QByteArray("\xFF\xFE") +
                QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * qsizetype(sizeof(char16_t)));
    }
    // Without a document type the tokenizer itself treats an undeclared entity as an error, so the
    // fault is worded differently from the same case with one.
    const QByteArray noDocumentType = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<array>\n";
    const struct {
        const char* name;
        QByteArray bytes;
        const char* fault;  // of one reader, or "" when it reads the document
        bool allTaken;      // every chunk's items taken as its reader read them
    } cases[] = {
        {"items", chunkedDocument(""), "", true},
        {"a comment holding item lines", chunkedDocument("\t<!-- a\n\t<dict/>\n\t<string>x</string>\n\t -->\n"), "",
         false},
        {"a CDATA section holding item lines",
         chunkedDocument("\t<string><![CDATA[\n\t<dict/>\n\t<true/>]]></string>\n"), "", false},
        {"an instruction holding item lines", chunkedDocument("\t<?note\n\t<dict/>\n\t<true/> ?>\n"), "", false},
        {"a nested dictionary indented as the items",
         chunkedDocument("\t<dict>\n\t<key>a</key>\n\t<dict>\n\t<key>b</key>\n\t<true/>\n\t</dict>\n\t</dict>\n"), "",
         false},
        {"a byte-order mark", "\xEF\xBB\xBF" + chunkedDocument(""), "", true},
        {"CRLF line ends", crlf, "", true},
        {"entity references", chunkedDocument("\t<string>a &amp; b &#x41;</string>\n"), "", true},
        {"namespaces declared at the root",
         chunkedDocument("\t<x:dict xmlns:y=\"urn:y\">\n\t\t<y:key>a</y:key>\n\t\t<true/>\n\t</x:dict>\n",
                         "<?xml version=\"1.0\"?>\n<plist xmlns:x=\"urn:x\" version=\"1.0\">\n<array>\n"),
         "", true},
        {"an item at the depth limit", chunkedDocument(nestedArrays(512)), "", true},
        // Faults late in the document, each as one reader names it.
        {"a key without a value", chunkedDocument("\t<dict>\n\t\t<key>a</key>\n\t</dict>\n"),
         "a key without a value (line 103)", false},
        {"a value that is not what its element says", chunkedDocument("\t<integer>12x</integer>\n"),
         "an integer element holds no integer (line 101, column 10)", false},
        {"CRLF line ends and a fault", crlfFault, "(line 101, column 10)", false},
        // The tokenizer counts a carriage return on its own as a line end, the markup guard does not.
        {"carriage returns and a value fault",
         kChunkedHead + "\t<string>a\r\rb</string>\n" + chunkedItems(0, 20) + "\t<integer>x</integer>\n" + kChunkedTail,
         "an integer element holds no integer (line 168, column 10)", false},
        {"carriage returns and a guard fault",
         kChunkedHead + "\t<string>a\r\rb</string>\n" + chunkedItems(0, 20) + "\t<dict " +
             QByteArray("a=\"x\" ").repeated(17) + "/>\n" + kChunkedTail,
         "an element with more than 16 attributes (line 166)", false},
        {"text between items", chunkedDocument("\tloose\n"), "text outside a value (line 102, column 2)", false},
        {"tags that do not match", chunkedDocument("\t<dict>\n\t</array>\n"), "not a well-formed XML property list",
         false},
        {"too many attributes", chunkedDocument("\t<dict " + QByteArray("a=\"x\" ").repeated(17) + "/>\n"),
         "an element with more than 16 attributes (line 101)", false},
        {"an item too deep", chunkedDocument(nestedArrays(513)), "nested deeper than 512 levels", false},
        {"an undeclared entity with a document type", chunkedDocument("\t<string>&x;</string>\n"),
         "an entity the document does not declare", false},
        {"an undeclared entity without one", chunkedDocument("\t<string>&x;</string>\n", noDocumentType),
         "not a well-formed XML property list", false},
        {"an undeclared namespace", chunkedDocument("\t<x:dict/>\n", noDocumentType),
         "not a well-formed XML property list", false},
        {"a byte that is no UTF-8", chunkedDocument("\t<string>\xC3\x28</string>\n"),
         "not a well-formed XML property list", false},
        {"a character XML cannot hold", chunkedDocument("\t<string>a&#x1;</string>\n"),
         "not a well-formed XML property list", false},
        {"a second value after the array", kChunkedHead + chunkedItems(0, 24) + "</array>\n<array/>\n</plist>\n",
         "the plist element holds more than one value", false},
        {"cut short", kChunkedHead + chunkedItems(0, 24), "not a well-formed XML property list", false},
        // Documents read by one reader, as the chunks would not be read alike.
        {"declared in another encoding", latin1, "", false},
        {"UTF-16", utf16, "", false},
        {"an empty array", "<plist version=\"1.0\">\n<array/>\n</plist>\n", "", false},
        {"a dictionary root",
         "<plist version=\"1.0\">\n<dict>\n\t<key>a</key>\n\t<true/>\n\t<key>b</key>\n\t<false/>\n</dict>\n</plist>\n",
         "", false},
        {"one item", kChunkedHead + chunkedItems(0, 1) + kChunkedTail, "", false},
        {"an item on the array's line", "<plist>\n<array><true/>\n\t<true/>\n\t<true/>\n</array>\n</plist>\n", "",
         false},
    };
    for (const auto& c : cases) {
        // One reader of the whole text sets the standard, and its fault is first checked against
        // the table, so that the chunked reading is not compared with a wrong answer.
        const Expected<Value> whole = plist::readXml(c.bytes);
        if (*c.fault) {
            ASSERT_FALSE(whole) << c.name << " read as " << describe(whole);
            EXPECT_TRUE(whole.faultText().contains(QString::fromUtf8(c.fault))) << c.name << ": " << describe(whole);
        } else {
            ASSERT_TRUE(whole) << c.name << ": " << describe(whole);
        }
        // An item is a little over 140 bytes. Sizes 1 and 50 are smaller than one item and cut as
        // often as possible, while 300 and 1000 put several items into a chunk, so the cuts fall
        // at different places.
        for (const qsizetype chunkBytes : {1, 50, 300, 1000}) {
            for (const int threads : {1, 3}) {
                plist::ChunkedReading how;
                const Expected<Value> chunked = plist::readXmlInChunks(c.bytes, chunkBytes, threads, &how);
                EXPECT_EQ(chunked, whole)
                    << c.name << ", chunks of " << chunkBytes << " on " << threads << " threads: " << describe(chunked);
                // The result alone would not tell whether chunks were used, since falling back to
                // one reader gives the same value. At 300 bytes the document must have been split
                // into more than 4 chunks and each one used.
                if (c.allTaken && chunkBytes == 300) {
                    EXPECT_GT(how.chunks, 4u) << c.name;
                    EXPECT_EQ(how.taken, how.chunks) << c.name;
                }
            }
        }
        // A text given over is let go of as it is read, to the same result.
        EXPECT_EQ(plist::readXmlInChunks(QByteArray(c.bytes), 100, 3), whole) << c.name;
    }
}

// Past a few megabytes a document is read on several threads as the text it is given is let go
// of, to what one reader reads.
TEST(PropertyList, ALargeDocumentGivenOverIsReadAsOneReaderReadsIt) {
    // Makes each item about a thousand bytes long, so 9000 of them pass the 8 MiB checked below
    // without a very long expected array.
    const QByteArray padding(1000, 'x');
    QByteArray items = kChunkedHead;
    Array expected;
    for (int i = 0; i < 9000; ++i) {
        const QByteArray name = "item " + QByteArray::number(i) + padding;
        items += "\t<dict>\n\t\t<key>name</key>\n\t\t<string>" + name + "</string>\n\t</dict>\n";
        expected.push_back(Value(Dictionary{{"name", QString::fromLatin1(name)}}));
    }
    ASSERT_GT(items.size(), 8 << 20);
    // A variable of its own, because it is moved from and must be found empty afterwards; "items"
    // is still needed for the faulty document.
    QByteArray given = items + kChunkedTail;
    EXPECT_EQ(propertyListFromData(std::move(given)), Expected<Value>(Value(expected)));
    EXPECT_TRUE(given.isEmpty());
    // A fault near the end, on its line.
    plist::ChunkedReading how;
    const Expected<Value> late = plist::readXmlInChunks(
        QByteArray(items + "\t<dict>\n\t\t<key>a</key>\n\t</dict>\n" + kChunkedTail), 256 << 10, 4, &how);
    // The document is over 9 million bytes and a chunk 262144, so there are more than 30 chunks.
    // Those before the fault are taken as read instead of the whole document being read again.
    EXPECT_GT(how.taken, 20u);
    // Four lines of head and 9000 items of four lines make 36004. The faulty dictionary opens on
    // 36005, and the missing value is noticed at its end tag on 36007.
    EXPECT_EQ(late, Expected<Value>(Fault{"not a well-formed XML property list: a key without a value (line 36007)"}));
}

// Where the system gives no more threads (a limit on a user's processes, as pipelines and
// containers set), reading in chunks and writing in blocks do the work on the calling thread,
// with the same results. Shown in a child that gives up root and may start no thread.
TEST(PropertyList, ReadsAndWritesOnOneThreadWhereNoThreadCanBeStarted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user with a process limit";
    const QByteArray document = chunkedDocument("\t<string>middle</string>\n");
    // The reference results are made before the fork, in the parent, so the child has only the
    // work under test to do after it has lost the right to start threads.
    const Expected<Value> whole = plist::readXml(document);
    ASSERT_TRUE(whole);
    const Value items = mixedItems(40);
    const QByteArray written = dataFromPropertyList(items, PropertyListFormat::Xml);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit() on every path. Returning would let a second copy of the
    // test program run on and report results of its own.
    if (child == 0) {
        const rlimit none{1, 1};
        // The groups are given up before the user, as that takes root's rights. The limit must
        // apply to an ordinary user, since root is not held to it. Code 3 says that one of these
        // steps failed.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0 ||
            setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(3);
        // Tries whether a thread can really be refused here. std::thread reports this by throwing
        // std::system_error, which is the outcome wanted; if the thread does start, code 4 makes
        // the parent skip the test.
        try {
            std::thread([] {}).join();
            _exit(4);  // the limit does not hold here: nothing is shown
        } catch (const std::system_error&) {
        }
        if (plist::readXmlInChunks(document, 50, 4) != whole) _exit(1);
        // Small blocks on several threads, so that 40 items would be split up if threads could be
        // had.
        BlockWritingForTest blocks(plist::BlockWriting{5, 3, 4});
        if (dataFromPropertyList(items, PropertyListFormat::Xml) != written) _exit(2);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // An exception that escaped in the child would end it by a signal instead of an exit code, so
    // this is looked at before the code is.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "threads could still be started under the limit";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the chunked read differed, 2: the block write differed, 3: no limit";
}
