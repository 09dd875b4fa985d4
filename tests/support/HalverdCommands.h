#pragma once
// The halverd program as a pipeline and a person use it: spawned with a controlled environment
// (no display, no platform plug-in chosen), its exit codes, lines, outputs and files. The fixture
// of the command-line test programs.
#include "core/Bundle.h"
#include "core/PropertyList.h"

#include "support/Files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <vector>

namespace halverd::testing {

inline const QString kAddUser = QStringLiteral("com.zelmor.halverd.action.AddUser");
inline const QString kSecret = QStringLiteral("Tr0ub4dor&3-xyzzy");
inline const QString kPlaceholder = QString(8, QChar(0x2022));

struct Program {
    int status = -1;
    QByteArray out;
    QString err;
};

inline Value document(Array actions) {
    return Value(Dictionary{{"formatVersion", 1}, {"actions", std::move(actions)}});
}

inline Value addUser(Dictionary parameters) {
    return Value(Dictionary{{"bundleIdentifier", kAddUser}, {"parameters", std::move(parameters)}});
}

inline Dictionary completeAccount(Value password) {
    return Dictionary{{"userName", "Jane Doe"},  {"shortName", "jane"},   {"password", std::move(password)},
                      {"isAdministrator", true}, {"autoLoginUser", true}, {"userImagePath", "/pictures/jane.png"}};
}

class HalverdCommands : public ::testing::Test {
protected:
    // The environment of a run of the program: only what it needs (no DISPLAY, no
    // WAYLAND_DISPLAY, no QT_QPA_PLATFORM), with the extra variables over it.
    QProcessEnvironment programEnvironment(const std::map<QString, QString>& extra = {}) const {
        QProcessEnvironment env;
        const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (system.contains(name)) env.insert(name, system.value(name));
        env.insert("HOME", dir.path());
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        env.insert("HALVERD_KEY_FILE", dir.filePath("config/crypto.key"));
        env.insert("HALVERD_TRACE", "off");
        env.insert("HALVERD_PLUGIN_PATH", QStringLiteral(HALVERD_BUILD_PLUGIN_DIR));
        env.insert("LANGUAGE", "en");
        env.insert("LC_ALL", "C.UTF-8");
        for (const auto& [name, value] : extra) env.insert(name, value);
        return env;
    }

    // Runs the program with the given arguments and standard input, in programEnvironment(extra).
    Program halverd(const QStringList& args, const QByteArray& input = {}, const std::map<QString, QString>& extra = {},
                    bool limitFileSize = false) {
        QProcess process;
        process.setProcessEnvironment(programEnvironment(extra));
        process.setWorkingDirectory(dir.path());
        if (limitFileSize) {
            // No file of the child may grow past 64 bytes: every write of a document or output
            // fails part-way, as on a full disk.
            // The signal a write past the limit raises is left as it is by default: the program
            // itself must turn it into a failed write.
            process.setChildProcessModifier([] {
                struct rlimit limit = {64, 64};
                setrlimit(RLIMIT_FSIZE, &limit);
            });
        }
        process.start(QStringLiteral(HALVERD_BINARY), args);
        process.write(input);
        process.closeWriteChannel();
        Program result;
        if (!process.waitForFinished(120000)) return result;
        result.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        result.out = process.readAllStandardOutput();
        result.err = QString::fromUtf8(process.readAllStandardError());
        seen += result.out;
        seen += result.err.toUtf8();
        return result;
    }

    QString path(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }

    Dictionary storedParameters(const QString& workflow, size_t index = 0) {
        Expected<Value> root = propertyListFromData(readFile(workflow));
        if (!root || !root->dictionary()) return {};
        const Value actions = root->dictionary()->value(u"actions");
        if (!actions.array() || actions.array()->size() <= index) return {};
        const Value parameters = (*actions.array())[index].dictionary()->value(u"parameters");
        return parameters.dictionary() ? *parameters.dictionary() : Dictionary();
    }

    // The clear password must be in no output seen and in no file of the folder.
    void expectSecretNowhere() {
        EXPECT_FALSE(seen.contains(kSecret.toUtf8())) << "an output showed the password";
        QDirIterator files(dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString file = files.next();
            EXPECT_FALSE(readFile(file).contains(kSecret.toUtf8())) << file.toStdString();
        }
    }

    QString localized(const char* key) {
        auto bundle = Bundle::bundleWithPath(QStringLiteral(HALVERD_BUILD_PLUGIN_DIR "/AddUser.halverdaction")).value();
        qputenv("LANGUAGE", "en");
        return bundle ? bundle->localizedStringForKey(QString::fromUtf8(key), {}, {}) : QString();
    }

    // How a raw run's standard output is set up.
    enum class RawOutput { Pipe, Closed, PipeWithoutReader, FileOfFourBytesAtMost };
    struct RawProgram {
        int status = -1;
        QByteArray out, err;
    };
    // Runs the program with arguments and environment entries as bytes (which need be no UTF-8
    // text), in the test's folder, with standard input empty.
    RawProgram rawHalverd(const std::vector<QByteArray>& args, const std::vector<QByteArray>& extraEnvironment = {},
                          RawOutput output = RawOutput::Pipe) {
        std::vector<QByteArray> environment = {
            "HOME=" + QFile::encodeName(dir.path()),
            "HALVERD_KEY_FILE=" + QFile::encodeName(dir.filePath("config/crypto.key")),
            "HALVERD_TRACE=off",
            "HALVERD_PLUGIN_PATH=" HALVERD_BUILD_PLUGIN_DIR,
            "LANGUAGE=en",
            "LC_ALL=C.UTF-8"};
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<QByteArray> argv = {HALVERD_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp, envp;
        for (QByteArray& a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        for (QByteArray& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const QByteArray folder = QFile::encodeName(dir.path());
        const QByteArray outFile = QFile::encodeName(dir.filePath("raw-output"));
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
        ::close(in[1]);  // standard input is empty
        if (output == RawOutput::PipeWithoutReader) ::close(out[0]);
        const pid_t child = fork();
        if (child == 0) {
            // Only calls that are safe after a fork, until the program starts.
            ::chdir(folder.constData());
            ::dup2(in[0], STDIN_FILENO);
            if (output == RawOutput::Closed) {
                ::close(STDOUT_FILENO);
            } else if (output == RawOutput::FileOfFourBytesAtMost) {
                const int fd = ::open(outFile.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(fd, STDOUT_FILENO);
                struct rlimit limit = {4, 4};
                setrlimit(RLIMIT_FSIZE, &limit);
            } else {
                ::dup2(out[1], STDOUT_FILENO);
            }
            // A reader gone away is then a failed write (EPIPE), as in a pipeline that ignores
            // the signal, instead of the end of the program.
            if (output == RawOutput::PipeWithoutReader) std::signal(SIGPIPE, SIG_IGN);
            ::dup2(err[1], STDERR_FILENO);
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        RawProgram result;
        auto drain = [](int fd, QByteArray& into) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                into.append(buffer, n);
            }
            ::close(fd);
        };
        if (output != RawOutput::PipeWithoutReader) drain(out[0], result.out);
        drain(err[0], result.err);
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    QTemporaryDir dir;
    QByteArray seen;
};

// The automatic-login key of the tests, and the password a blob made with it holds.
inline constexpr char kBlobKeyHex[] = "0102030405060708090a0b";
inline QByteArray passwordInBlob(const Value& blob) {
    const std::optional<QByteArray> data = blob.data();
    if (!data) return {};
    const QByteArray key = QByteArray::fromHex(kBlobKeyHex);
    QByteArray clear;
    for (qsizetype i = 0; i < data->size(); ++i) {
        const char c = char((*data)[i] ^ key[i % key.size()]);
        if (c == '\0') break;
        clear += c;
    }
    return clear;
}
inline Value firstRecordBlob(const QByteArray& items) {
    Expected<Value> parsed = propertyListFromData(items);
    if (!parsed || !parsed->array() || parsed->array()->empty()) return {};
    const Value records = parsed->array()->front().dictionary()->value(u"kUserArrayKey");
    if (!records.array() || records.array()->empty()) return {};
    return records.array()->front().dictionary()->value(u"autologinDataBlob");
}

}  // namespace halverd::testing
