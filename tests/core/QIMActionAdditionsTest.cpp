/*
 * Drives a BundleAction, and in the last test a NotificationCenter, and compares what comes out on
 * two channels: diagnostic messages kept by the recorder and activity lines kept by an
 * ActivityLog. The fixture sets up both before it makes the action, so a test acts first and reads
 * the records afterwards. Records add up within a test, so an expected list covers what was sent
 * up to that point. DetailedAction supplies the details that lead to a second message.
 */
#include "core/Bundle.h"
#include "core/BundleAction.h"
#include "core/Workflow.h"
#include "support/TraceRecording.h"

#include <gtest/gtest.h>

using namespace halverd;
using namespace halverd::testing;
using Op = RecordingDiagnosticMessages::Operation;

namespace {

// The capitals matter: actionDomainName() gives this text in lower case, while error domains and
// the traced signature keep it as it stands.
const QString kIdentifier = QStringLiteral("com.Example.Halverd.Tester");

std::shared_ptr<BundleAction> makeAction(const QString& identifier = kIdentifier) {
    auto action = std::make_shared<BundleAction>();
    action->setBundle(Bundle::make(identifier, QStringLiteral("/nonexistent/Tester.halverdaction")));
    return action;
}

// Answers getActionDetail() from a field the test sets; the logging methods turn that dictionary
// into a message of its own after the run's message.
class DetailedAction : public BundleAction {
public:
    std::optional<Dictionary> details;
    std::optional<Dictionary> getActionDetail() override { return details; }
};

class ActionAdditions : public ::testing::Test {
protected:
    ScopedRecordingDiagnostics recorder;
    ActivityLog log;
    std::shared_ptr<BundleAction> action = makeAction();
};

// Fits only actions whose bundle has kIdentifier, since that is the signature expected here,
// capitals included.
Trace runTrace(const QString& text, const QString& result) {
    return {"com.zelmor.halverd.action_run",
            5,
            text,
            {{"com.zelmor.message.signature", kIdentifier}, {"com.zelmor.message.result", result}}};
}

}  // namespace

TEST_F(ActionAdditions, StringForParameterGivesTheStoredValueUnchanged) {
    QString stored = QStringLiteral("Jane");
    action->parameters() = Dictionary{{"empty", ""}, {"number", 7}, {"name", stored}};
    // A missing key and a stored empty text give the same result, so a caller cannot tell them
    // apart; the number stays an integer and does not become text.
    EXPECT_EQ(action->stringForParameter("missing"), Value(""));
    EXPECT_EQ(action->stringForParameter("empty"), Value(""));
    EXPECT_EQ(action->stringForParameter("number"), Value(7));
    EXPECT_TRUE(action->stringForParameter("number").integer());
    EXPECT_TRUE(action->stringForParameter("name").isSameObject(*action->parameters().find(u"name")));
}

TEST_F(ActionAdditions, InputIsValidExactlyWhenItIsAnArray) {
    struct Case {
        Value input;
        bool valid;
    } cases[] = {{Value(Array{}), true},
                 {Value(Array{Value(Dictionary{})}), true},
                 {Value(), false},
                 {Value(Dictionary{}), false},
                 {Value("items"), false}};
    for (const auto& c : cases) EXPECT_EQ(action->isInputValid(c.input), c.valid) << c.input.typeName();
}

TEST_F(ActionAdditions, ErrorForKeyWithoutTextTracesAndLogsTheKey) {
    // No text is found for this key, so the key itself serves as the description, and the code
    // falls back to 0.
    Error error = action->errorForKey("someMissingKey");
    EXPECT_EQ(error.domain, kIdentifier);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.localizedDescription(), "someMissingKey");
    EXPECT_EQ(error.userInfo.size(), 1u);

    std::vector<Op> ops;
    for (const auto& c : recorder->calls) ops.push_back(c.operation);
    // The two SetValue calls carry the signature and the result. The message is freed before the
    // domain, the reverse of the order of creation.
    EXPECT_EQ(ops, (std::vector<Op>{Op::CreateDomain, Op::CreateMessage, Op::SetValue, Op::SetValue, Op::Log,
                                    Op::FreeMessage, Op::FreeDomain}));
    EXPECT_EQ(tracesOf(*recorder), std::vector<Trace>{runTrace("someMissingKey", "failure")});
    EXPECT_EQ(log.lines, QStringList{"someMissingKey\n"});
    EXPECT_EQ(log.senders, std::vector<const void*>{action.get()});
    EXPECT_EQ(log.userInfoSizes, std::vector<size_t>{1});

    // Stands last because errorForKey() traces and logs as well, which would add to the records
    // checked above.
    EXPECT_EQ(action->errorForKey("other", -42).code, -42);
}

TEST_F(ActionAdditions, ErrorForCodeSendsNoTrace) {
    Error bare = action->errorForCode(3, std::nullopt);
    EXPECT_EQ(bare.domain, kIdentifier);
    EXPECT_EQ(bare.code, 3);
    EXPECT_TRUE(bare.userInfo.empty());
    Error described = action->errorForCode(-1, QStringLiteral("Broken."));
    EXPECT_EQ(described.userInfo, (Dictionary{{QString::fromUtf16(kLocalizedDescriptionKey), "Broken."}}));
    EXPECT_TRUE(recorder->calls.empty());
    EXPECT_TRUE(log.lines.isEmpty());
}

TEST_F(ActionAdditions, LogStringTrimsThePlatformWhiteSpace) {
    // U+200B is left out of this set: the zero-width case below expects it to stay at both ends of
    // the text.
    const QString allBlank = QString::fromUtf16(u" \t\n\v\f\r\u0085\u00A0\u2028\u2029\u3000\u2003");
    struct Case {
        std::optional<QString> text;
        // The line feed is added after trimming: "  Made the account.\n" ends in one "\n" with
        // this set and in none without it. A text that trims to nothing gives no line even when
        // this is true.
        bool linefeed;
        std::optional<QString> line;
    } cases[] = {
        {QStringLiteral("  Made the account.\n"), true, QStringLiteral("Made the account.\n")},
        {QStringLiteral("  Made the account.\n"), false, QStringLiteral("Made the account.")},
        {allBlank + "a \t b" + allBlank, false, QStringLiteral("a \t b")},
        {QString::fromUtf16(u"\u200Bzero width\u200B"), false, QString::fromUtf16(u"\u200Bzero width\u200B")},
        {allBlank, true, std::nullopt},
        {QStringLiteral(""), true, std::nullopt},
        {std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        ActivityLog one;
        action->logString(c.text, c.linefeed);
        EXPECT_EQ(one.lines, c.line ? QStringList{*c.line} : QStringList{}) << c.text.value_or("<none>").toStdString();
    }
    EXPECT_TRUE(recorder->calls.empty());
}

TEST_F(ActionAdditions, FailureTextsAreTracedAsTheyAreAndLoggedTrimmed) {
    // Blank text still makes a trace, unchanged, but trims to nothing for the activity log, hence
    // two traces and one line.
    action->logActionFailureWithString(" \n\t ");
    // The percent sequences must come out as typed, so neither channel may treat the text as a
    // format string.
    action->logActionFailureWithString("100% done %s %n %@");
    EXPECT_EQ(tracesOf(*recorder),
              (std::vector<Trace>{runTrace(" \n\t ", "failure"), runTrace("100% done %s %n %@", "failure")}));
    EXPECT_EQ(log.lines, QStringList{"100% done %s %n %@\n"});
}

TEST_F(ActionAdditions, TracesNameTheCallersPlaceAsTheirOrigin) {
    auto detailed = std::make_shared<DetailedAction>();
    detailed->setBundle(Bundle::make(kIdentifier, "/nonexistent"));
    detailed->details = Dictionary{{"name", "jane"}};
    // The three calls that follow must stay on consecutive lines directly under this one. The
    // origin is the place of the call, so a blank line or a comment put between them shifts the
    // numbers and fails the test.
    const unsigned first = __LINE__ + 1;
    detailed->logActionSuccess();
    action->errorForKey("missing");
    action->logActionFailureWithString("failed");
    ASSERT_EQ(recorder->origins.size(), 4u);
    // The first call sends the run message and the details message, both with its own line, so
    // three calls give four origins.
    const unsigned lines[] = {first, first, first + 1, first + 2};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(recorder->origins[i].file, "tests/core/QIMActionAdditionsTest.cpp");
        EXPECT_EQ(recorder->origins[i].line, lines[i]) << i;
    }
}

TEST_F(ActionAdditions, SuccessTracesTheEmptyTextAndPostsNothing) {
    action->logActionSuccess();
    EXPECT_EQ(tracesOf(*recorder), std::vector<Trace>{runTrace("", "success")});
    EXPECT_TRUE(log.lines.isEmpty());
}

TEST_F(ActionAdditions, DetailsMessageCarriesStringEntriesInOrder) {
    auto detailed = std::make_shared<DetailedAction>();
    detailed->setBundle(Bundle::make(kIdentifier, "/nonexistent"));
    // The number under "count" is left out of the message because it is no string. The entry named
    // "result" gets the same prefixed name as the fixed result, and both are kept, the fixed one
    // first.
    detailed->details = Dictionary{{"name", "jane"}, {"count", 3}, {"result", "kept"}};
    detailed->logActionSuccess();
    Trace details{"com.example.halverd.tester",
                  5,
                  "",
                  {{"com.zelmor.message.signature", "actionData"},
                   {"com.zelmor.message.result", "success"},
                   {"com.zelmor.message.name", "jane"},
                   {"com.zelmor.message.result", "kept"}}};
    EXPECT_EQ(tracesOf(*recorder), (std::vector<Trace>{runTrace("", "success"), details}));
    EXPECT_EQ(recorder->liveDomains, 0);
    EXPECT_EQ(recorder->liveMessages, 0);
}

TEST_F(ActionAdditions, ALostMessageIsDroppedAndTheRestGoesOn) {
    auto detailed = std::make_shared<DetailedAction>();
    detailed->setBundle(Bundle::make(kIdentifier, "/nonexistent"));
    detailed->details = Dictionary{{"name", "jane"}};

    // Only the run message loses its domain, so the details message, sent for failures too, is the
    // one that arrives.
    recorder->failCreateDomainNamed = "com.zelmor.halverd.action_run";
    detailed->logActionFailureWithString("first");
    ASSERT_EQ(recorder->logged.size(), 1u);
    EXPECT_EQ(recorder->logged[0].domain, "com.example.halverd.tester");

    recorder->failCreateDomainNamed.clear();
    // Now domains can be made but messages cannot, so the logged count stays at 1 and the domains
    // still have to be released.
    recorder->failCreateMessage = true;
    detailed->logActionFailureWithString("second");
    EXPECT_EQ(recorder->logged.size(), 1u);
    EXPECT_EQ(recorder->liveDomains, 0);
    EXPECT_EQ(recorder->liveMessages, 0);
    EXPECT_EQ(log.lines, (QStringList{"first\n", "second\n"}));
}

TEST_F(ActionAdditions, FindActionMatchesTheIdentifierExactlyInWorkflowOrder) {
    Workflow workflow;
    auto first = makeAction("com.example.First");
    auto second = makeAction("com.example.Second");
    auto again = makeAction("com.example.Second");
    EXPECT_EQ(first->findAction("com.example.First"), nullptr);  // no workflow yet
    workflow.addAction(first);
    workflow.addAction(second);
    workflow.addAction(again);
    EXPECT_EQ(first->findAction("com.example.First"), first.get());
    // Two actions carry this identifier; the one added earlier wins.
    EXPECT_EQ(first->findAction("com.example.Second"), second.get());
    EXPECT_EQ(first->findAction("com.example.second"), nullptr);
    EXPECT_EQ(first->findAction("com.example.Third"), nullptr);
    workflow.removeAllActions();
}

TEST_F(ActionAdditions, DomainNameIsLowerCasedButTheErrorDomainKeepsCapitals) {
    EXPECT_EQ(action->actionDomainName(), "com.example.halverd.tester");
    EXPECT_EQ(action->errorForCode(0, std::nullopt).domain, kIdentifier);
}

TEST_F(ActionAdditions, SetStringForBoolStoresYesOrNo) {
    struct Case {
        Value object;
        const char* stored;
    } cases[] = {{Value(0), "NO"}, {Value(), "NO"}, {Value(false), "NO"}, {Value(true), "YES"}, {Value(1), "YES"}};
    for (const auto& c : cases) {
        // The old value shows that the entry is replaced, and the second key that the rest of the
        // dictionary is left alone.
        Dictionary d{{"flag", "earlier"}, {"other", 1}};
        action->setStringForBool(c.object, "flag", d);
        EXPECT_EQ(d, (Dictionary{{"flag", c.stored}, {"other", 1}})) << c.object.typeName();
    }
}

TEST(NotificationCenter, PostReachesMatchingObserversBeforeItReturns) {
    NotificationCenter center;
    int a = 0, b = 0;
    QStringList seen;
    int all = center.addObserver("", [&](const Notification& n) { seen.append(n.name); });
    // The last argument limits the observer to posts that carry &a, so the second ping, posted
    // with &b, leaves the counter at 1.
    center.addObserver(
        "ping", [&](const Notification&) { ++a; }, &a);
    // Declared before the call because the observer captures it by reference: the token is known
    // once addObserver() returns, and the callback reads it later, on the first ping.
    int tokenB = 0;
    tokenB = center.addObserver("ping", [&](const Notification&) {
        ++b;
        center.removeObserver(tokenB);  // an observer may stop itself
    });
    center.post("ping", &a);
    center.post("ping", &b);
    center.post("pong", nullptr);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(seen, (QStringList{"ping", "ping", "pong"}));
    center.removeObserver(all);
    center.post("pong", nullptr);
    EXPECT_EQ(seen.size(), 3);
}
