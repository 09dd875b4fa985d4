/*
 * Carries trace messages from their making to one of several outputs: the journal, a file,
 * standard error or nowhere. A caller makes a domain, makes a message in it, sets values, logs it
 * and frees both; log() adds the origin and hands a copy to the virtual write(), where the outputs
 * differ. The process shares one service, chosen from HALVERD_TRACE at first use under a mutex,
 * unless another has been put in its place. The recording service at the end notes each call and
 * keeps the logged messages in memory instead of sending them.
 */
#include "core/DiagnosticMessages.h"
#include "core/FileManager.h"
#include "core/HostText.h"
#include "core/PrintableText.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <systemd/sd-journal.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace halverd {

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

bool journalRuns() { return QFileInfo::exists(QString::fromLatin1(kJournalSocket)); }

// "off": nothing is made, so callers drop every message at once.
class OffDiagnostics final : public DiagnosticMessages {
public:
    // The null domain carries through the other calls: createMessage() answers null for it, and
    // setValue(), log() and the free methods do nothing with a null pointer.
    DiagnosticDomain* createDomain(const QByteArray&) override { return nullptr; }
};

class StderrDiagnostics final : public DiagnosticMessages {
protected:
    void write(const LoggedDiagnosticMessage& message, const DiagnosticOrigin& origin) override {
        FileManager::writeAll(STDERR_FILENO, "halverd trace: " + jsonLine(message, origin) + '\n');
    }
};

class FileDiagnostics final : public DiagnosticMessages {
public:
    explicit FileDiagnostics(QByteArray path) : path_(std::move(path)) {}

protected:
    void write(const LoggedDiagnosticMessage& message, const DiagnosticOrigin& origin) override {
        // Not through another user's link or into their file in a shared folder (/tmp).
        const Expected<int> opened = FileManager::openForAppending(QFile::decodeName(path_), 0644);
        // The file is opened anew for each message and closed after it, so a failure loses this
        // message only and the next one tries again.
        if (!opened) {
            // The flag belongs to the service, so a path that cannot be written gives one line on
            // standard error and not one for each message.
            std::call_once(warned_, [&] {
                printErrorLine(QStringLiteral("halverd: cannot write the trace file %1: %2")
                                   .arg(QFile::decodeName(path_), opened.faultText()));
            });
            return;
        }
        FileManager::writeAll(*opened, jsonLine(message, origin) + '\n');
        ::close(*opened);
    }

private:
    QByteArray path_;
    std::once_flag warned_;
};

// The journal's client library is loaded at the first entry sent, not with the program: a run
// that sends none (no journal on a build server, tracing off) maps neither it nor the
// compression and crypto libraries it brings along, the larger part of a short run's start.
using JournalSend = decltype(&sd_journal_sendv);
JournalSend journalSend() {
    // The static is initialized once, even with several threads at the first entry. A failed load
    // is remembered too: send stays null and later messages are dropped without another try. The
    // library is not closed, since the pointer leads into it.
    static const JournalSend send = []() -> JournalSend {
        void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        return library ? reinterpret_cast<JournalSend>(dlsym(library, "sd_journal_sendv")) : nullptr;
    }();
    return send;
}

class JournalDiagnostics final : public DiagnosticMessages {
protected:
    void write(const LoggedDiagnosticMessage& message, const DiagnosticOrigin& origin) override {
        const JournalSend send = journalSend();
        if (!send) return;
        std::vector<QByteArray> fields = journalFields(message, origin);
        std::vector<iovec> iov;
        iov.reserve(fields.size());
        // Each iovec points into the bytes of a field without copying them, so `fields` must stay
        // alive and unchanged until the send returns. The lengths are explicit, so a value may
        // contain line ends.
        for (QByteArray& f : fields) iov.push_back({f.data(), size_t(f.size())});
        send(iov.data(), int(iov.size()));
    }
};

constexpr char kRunDomain[] = "com.zelmor.halverd.action_run";
constexpr char kSignatureKey[] = "com.zelmor.message.signature";
constexpr char kResultKey[] = "com.zelmor.message.result";

// The first value set under a key, or none.
const QByteArray* firstValue(const LoggedDiagnosticMessage& message, const char* key) {
    // The values are a list in which a key can occur more than once; the earliest entry decides.
    for (const auto& [k, v] : message.values)
        if (k == key) return &v;
    return nullptr;
}

// The kinds of event a message reports, each with its fixed journal message id.
struct EventKind {
    const char* messageId;
    int priority;  // -1: the level the message was logged at
};
// The kinds are told apart by their address, so they must be passed on by reference; a copy would
// match none of them in readableMessage(). Priorities 6 and 3 are the syslog levels for
// information and error.
constexpr EventKind kRunSucceeded{"e3cc20edbd00410199b2a53f4ae1aada", 6};
constexpr EventKind kRunFailed{"430b6e408c78419d9ce6295b4b8536ef", 3};
constexpr EventKind kRunDetails{"64d9d9d24f9945cb83809ba3510440df", -1};
constexpr EventKind kOtherTrace{"e1dc273c0cff40a09e42bf284006292a", -1};

// A line a person can read; never empty.
QByteArray readableMessage(const LoggedDiagnosticMessage& message, const EventKind& kind) {
    const QByteArray* signature = firstValue(message, kSignatureKey);
    const QByteArray* result = firstValue(message, kResultKey);
    const QByteArray text = message.text.trimmed();
    QByteArray line;
    // With the signature "Resize" and the text "done", a successful run reads "Action Resize ran
    // successfully: done"; without a text it ends before the colon.
    if (&kind == &kRunSucceeded || &kind == &kRunFailed) {
        line = "Action " + (signature ? *signature : QByteArray("(unknown)")) +
               (&kind == &kRunSucceeded ? " ran successfully" : " failed");
    } else if (&kind == &kRunDetails) {
        line = "Run details of " + message.domain + (result ? " (" + *result + ")" : QByteArray());
    } else {
        // The line stays empty when there is a text, so that the text below stands alone without a
        // leading colon.
        line = text.isEmpty() ? "Trace in " + message.domain : QByteArray();
    }
    if (!text.isEmpty()) line += (line.isEmpty() ? "" : ": ") + text;
    return line;
}

const EventKind& kindOf(const LoggedDiagnosticMessage& message) {
    // The result counts only in the run domain and only when it is exactly "success" or "failure".
    // It is tested before the signature, so a finished run is not taken for details even if its
    // signature is "actionData".
    const QByteArray* result = firstValue(message, kResultKey);
    if (message.domain == kRunDomain && result && *result == "success") return kRunSucceeded;
    if (message.domain == kRunDomain && result && *result == "failure") return kRunFailed;
    const QByteArray* signature = firstValue(message, kSignatureKey);
    if (signature && *signature == "actionData") return kRunDetails;
    return kOtherTrace;
}

std::mutex& sharedMutex() {
    // A static inside a function is made at its first use, so a trace sent while other statics are
    // being initialized finds it ready.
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
    // The message copies the domain's name and keeps no pointer to the domain, so the two may be
    // freed in either order. The caller owns the message until freeMessage().
    return domain ? new DiagnosticMessage{domain->name, {}} : nullptr;
}

void DiagnosticMessages::setValue(DiagnosticMessage* message, const QByteArray& key, const QByteArray& value) {
    // Appends without looking for the key: values keep their order, and a repeated key keeps each
    // of its values.
    if (message) message->values.emplace_back(key, value);
}

void DiagnosticMessages::log(DiagnosticMessage* message, int level, const QByteArray& text,
                             const SourceLocation& where) {
    if (!message) return;
    // The clock, when one is set, stands in for the system time; either way the origin holds UTC.
    DiagnosticOrigin origin{sourceFileName(where.file_name()), where.line(), where.function_name(),
                            (clock_ ? clock_() : QDateTime::currentDateTimeUtc()).toUTC(), qint64(::getpid())};
    // write() gets a copy of the values, and the message itself is neither emptied nor freed, so
    // it can be given more values and logged again.
    write(LoggedDiagnosticMessage{message->domain, level, text, message->values}, origin);
}

void DiagnosticMessages::freeMessage(DiagnosticMessage* message) { delete message; }
void DiagnosticMessages::freeDomain(DiagnosticDomain* domain) { delete domain; }
void DiagnosticMessages::write(const LoggedDiagnosticMessage&, const DiagnosticOrigin&) {}

Expected<std::shared_ptr<DiagnosticMessages>> DiagnosticMessages::fromSetting(const QString& setting) {
    using Service = std::shared_ptr<DiagnosticMessages>;
    // With no setting, a missing journal turns tracing off without a word; asking for the journal
    // by name where none runs gives a fault instead.
    if (setting.isEmpty())
        return journalRuns() ? Service(std::make_shared<JournalDiagnostics>())
                             : Service(std::make_shared<OffDiagnostics>());
    if (setting == u"off") return Service(std::make_shared<OffDiagnostics>());
    if (setting == u"stderr") return Service(std::make_shared<StderrDiagnostics>());
    if (setting == u"journal") {
        if (journalRuns()) return Service(std::make_shared<JournalDiagnostics>());
        return Fault{host::text("HALVERD_TRACE=journal, but no journal runs here (%1 is missing); tracing is off")
                         .arg(QString::fromLatin1(kJournalSocket))};
    }
    if (setting.startsWith(u"file:")) {
        // Drops the five characters of "file:", so "file:/tmp/t.log" gives "/tmp/t.log". The path
        // is not opened here: one that cannot be written shows only at the first message.
        QString path = setting.mid(5);
        if (path.isEmpty()) return Fault{host::text("HALVERD_TRACE=file: needs a path (file:PATH); tracing is off")};
        return Service(std::make_shared<FileDiagnostics>(QFile::encodeName(path)));
    }
    return Fault{
        host::text("HALVERD_TRACE=%1 is not one of journal, stderr, file:PATH, off; tracing is off").arg(setting)};
}

std::shared_ptr<DiagnosticMessages> DiagnosticMessages::shared() {
    // The lock is held while the service is chosen, so threads that arrive together get the same
    // one and the setting is read once.
    std::lock_guard lock(sharedMutex());
    auto& service = sharedService();
    if (!service) {
        Expected<std::shared_ptr<DiagnosticMessages>> chosen =
            fromSetting(QString::fromLocal8Bit(qgetenv("HALVERD_TRACE")));
        if (chosen) {
            service = std::move(*chosen);
        } else {
            printErrorLine(QStringLiteral("halverd: ") + chosen.faultText());
            // The substitute is stored like a chosen service, so the fault is printed once and not
            // at each later call.
            service = std::make_shared<OffDiagnostics>();
        }
    }
    return service;
}

std::shared_ptr<DiagnosticMessages> DiagnosticMessages::setShared(std::shared_ptr<DiagnosticMessages> service) {
    std::lock_guard lock(sharedMutex());
    // The previous service goes back to the caller, who can restore it later; it is null when none
    // had been chosen yet. Setting null makes the next shared() read the setting again.
    auto previous = std::move(sharedService());
    sharedService() = std::move(service);
    return previous;
}

QByteArray DiagnosticMessages::journalFieldName(const QByteArray& key) {
    // Makes a name the journal accepts: capital letters, digits and underscores.
    // "com.zelmor.message.signature" becomes "COM_ZELMOR_MESSAGE_SIGNATURE".
    QByteArray field;
    field.reserve(key.size());
    for (char c : key) {
        if (c >= 'a' && c <= 'z')
            field += char(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            field += c;
        else
            field += '_';
    }
    // A field must begin with a letter, and must not be one that the journal or this service
    // sets itself.
    static const char* const reserved[] = {"MESSAGE",         "MESSAGE_ID", "PRIORITY",  "SYSLOG_IDENTIFIER",
                                           "SYSLOG_FACILITY", "SYSLOG_PID", "CODE_FILE", "CODE_LINE",
                                           "CODE_FUNC",       "ERRNO"};
    bool clash = field.startsWith("HALVERD_") ||
                 std::any_of(std::begin(reserved), std::end(reserved), [&](const char* r) { return field == r; });
    // "message" would become the reserved MESSAGE and turns into "F_MESSAGE"; "2x" gives "F_2X",
    // and an empty key "F_".
    if (field.isEmpty() || !(field[0] >= 'A' && field[0] <= 'Z') || clash) field.prepend("F_");
    // The journal takes names of at most 64 characters. The cut comes after the prefix, so that
    // the prefix is counted too.
    return field.left(64);
}

QByteArray DiagnosticMessages::jsonLine(const LoggedDiagnosticMessage& message, const DiagnosticOrigin& origin) {
    QJsonArray values;
    for (const auto& [key, value] : message.values)
        values.append(QJsonArray{QString::fromUtf8(key), QString::fromUtf8(value)});
    QJsonObject object{{"time", origin.time.toUTC().toString(Qt::ISODateWithMs)},
                       {"pid", origin.pid},
                       {"domain", QString::fromUtf8(message.domain)},
                       {"level", message.level},
                       {"text", QString::fromUtf8(message.text)},
                       {"values", values}};
    // The compact form has no line breaks, and those inside a text are escaped, so a message is
    // always one line; the callers add the line end.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::vector<QByteArray> DiagnosticMessages::journalFields(const LoggedDiagnosticMessage& message,
                                                          const DiagnosticOrigin& origin) {
    const EventKind& kind = kindOf(message);
    // A kind with a priority of its own overrides the message's level. Otherwise the level is
    // brought into the journal's range of 0 to 7: 9 becomes 7 and -2 becomes 0. HALVERD_LEVEL
    // below keeps the level as it was given.
    const int priority = kind.priority >= 0 ? kind.priority : std::clamp(message.level, 0, 7);
    std::vector<QByteArray> fields;
    fields.reserve(10 + 2 * message.values.size());
    fields.push_back("MESSAGE=" + readableMessage(message, kind));
    fields.push_back(QByteArray("MESSAGE_ID=") + kind.messageId);
    fields.push_back("PRIORITY=" + QByteArray::number(priority));
    fields.push_back("SYSLOG_IDENTIFIER=halverd");
    fields.push_back("CODE_FILE=" + origin.file);
    fields.push_back("CODE_LINE=" + QByteArray::number(origin.line));
    fields.push_back("CODE_FUNC=" + origin.function);
    fields.push_back("HALVERD_DOMAIN=" + message.domain);
    fields.push_back("HALVERD_LEVEL=" + QByteArray::number(message.level));
    for (const auto& [key, value] : message.values) {
        QByteArray field = journalFieldName(key);
        fields.push_back(field + '=' + value);
        // Different keys can end in the same field name, as "a.b" and "a_b" both give A_B, so each
        // value is followed by an entry that names its original key.
        fields.push_back("HALVERD_KEY_MAP=" + field + '=' + key);
    }
    return fields;
}

QByteArray DiagnosticMessages::sourceFileName(const char* file) {
    // The build gives the compiler the source tree's own paths (-fmacro-prefix-map); a name
    // that is still absolute keeps only its last part, so that no build path is shown.
    QByteArray name(file ? file : "");
    // "/build/src/core/Bundle.cpp" gives "Bundle.cpp", while the relative "src/core/Bundle.cpp" is
    // kept whole. A null name gives an empty one.
    if (name.startsWith('/')) name = name.mid(name.lastIndexOf('/') + 1);
    while (name.startsWith("./")) name.remove(0, 2);
    return name;
}

// --- The recording service --------------------------------------------------------------

DiagnosticDomain* RecordingDiagnosticMessages::createDomain(const QByteArray& name) {
    bool fail = failCreateDomain || (!failCreateDomainNamed.isEmpty() && failCreateDomainNamed == name);
    // The call is noted before a failure returns, with its outcome as the last field, so refused
    // attempts show up in the record too.
    calls.push_back({Operation::CreateDomain, name, {}, {}, 0, {}, !fail});
    if (fail) return nullptr;
    // Counts only domains really made; freeDomain() takes one off for each that is not null, so
    // zero means that all were freed.
    ++liveDomains;
    return DiagnosticMessages::createDomain(name);
}

DiagnosticMessage* RecordingDiagnosticMessages::createMessage(DiagnosticDomain* domain) {
    // A null domain counts as a failure, just as the base class answers it with null.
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

void RecordingDiagnosticMessages::log(DiagnosticMessage* message, int level, const QByteArray& text,
                                      const SourceLocation& where) {
    // Noted even for a null message. The base class's log() then calls write() below only for a
    // real one, so `calls` can hold more log entries than `logged` has messages.
    calls.push_back({Operation::Log, message ? message->domain : QByteArray(), {}, {}, level, text, true});
    DiagnosticMessages::log(message, level, text, where);
}

void RecordingDiagnosticMessages::freeMessage(DiagnosticMessage* message) {
    // The domain name must be copied before the base class deletes the message.
    calls.push_back({Operation::FreeMessage, message ? message->domain : QByteArray(), {}, {}, 0, {}, true});
    if (message) --liveMessages;
    DiagnosticMessages::freeMessage(message);
}

void RecordingDiagnosticMessages::freeDomain(DiagnosticDomain* domain) {
    calls.push_back({Operation::FreeDomain, domain ? domain->name : QByteArray(), {}, {}, 0, {}, true});
    if (domain) --liveDomains;
    DiagnosticMessages::freeDomain(domain);
}

void RecordingDiagnosticMessages::write(const LoggedDiagnosticMessage& message, const DiagnosticOrigin& origin) {
    // Both lists grow together, so the message and the origin at the same index belong to one
    // log() call.
    logged.push_back(message);
    origins.push_back(origin);
}

}  // namespace halverd
