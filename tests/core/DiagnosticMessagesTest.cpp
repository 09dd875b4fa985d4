/*
 * Tests the tracing service, which turns a message into a line of JSON or a list of journal
 * fields. A message is made in a domain, gathers key and value pairs, is logged with a level and a
 * text, and is freed before its domain. A setting string picks the sink and gives either a service
 * or a fault. The file and stderr tests read back what was written, while the journal tests check
 * computed names and fields and send nothing. A recording service serves where calls and origins
 * are examined, and a fixed clock makes output comparable byte for byte.
 */
#include "core/DiagnosticMessages.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace halverd;

namespace {

// Makes, fills, logs and frees one message the way callers do.
void logOne(DiagnosticMessages& service, const QByteArray& domainName, const QByteArray& text,
            const std::vector<std::pair<QByteArray, QByteArray>>& values) {
    // No result is checked on the way. The recording test makes both creations fail and still runs
    // through all these calls, so each has to cope with what a failed one returned.
    DiagnosticDomain* domain = service.createDomain(domainName);
    DiagnosticMessage* message = service.createMessage(domain);
    for (const auto& [k, v] : values) service.setValue(message, k, v);
    service.log(message, 5, text);
    service.freeMessage(message);
    service.freeDomain(domain);
}

// A clock that stands still at a time with milliseconds, given in another zone than UTC.
QDateTime fixedTime() { return QDateTime(QDate(2026, 3, 4), QTime(7, 8, 9, 12), QTimeZone(3600)); }

QByteArray pid() { return QByteArray::number(qint64(getpid())); }

}  // namespace

TEST(DiagnosticMessages, FileSinkWritesOneJsonObjectALineWithValuesInSetOrder) {
    QTemporaryDir dir;
    const QString path = dir.filePath("trace.jsonl");
    auto chosen = DiagnosticMessages::fromSetting("file:" + path);
    ASSERT_TRUE(chosen) << chosen.faultText().toStdString();
    auto service = *chosen;
    // This clock reads 07:08:09.012 one hour ahead of UTC, so the sink has to convert it to
    // 06:08:09.012Z.
    service->setClock(fixedTime);
    // The percent signs must come out as they are, not be taken for a format, and the line break
    // must be escaped or the object would spread over two lines. The repeated key is why values
    // are written as a list of pairs: an object would lose the order and one of the two.
    logOne(*service, "com.zelmor.halverd.action_run", "50% \"done\" %s\n\xc3\xa9",
           {{"b.key", "2"}, {"a.key", "1"}, {"b.key", "again"}});
    logOne(*service, "other", "", {});
    // The service is still alive here, so each line must have reached the file by the time log
    // returns.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "{\"domain\":\"com.zelmor.halverd.action_run\",\"level\":5,\"pid\":" + pid() +
                                  ",\"text\":\"50% \\\"done\\\" %s\\n\xc3\xa9\",\"time\":\"2026-03-04T06:08:09.012Z\","
                                  "\"values\":[[\"b.key\",\"2\"],[\"a.key\",\"1\"],[\"b.key\",\"again\"]]}\n"
                                  "{\"domain\":\"other\",\"level\":5,\"pid\":" +
                                  pid() + ",\"text\":\"\",\"time\":\"2026-03-04T06:08:09.012Z\",\"values\":[]}\n");
}

TEST(DiagnosticMessages, StderrSinkWritesTheSameLine) {
    QTemporaryDir dir;
    QFile capture(dir.filePath("stderr"));
    ASSERT_TRUE(capture.open(QIODevice::ReadWrite));
    // Descriptor 2 is pointed at the capture file and put back before the output is compared, so
    // that a failing comparison still prints to the real stderr. The saved duplicate is the only
    // way back to it.
    int saved = dup(STDERR_FILENO);
    dup2(capture.handle(), STDERR_FILENO);
    auto service = *DiagnosticMessages::fromSetting("stderr");
    service->setClock(fixedTime);
    logOne(*service, "d", "t", {{"k", "v"}});
    dup2(saved, STDERR_FILENO);
    close(saved);
    // After dup2 both descriptors share one file position, which the sink's writing has moved to
    // the end; without the rewind nothing would be read.
    capture.seek(0);
    EXPECT_EQ(capture.readAll(),
              "halverd trace: {\"domain\":\"d\",\"level\":5,\"pid\":" + pid() +
                  ",\"text\":\"t\",\"time\":\"2026-03-04T06:08:09.012Z\",\"values\":[[\"k\",\"v\"]]}\n");
}

TEST(DiagnosticMessages, SettingsThatCannotBeUsedTurnTracingOffWithAWarning) {
    // What the journal setting should give depends on the machine: without this socket it must
    // yield a fault, with it a service that makes domains.
    const bool journal = QFileInfo::exists("/run/systemd/journal/socket");
    struct Case {
        QString setting;
        bool warns;
        bool makesDomains;
    } cases[] = {
        {"off", false, false},  {"", false, journal},    {"journal", !journal, journal},
        {"file:", true, false}, {"syslog", true, false}, {"stderr", false, true},
    };
    for (const auto& c : cases) {
        auto chosen = DiagnosticMessages::fromSetting(c.setting);
        EXPECT_EQ(!chosen, c.warns) << c.setting.toStdString();
        if (!chosen) {
            EXPECT_TRUE(chosen.faultText().endsWith("tracing is off")) << chosen.faultText().toStdString();
            EXPECT_FALSE(c.makesDomains) << c.setting.toStdString();
            continue;
        }
        auto service = *chosen;
        // Turned off by "off", tracing still gives a service, one whose createDomain returns null.
        // That null is handed to freeDomain all the same.
        DiagnosticDomain* domain = service->createDomain("d");
        EXPECT_EQ(domain != nullptr, c.makesDomains) << c.setting.toStdString();
        service->freeDomain(domain);
    }
}

// Letters go to upper case and each other byte that is not a digit becomes an underscore, so the
// two bytes of the é give two. F_ goes in front where the name would not start with a letter, or
// would equal a field the service writes itself, such as MESSAGE or HALVERD_DOMAIN. Names are cut
// at 64 characters, the journal's limit.
TEST(DiagnosticMessages, JournalFieldNamesAreValidAndDistinctFromTheJournalsOwn) {
    struct Case {
        QByteArray key;
        QByteArray field;
    } cases[] = {
        {"com.zelmor.message.signature", "COM_ZELMOR_MESSAGE_SIGNATURE"},
        {"already_OK9", "ALREADY_OK9"},
        {"9lives", "F_9LIVES"},
        {"_hidden", "F__HIDDEN"},
        {"", "F_"},
        {"message", "F_MESSAGE"},
        {"priority", "F_PRIORITY"},
        {"halverd.domain", "F_HALVERD_DOMAIN"},
        {"caf\xc3\xa9", "CAF__"},
        {QByteArray(80, 'a'), QByteArray(64, 'A')},
    };
    for (const auto& c : cases) EXPECT_EQ(DiagnosticMessages::journalFieldName(c.key), c.field) << c.key.constData();
}

TEST(DiagnosticMessages, RecordingServiceRecordsCallsAndFailsOnRequest) {
    RecordingDiagnosticMessages r;
    r.failCreateDomainNamed = "lost";
    logOne(r, "lost", "x", {{"k", "v"}});
    logOne(r, "kept", "y", {{"k", "v"}});
    // From here on a domain can be made but no message in it. So one of the three rounds is
    // logged, and a domain count of 0 shows that the domain was freed even without a message.
    r.failCreateMessage = true;
    logOne(r, "nomessage", "z", {});
    ASSERT_EQ(r.logged.size(), 1u);
    EXPECT_EQ(r.logged[0], (LoggedDiagnosticMessage{"kept", 5, "y", {{"k", "v"}}}));
    // The first call is the refused creation of "lost": failed calls are recorded too.
    EXPECT_FALSE(r.calls.front().succeeded);
    EXPECT_EQ(r.liveDomains, 0);
    EXPECT_EQ(r.liveMessages, 0);
}

TEST(DiagnosticMessages, SharedServiceCanBeReplaced) {
    auto mine = std::make_shared<RecordingDiagnosticMessages>();
    auto previous = DiagnosticMessages::setShared(mine);
    EXPECT_EQ(DiagnosticMessages::shared(), mine);
    // The shared service belongs to the whole process, so it is put back for the tests that
    // follow.
    DiagnosticMessages::setShared(previous);
    EXPECT_NE(DiagnosticMessages::shared(), mine);
}

// A run's result sets the priority, 6 for success and 3 for failure, whatever the level; run
// details get 5. Other messages use their own level, held to the journal's highest value, so 9
// becomes 7. Where a result is given twice, the first counts, hence "(failure)". Text is trimmed,
// and a missing one is replaced by a sentence made from the domain.
TEST(DiagnosticMessages, JournalFieldsTellSeverityKindAndOrigin) {
    const DiagnosticOrigin origin{"action/Example.cpp", 42, "run", fixedTime(), 7};
    const QByteArray run = "com.zelmor.halverd.action_run";
    const QByteArray sig = "com.zelmor.message.signature", res = "com.zelmor.message.result";
    struct Case {
        LoggedDiagnosticMessage message;
        QByteArray text, id, priority;
    } cases[] = {
        {{run, 5, "", {{sig, "com.example.A"}, {res, "success"}}},
         "Action com.example.A ran successfully",
         "e3cc20edbd00410199b2a53f4ae1aada",
         "6"},
        {{run, 5, " Enter the full name.\n", {{sig, "com.example.A"}, {res, "failure"}}},
         "Action com.example.A failed: Enter the full name.",
         "430b6e408c78419d9ce6295b4b8536ef",
         "3"},
        {{"com.example.a", 5, "", {{sig, "actionData"}, {res, "failure"}, {res, "success"}}},
         "Run details of com.example.a (failure)",
         "64d9d9d24f9945cb83809ba3510440df",
         "5"},
        {{"other", 2, "", {}}, "Trace in other", "e1dc273c0cff40a09e42bf284006292a", "2"},
        {{"other", 9, "50% %s", {}}, "50% %s", "e1dc273c0cff40a09e42bf284006292a", "7"},
    };
    for (const auto& c : cases) {
        const auto fields = DiagnosticMessages::journalFields(c.message, origin);
        // The range taken below needs nine fields to exist, so a shorter list has to end the test
        // here.
        ASSERT_GE(fields.size(), 9u);
        EXPECT_EQ(std::vector<QByteArray>(fields.begin(), fields.begin() + 9),
                  (std::vector<QByteArray>{"MESSAGE=" + c.text, "MESSAGE_ID=" + c.id, "PRIORITY=" + c.priority,
                                           "SYSLOG_IDENTIFIER=halverd", "CODE_FILE=action/Example.cpp", "CODE_LINE=42",
                                           "CODE_FUNC=run", "HALVERD_DOMAIN=" + c.message.domain,
                                           "HALVERD_LEVEL=" + QByteArray::number(c.message.level)}))
            << c.text.constData();
        // Each value adds two fields, itself and its key map, and repeated keys are not merged:
        // three values give 9 + 6 = 15.
        EXPECT_EQ(fields.size(), 9 + 2 * c.message.values.size());
    }
    const auto fields = DiagnosticMessages::journalFields(cases[1].message, origin);
    EXPECT_EQ(fields[9], "COM_ZELMOR_MESSAGE_SIGNATURE=com.example.A");
    // The field name has lost the dots and the case of the key, so the map is what leads back to
    // it.
    EXPECT_EQ(fields[10], "HALVERD_KEY_MAP=COM_ZELMOR_MESSAGE_SIGNATURE=com.zelmor.message.signature");
}

TEST(DiagnosticMessages, TheOriginIsTheCallersPlaceInTheSourceTreeAndTheClocksTime) {
    RecordingDiagnosticMessages r;
    r.setClock(fixedTime);
    DiagnosticDomain* domain = r.createDomain("d");
    DiagnosticMessage* message = r.createMessage(domain);
    // The log call must stay on the very next line; anything put between the two makes the
    // expected number wrong.
    const unsigned line = __LINE__ + 1;
    r.log(message, 5, "t");
    ASSERT_EQ(r.origins.size(), 1u);
    EXPECT_EQ(r.origins[0].file, "tests/core/DiagnosticMessagesTest.cpp");
    EXPECT_EQ(r.origins[0].line, line);
    EXPECT_TRUE(r.origins[0].function.contains("TestBody")) << r.origins[0].function.constData();
    EXPECT_EQ(r.origins[0].time, fixedTime());
    // Comparing two times compares the instants, whatever their zones, so the change to UTC needs
    // a check of its own.
    EXPECT_EQ(r.origins[0].time.timeSpec(), Qt::UTC);
    EXPECT_EQ(r.origins[0].pid, qint64(getpid()));
    r.freeMessage(message);
    r.freeDomain(domain);

    // An absolute path from another place is cut to the bare file name, while a relative one loses
    // just its leading "./" and keeps its folder.
    EXPECT_EQ(DiagnosticMessages::sourceFileName("/home/builder/src/action/QIMAddUser.cpp"), "QIMAddUser.cpp");
    EXPECT_EQ(DiagnosticMessages::sourceFileName("./action/QIMAddUser.cpp"), "action/QIMAddUser.cpp");
}
