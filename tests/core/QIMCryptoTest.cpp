/*
 * Seals texts with QIMCrypto, opens them again and checks when that must fail. The fixture names a
 * key file in a temporary folder through HALVERD_KEY_FILE; the file does not exist at first,
 * encryption without a given key makes it, and decryption only reads it. Many tests then change
 * the file's contents, mode, owner, type or folder and expect a refusal that names the cause and
 * leaves the file as it was. The last two tests need no key: they draw from randomBytes() across
 * threads and forks and look for repeats.
 */
#include "core/QIMCrypto.h"
#include "support/ScopedEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

using namespace halverd;
using namespace halverd::testing;

namespace {

// Keeps the setuid, setgid and sticky bits along with the permissions. A failed stat gives 0,
// which matches none of the modes the tests expect, so a missing file shows up as a failure.
unsigned modeOf(const QString& path) {
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? unsigned(status.st_mode & 07777) : 0u;
}

class Crypto : public ::testing::Test {
protected:
    // The order of these members matters: the path is built from the folder and the variable from
    // the path, so neither may move up. The subfolders of the path are not made here, which leaves
    // that to the first encryption.
    QTemporaryDir dir;
    QString keyPath = dir.filePath("config/halverd/crypto.key");
    ScopedEnvironment environment{{"HALVERD_KEY_FILE", keyPath.toStdString()}};
};

}  // namespace

TEST_F(Crypto, RoundTripsTextsWithAFreshNonceEachTime) {
    const QString texts[] = {"", "secret", QString::fromUtf16(u"p\u00e4ss \U0001F600 %s"), QString(1000, u'x')};
    for (const QString& text : texts) {
        auto a = QIMCrypto::encryptString(text);
        auto b = QIMCrypto::encryptString(text);
        ASSERT_TRUE(a && b);
        // A sealed text is one version byte, a 24-byte nonce, 16 further bytes and as many bytes
        // as the UTF-8 form has: "secret" gives 47, the empty text 41.
        EXPECT_EQ(a->size(), 1 + 24 + 16 + text.toUtf8().size());
        EXPECT_EQ(a->at(0), QIMCrypto::kFormatVersion);
        EXPECT_NE(*a, *b);
        // Any byte array contains the empty one, so the empty text is left out of this check.
        EXPECT_FALSE(!text.isEmpty() && a->contains(text.toUtf8()));
        EXPECT_EQ(QIMCrypto::decryptData(*a), text);
        EXPECT_EQ(QIMCrypto::decryptData(*b), text);
    }
}

TEST_F(Crypto, FirstEncryptionMakesAPrivateKeyFile) {
    EXPECT_FALSE(QFileInfo::exists(keyPath));
    // 41 bytes is the length of a sealed empty text, so the input is not too short to be one.
    EXPECT_FALSE(QIMCrypto::decryptData(QByteArray(41, '\1')));
    EXPECT_FALSE(QFileInfo::exists(keyPath)) << "decryption must never make a key";
    ASSERT_TRUE(QIMCrypto::encryptString(QStringLiteral("x")));
    QFileInfo key(keyPath);
    ASSERT_TRUE(key.exists());
    EXPECT_EQ(modeOf(keyPath), 0600u);
    EXPECT_EQ(modeOf(key.absolutePath()), 0700u);
    QFile file(keyPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // 64 hexadecimal digits for the 32-byte key, and a line feed.
    EXPECT_EQ(file.readAll().size(), 65);
}

TEST_F(Crypto, AlteredTruncatedOrForeignDataGivesNone) {
    const QByteArray sealed = *QIMCrypto::encryptString(QStringLiteral("secret"));
    // Each pass flips one bit of byte i and also cuts the data to its first i bytes. For "secret"
    // that is 47 positions, over the version byte, the nonce and the rest; length 0 is the empty
    // input.
    for (qsizetype i = 0; i < sealed.size(); ++i) {
        QByteArray altered = sealed;
        altered[i] = char(altered[i] ^ 0x01);
        EXPECT_FALSE(QIMCrypto::decryptData(altered)) << "byte " << i;
        EXPECT_FALSE(QIMCrypto::decryptData(sealed.left(i))) << "length " << i;
    }
    EXPECT_FALSE(QIMCrypto::decryptData(sealed + 'x'));
    EXPECT_FALSE(QIMCrypto::decryptData(std::nullopt));

    // Another key file: missing first (none, and still missing), then a key of its own.
    const QString other = dir.filePath("other.key");
    ScopedEnvironment otherKey{{"HALVERD_KEY_FILE", other.toStdString()}};
    EXPECT_FALSE(QIMCrypto::decryptData(sealed));
    EXPECT_FALSE(QFileInfo::exists(other));
    // This makes a key in the other file, so the next refusal comes from a wrong key and no longer
    // from a missing one.
    ASSERT_TRUE(QIMCrypto::encryptString(QStringLiteral("y")));
    EXPECT_FALSE(QIMCrypto::decryptData(sealed));
}

TEST_F(Crypto, ADamagedKeyFileIsNeverReplaced) {
    QDir().mkpath(QFileInfo(keyPath).absolutePath());
    const QByteArray damaged[] = {"not hex at all\n", QByteArray(64, 'a') + "zz\n", QByteArray(62, 'a') + "\n", ""};
    for (const QByteArray& contents : damaged) {
        QFile file(keyPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
        file.close();
        // A new Error for each case, so that an earlier message cannot satisfy the checks below.
        Error error;
        EXPECT_FALSE(QIMCrypto::encryptString(QStringLiteral("secret"), std::nullopt, std::nullopt, &error));
        EXPECT_FALSE(error.localizedDescription().contains("secret"));
        EXPECT_FALSE(error.localizedDescription().isEmpty());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), contents);
    }
}

TEST_F(Crypto, AKeyFileChangedOnDiskIsReadAgain) {
    const QByteArray sealed = *QIMCrypto::encryptString(QStringLiteral("secret"));
    QFile file(keyPath);
    // Rewriting the file in place keeps the 0600 mode it was made with; wider permissions would
    // get the file refused before the new key could serve.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The file still has 65 bytes, so a key remembered from the first call cannot be recognised as
    // old by the length alone.
    file.write(QByteArray(64, 'b') + "\n");
    file.close();
    EXPECT_FALSE(QIMCrypto::decryptData(sealed));
    EXPECT_EQ(QIMCrypto::decryptData(*QIMCrypto::encryptString(QStringLiteral("new"))), "new");
}

TEST_F(Crypto, GivenKeyAndVector) {
    const QByteArray key(32, '\x5a'), nonce(24, '\x07');
    auto sealed = QIMCrypto::encryptString(QStringLiteral("secret"), key, nonce);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->mid(1, 24), nonce);
    EXPECT_EQ(QIMCrypto::decryptData(*sealed, key), "secret");
    EXPECT_EQ(QIMCrypto::decryptData(*sealed, key, nonce), "secret");
    // A vector that is given must equal the one stored in the data, even though the stored one
    // would do.
    EXPECT_FALSE(QIMCrypto::decryptData(*sealed, key, QByteArray(24, '\x08')));
    EXPECT_FALSE(QIMCrypto::decryptData(*sealed)) << "the key file's key is another one";
    // Encryption with a given key does not make the file, and the one call without a key was a
    // decryption, which does not make one either.
    EXPECT_FALSE(QFileInfo::exists(keyPath));

    Error error;
    // The sizes must be exact: a key of 31 bytes instead of 32, or a vector of 8 instead of 24,
    // and nothing is sealed.
    EXPECT_FALSE(QIMCrypto::encryptString(QStringLiteral("secret"), QByteArray(31, 'k'), std::nullopt, &error));
    EXPECT_NE(error.code, 0);
    EXPECT_FALSE(QIMCrypto::encryptString(QStringLiteral("secret"), key, QByteArray(8, 'v'), &error));
    EXPECT_FALSE(QIMCrypto::encryptString(std::nullopt, key));
    EXPECT_FALSE(QIMCrypto::encryptString(QString(QChar(0xD800)), key)) << "a lone surrogate has no UTF-8 form";
}

namespace {

// Removes any earlier file first, so that its mode does not carry over, and sets the mode with
// chmod because the one given at creation depends on the umask. A failed ASSERT ends this helper,
// not the calling test.
void writeKeyFile(const QString& path, const QByteArray& contents, mode_t mode) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::remove(path);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

}  // namespace

TEST_F(Crypto, AKeyFileThatCannotServeIsRefusedNamingTheFileAndTheCause) {
    const QByteArray good = QByteArray(64, 'a') + "\n";
    // Wrong modes come with good contents and wrong contents with mode 0600, so a case has one
    // possible cause. A wrong length is reported as such, while 63 digits with a "z", or 64 digits
    // with a space for the line feed, have the right 65 bytes and are reported as bad digits.
    const struct {
        QByteArray contents;
        mode_t mode;
        const char* cause;
    } cases[] = {
        {good, 0644, "others than its owner"},
        {good, 0640, "mode 0640"},
        {good, 0602, "others than its owner"},
        {"", 0600, "holds 0 bytes"},
        {good + "\n", 0600, "holds 66 bytes"},
        {QByteArray(62, 'a') + "\n", 0600, "holds 63 bytes"},
        {QByteArray(63, 'a') + "z\n", 0600, "64 hexadecimal digits"},
        {QByteArray(64, 'a') + " ", 0600, "64 hexadecimal digits"},
    };
    for (const auto& c : cases) {
        writeKeyFile(keyPath, c.contents, c.mode);
        for (bool encrypting : {true, false}) {
            Error error;
            const bool gave =
                encrypting
                    ? bool(QIMCrypto::encryptString(QStringLiteral("secret"), std::nullopt, std::nullopt, &error))
                    : bool(QIMCrypto::decryptData(QByteArray(41, '\1'), std::nullopt, std::nullopt, &error));
            EXPECT_FALSE(gave) << c.cause;
            const QString text = error.localizedDescription();
            EXPECT_TRUE(text.contains(keyPath) && text.contains(QString::fromUtf8(c.cause))) << text.toStdString();
        }
        QFile file(keyPath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), c.contents) << "a refused key file is never replaced";
    }
    // Without its line feed the key is still whole.
    writeKeyFile(keyPath, QByteArray(64, 'a'), 0600);
    EXPECT_TRUE(QIMCrypto::encryptString(QStringLiteral("x")));
}

TEST_F(Crypto, AKeyInPlaceOfANamedPipeOrAFolderIsRefusedWithoutWaiting) {
    QDir().mkpath(QFileInfo(keyPath).absolutePath());
    // Opening a pipe for reading normally waits for a writer, and none comes here, so a key reader
    // that simply opened the path would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(keyPath).constData(), 0600), 0);
    Error error;
    EXPECT_FALSE(QIMCrypto::encryptString(QStringLiteral("x"), std::nullopt, std::nullopt, &error));
    EXPECT_TRUE(error.localizedDescription().contains("not a regular file"))
        << error.localizedDescription().toStdString();
    EXPECT_FALSE(QIMCrypto::decryptData(QByteArray(41, '\1')));
    ASSERT_TRUE(QFile::remove(keyPath));
    ASSERT_TRUE(QDir().mkpath(keyPath));
    EXPECT_FALSE(QIMCrypto::encryptString(QStringLiteral("x"), std::nullopt, std::nullopt, &error));
    EXPECT_TRUE(error.localizedDescription().contains(keyPath));
}

TEST_F(Crypto, ProcessesThatMakeTheKeyAtOnceAllUseTheOneThatWasMade) {
    // Every child waits at the barrier, then all encrypt at once with no key file yet.
    constexpr int kChildren = 8;
    // Nothing is written to this pipe: read() returns 0 once the last copy of the write end is
    // closed, which releases the children together.
    int barrier[2];
    ASSERT_EQ(::pipe(barrier), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(barrier[1]);
            // The fork gave this child a copy of the write end, which had to be closed, or no read
            // would see the end. The loop repeats a read that a signal interrupted.
            char c;
            while (::read(barrier[0], &c, 1) < 0 && errno == EINTR) {
            }
            auto sealed = QIMCrypto::encryptString(QStringLiteral("secret %1").arg(i));
            QFile out(dir.filePath(QStringLiteral("sealed%1").arg(i)));
            // The exit status carries the outcome, since test failures noted in a child do not
            // reach the parent. Leaving by _exit() skips exit handlers and destructors, so the
            // child cannot remove the temporary folder that the others still use.
            const bool written = sealed && out.open(QIODevice::WriteOnly) && out.write(*sealed) == sealed->size();
            out.close();
            ::_exit(written ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(barrier[0]);
    ::close(barrier[1]);  // all go
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < kChildren; ++i) {
        QFile in(dir.filePath(QStringLiteral("sealed%1").arg(i)));
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        // The parent reads the key that remains on disk. Data from a child that had sealed with a
        // different key, since replaced or dropped, would fail to open here.
        EXPECT_EQ(QIMCrypto::decryptData(in.readAll()), QStringLiteral("secret %1").arg(i));
    }
    EXPECT_EQ(QDir(QFileInfo(keyPath).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"crypto.key"})
        << "no temporary key file stays behind";
}

TEST_F(Crypto, AKeyFileOfAnotherUserOrInAFolderOthersCanWriteIsRefused) {
    const bool root = ::geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* name;
        // Giving a file to another user takes root, so these cases are skipped for ordinary users.
        bool needsRoot;
        uid_t keyOwner, folderOwner;
        mode_t folderMode;
        const char* why;                   // nothing: the key serves
        const char* sudoCaller = nullptr;  // SUDO_UID: root runs for this user
    } cases[] = {
        {"mine", false, 0, 0, 0700, nullptr},
        {"readable folder", false, 0, 0, 0755, nullptr},
        {"key of another user", true, kNobody, 0, 0700, "belongs to another user (uid 65534)"},
        {"folder of another user", true, 0, kNobody, 0700, "belongs to another user (uid 65534); keep the key"},
        {"group-writable folder", false, 0, 0, 0770, "can be written by others than its owner (mode 0770)"},
        {"world-writable folder", false, 0, 0, 0702, "can be written by others than its owner (mode 0702)"},
        {"sticky shared folder", false, 0, 0, 01777, "can be written by others than its owner (mode 1777)"},
        // Under sudo, root takes the key of the user who called it, and no one else's.
        {"key of the sudo caller", true, kNobody, kNobody, 0700, nullptr, "65534"},
        {"key of another than the sudo caller", true, kNobody, kNobody, 0700, "belongs to another user (uid 65534)",
         "1000"},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !root) continue;
        const QString folder = dir.filePath(QString::fromUtf8(c.name));
        const QString key = folder + QStringLiteral("/crypto.key");
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
        // The setup meets the rules: the folder has mode 0700 and SUDO_UID is unset, so a key can
        // be made. The owners, the folder mode and the SUDO_UID of the case are put in place
        // afterwards.
        ScopedEnvironment keyFile{{"HALVERD_KEY_FILE", key.toStdString()}, {"SUDO_UID", std::nullopt}};
        const std::optional<QByteArray> sealed = QIMCrypto::encryptString(QStringLiteral("secret"));
        ASSERT_TRUE(sealed) << c.name;
        ScopedEnvironment sudo{{"SUDO_UID", c.sudoCaller ? std::optional<std::string>(c.sudoCaller) : std::nullopt}};
        // Taken before the owners change, to show at the end that a refused key was left as it
        // was.
        const QByteArray made = [&] {
            QFile f(key);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        // The owner (uid 0 standing for the user running) and the folder's mode.
        const uid_t me = ::geteuid();
        ASSERT_EQ(::chown(QFile::encodeName(key).constData(), c.keyOwner ? c.keyOwner : me, uid_t(-1)), 0);
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), c.folderOwner ? c.folderOwner : me, uid_t(-1)), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.folderMode), 0);
        Error decryptError, encryptError;
        const std::optional<QString> clear = QIMCrypto::decryptData(sealed, std::nullopt, std::nullopt, &decryptError);
        const bool encrypted =
            bool(QIMCrypto::encryptString(QStringLiteral("x"), std::nullopt, std::nullopt, &encryptError));
        if (!c.why) {
            EXPECT_EQ(clear, QStringLiteral("secret")) << c.name;
            EXPECT_TRUE(encrypted) << c.name;
            continue;
        }
        EXPECT_FALSE(clear) << c.name;
        EXPECT_FALSE(encrypted) << c.name;
        for (const Error& e : {decryptError, encryptError}) {
            // The key's path is required even where the folder is at fault.
            EXPECT_TRUE(e.localizedDescription().contains(key)) << e.localizedDescription().toStdString();
            EXPECT_TRUE(e.localizedDescription().contains(QString::fromUtf8(c.why)))
                << e.localizedDescription().toStdString();
        }
        QFile f(key);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), made) << c.name << ": the refused key is never replaced";
    }
}

TEST_F(Crypto, NoKeyFileIsMadeInAFolderOthersCanWrite) {
    const QString folder = dir.filePath("shared");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The sticky bit does not make a folder acceptable that others can write to.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 01777), 0);
    ScopedEnvironment keyFile{{"HALVERD_KEY_FILE", (folder + QStringLiteral("/crypto.key")).toStdString()}};
    Error why;
    EXPECT_FALSE(QIMCrypto::encryptString(QStringLiteral("x"), std::nullopt, std::nullopt, &why));
    EXPECT_TRUE(why.localizedDescription().contains("cannot make the key file"))
        << why.localizedDescription().toStdString();
    EXPECT_TRUE(why.localizedDescription().contains("can be written by others"))
        << why.localizedDescription().toStdString();
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(Crypto, AKeyFileReachedThroughALinkIsHeldToTheRulesOfItsTargetsFolder) {
    const QString real = dir.filePath("real");
    const QString key = real + QStringLiteral("/crypto.key");
    // The first folder holds the key and the second only a link to it. Both start at 0700, so
    // decryption through the link succeeds at first, and the later refusal comes from the changed
    // mode of the target's folder.
    ASSERT_TRUE(QDir().mkpath(real) && QDir().mkpath(dir.filePath("private")));
    ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0700), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(dir.filePath("private")).constData(), 0700), 0);
    std::optional<QByteArray> sealed;
    {
        ScopedEnvironment keyFile{{"HALVERD_KEY_FILE", key.toStdString()}};
        sealed = QIMCrypto::encryptString(QStringLiteral("secret"));
        ASSERT_TRUE(sealed);
    }
    const QString link = dir.filePath("private/crypto.key");
    ASSERT_TRUE(QFile::link(key, link));
    ScopedEnvironment keyFile{{"HALVERD_KEY_FILE", link.toStdString()}};
    EXPECT_EQ(QIMCrypto::decryptData(sealed), QStringLiteral("secret"));
    // Anyone may now put a key of theirs in the target's place.
    ASSERT_EQ(::chmod(QFile::encodeName(real).constData(), 0777), 0);
    Error why;
    EXPECT_FALSE(QIMCrypto::decryptData(sealed, std::nullopt, std::nullopt, &why));
    // The message names the folder with links resolved; the temporary folder may itself be reached
    // through one, so the plain path could differ.
    EXPECT_TRUE(why.localizedDescription().contains(QFileInfo(real).canonicalFilePath() +
                                                    QStringLiteral(" can be written by others")))
        << why.localizedDescription().toStdString();
}

namespace {

// Draws of the sizes a run makes (a blob's filler) and some the pool serves in parts, as hex.
std::vector<std::string> draws(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        unsigned char bytes[255];
        const size_t size = 16 + size_t(i % 3) * 119;  // 16, 135, 254
        randomBytes(bytes, size);
        out.push_back(QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(size)).toHex().toStdString());
    }
    return out;
}

}  // namespace

TEST(RandomBytes, DrawsNeverRepeatAcrossRefillsOrThreads) {
    // Far more than the pool holds, so that it is refilled many times.
    std::vector<std::string> all = draws(600);
    std::vector<std::vector<std::string>> perThread(4);
    {
        std::vector<std::thread> threads;
        // Each thread writes to its own element of a vector whose size is already fixed, so no
        // lock is needed and the references stay valid until join().
        for (auto& each : perThread) threads.emplace_back([&each] { each = draws(300); });
        for (std::thread& t : threads) t.join();
    }
    for (const auto& each : perThread) all.insert(all.end(), each.begin(), each.end());
    const std::string zeros(32, '0');
    // 32 hexadecimal zeros are 16 bytes, the size of the smallest draw, so a draw that starts with
    // blank memory is caught at any size.
    for (const std::string& d : all) EXPECT_NE(d.substr(0, 32), zeros);
    // Sorting brings equal draws side by side, so one pass over neighbours finds a repeat within a
    // thread or between threads.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two draws gave the same bytes";
}

TEST(RandomBytes, AForkedChildNeverRepeatsTheParentsNextBytes) {
    // By the C library's fork (its handlers run) and by one that runs none: the pool's pages
    // are emptied in the child either way.
    for (pid_t (*fork)() : {&::fork, &::_Fork}) {
        draws(1);  // the pool holds bytes the parent has not drawn yet
        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(channel[0]);
            // Child and parent both draw 16, 135, 254 and 16 bytes after the fork, so a child that
            // kept the parent's pool would produce the same texts.
            const std::vector<std::string> next = draws(4);
            std::string text;
            for (const std::string& d : next) text += d + '\n';
            const bool written = ::write(channel[1], text.data(), text.size()) == ssize_t(text.size());
            ::_exit(written ? 0 : 1);
        }
        ::close(channel[1]);
        const std::vector<std::string> parents = draws(4);
        std::string text;
        char buffer[4096];
        // read() returns 0 when no write end is open any more, which is why the parent closed its
        // copy above; otherwise this loop would not end.
        for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
        ::close(channel[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::vector<std::string> childs;
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            childs.push_back(text.substr(at, end - at));
        ASSERT_EQ(childs.size(), 4u);
        for (const std::string& mine : parents)
            for (const std::string& theirs : childs) EXPECT_NE(mine, theirs);
        // Emptied pages read as zeros, so a child that drew from them without refilling the pool
        // would show 16 zero bytes at the start.
        for (const std::string& theirs : childs) EXPECT_NE(theirs.substr(0, 32), std::string(32, '0'));
    }
}
