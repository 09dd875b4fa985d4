#pragma once
// What every command writes besides its own output: its exit status, one line on standard
// error ("halverd: LINE"), bytes on standard output, and standard input read whole.

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <optional>
#include <utility>
#include <variant>

namespace halverd::host {

// The exit status of the program and of each command.
enum class ExitStatus {
    Success = 0,
    // An action's run failed: its localized text on standard error, nothing written.
    ActionFailed = 1,
    // Bad usage, or a document or input that cannot be read or is invalid, or an output that
    // cannot be written: one line naming the file and the fault, nothing written.
    BadUsage = 2,
};

inline int exitCode(ExitStatus status) { return static_cast<int>(status); }

// Why a command stops: the line it prints on standard error ("halverd: LINE") and its exit
// status. Its steps hand it up; the command prints it once, at its top (see finish()).
struct Refusal {
    QString line;
    ExitStatus status = ExitStatus::BadUsage;
    // A second line that tells more, printed after the first the same way; none when empty.
    QString followUp = {};
};

// The result of a step of a command: a value, or the refusal that stops the command. A refusal
// converts to the result of any type, so that HALVERD_TRY hands it up as it does a fault:
//
//     ExportRequest request = HALVERD_TRY(parseRequest(options));
template <typename T>
class [[nodiscard]] CommandResult {
public:
    CommandResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    CommandResult(Refusal refusal) : state_(std::in_place_index<1>, std::move(refusal)) {}

    explicit operator bool() const { return state_.index() == 0; }
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    T* operator->() { return &value(); }
    // The refusal; only when there is no value.
    const Refusal& fault() const { return std::get<1>(state_); }

private:
    std::variant<T, Refusal> state_;
};

template <>
class [[nodiscard]] CommandResult<void> {
public:
    CommandResult() = default;
    CommandResult(Refusal refusal) : refusal_(std::move(refusal)) {}

    explicit operator bool() const { return !refusal_; }
    void value() const {}
    const Refusal& fault() const { return *refusal_; }

private:
    std::optional<Refusal> refusal_;
};

inline Refusal refusal(const QString& line, ExitStatus status = ExitStatus::BadUsage) { return {line, status}; }
// A usage error of `command`, pointing to its help.
Refusal usageRefusal(const QString& command, const QString& line);
// An output that could not be written to standard output, with the cause of the last write
// that failed (a full disk, a closed output), or with `reason`.
Refusal standardOutputRefusal();
Refusal standardOutputRefusal(const QString& reason);
// Prints the refusal's line on standard error and answers its exit status; success when the
// command went through.
ExitStatus finish(const CommandResult<void>& result);

// The line on `stream`, with a line end, at once.
void printLine(std::FILE* stream, const QString& line);
// A usage error of `command`, pointing to its help.
ExitStatus usageError(const QString& command, const QString& line);
// The bytes on standard output; false when they could not be written.
bool writeStandardOutput(const QByteArray& bytes);
// The line of an output that could not be written to standard output, with the cause of the
// last write that failed (a full disk, a closed output), or with `reason`.
ExitStatus failStandardOutput();
ExitStatus failStandardOutput(const QString& reason);
// A help text (or the version) on standard output: success, or the error of a write that
// failed (a full disk, a closed output, a reader gone away).
ExitStatus printHelp(const QString& text);
// Everything `stream` gives; nothing when it cannot be read.
std::optional<QByteArray> readAllOf(std::FILE* stream);

}  // namespace halverd::host
