/*
 * Checks how a workflow document is made from a value or a file, edited through its actions and
 * written back. Tables of malformed input pin down the wording of the faults, and round trips
 * through a temporary folder show that unknown keys and their order survive a save. The last tests
 * cover saves that must fail: each has to name the path and leave what was on disk as it was. The
 * faults are compared by their beginnings, so the text after the tested part may change.
 */
#include "core/WorkflowDocument.h"

#include "core/PropertyList.h"

#include "support/Files.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace halverd;

namespace {

const QString kAddUser = QStringLiteral("com.zelmor.halverd.action.AddUser");

// Wraps the actions in a root whose version is valid, so that a refusal can only come from the
// actions themselves.
Value documentRoot(Value actions) { return Value(Dictionary{{"formatVersion", 1}, {"actions", std::move(actions)}}); }

using halverd::testing::readFile;
using halverd::testing::writeFile;

}  // namespace

// Each root has one fault and is otherwise well formed, so the order of the checks does not
// matter. The last case puts a valid action first: the fault must name action 1, counted from 0,
// and the missing "parameters" of action 0 must be accepted.
TEST(WorkflowDocument, RefusesDocumentsOfTheWrongShapeNamingTheFault) {
    const struct {
        Value root;
        const char* fault;
    } cases[] = {
        {Value(Array{}), "the root is an array, not a dictionary"},
        {Value(Dictionary{{"actions", Array{}}}), "\"formatVersion\" is missing"},
        {Value(Dictionary{{"formatVersion", "1"}, {"actions", Array{}}}),
         "\"formatVersion\" is a string, not the integer 1"},
        {Value(Dictionary{{"formatVersion", 2}, {"actions", Array{}}}), "formatVersion 2 is not supported"},
        {Value(Dictionary{{"formatVersion", 1}}), "\"actions\" is missing"},
        {documentRoot(Value(Dictionary{})), "\"actions\" is a dictionary, not an array"},
        {documentRoot(Value(Array{Value("x")})), "action 0 is a string, not a dictionary"},
        {documentRoot(Value(Array{Value(Dictionary{{"parameters", Dictionary{}}})})),
         "action 0 has no \"bundleIdentifier\" string"},
        {documentRoot(Value(Array{Value(Dictionary{{"bundleIdentifier", kAddUser}}),
                                  Value(Dictionary{{"bundleIdentifier", kAddUser}, {"parameters", Array{}}})})),
         "\"parameters\" of action 1 is an array, not a dictionary"},
    };
    for (const auto& c : cases) {
        Expected<WorkflowDocument> document = WorkflowDocument::fromValue(c.root);
        ASSERT_FALSE(document) << c.fault;
        const QString& reason = document.faultText();
        EXPECT_TRUE(reason.startsWith(QString::fromUtf8(c.fault))) << reason.toStdString();
    }
}

TEST(WorkflowDocument, LoadNamesTheFileInItsOneLineError) {
    QTemporaryDir dir;
    const QString garbage = dir.filePath("garbage.workflow");
    writeFile(garbage, "this is not a property list");
    const QString wrongRoot = dir.filePath("root.workflow");
    // A well-formed property list with a string as its root: it gets through the parser and is
    // refused only by the check of the shape.
    writeFile(wrongRoot, dataFromPropertyList(Value("text"), PropertyListFormat::Xml));
    const struct {
        QString path;
        QString fault;
    } cases[] = {
        {garbage, "not a workflow document: neither an XML nor a binary property list"},
        {wrongRoot, "not a workflow document: the root is a string"},
        {dir.filePath("missing.workflow"), "no such file"},
        {dir.path(), "is a folder"},
        // A path that cannot be reached for another cause than a missing file says that cause.
        {garbage + "/inner.workflow", "cannot be read: " + QString::fromLocal8Bit(std::strerror(ENOTDIR))},
    };
    for (const auto& c : cases) {
        Expected<WorkflowDocument> document = WorkflowDocument::load(c.path);
        ASSERT_FALSE(document);
        const QString& error = document.faultText();
        // The path comes first, exactly as it was given to load, and then the cause.
        EXPECT_TRUE(error.startsWith(c.path + ": " + c.fault)) << error.toStdString();
        EXPECT_FALSE(error.contains(u'\n'));
    }
}

TEST(WorkflowDocument, KeepsUnknownKeysAndReadsBinary) {
    QTemporaryDir dir;
    // Keys unknown to the document stand at three levels: "comment" and "trailer" in the root,
    // "enabled" in the action and "futureKey" in the parameters.
    const Value root(Dictionary{
        {"comment", "kept by the editor of another version"},
        {"formatVersion", 1},
        {"actions", Array{Value(Dictionary{{"bundleIdentifier", kAddUser},
                                           {"enabled", false},
                                           {"parameters", Dictionary{{"userName", "Jane"}, {"futureKey", 3}}}})}},
        {"trailer", Array{Value(1)}},
    });
    const QString path = dir.filePath("binary.workflow");
    writeFile(path, dataFromPropertyList(root, PropertyListFormat::Binary));
    Expected<WorkflowDocument> document = WorkflowDocument::load(path);
    ASSERT_TRUE(document) << document.faultText().toStdString();
    ASSERT_EQ(document->actionCount(), 1u);
    EXPECT_EQ(document->bundleIdentifier(0), kAddUser);
    // This is a copy to edit, and the document changes only through setParameters. That call is
    // given the whole dictionary, so the edit has to start from the stored parameters to keep
    // "futureKey".
    Dictionary parameters = document->parameters(0);
    EXPECT_EQ(parameters.value(u"futureKey"), Value(3));
    parameters.set("shortName", "jane");
    document->setParameters(0, parameters);
    Expected<void> written = document->save(path);
    ASSERT_TRUE(written) << written.faultText().toStdString();

    // Saved as XML, everything else as it was.
    const QByteArray saved = readFile(path);
    EXPECT_TRUE(saved.startsWith("<?xml"));
    Expected<Value> back = propertyListFromData(saved);
    ASSERT_TRUE(back);
    // The expected value is built from the original root by making the same single edit by hand.
    Dictionary expected = *root.dictionary();
    Value actions = expected.value(u"actions");
    (*actions.mutableArray())[0].mutableDictionary()->set(
        "parameters", Dictionary{{"userName", "Jane"}, {"futureKey", 3}, {"shortName", "jane"}});
    // Setting a key that is already there replaces its value in place, so "actions" stays between
    // "formatVersion" and "trailer".
    expected.set("actions", actions);
    EXPECT_EQ(*back, Value(expected));
    // Dictionaries compare equal whatever the order of their keys, so the order needs this check
    // of its own.
    EXPECT_EQ(back->dictionary()->begin()->first, "comment");
}

TEST(WorkflowDocument, NewDocumentGetsItsActionsAndAFailedSaveLeavesTheOldFile) {
    QTemporaryDir dir;
    WorkflowDocument document;
    document.appendAction(kAddUser, Dictionary{{"userName", ""}});
    EXPECT_EQ(document.actionCount(), 1u);
    // The test never sets a version: a document made from nothing must supply it, and its own
    // output must be readable again.
    EXPECT_EQ(*WorkflowDocument::fromData(document.toData())->root().value(u"formatVersion").integer(), 1);

    // An action without stored parameters has empty ones.
    Expected<WorkflowDocument> bare =
        WorkflowDocument::fromValue(documentRoot(Value(Array{Value(Dictionary{{"bundleIdentifier", kAddUser}})})));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->parameters(0).empty());

    // Saving over a folder fails and leaves the folder as it was.
    const QString folder = dir.filePath("taken");
    ASSERT_TRUE(QDir().mkdir(folder));
    // The file inside lets the test see that the failed save did not empty or replace the folder.
    writeFile(folder + "/inside", "whole");
    Expected<void> saved = document.save(folder);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.faultText().startsWith(folder + ": cannot be written")) << saved.faultText().toStdString();
    EXPECT_EQ(readFile(folder + "/inside"), "whole");
    // Only files are counted, so the folder "taken" does not appear. Hidden files are included
    // because a temporary file may have a name that begins with a dot.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0) << "no temporary file is left";
}

TEST(WorkflowDocument, NeverWritesAPasswordInTheClear) {
    QTemporaryDir dir;
    const QString file = dir.filePath("kept.workflow");
    // The document that lies on disk before each case. Its password is the placeholder of eight
    // bullets beside an encrypted form, which a save accepts.
    WorkflowDocument old;
    old.appendAction("com.example.A",
                     Dictionary{{"password", QString(8, QChar(0x2022))}, {"passwordCrypt", QByteArray("x")}});
    ASSERT_TRUE(old.save(file));
    const struct {
        Value password;
        bool clear;
    } cases[] = {
        {Value(), false},
        {Value(""), false},
        {Value(QString(8, QChar(0x2022))), false},
        {Value("$(SECRET)"), false},
        {Value("$()"), false},
        {Value("hunter2"), true},
        {Value("$(SECRET) "), true},
        {Value(int64_t(1234)), true},
        {Value(QByteArray("raw")), true},
    };
    for (const auto& c : cases) {
        Dictionary parameters{{"userName", "Jane"}};
        // Setting an empty Value leaves the key out, so the first case stands for parameters
        // without any password.
        parameters.set("password", c.password);
        // A reference such as "$(SECRET)" passes only when it is the whole string: with one space
        // after it, the text counts as a password in the clear. Numbers and raw data count as such
        // too.
        EXPECT_EQ(WorkflowDocument::holdsClearPassword(parameters), c.clear) << c.password.typeName();
        WorkflowDocument document;
        // A harmless action comes first, so the fault has to give the index of the action at
        // fault, 1, and not merely the first one.
        document.appendAction("com.example.A", Dictionary{});
        document.appendAction("com.example.B", parameters);
        Expected<void> saved = document.save(file);
        EXPECT_EQ(bool(saved), !c.clear);
        if (c.clear) {
            EXPECT_TRUE(saved.faultText().startsWith(file + ": action 1 holds a password in the clear"))
                << saved.faultText().toStdString();
            // After a refused save the file must still hold the old document.
            EXPECT_EQ(WorkflowDocument::load(file)->parameters(0), old.parameters(0));
        } else {
            // An accepted save has replaced the file, so the old document is put back for the next
            // case.
            ASSERT_TRUE(old.save(file));
        }
    }
}
