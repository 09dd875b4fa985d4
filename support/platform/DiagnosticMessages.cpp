/*
 * Builds diagnostic messages step by step and hands them to the destination that HALVERD_TRACE
 * selects. A caller goes from createDomain() to createMessage(), setValue() and log(), then frees
 * the message and the domain; log() passes the collected parts to the virtual write(), where the
 * stderr, file and journal services differ. When tracing is off the domain is null, and the later
 * calls accept null and do nothing. shared() keeps one service for the process behind a mutex,
 * while the recording service notes the calls and can be told to fail.
 */
#include "support/platform/DiagnosticMessages.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <systemd/sd-journal.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace halverd {

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

bool journalRuns() { return QFileInfo::exists(QString::fromLatin1(kJournalSocket)); }

// Writes all of the bytes with one call where the system allows it, so that lines of
// processes sharing a file do not interleave.
void writeAll(int fd, const QByteArray& bytes) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    // A short write moves on instead of starting over: of 100 bytes with 60 taken, p advances by
    // 60 and the next call gets the remaining 40.
    while (left > 0) {
        ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            // A signal arrived before any byte went out, so the same range is tried again; any
            // other error drops the rest without a report.
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= n;
    }
}

// "off": nothing is made, so callers drop every message at once.
class OffDiagnostics final : public DiagnosticMessages {
public:
    DiagnosticDomain* createDomain(const QByteArray&) override { return nullptr; }
};

class StderrDiagnostics final : public DiagnosticMessages {
protected:
    void write(const LoggedDiagnosticMessage& message) override {
        writeAll(STDERR_FILENO, "halverd trace: " + jsonLine(message) + '\n');
    }
};

class FileDiagnostics final : public DiagnosticMessages {
public:
    explicit FileDiagnostics(QByteArray path) : path_(std::move(path)) {}

protected:
    void write(const LoggedDiagnosticMessage& message) override {
        // Opening for each message means that a file moved or deleted meanwhile is created again
        // at the next one; O_APPEND places each write at the current end, also with several
        // processes writing.
        int fd = ::open(path_.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::call_once(warned_, [&] {
                std::fprintf(stderr, "halverd: cannot write the trace file %s: %s\n", path_.constData(),
                             std::strerror(errno));
            });
            return;
        }
        writeAll(fd, jsonLine(message) + '\n');
        ::close(fd);
    }

private:
    QByteArray path_;
    std::once_flag warned_;
};

class JournalDiagnostics final : public DiagnosticMessages {
protected:
    void write(const LoggedDiagnosticMessage& message) override {
        std::vector<QByteArray> fields;
        fields.reserve(3 + 2 * message.values.size());
        fields.push_back("MESSAGE=" + message.text);
        // The journal takes syslog priorities 0 to 7, so a level of 9 is sent as 7 and one of -1
        // as 0.
        fields.push_back("PRIORITY=" + QByteArray::number(std::clamp(message.level, 0, 7)));
        fields.push_back("HALVERD_DOMAIN=" + message.domain);
        for (const auto& [key, value] : message.values) {
            QByteArray field = journalFieldName(key);
            fields.push_back(field + '=' + value);
            // Field names lose detail: disk-size and disk_size both become DISK_SIZE. The map
            // entry, here DISK_SIZE=disk-size, keeps the original key.
            fields.push_back("HALVERD_KEY_MAP=" + field + '=' + key);
        }
        std::vector<iovec> iov;
        iov.reserve(fields.size());
        // Each iovec borrows the buffer of a string in fields, so fields must stay alive and
        // unchanged until sd_journal_sendv() returns.
        for (QByteArray& f : fields) iov.push_back({f.data(), size_t(f.size())});
        sd_journal_sendv(iov.data(), int(iov.size()));
    }
};

std::mutex& sharedMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<DiagnosticMessages>& sharedService() {
    static std::shared_ptr<DiagnosticMessages> s;
    return s;
}

}  // namespace

DiagnosticMessages::~DiagnosticMessages() = default;

DiagnosticDomain* DiagnosticMessages::createDomain(const QByteArray& name) { return new DiagnosticDomain{name}; }

DiagnosticMessage* DiagnosticMessages::createMessage(DiagnosticDomain* domain) {
    return domain ? new DiagnosticMessage{domain->name, {}} : nullptr;
}

void DiagnosticMessages::setValue(DiagnosticMessage* message, const QByteArray& key, const QByteArray& value) {
    // Values are appended without a search, so a key set twice appears twice, in the order of the
    // calls.
    if (message) message->values.emplace_back(key, value);
}

void DiagnosticMessages::log(DiagnosticMessage* message, int level, const QByteArray& text) {
    if (message) write(LoggedDiagnosticMessage{message->domain, level, text, message->values});
}

void DiagnosticMessages::freeMessage(DiagnosticMessage* message) { delete message; }
void DiagnosticMessages::freeDomain(DiagnosticDomain* domain) { delete domain; }
void DiagnosticMessages::write(const LoggedDiagnosticMessage&) {}

std::shared_ptr<DiagnosticMessages> DiagnosticMessages::fromSetting(const QString& setting, QString* warning) {
    auto warn = [&](const QString& line) {
        if (warning) *warning = line;
        return std::make_shared<OffDiagnostics>();
    };
    // An unset or empty setting falls back to off without a warning, unlike an explicit "journal"
    // below. The cast gives both branches of the conditional one type.
    if (setting.isEmpty())
        return journalRuns() ? std::shared_ptr<DiagnosticMessages>(std::make_shared<JournalDiagnostics>())
                             : std::make_shared<OffDiagnostics>();
    if (setting == u"off") return std::make_shared<OffDiagnostics>();
    if (setting == u"stderr") return std::make_shared<StderrDiagnostics>();
    if (setting == u"journal") {
        if (journalRuns()) return std::make_shared<JournalDiagnostics>();
        return warn(QStringLiteral("HALVERD_TRACE=journal, but no journal runs here (%1 is missing); tracing is off")
                        .arg(QString::fromLatin1(kJournalSocket)));
    }
    if (setting.startsWith(u"file:")) {
        QString path = setting.mid(5);
        if (path.isEmpty()) return warn(QStringLiteral("HALVERD_TRACE=file: needs a path (file:PATH); tracing is off"));
        return std::make_shared<FileDiagnostics>(QFile::encodeName(path));
    }
    return warn(QStringLiteral("HALVERD_TRACE=%1 is not one of journal, stderr, file:PATH, off; tracing is off").arg(setting));
}

std::shared_ptr<DiagnosticMessages> DiagnosticMessages::shared() {
    std::lock_guard lock(sharedMutex());
    auto& service = sharedService();
    // The environment is read only while no service is set, so later changes to HALVERD_TRACE have
    // no effect until setShared() is given null.
    if (!service) {
        QString warning;
        service = fromSetting(QString::fromLocal8Bit(qgetenv("HALVERD_TRACE")), &warning);
        if (!warning.isEmpty()) std::fprintf(stderr, "halverd: %s\n", warning.toLocal8Bit().constData());
    }
    return service;
}

std::shared_ptr<DiagnosticMessages> DiagnosticMessages::setShared(std::shared_ptr<DiagnosticMessages> service) {
    std::lock_guard lock(sharedMutex());
    // Taken out under the same lock under which the replacement goes in, so that no shared() call
    // can come between, find null and build a service of its own.
    auto previous = std::move(sharedService());
    sharedService() = std::move(service);
    return previous;
}

// For example, "disk-size" becomes DISK_SIZE, "9lives" F_9LIVES and "message" F_MESSAGE. The loop
// works on bytes, so a two-byte UTF-8 letter becomes two underscores.
QByteArray DiagnosticMessages::journalFieldName(const QByteArray& key) {
    QByteArray field;
    field.reserve(key.size());
    for (char c : key) {
        if (c >= 'a' && c <= 'z') field += char(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) field += c;
        else field += '_';
    }
    // A field must begin with a letter, and must not be one that the journal or this service
    // sets itself.
    static const char* const reserved[] = {"MESSAGE", "MESSAGE_ID", "PRIORITY", "SYSLOG_IDENTIFIER",
                                           "SYSLOG_FACILITY", "SYSLOG_PID", "CODE_FILE", "CODE_LINE",
                                           "CODE_FUNC", "ERRNO"};
    bool clash = field.startsWith("HALVERD_") ||
                 std::any_of(std::begin(reserved), std::end(reserved), [&](const char* r) { return field == r; });
    if (field.isEmpty() || !(field[0] >= 'A' && field[0] <= 'Z') || clash) field.prepend("F_");
    // The journal refuses names longer than 64 characters. The cut comes after the prefix, so a
    // prefixed 64-character key loses its last two.
    return field.left(64);
}

QByteArray DiagnosticMessages::jsonLine(const LoggedDiagnosticMessage& message) {
    // Pairs in an array keep the order of the values and repeated keys, both of which a
    // QJsonObject would lose.
    QJsonArray values;
    for (const auto& [key, value] : message.values)
        values.append(QJsonArray{QString::fromUtf8(key), QString::fromUtf8(value)});
    QJsonObject object{{"domain", QString::fromUtf8(message.domain)},
                       {"level", message.level},
                       {"text", QString::fromUtf8(message.text)},
                       {"values", values}};
    // The compact form has no line breaks and escapes those inside strings, so each message stays
    // on one line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// --- The recording service --------------------------------------------------------------

DiagnosticDomain* RecordingDiagnosticMessages::createDomain(const QByteArray& name) {
    bool fail = failCreateDomain || (!failCreateDomainNamed.isEmpty() && failCreateDomainNamed == name);
    // Recorded before the early return, so a refused call shows up too, with false as its last
    // field.
    calls.push_back({Operation::CreateDomain, name, {}, {}, 0, {}, !fail});
    if (fail) return nullptr;
    ++liveDomains;
    return DiagnosticMessages::createDomain(name);
}

DiagnosticMessage* RecordingDiagnosticMessages::createMessage(DiagnosticDomain* domain) {
    bool fail = failCreateMessage || !domain;
    calls.push_back({Operation::CreateMessage, domain ? domain->name : QByteArray(), {}, {}, 0, {}, !fail});
    if (fail) return nullptr;
    ++liveMessages;
    return DiagnosticMessages::createMessage(domain);
}

void RecordingDiagnosticMessages::setValue(DiagnosticMessage* message, const QByteArray& key, const QByteArray& value) {
    calls.push_back({Operation::SetValue, message ? message->domain : QByteArray(), key, value, 0, {}, true});
    DiagnosticMessages::setValue(message, key, value);
}

void RecordingDiagnosticMessages::log(DiagnosticMessage* message, int level, const QByteArray& text) {
    calls.push_back({Operation::Log, message ? message->domain : QByteArray(), {}, {}, level, text, true});
    // The base class calls write() only for a real message, so a null one leaves an entry in calls
    // and none in logged.
    DiagnosticMessages::log(message, level, text);
}

void RecordingDiagnosticMessages::freeMessage(DiagnosticMessage* message) {
    // The domain name must be read before the base class deletes the message.
    calls.push_back({Operation::FreeMessage, message ? message->domain : QByteArray(), {}, {}, 0, {}, true});
    if (message) --liveMessages;
    DiagnosticMessages::freeMessage(message);
}

void RecordingDiagnosticMessages::freeDomain(DiagnosticDomain* domain) {
    calls.push_back({Operation::FreeDomain, domain ? domain->name : QByteArray(), {}, {}, 0, {}, true});
    if (domain) --liveDomains;
    DiagnosticMessages::freeDomain(domain);
}

void RecordingDiagnosticMessages::write(const LoggedDiagnosticMessage& message) { logged.push_back(message); }

}  // namespace halverd
