/*
 * Drives the add-user action without a form: an action is built from a parameter dictionary, given
 * a list of workflow items through runWithInput, and judged by what it returns and leaves behind.
 * A good run hands back the items with one new account record at the end of each item's
 * "kUserArrayKey" list; a failed one hands back its input and fills the Error. The tests also read
 * the action's parameters afterwards, because a run replaces the clear password with an
 * encryption. Traces and log lines are captured by recorders, which have to exist before the run
 * they watch.
 */
#include "support/AddUserFixture.h"
#include "core/QIMCrypto.h"

#include <cstdlib>

using namespace halverd;
using namespace halverd::testing;

namespace {

// Eight bullet characters, which stand in "password" once its text has been encrypted into
// "passwordCrypt".
const QString kPlaceholder(8, QChar(0x2022));

// A set that passes the parameter checks, so a test changes just the entry it is about. Automatic
// login is off here; tests that want an "autologinDataBlob" in the record have to switch it on.
Dictionary completeParameters() {
    return Dictionary{{"userName", "Jane Doe"},           {"shortName", "jane"},     {"password", "s3cret!"},
                      {"passwordHint", "the usual"},      {"isAdministrator", true}, {"autoLoginUser", false},
                      {"userImagePath", "/pics/cat.png"}, {"userLanguage", "de"}};
}

// Wraps the elements as one array value, the shape runWithInput accepts as its input.
Value items(std::initializer_list<Value> elements) { return Value(Array(elements)); }

// The one trace expected of a run that was given an Error: the text is the error's description on
// "failure" and empty on "success".
Trace runTrace(const QString& text, const QString& result) {
    return {
        "com.zelmor.halverd.action_run",
        5,
        text,
        {{"com.zelmor.message.signature", "com.zelmor.halverd.action.AddUser"}, {"com.zelmor.message.result", result}}};
}

// Every string and data value in a value tree, as UTF-8 bytes.
void collectBytes(const Value& v, QByteArrayList& out) {
    if (const std::optional<QString> s = v.string()) out.append(s->toUtf8());
    if (const std::optional<QByteArray> d = v.data()) out.append(*d);
    if (const Array* a = v.array())
        for (const Value& e : *a) collectBytes(e, out);
    // Keys are collected along with their values, so a secret used as a key would be found too.
    // The comma joins both steps into the single statement of the loop.
    if (const Dictionary* d = v.dictionary())
        for (const auto& [k, e] : *d) out.append(k.toUtf8()), collectBytes(e, out);
}

// Adds nothing of its own and serves to name the suite; recorder and log, used in the tests below,
// are inherited.
class Run : public AddUserTest {};

}  // namespace

// The order shows in rows with several things wrong at once: with no parameters and a bad input
// the input is reported, and with both names empty the full name is. After the input come full
// name, short name, picture and then the password.
TEST_F(Run, ChecksComeInOrderAndAFailedRunTouchesNothing) {
    // Holds an earlier record and an unrelated key, so that a failed run which had already
    // appended or dropped something would show in the comparison. The earlier record is a plain
    // string: the input check asks for an array under "kUserArrayKey" but lets such an element
    // pass.
    const Value oneItem = items({Value(Dictionary{{"kUserArrayKey", Array{Value("earlier")}}, {"keep", 1}})});
    struct Case {
        const char* name;
        Dictionary parameters;
        Value input;
        QString text;
    };
    // Works on a fresh copy of the complete set, so one row's changes do not leak into the next.
    auto with = [](std::initializer_list<Dictionary::Entry> changes) {
        Dictionary p = completeParameters();
        for (const auto& [k, v] : changes) p.set(k, v);
        return p;
    };
    const QString invalid = "The Add User action can only work on a list of workflow items.";
    // The first five rows share one message. In the fourth and fifth the first element is a valid
    // empty item and the second is wrong, so a check that stopped after the first element would
    // let them through.
    const Case cases[] = {
        {"not an array, nothing set", {}, Value("items"), invalid},
        {"no input", completeParameters(), Value(), invalid},
        {"a dictionary", completeParameters(), Value(Dictionary{}), invalid},
        {"an element that is no item", completeParameters(), items({Value(Dictionary{}), Value(5)}), invalid},
        {"a record list that is no array", completeParameters(),
         items({Value(Dictionary{}), Value(Dictionary{{"kUserArrayKey", "x"}})}), invalid},
        {"no names", with({{"userName", ""}, {"shortName", ""}}), oneItem, "Enter the full name of the user account."},
        {"absent full name", with({{"userName", Value()}}), oneItem, "Enter the full name of the user account."},
        {"no short name", with({{"shortName", ""}}), oneItem, "Enter the short name of the user account."},
        {"no picture", with({{"userImagePath", ""}}), oneItem,
         QString::fromUtf8(
             "Choose a picture for the user account: set \u201cuserImagePath\u201d to a picture file, for "
             "example one of the stock pictures in \u201c%1\u201d.")
             .arg(QIMAddUser::stockPicturesDirectory())},
        {"a variable reference", with({{"password", "$(ACCOUNT_PASSWORD)"}, {"passwordCrypt", QByteArray("old")}}),
         oneItem,
         QString::fromUtf8("The password could not be encrypted. Enter the password again, or replace the variable "
                           "reference $(\u2026) before the workflow runs.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so that the counts below cover one run and not the rows before
        // it.
        ScopedRecordingDiagnostics traces;
        ActivityLog lines;
        auto action = makeAddUser(c.parameters);
        // Kept to compare with both the result and the input: the run must return an equal value
        // and must not have changed the one it was given.
        const Value before = c.input;
        Error error;
        Value result = action->runWithInput(c.input, &error);
        EXPECT_EQ(result, before);
        EXPECT_EQ(c.input, before);
        EXPECT_EQ(error.domain, "com.zelmor.halverd.action.AddUser");
        EXPECT_EQ(error.code, 0);
        EXPECT_EQ(error.localizedDescription(), c.text);
        EXPECT_EQ(tracesOf(*traces), std::vector<Trace>{runTrace(c.text, "failure")});
        // An assertion that ends the test, because the next line indexes the first origin.
        ASSERT_EQ(traces->origins.size(), 1u);
        EXPECT_EQ(traces->origins[0].file, "actions/AddUser/run/QIMAddUser.cpp");
        EXPECT_EQ(lines.lines, QStringList{c.text + "\n"});
        // Only the variable reference gets as far as the password, and it loses its stale encryption.
        Dictionary expected = c.parameters;
        // The row is recognised by its name, so renaming it in the table means changing this line
        // as well. The password text itself, "$(ACCOUNT_PASSWORD)", stays in the parameters.
        if (QString(c.name) == "a variable reference") expected.remove(u"passwordCrypt");
        EXPECT_EQ(action->parameters(), expected);
    }
}

// With a null error pointer the caller learns of a failure from nothing but the unchanged input.
// Both kinds are tried: a missing short name with a good item, then an input that is no array.
TEST_F(Run, WithoutAnErrorOutParameterAFailureIsNeitherTracedNorLogged) {
    auto action = makeAddUser({{"userName", "Jane"}});
    const Value input = items({Value(Dictionary{})});
    EXPECT_EQ(action->runWithInput(input, nullptr), input);
    EXPECT_EQ(action->runWithInput(Value("no array"), nullptr), Value("no array"));
    EXPECT_TRUE(recorder->calls.empty());
    EXPECT_TRUE(log.lines.isEmpty());
}

// The checks ask whether a text is empty and do not trim it, so a space or a tab counts as filled
// in. An empty array is a valid list with nothing to add to, and the run still encrypts the
// password.
TEST_F(Run, BlanksPassTheChecksAndAnEmptyInputSucceeds) {
    auto action = makeAddUser({{"userName", " "}, {"shortName", "\t"}, {"userImagePath", " "}});
    Error error;
    EXPECT_EQ(action->runWithInput(Value(Array{}), &error), Value(Array{}));
    EXPECT_TRUE(error.domain.isEmpty());
    EXPECT_EQ(tracesOf(*recorder), std::vector<Trace>{runTrace("", "success")});
    EXPECT_TRUE(log.lines.isEmpty());
    // No password at all: the empty text is encrypted, "password" stays absent.
    EXPECT_FALSE(action->parameters().contains(u"password"));
    // The missing password is treated as empty text, so an encryption is stored even then, and it
    // decrypts to "".
    EXPECT_EQ(QIMCrypto::decryptData(*action->parameters().value(u"passwordCrypt").data()), "");
}

// Covers an item that already has records and one with no list at all: the first goes from two
// records to three, the second gets a new list of one.
TEST_F(Run, EveryItemGetsANewRecordListWithAFreshRecordLast) {
    auto action = makeAddUser(completeParameters());
    const Value formerRecords(
        Array{Value(Dictionary{{"userName", "first"}}), Value(Dictionary{{"userName", "second"}})});
    // The "other" key checks that an item keeps entries the action has no use for.
    const Value input =
        items({Value(Dictionary{{"other", "kept"}, {"kUserArrayKey", formerRecords}}), Value(Dictionary{})});
    Error error;
    const Value output = action->runWithInput(input, &error);
    ASSERT_TRUE(output.isArray());
    ASSERT_EQ(output.array()->size(), 2u);

    const Dictionary& first = *output.array()->at(0).dictionary();
    EXPECT_EQ(first.value(u"other"), Value("kept"));
    const Array& firstRecords = *first.find(u"kUserArrayKey")->array();
    ASSERT_EQ(firstRecords.size(), 3u);
    EXPECT_EQ(firstRecords[0], formerRecords.array()->at(0));
    EXPECT_EQ(firstRecords[1], formerRecords.array()->at(1));
    // The longer list is a new array. Appending in place would make this size 3 and change a value
    // other holders may still be using.
    EXPECT_EQ(formerRecords.array()->size(), 2u) << "the former array keeps its records";

    const Array& secondRecords = *output.array()->at(1).dictionary()->find(u"kUserArrayKey")->array();
    ASSERT_EQ(secondRecords.size(), 1u);
    EXPECT_EQ(firstRecords[2], secondRecords[0]);
    // Each item gets a record of its own: a later action that changes one item's record in place
    // leaves the other's as it was.
    Value changed = output;
    // The edit is made in a copy of the output. It must reach neither the first item's record in
    // that copy nor the second item's record in the original, which the two checks after it look
    // at.
    Dictionary& second = *(*changed.mutableArray())[1].mutableDictionary();
    (*second.find(u"kUserArrayKey")->mutableArray())[0].mutableDictionary()->set("userName", "changed");
    const Dictionary& changedFirst = *changed.array()->at(0).dictionary();
    EXPECT_EQ(changedFirst.value(u"kUserArrayKey").array()->at(2).dictionary()->value(u"userName"), Value("Jane Doe"));
    EXPECT_EQ(secondRecords[0].dictionary()->value(u"userName"), Value("Jane Doe"));

    const Value crypt = action->parameters().value(u"passwordCrypt");
    ASSERT_TRUE(crypt.isData());
    EXPECT_EQ(action->parameters().value(u"password"), Value(kPlaceholder));
    // The record uses its own names: "isAdministrator" arrives as "isAdminUser". The clear
    // password is absent, and since automatic login is off there is neither a switch nor a blob
    // for it.
    const Dictionary expected{{"userName", "Jane Doe"},      {"shortName", "jane"},
                              {"isAdminUser", true},         {"userImagePath", "/pics/cat.png"},
                              {"passwordHint", "the usual"}, {"userLanguage", "de"},
                              {"passwordCrypt", crypt}};
    const Dictionary& record = *secondRecords[0].dictionary();
    EXPECT_EQ(record, expected);
    // Compares the keys as a sequence, so the order of the entries counts too and not just their
    // content.
    std::vector<QString> keys, expectedKeys;
    for (const auto& [k, v] : record) keys.push_back(k);
    for (const auto& [k, v] : expected) expectedKeys.push_back(k);
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(tracesOf(*recorder), std::vector<Trace>{runTrace("", "success")});

    // A second add-user action in the workflow appends its record after the first one's.
    auto another = makeAddUser(completeParameters());
    // Changed after the action is made and before it runs: the run reads the parameters as they
    // stand at that moment.
    another->parameters().set("userName", "John Roe");
    const Value twice = another->runWithInput(output, &error);
    const Array& records = *twice.array()->at(1).dictionary()->find(u"kUserArrayKey")->array();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].dictionary()->value(u"userName"), Value("John Roe"));
}

// The administrator switch is stored here as the integer 1 instead of true, and the record must
// carry it over without converting it. The type is therefore checked next to the value.
TEST_F(Run, RecordTakesStoredValuesAsTheyAreAndLeavesAbsentOnesOut) {
    auto action = makeAddUser({{"userName", "Jane"},
                               {"shortName", "jane"},
                               {"userImagePath", "/p.png"},
                               {"isAdministrator", 1},
                               {"password", "pw"}});
    Error error;
    const Value output = action->runWithInput(items({Value(Dictionary{})}), &error);
    const Dictionary& record = *output.array()->at(0).dictionary()->value(u"kUserArrayKey").array()->at(0).dictionary();
    EXPECT_EQ(record.value(u"isAdminUser"), Value(1));
    EXPECT_TRUE(record.value(u"isAdminUser").integer());
    // The hint is the exception among absent values: it is written as empty text, while a missing
    // language leaves no entry.
    EXPECT_EQ(record.value(u"passwordHint"), Value(""));
    EXPECT_FALSE(record.contains(u"userLanguage"));
    EXPECT_FALSE(record.contains(u"autologinDataBlob"));
    EXPECT_FALSE(record.contains(u"password"));
    EXPECT_FALSE(record.contains(u"autoLoginUser"));

    // dictionaryFromUI builds a record from the current parameters without a run, so the removal
    // shows at once.
    action->parameters().remove(u"isAdministrator");
    EXPECT_FALSE(action->dictionaryFromUI().contains(u"isAdminUser"));
}

// The blob is the password's UTF-8 with its terminating zero, padded with filler and combined by
// exclusive or with the repeating key. The test undoes that step by hand to see the text.
TEST_F(Run, AutomaticLoginGivesEveryItemABlobOfItsOwn) {
    ScopedEnvironment key{{"HALVERD_AUTOLOGIN_KEY", "0102030405060708090a0b"}};
    Dictionary parameters = completeParameters();
    parameters.set("autoLoginUser", true);
    auto action = makeAddUser(parameters);
    // A fixed seed makes whatever is drawn from random() the same from one test run to the next.
    srandom(3);
    Error error;
    const Value output = action->runWithInput(items({Value(Dictionary{}), Value(Dictionary{})}), &error);
    QByteArray blobs[2];
    for (int i = 0; i < 2; ++i) {
        const Dictionary& record =
            *output.array()->at(i).dictionary()->value(u"kUserArrayKey").array()->at(0).dictionary();
        ASSERT_TRUE(record.value(u"autologinDataBlob").isData());
        blobs[i] = *record.value(u"autologinDataBlob").data();
        QByteArray plain = blobs[i];
        // The key's bytes are 1 to 11 in order, so byte j was combined with j % 11 + 1: position 0
        // with 1, position 10 with 11, position 11 with 1 again.
        for (qsizetype j = 0; j < plain.size(); ++j) plain[j] = char(plain[j] ^ (j % 11 + 1));
        EXPECT_EQ(plain.left(8), QByteArray("s3cret!", 8));
    }
    // "s3cret!" is 7 bytes and 8 with its terminator; 4 bytes of filler bring it to 12. The two
    // blobs can differ in those 4 bytes alone, as text and key are the same.
    EXPECT_EQ(blobs[0].size(), 12);
    EXPECT_NE(blobs[0], blobs[1]);

    // The clear password is nowhere in the output.
    QByteArrayList bytes;
    // Searches the whole output, keys and raw data included, so the encryption and the blobs are
    // covered as well.
    collectBytes(output, bytes);
    for (const QByteArray& b : bytes) EXPECT_FALSE(b.contains("s3cret!")) << b.constData();

    // An encryption that no longer decrypts leaves the blob out, and keeps the stored encryption.
    action->parameters().set("passwordCrypt", QByteArray("not an encryption"));
    // Outside a run an undecryptable password costs just the blob. The same state makes
    // runWithInput fail, as a later test shows.
    const Dictionary record = action->dictionaryFromUI();
    EXPECT_EQ(record.value(u"passwordCrypt"), Value(QByteArray("not an encryption")));
    EXPECT_FALSE(record.contains(u"autologinDataBlob"));
}

// The lengths sit around the block size of 12: 11 letters and a terminator fill a block exactly,
// while 12 letters spill into a second one. The last case holds a zero character, at which the
// text ends, so "cd" is not in the blob.
TEST_F(Run, EveryBlobOfARunIsThePasswordUnderTheKeyInForceWithFillerOfItsOwn) {
    struct Case {
        QString password;
        QByteArray text;  // what the blob holds before its filler: the UTF-8 to the terminator
    } cases[] = {{"", QByteArray("", 1)},
                 {"s3cret!", QByteArray("s3cret!", 8)},
                 {QString(11, u'k'), QByteArray(11, 'k') + '\0'},
                 {QString(12, u'k'), QByteArray(12, 'k') + '\0'},
                 {QString::fromUtf16(u"p\u00e4ss \U0001F600"), QByteArray("p\xc3\xa4ss \xf0\x9f\x98\x80", 11)},
                 {QString::fromUtf16(u"ab\u0000cd", 5), QByteArray("ab", 3)}};
    // The key the setting names when the run starts; a later run of the same action follows a
    // change of the setting.
    const char* keys[] = {"0102030405060708090a0b", "a0a1a2a3a4a5a6a7a8a9aa"};
    for (const Case& c : cases) {
        Dictionary parameters = completeParameters();
        parameters.set("autoLoginUser", true);
        parameters.set("password", c.password);
        auto action = makeAddUser(parameters);
        // The same action runs once per key. After the first run a password such as "s3cret!" is
        // no longer in the parameters as clear text, so the second run has to get it back from the
        // stored encryption.
        for (const char* hex : keys) {
            SCOPED_TRACE(c.text.toHex().toStdString() + " " + hex);
            ScopedEnvironment key{{"HALVERD_AUTOLOGIN_KEY", hex}};
            const QByteArray keyBytes = QByteArray::fromHex(hex);
            Error error;
            const Value output =
                action->runWithInput(items({Value(Dictionary{}), Value(Dictionary{}), Value(Dictionary{})}), &error);
            ASSERT_TRUE(error.domain.isEmpty()) << error.localizedDescription().toStdString();
            std::vector<QByteArray> blobs;
            for (const Value& item : *output.array()) {
                const Dictionary& record = *item.dictionary()->value(u"kUserArrayKey").array()->at(0).dictionary();
                ASSERT_TRUE(record.value(u"autologinDataBlob").isData());
                const QByteArray blob = *record.value(u"autologinDataBlob").data();
                // Rounds the text up to whole blocks of 12: 1 byte gives 12, 12 bytes give 12, and
                // 13 bytes give 12 * (12 / 12 + 1) = 24.
                EXPECT_EQ(blob.size(), 12 * ((c.text.size() - 1) / 12 + 1));
                QByteArray plain = blob;
                for (qsizetype j = 0; j < plain.size(); ++j) plain[j] = char(plain[j] ^ keyBytes[j % 11]);
                EXPECT_EQ(plain.left(c.text.size()), c.text);
                // The record is the one made outside a run, but for the filler.
                Dictionary alone = action->dictionaryFromUI();
                EXPECT_EQ(alone.value(u"autologinDataBlob").data()->left(c.text.size()), blob.left(c.text.size()));
                // The filler is drawn anew for each blob, so the run's blob is put in before the
                // two records are compared as a whole.
                alone.set("autologinDataBlob", blob);
                EXPECT_EQ(alone, record);
                blobs.push_back(blob);
            }
            // Filler exists when the text does not fill its last block. With 11 letters the text
            // is exactly 12 bytes, there is nothing random in the blob, and the three must then be
            // equal; otherwise they must differ pairwise.
            const bool filled = blobs[0].size() > c.text.size();
            EXPECT_EQ(blobs[0] != blobs[1] && blobs[1] != blobs[2] && blobs[0] != blobs[2], filled);
        }
    }
}

// The damaged key file has to stay in place for the whole run. Nothing is replaced on this path:
// the parameters keep the clear password and gain no encryption.
TEST_F(Run, AFailedEncryptionFailsTheRun) {
    ScopedDamagedKeyFile damagedKey;
    auto action = makeAddUser(completeParameters());
    Error error;
    const Value input = items({Value(Dictionary{})});
    EXPECT_EQ(action->runWithInput(input, &error), input);
    // The first sentence of the message is 36 characters long; the advice after it is not
    // compared.
    EXPECT_EQ(error.localizedDescription().left(36), "The password could not be encrypted.");
    EXPECT_EQ(action->parameters(), completeParameters());
    for (const Trace& t : tracesOf(*recorder)) EXPECT_FALSE(t.text.contains("s3cret!"));
}

// Automatic login is off in the first half, and the run fails all the same: a stored encryption
// has to decrypt even if no blob is wanted.
TEST_F(Run, AStoredEncryptionThatDoesNotDecryptOrAMalformedBlobKeyFailsTheRun) {
    Dictionary parameters = completeParameters();
    // With bullets in "password" the run relies on the encryption already stored and does not
    // encrypt the bullets themselves.
    parameters.set("password", kPlaceholder);
    parameters.set("passwordCrypt", QByteArray("not an encryption"));
    auto action = makeAddUser(parameters);
    const Value input = items({Value(Dictionary{})});
    Error error;
    EXPECT_EQ(action->runWithInput(input, &error), input);
    EXPECT_EQ(error.localizedDescription().left(36), "The password could not be encrypted.");
    EXPECT_EQ(action->parameters(), parameters) << "the stored encryption is kept for the user to replace";

    // A good encryption, but the blob it asks for would be made with no key the setting names.
    parameters = completeParameters();
    parameters.set("autoLoginUser", true);
    auto second = makeAddUser(parameters);
    // The digits are good, but the newline after them makes the key malformed; it is not trimmed
    // away. The failure carries the same message as a failed encryption.
    ScopedEnvironment key{{"HALVERD_AUTOLOGIN_KEY", "0102030405060708090a0b\n"}};
    Error keyError;
    EXPECT_EQ(second->runWithInput(input, &keyError), input);
    EXPECT_EQ(keyError.localizedDescription().left(36), "The password could not be encrypted.");
}

TEST_F(Run, ErrorTextsFollowThePreferredLanguage) {
    ScopedEnvironment french{{"LANGUAGE", "fr_FR"}, {"LANG", "C.UTF-8"}};
    auto action = makeAddUser({{"userName", "Jeanne"}});
    Error error;
    // An empty list passes the input check, so the missing short name is the first thing to be
    // reported.
    action->runWithInput(items({}), &error);
    const QString text = "Saisissez le nom abrégé du compte utilisateur.";
    EXPECT_EQ(error.localizedDescription(), text);
    EXPECT_EQ(log.lines, QStringList{text + "\n"});
    // The error, the log line and the trace carry one and the same translated text.
    EXPECT_EQ(tracesOf(*recorder), std::vector<Trace>{runTrace(text, "failure")});
}
