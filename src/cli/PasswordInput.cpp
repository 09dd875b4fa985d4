#include "cli/PasswordInput.h"

#include "core/QIMCrypto.h"
#include "core/HostText.h"

#include <QByteArray>
#include <QStringDecoder>

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace halverd::host {

namespace {

// The terminal's settings while echo is off, so that an interrupt puts them back.
struct termios savedTerminal;
volatile sig_atomic_t echoOff = 0;

void restoreAndReraise(int signal) {
    if (echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Far more than any password; a stream that goes on past it (a file or device given by
// mistake) is refused instead of being read without end.
constexpr qsizetype kLongestReading = 64 * 1024;

// Everything up to the end of the stream; nothing when it cannot be read, and `tooLong` set
// when it goes on past kLongestReading.
std::optional<QByteArray> readAllBytes(int fd, bool* tooLong) {
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) return bytes;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        bytes.append(buffer, n);
        if (bytes.size() > kLongestReading) {
            *tooLong = true;
            return std::nullopt;
        }
    }
}

// One line from the terminal, without its line end; echo is off while it is typed.
std::optional<QByteArray> promptWithoutEcho(const char* prompt) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    struct termios quiet;
    if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return std::nullopt;
    quiet = savedTerminal;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;
    auto oldInt = std::signal(SIGINT, restoreAndReraise);
    auto oldTerm = std::signal(SIGTERM, restoreAndReraise);
    echoOff = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    QByteArray line;
    bool ended = false;
    for (;;) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            ended = true;
            break;
        }
        line += c;
    }
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    echoOff = 0;
    std::signal(SIGINT, oldInt);
    std::signal(SIGTERM, oldTerm);
    if (!ended && line.isEmpty()) return std::nullopt;
    if (line.endsWith('\r')) line.chop(1);
    return line;
}

}  // namespace

Expected<QString> readPasswordFromStandardInput() {
    // The bytes read are wiped on every way out, once they have been decoded or refused.
    QByteArray bytes, again;
    QString password;
    struct Wipe {
        QByteArray& bytes;
        QByteArray& again;
        QString& password;
        bool keepPassword = false;
        ~Wipe() {
            wipeBytes(bytes);
            wipeBytes(again);
            if (!keepPassword && !password.isEmpty())
                wipeBytes(password.data(), size_t(password.size()) * sizeof(QChar));
        }
    } wipe{bytes, again, password};
    auto refuse = [](const QString& why) { return Fault{why}; };
    if (isatty(STDIN_FILENO)) {
        std::optional<QByteArray> first = promptWithoutEcho(host::text("Password: ").toUtf8().constData());
        if (!first) return refuse(host::text("no password was typed"));
        bytes = std::move(*first);
        std::optional<QByteArray> second = promptWithoutEcho(host::text("Retype password: ").toUtf8().constData());
        if (second) again = std::move(*second);
        if (!second || again != bytes) return refuse(host::text("the two passwords differ; nothing was changed"));
    } else {
        bool tooLong = false;
        std::optional<QByteArray> all = readAllBytes(STDIN_FILENO, &tooLong);
        if (all) bytes = std::move(*all);
        if (tooLong)
            return refuse(
                host::text("goes on past %1 bytes, which no password does; nothing was changed").arg(kLongestReading));
        if (!all) return refuse(host::text("cannot be read"));
        if (bytes.endsWith('\n')) bytes.chop(1);
        if (bytes.endsWith('\r')) bytes.chop(1);
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    password = decoder(bytes);
    if (decoder.hasError()) return refuse(host::text("the password is not valid UTF-8 text"));
    if (password.contains(u'\n')) return refuse(host::text("the password holds more than one line"));
    // An empty reading is far more often a secret that did not reach the pipe than a choice.
    if (password.isEmpty())
        return refuse(host::text("no password was given (for an empty password use --unset password)"));
    wipe.keepPassword = true;
    return password;
}

}  // namespace halverd::host
