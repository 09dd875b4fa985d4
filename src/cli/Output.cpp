/*
 * Writes a command's output and turns its result into an exit status, with one line on standard
 * error for a refusal. A failed writeStandardOutput() leaves its cause in a variable that
 * standardOutputRefusal() without a reason reads, so the refusal has to be made before another
 * write fails and replaces it.
 */
#include "cli/Output.h"
#include "core/HostText.h"
#include "core/PrintableText.h"

#include <QFile>

#include <cerrno>
#include <cstring>

namespace halverd::host {

void printLine(std::FILE* stream, const QString& line) {
    // What users, documents and the environment gave reaches the terminal without its controls.
    QByteArray bytes = printableLine(line).toUtf8();
    if (!bytes.endsWith('\n')) bytes += '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

Refusal usageRefusal(const QString& command, const QString& line) {
    // Both texts are filled in by one call, so a "%1" or "%2" inside the user's own text is not
    // replaced in turn.
    return {host::text("%1: %2 (see 'halverd %1 --help')").arg(command, line)};
}

ExitStatus usageError(const QString& command, const QString& line) { return finish(usageRefusal(command, line)); }

ExitStatus finish(const CommandResult<void>& result) {
    if (result) return ExitStatus::Success;
    const Refusal& refusal = result.fault();
    // The one place the command line says why it stopped: "halverd: LINE".
    printLine(stderr, QStringLiteral("halverd: ") + refusal.line);
    if (!refusal.followUp.isEmpty()) printLine(stderr, QStringLiteral("halverd: ") + refusal.followUp);
    return refusal.status;
}

namespace {
// The cause of the last write to standard output that failed (an errno), or 0.
int g_standardOutputError = 0;
}  // namespace

bool writeStandardOutput(const QByteArray& bytes) {
    // Cleared so that an older, unrelated error is not reported as the cause of this write.
    errno = 0;
    // The flush brings out errors that buffering would hide until exit. The stream's error mark
    // stays set, so after one failed write later calls answer false too, even for empty bytes;
    // errno may then be 0, and the refusal names no cause.
    const bool written =
        (bytes.isEmpty() || std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size())) &&
        std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!written) g_standardOutputError = errno;
    return written;
}

Refusal standardOutputRefusal(const QString& reason) {
    if (reason.isEmpty()) return {host::text("standard output: cannot be written")};
    return {host::text("standard output: cannot be written: %1").arg(reason)};
}

Refusal standardOutputRefusal() {
    return standardOutputRefusal(g_standardOutputError ? QString::fromLocal8Bit(std::strerror(g_standardOutputError))
                                                       : QString());
}

ExitStatus failStandardOutput(const QString& reason) { return finish(standardOutputRefusal(reason)); }

ExitStatus failStandardOutput() { return finish(standardOutputRefusal()); }

ExitStatus printHelp(const QString& text) {
    if (!writeStandardOutput(text.toUtf8())) return failStandardOutput();
    return ExitStatus::Success;
}

std::optional<QByteArray> readAllOf(std::FILE* stream) {
    QFile in;
    if (!in.open(stream, QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = in.readAll();
    // readAll() returns whatever it got before an error, so only this check tells a broken read
    // from a short or empty input.
    if (in.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
}

}  // namespace halverd::host
