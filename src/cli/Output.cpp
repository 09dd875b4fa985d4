#include "cli/Output.h"
#include "core/HostText.h"
#include "core/PrintableText.h"

#include <QFile>

namespace halverd::host {

void printLine(std::FILE* stream, const QString& line) {
    // What users, documents and the environment gave reaches the terminal without its controls.
    QByteArray bytes = printableLine(line).toUtf8();
    if (!bytes.endsWith('\n')) bytes += '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

ExitStatus fail(const QString& line, ExitStatus status) {
    printLine(stderr, QStringLiteral("halverd: ") + line);
    return status;
}

ExitStatus usageError(const QString& command, const QString& line) {
    return fail(host::text("%1: %2 (see 'halverd %1 --help')").arg(command, line));
}

bool writeStandardOutput(const QByteArray& bytes) {
    if (!bytes.isEmpty() && std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) != size_t(bytes.size()))
        return false;
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

ExitStatus failStandardOutput() { return fail(host::text("standard output: cannot be written")); }

ExitStatus printHelp(const QString& text) {
    if (!writeStandardOutput(text.toUtf8())) return failStandardOutput();
    return ExitStatus::Success;
}

std::optional<QByteArray> readAllOf(std::FILE* stream) {
    QFile in;
    if (!in.open(stream, QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = in.readAll();
    if (in.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
}

}  // namespace halverd::host
