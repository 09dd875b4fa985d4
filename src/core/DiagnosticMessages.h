#pragma once
// The diagnostic message service: structured trace messages made in a named domain, carrying
// string keys with string values, logged at a level with a text. Actions report their runs
// through it (the support category's sendTraceMessage()).
//
// Six operations, used in this order: createDomain, createMessage, setValue (any number of
// times), log, freeMessage, freeDomain. createDomain and createMessage may give none; callers
// then drop that message. Every handle that was created must be freed, in any order. Keys,
// values, domain names and texts are UTF-8. A text is never read as a format: every character
// of it, a percent sign included, is logged as it is.
//
// log() also takes the place in the code that logs (by default its own caller) and stamps the
// message with the time of the service's clock and the process id.
//
// Where messages go is chosen by the setting HALVERD_TRACE:
//   journal     the systemd journal (only where /run/systemd/journal/socket exists), with the
//               fields journalFields() lists: a readable MESSAGE, a MESSAGE_ID for the kind of
//               event, PRIORITY by severity, the caller's CODE_FILE/CODE_LINE/CODE_FUNC, and the
//               keys as journal field names (upper case, [A-Z0-9_], at most 64 characters); the
//               domain is kept in HALVERD_DOMAIN, the level in HALVERD_LEVEL and every key's
//               original spelling in a HALVERD_KEY_MAP field "FIELD=original key", in the order
//               the keys were set.
//   stderr      one line a message on standard error: "halverd trace: " and the JSON object below.
//   file:PATH   one JSON object a line appended to PATH:
//               {"time": T, "pid": P, "domain": D, "level": N, "text": T, "values": [[KEY, VALUE], ...]}
//               with the time in ISO 8601 (UTC, milliseconds) and the values in the order they
//               were set (a key set twice appears twice).
//   off         nothing is made: createDomain gives none.
// Without the setting: journal where the journal socket exists, otherwise off.

#include "core/Expected.h"
#include "core/SourceLocation.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace halverd {

// A domain and a message of the service. Made by createDomain/createMessage, released only by
// freeDomain/freeMessage. A message keeps its domain's name, so the two may be freed in any order.
struct DiagnosticDomain {
    QByteArray name;
};
struct DiagnosticMessage {
    QByteArray domain;
    std::vector<std::pair<QByteArray, QByteArray>> values;
};

// What one log call hands to a sink.
struct LoggedDiagnosticMessage {
    QByteArray domain;
    int level = 0;
    QByteArray text;
    std::vector<std::pair<QByteArray, QByteArray>> values;
    friend bool operator==(const LoggedDiagnosticMessage&, const LoggedDiagnosticMessage&) = default;
};

// Where and when one message was logged.
struct DiagnosticOrigin {
    QByteArray file;  // relative to the source tree
    unsigned line = 0;
    QByteArray function;
    QDateTime time;  // UTC
    qint64 pid = 0;
};

class DiagnosticMessages {
public:
    virtual ~DiagnosticMessages();

    virtual DiagnosticDomain* createDomain(const QByteArray& name);
    virtual DiagnosticMessage* createMessage(DiagnosticDomain* domain);
    virtual void setValue(DiagnosticMessage* message, const QByteArray& key, const QByteArray& value);
    virtual void log(DiagnosticMessage* message, int level, const QByteArray& text,
                     const SourceLocation& where = SourceLocation::current());
    virtual void freeMessage(DiagnosticMessage* message);
    virtual void freeDomain(DiagnosticDomain* domain);

    // The clock that stamps logged messages (tests set their own); the system's by default.
    using Clock = std::function<QDateTime()>;
    void setClock(Clock clock) { clock_ = std::move(clock); }

    // The process-wide service, made from HALVERD_TRACE at first use. A setting that cannot be
    // used (an unknown sink, "journal" without a journal) gives the "off" service and one warning
    // line on standard error.
    static std::shared_ptr<DiagnosticMessages> shared();
    // Replaces the process-wide service (tests); answers the one it replaced. Null restores the
    // service made from the setting at the next shared().
    static std::shared_ptr<DiagnosticMessages> setShared(std::shared_ptr<DiagnosticMessages> service);

    // The service a value of HALVERD_TRACE names, or a fault (one line, ending in "tracing is
    // off") when the value cannot be used as given; shared() then traces nothing. An empty value
    // is the default choice.
    static Expected<std::shared_ptr<DiagnosticMessages>> fromSetting(const QString& setting);

    // The journal field name that a key is stored under.
    static QByteArray journalFieldName(const QByteArray& key);

    // The JSON line (without its line feed) of the stderr and file sinks.
    static QByteArray jsonLine(const LoggedDiagnosticMessage& message, const DiagnosticOrigin& origin);

    // The fields ("NAME=value") the journal sink sends for a message, in order.
    static std::vector<QByteArray> journalFields(const LoggedDiagnosticMessage& message,
                                                 const DiagnosticOrigin& origin);

    // The name of a source file as the journal and traces show it: relative to the source tree.
    static QByteArray sourceFileName(const char* file);

protected:
    // Where a logged message goes. The base class keeps nothing.
    virtual void write(const LoggedDiagnosticMessage& message, const DiagnosticOrigin& origin);

private:
    Clock clock_;
};

// A service that records every call in order (tests). It can be told to fail createDomain
// (for every domain, or for one name) and createMessage.
class RecordingDiagnosticMessages : public DiagnosticMessages {
public:
    enum class Operation { CreateDomain, CreateMessage, SetValue, Log, FreeMessage, FreeDomain };
    struct Call {
        Operation operation;
        QByteArray domain;      // the domain's name (of the message's domain for message calls)
        QByteArray key;         // SetValue
        QByteArray value;       // SetValue
        int level = 0;          // Log
        QByteArray text;        // Log
        bool succeeded = true;  // CreateDomain/CreateMessage: whether a handle was given
    };

    DiagnosticDomain* createDomain(const QByteArray& name) override;
    DiagnosticMessage* createMessage(DiagnosticDomain* domain) override;
    void setValue(DiagnosticMessage* message, const QByteArray& key, const QByteArray& value) override;
    void log(DiagnosticMessage* message, int level, const QByteArray& text,
             const SourceLocation& where = SourceLocation::current()) override;
    void freeMessage(DiagnosticMessage* message) override;
    void freeDomain(DiagnosticDomain* domain) override;

    std::vector<Call> calls;
    std::vector<LoggedDiagnosticMessage> logged;
    std::vector<DiagnosticOrigin> origins;  // one for each logged message
    bool failCreateDomain = false;
    QByteArray failCreateDomainNamed;  // when not empty: only this domain fails
    bool failCreateMessage = false;
    // Handles made and not yet freed.
    int liveDomains = 0;
    int liveMessages = 0;

protected:
    void write(const LoggedDiagnosticMessage& message, const DiagnosticOrigin& origin) override;
};

// Installs a recording service as the process-wide one for its lifetime (tests).
class ScopedRecordingDiagnostics {
public:
    ScopedRecordingDiagnostics()
        : recorder_(std::make_shared<RecordingDiagnosticMessages>()),
          previous_(DiagnosticMessages::setShared(recorder_)) {}
    ~ScopedRecordingDiagnostics() { DiagnosticMessages::setShared(previous_); }
    ScopedRecordingDiagnostics(const ScopedRecordingDiagnostics&) = delete;
    ScopedRecordingDiagnostics& operator=(const ScopedRecordingDiagnostics&) = delete;
    RecordingDiagnosticMessages& operator*() const { return *recorder_; }
    RecordingDiagnosticMessages* operator->() const { return recorder_.get(); }

private:
    std::shared_ptr<RecordingDiagnosticMessages> recorder_;
    std::shared_ptr<DiagnosticMessages> previous_;
};

}  // namespace halverd
