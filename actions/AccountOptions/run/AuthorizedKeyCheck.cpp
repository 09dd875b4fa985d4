/*
 * Runs an external program for one key, blocking the caller, and turns the way it ended into an
 * outcome. A failed start, a timeout or a crash says nothing about the key and gives ToolFailed;
 * only a normal exit leads to Invalid or Valid. Both settings are read from the environment at
 * each use, with nothing kept between calls.
 */
#include "actions/AccountOptions/run/AuthorizedKeyCheck.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace halverd::account_options {

QString sshKeygenProgram() {
    const QString set = qEnvironmentVariable("HALVERD_SSH_KEYGEN");
    return set.isEmpty() ? QStringLiteral("/usr/bin/ssh-keygen") : set;
}

int toolTimeoutSeconds() {
    bool ok = false;
    const int seconds = qEnvironmentVariable("HALVERD_TOOL_TIMEOUT").toInt(&ok);
    // Unset, non-numeric, zero and negative values fall back: "90" gives 90, "0" and "1m" give 60.
    return ok && seconds > 0 ? seconds : 60;
}

KeyCheck checkAuthorizedKey(const QString& line) {
    const QString program = sshKeygenProgram();
    QProcess process;
    // The program gets its arguments as they are (no shell) and an environment of its own.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, {QStringLiteral("-l"), QStringLiteral("-f"), QStringLiteral("-")});
    // Starting and finishing each get the full limit, so at 60 seconds these two waits can last
    // nearly 120.
    if (!process.waitForStarted(toolTimeoutSeconds() * 1000))
        return {KeyCheck::Outcome::ToolFailed, program + QStringLiteral(": ") + process.errorString()};
    process.write(line.toUtf8() + '\n');
    process.closeWriteChannel();
    if (!process.waitForFinished(toolTimeoutSeconds() * 1000)) {
        process.kill();
        // Without a limit here, so that the killed process has ended before `process` is
        // destroyed.
        process.waitForFinished(-1);
        return {KeyCheck::Outcome::ToolFailed,
                QStringLiteral("%1 did not finish within %2 seconds (HALVERD_TOOL_TIMEOUT)")
                    .arg(program)
                    .arg(toolTimeoutSeconds())};
    }
    if (process.exitStatus() != QProcess::NormalExit)
        return {KeyCheck::Outcome::ToolFailed, program + QStringLiteral(" crashed")};
    const QString said = QString::fromUtf8(process.readAllStandardError()).simplified();
    if (process.exitCode() != 0) return {KeyCheck::Outcome::Invalid, said};
    // One line read, one fingerprint printed: anything else is no single key.
    const QList<QByteArray> printed = process.readAllStandardOutput().trimmed().split('\n');
    if (printed.size() != 1 || printed.front().isEmpty()) return {KeyCheck::Outcome::Invalid, said};
    // The defaults of KeyCheck: Valid, with no detail.
    return {};
}

}  // namespace halverd::account_options
