#pragma once
// Captures what the process writes to standard output or standard error while a piece of work
// runs in the test's own process.

#include <QByteArray>
#include <QTemporaryFile>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace halverd::testing_support {

inline QByteArray capturedOutput(std::FILE* stream, const std::function<void()>& work) {
    QTemporaryFile file;
    if (!file.open()) return QByteArray("<no temporary file>");
    std::fflush(stream);
    const int fd = fileno(stream);
    const int saved = dup(fd);
    dup2(file.handle(), fd);
    work();
    std::fflush(stream);
    dup2(saved, fd);
    close(saved);
    file.seek(0);
    return file.readAll();
}

}  // namespace halverd::testing_support
