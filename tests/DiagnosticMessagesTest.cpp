/*
 * Checks a tracing service that a setting string selects and that hands out domains and messages
 * as raw pointers, which the caller gives back. The helper logOne runs the full order of calls:
 * domain, message, values, log, then the message freed before its domain. The file and stderr
 * tests compare exact output, while others cover unusable settings, journal field names and a
 * recording service that can be told to fail. The last test swaps the shared service and restores
 * it.
 */
#include "support/platform/DiagnosticMessages.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace halverd;

namespace {

// Makes, fills, logs and frees one message the way callers do.
void logOne(DiagnosticMessages& service, const QByteArray& domainName, const QByteArray& text,
            const std::vector<std::pair<QByteArray, QByteArray>>& values) {
    // The domain can be null, as when tracing is off, and it is passed on unchecked, so the later
    // calls have to cope with null.
    DiagnosticDomain* domain = service.createDomain(domainName);
    DiagnosticMessage* message = service.createMessage(domain);
    for (const auto& [k, v] : values) service.setValue(message, k, v);
    service.log(message, 5, text);
    service.freeMessage(message);
    service.freeDomain(domain);
}

}  // namespace

TEST(DiagnosticMessages, FileSinkWritesOneJsonObjectALineWithValuesInSetOrder) {
    QTemporaryDir dir;
    const QString path = dir.filePath("trace.jsonl");
    QString warning;
    auto service = DiagnosticMessages::fromSetting("file:" + path, &warning);
    EXPECT_TRUE(warning.isEmpty());
    // The percent signs must come out as plain text, not as a format. The quotes and the line end
    // are escaped, the two bytes of the accented letter stay as they are, and the repeated b.key
    // is kept twice.
    logOne(*service, "com.zelmor.halverd.action_run", "50% \"done\" %s\n\xc3\xa9",
           {{"b.key", "2"}, {"a.key", "1"}, {"b.key", "again"}});
    logOne(*service, "other", "", {});
    // The service is still alive here, so each line must have reached the file by the time log
    // returns.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(),
              "{\"domain\":\"com.zelmor.halverd.action_run\",\"level\":5,\"text\":\"50% \\\"done\\\" %s\\n\xc3\xa9\","
              "\"values\":[[\"b.key\",\"2\"],[\"a.key\",\"1\"],[\"b.key\",\"again\"]]}\n"
              "{\"domain\":\"other\",\"level\":5,\"text\":\"\",\"values\":[]}\n");
}

TEST(DiagnosticMessages, StderrSinkWritesTheSameLine) {
    QTemporaryDir dir;
    QFile capture(dir.filePath("stderr"));
    ASSERT_TRUE(capture.open(QIODevice::ReadWrite));
    int saved = dup(STDERR_FILENO);
    dup2(capture.handle(), STDERR_FILENO);
    logOne(*DiagnosticMessages::fromSetting("stderr"), "d", "t", {{"k", "v"}});
    // Stderr is put back before the check, so that later output does not end up in the capture
    // file.
    dup2(saved, STDERR_FILENO);
    close(saved);
    // The duplicated descriptor shares its offset with the capture file, so the write left it at
    // the end.
    capture.seek(0);
    EXPECT_EQ(capture.readAll(), "halverd trace: {\"domain\":\"d\",\"level\":5,\"text\":\"t\",\"values\":[[\"k\",\"v\"]]}\n");
}

TEST(DiagnosticMessages, SettingsThatCannotBeUsedTurnTracingOffWithAWarning) {
    // The expected results depend on the machine: without a journal socket an empty setting turns
    // tracing off silently, but an explicit "journal" warns.
    const bool journal = QFileInfo::exists("/run/systemd/journal/socket");
    struct Case { QString setting; bool warns; bool makesDomains; } cases[] = {
        {"off", false, false},
        {"", false, journal},
        {"journal", !journal, journal},
        {"file:", true, false},
        {"syslog", true, false},
        {"stderr", false, true},
    };
    for (const auto& c : cases) {
        QString warning;
        auto service = DiagnosticMessages::fromSetting(c.setting, &warning);
        EXPECT_EQ(!warning.isEmpty(), c.warns) << c.setting.toStdString() << ": " << warning.toStdString();
        DiagnosticDomain* domain = service->createDomain("d");
        EXPECT_EQ(domain != nullptr, c.makesDomains) << c.setting.toStdString();
        service->freeDomain(domain);
    }
}

TEST(DiagnosticMessages, JournalFieldNamesAreValidAndDistinctFromTheJournalsOwn) {
    // Letters become upper case and each other byte that is not a digit or "_" becomes "_", so the
    // two-byte accented letter gives two. "F_" goes before an empty name, a leading digit or
    // underscore, and names already taken such as MESSAGE. 80 bytes are cut to 64.
    struct Case { QByteArray key; QByteArray field; } cases[] = {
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
    r.failCreateMessage = true;
    logOne(r, "nomessage", "z", {});
    ASSERT_EQ(r.logged.size(), 1u);
    EXPECT_EQ(r.logged[0], (LoggedDiagnosticMessage{"kept", 5, "y", {{"k", "v"}}}));
    EXPECT_FALSE(r.calls.front().succeeded);
    // The counts must end at 0 although some creations failed, so freeing what was never made may
    // not take them below it.
    EXPECT_EQ(r.liveDomains, 0);
    EXPECT_EQ(r.liveMessages, 0);
}

TEST(DiagnosticMessages, SharedServiceCanBeReplaced) {
    auto mine = std::make_shared<RecordingDiagnosticMessages>();
    auto previous = DiagnosticMessages::setShared(mine);
    EXPECT_EQ(DiagnosticMessages::shared(), mine);
    // The service is shared by the whole process, so tests that run later need the previous one
    // back.
    DiagnosticMessages::setShared(previous);
    EXPECT_NE(DiagnosticMessages::shared(), mine);
}
