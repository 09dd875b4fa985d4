#pragma once
// Runs a program as a pipeline does: arguments, an environment, standard input; collects its
// exit status and output.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace halverd::testing_support {

struct ProgramResult {
    int status = -1;  // -1: it crashed or did not finish
    QString out, err;
};

inline ProgramResult runProgram(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                                const QByteArray& input = {}) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    process.write(input);
    process.closeWriteChannel();
    ProgramResult result;
    if (!process.waitForFinished(120000)) return result;
    result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

}  // namespace halverd::testing_support
