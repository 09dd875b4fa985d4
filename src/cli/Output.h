#pragma once
// What every command writes besides its own output: its exit status, one line on standard
// error ("halverd: LINE"), bytes on standard output, and standard input read whole.

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <optional>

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

// The line on `stream`, with a line end, at once.
void printLine(std::FILE* stream, const QString& line);
// "halverd: LINE" on standard error; answers `status`.
ExitStatus fail(const QString& line, ExitStatus status = ExitStatus::BadUsage);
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
