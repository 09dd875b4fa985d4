// Create Accounts with many accounts in one image (which hashes the passwords on worker threads
// and writes the account entries itself, reading and writing each account file once), beside
// the shadow tools doing the same job on a copy of the same image: `newusers` (one run for all)
// and a loop of `useradd` and `chpasswd` (one run each per account). The tools run in a mount namespace of their own in
// which the copy's etc and home are bind-mounted over this machine's (their --root would need PAM's modules inside the
// image), with this machine's PAM settings copied into the copy's etc. All hash with yescrypt at its default cost.
// Needs root (and unshare); prints seconds per case and the ratio to newusers.
//     build/bench/AccountsBenchmark [COUNTS...]        (default: 10 100 1000)
// Goal: at 1000 accounts, Create Accounts within 0.25x the time of newusers.
#include "actions/CreateAccounts/run/CreateAccountsAction.h"
#include "core/Bundle.h"
#include "core/QIMCrypto.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace halverd;

namespace {

const QString kFixture = QStringLiteral(HALVERD_SOURCE_DIR "/tests/fixtures/debian12-root");

QString freshImage(const QTemporaryDir& dir, const QString& name) {
    const QString root = dir.filePath(name);
    QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), kFixture, root});
    QDir(root).mkpath(QStringLiteral("home"));
    ::chmod(QFile::encodeName(root + "/etc/shadow").constData(), 0640);
    return root;
}

double seconds(const std::function<bool()>& job) {
    const auto start = std::chrono::steady_clock::now();
    if (!job()) {
        std::fprintf(stderr, "a case failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool runTool(const QString& program, const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(program, arguments);
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(-1);
    if (process.exitCode() != 0)
        std::fprintf(stderr, "%s: %s\n", qPrintable(program), process.readAllStandardError().constData());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "AccountsBenchmark makes accounts in image roots: run it as root\n");
        return 1;
    }
    QTemporaryDir dir;
    qputenv("HALVERD_KEY_FILE", QFile::encodeName(dir.filePath(QStringLiteral("key"))));
    QList<int> counts;
    for (int i = 1; i < argc; ++i) counts.append(std::atoi(argv[i]));
    if (counts.isEmpty()) counts = {10, 100, 1000};
    const QString secret = QStringLiteral("c0rrect-h0rse");
    const QByteArray crypt = *QIMCrypto::encryptString(secret);

    std::printf("%-9s %12s %12s %14s %10s\n", "accounts", "halverd s", "newusers s", "useradd loop s", "vs newusers");
    for (const int n : counts) {
        Array records;
        QByteArray newusersInput, chpasswdInput;
        for (int i = 0; i < n; ++i) {
            const QString name = QStringLiteral("user%1").arg(i);
            records.push_back(Value(Dictionary{
                {"userName", QStringLiteral("User %1").arg(i)}, {"shortName", name}, {"passwordCrypt", crypt}}));
            newusersInput += QStringLiteral("%1:%2:::User %3:/home/%1:/bin/bash\n").arg(name, secret).arg(i).toUtf8();
            chpasswdInput += name.toUtf8() + ':' + secret.toUtf8() + '\n';
        }
        const QString halverdRoot = freshImage(dir, QStringLiteral("halverd-%1").arg(n));
        CreateAccountsAction action;
        action.setBundle(
            Bundle::bundleWithPath(QStringLiteral(HALVERD_BUILD_PLUGIN_DIR "/CreateAccounts.halverdaction")).value());
        const Value input(Array{Value(Dictionary{{"imageRoot", halverdRoot}, {"kUserArrayKey", records}})});
        const double ours = seconds([&] {
            Error error;
            action.runWithInput(input, &error);
            if (!error.localizedDescription().isEmpty())
                std::fprintf(stderr, "%s\n", qPrintable(error.localizedDescription()));
            return error.localizedDescription().isEmpty();
        });
        // The tools see the copy's etc and home in place of this machine's.
        auto inImage = [&](const QString& root, const QString& script, const QByteArray& input) {
            QProcess::execute(QStringLiteral("cp"),
                              {QStringLiteral("-a"), QStringLiteral("/etc/pam.d"), root + QStringLiteral("/etc/")});
            return runTool(
                QStringLiteral("unshare"),
                {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                 QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("mount --bind '%1/etc' /etc && mount --bind '%1/home' /home && %2").arg(root, script)},
                input);
        };
        const QString newusersRoot = freshImage(dir, QStringLiteral("newusers-%1").arg(n));
        const double newusers =
            seconds([&] { return inImage(newusersRoot, QStringLiteral("exec /usr/sbin/newusers"), newusersInput); });
        const QString loopRoot = freshImage(dir, QStringLiteral("loop-%1").arg(n));
        const double loop = seconds([&] {
            return inImage(loopRoot,
                           QStringLiteral("while IFS=: read -r name password; do /usr/sbin/useradd --create-home "
                                          "--user-group --shell /bin/bash \"$name\" && "
                                          "echo \"$name:$password\" | /usr/sbin/chpasswd || exit 1; done"),
                           chpasswdInput);
        });
        std::printf("%-9d %12.2f %12.2f %14.2f %9.2fx\n", n, ours, newusers, loop, ours / newusers);
        std::fflush(stdout);
        QDir(halverdRoot).removeRecursively();
        QDir(newusersRoot).removeRecursively();
        QDir(loopRoot).removeRecursively();
    }
    return 0;
}
