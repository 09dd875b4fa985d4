// The rules of the account options: those a value obeys whatever the image, and those checked
// on the image's account files, which are read within a bound and only as regular files.
#include "core/AccountOptionRules.h"

#include "support/QtPrinting.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace halverd {
namespace {

using namespace account_options;

TEST(AccountOptionRules, ShellPaths) {
    // No problem means the path is accepted. The slash cases fail on an empty component: between
    // the slashes of "/bin//bash", after the last one of "/bin/". The last path has 1 + 4095 =
    // 4096 characters, all allowed and in one component, so only its length can be refused.
    const std::pair<QString, std::optional<ShellProblem>> cases[] = {
        {"/bin/bash", std::nullopt},
        {"/usr/bin/fish", std::nullopt},
        {"bash", ShellProblem::NotAbsolute},
        {"", ShellProblem::NotAbsolute},
        {"/bin/ba:sh", ShellProblem::BadCharacter},
        {"/bin/ba sh", ShellProblem::BadCharacter},
        {"/bin/bash\n", ShellProblem::BadCharacter},
        {QStringLiteral("/bin/\tsh"), ShellProblem::BadCharacter},
        {"/bin//bash", ShellProblem::BadComponent},
        {"/bin/../bin/bash", ShellProblem::BadComponent},
        {"/bin/./bash", ShellProblem::BadComponent},
        {"/bin/", ShellProblem::BadComponent},
        {"/", ShellProblem::BadComponent},
        {"/" + QString(4095, u'a'), ShellProblem::TooLong},
    };
    for (const auto& [shell, problem] : cases) EXPECT_EQ(checkShellPath(shell), problem) << shell.toStdString();
}

TEST(AccountOptionRules, GroupNamesAndLists) {
    // Capitals, a trailing dollar sign, dots and digits after a letter are all allowed.
    for (const char* good : {"audio", "plugdev", "Domain_Users", "sudo$", "a-b.c", "g1"})
        EXPECT_TRUE(isValidGroupName(QString::fromUtf8(good))) << good;
    // A name of digits alone is refused, as it could be taken for a group number, and a colon or
    // comma would split a line of the group file. The last name has 33 characters, each allowed,
    // so it fails on length alone.
    for (const char* bad : {"", "-wheel", ".", "..", "1000", "a:b", "a,b", "a b", "a/b", "tab\there",
                            "abcdefghijklmnopqrstuvwxyz0123456"})
        EXPECT_FALSE(isValidGroupName(QString::fromUtf8(bad))) << bad;
    // The commas cut this into five pieces; trimming, dropping the two blank ones and dropping the
    // second "audio" leaves two.
    EXPECT_EQ(splitGroupList(" audio, video,,audio ,  "), (QStringList{"audio", "video"}));
    EXPECT_EQ(splitGroupList(""), QStringList());
}

TEST(AccountOptionRules, UserIds) {
    // Surrounding blanks and leading zeros are accepted. 4294967295 is the largest 32-bit number,
    // which as a uid means "none", so the highest valid one is a step below. 4294967296 would
    // become 0, root, if cut to 32 bits, and the 23-digit number overflows even 64 bits; both must
    // be out of range, not wrapped. 65533 and 65536 pin the reserved pair from both sides.
    const std::pair<const char*, UserIdReading> cases[] = {
        {"1000", {1000, std::nullopt}},
        {" 1500 ", {1500, std::nullopt}},
        {"0001", {1, std::nullopt}},
        {"1", {1, std::nullopt}},
        {"4294967294", {4294967294u, std::nullopt}},
        {"65533", {65533, std::nullopt}},
        {"65536", {65536, std::nullopt}},
        {"0", {std::nullopt, UserIdProblem::OutOfRange}},
        {"000", {std::nullopt, UserIdProblem::OutOfRange}},
        {"4294967295", {std::nullopt, UserIdProblem::OutOfRange}},
        {"4294967296", {std::nullopt, UserIdProblem::OutOfRange}},
        {"99999999999999999999999", {std::nullopt, UserIdProblem::OutOfRange}},
        {"65534", {std::nullopt, UserIdProblem::Reserved}},
        {"65535", {std::nullopt, UserIdProblem::Reserved}},
        {"-5", {std::nullopt, UserIdProblem::NotDigits}},
        {"+5", {std::nullopt, UserIdProblem::NotDigits}},
        {"1 000", {std::nullopt, UserIdProblem::NotDigits}},
        {"0x10", {std::nullopt, UserIdProblem::NotDigits}},
        {"", {std::nullopt, UserIdProblem::NotDigits}},
    };
    for (const auto& [text, expected] : cases) {
        const UserIdReading reading = readUserId(QString::fromUtf8(text));
        // Both fields are compared, so a refused text must also leave the uid empty rather than
        // hold a half-read number.
        EXPECT_EQ(reading.uid, expected.uid) << text;
        EXPECT_EQ(reading.problem, expected.problem) << text;
    }
}

TEST(AccountOptionRules, AuthorizedKeyLines) {
    // Covers a CRLF line end, a blank line, an indented comment and blanks around a key. The
    // spaces between a key's own fields stay.
    EXPECT_EQ(authorizedKeyLines("ssh-ed25519 AAAA one\r\n\n  # a comment\n  ssh-rsa BBBB two  \n"),
              (QStringList{"ssh-ed25519 AAAA one", "ssh-rsa BBBB two"}));
    EXPECT_EQ(authorizedKeyLines(" \n"), QStringList());
}

TEST(AccountOptionRules, ImageFilesAreReadWithinTheirBound) {
    QTemporaryDir dir;
    const QString shells = dir.filePath("shells");
    QFile file(shells);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("# /etc/shells: valid login shells\n/bin/sh\n/bin/bash\r\n");
    // Closing flushes the buffered bytes, which the reader, opening the file by its path, would
    // otherwise not see.
    file.close();
    Expected<QByteArray> read = readImageFile(shells);
    ASSERT_TRUE(read) << read.faultText().toStdString();
    // This shell's line ends in CRLF, so the carriage return must not count as part of the path.
    EXPECT_TRUE(isShellListed(*read, "/bin/bash"));
    EXPECT_TRUE(isShellListed(*read, "/bin/sh"));
    EXPECT_FALSE(isShellListed(*read, "/bin/zsh"));
    EXPECT_FALSE(isShellListed(*read, "# /etc/shells: valid login shells"));

    // Past the bound, a link, a folder or a named pipe (which would block a reader): refused
    // with the path named.
    EXPECT_FALSE(readImageFile(shells, 52));
    EXPECT_TRUE(readImageFile(shells, 53));
    ASSERT_TRUE(QFile::link(shells, dir.filePath("link")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("pipe")).constData(), 0600), 0);
    // The link leads to the shells file read successfully above, so it is refused for being a
    // link, not for its target.
    for (const char* name : {"link", "pipe", "missing", "."}) {
        Expected<QByteArray> refused = readImageFile(dir.filePath(name));
        ASSERT_FALSE(refused) << name;
        EXPECT_TRUE(refused.faultText().startsWith(dir.filePath(name) + ": ")) << refused.faultText().toStdString();
    }
}

TEST(AccountOptionRules, GroupsAndUidsOfAnImage) {
    // The commented-out video group must not count as present, and the last line has no line end
    // but must still be found.
    const QByteArray group = "root:x:0:\nsudo:x:27:jane\naudio:x:29:\n#video:x:44:\n\nwheel:x:10:";
    // The answer keeps the order asked for: "video" stands before "nogroup", which sorting would
    // reverse.
    EXPECT_EQ(missingGroups(group, {"audio", "video", "wheel", "root", "nogroup"}), (QStringList{"video", "nogroup"}));
    EXPECT_EQ(missingGroups(group, {}), QStringList());

    const QByteArray passwd =
        "root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n"
        "jane:x:1000:1000:Jane:/home/jane:/bin/bash\nbroken-line\n";
    EXPECT_EQ(userWithId(passwd, 1000), std::optional<QString>("jane"));
    EXPECT_EQ(userWithId(passwd, 0), std::optional<QString>("root"));
    // The search passes over the line without any fields and ends with no user, not with a fault.
    EXPECT_EQ(userWithId(passwd, 1001), std::nullopt);
    // A gid equal to the uid asked for is no user with it.
    EXPECT_EQ(userWithId("sam:x:1002:1001::/home/sam:/bin/sh\n", 1001), std::nullopt);
}

// A record's options against an image's files: only the files an option needs are read.
TEST(AccountOptionRules, ARecordAgainstAnImage) {
    QTemporaryDir dir;
    // A fatal assertion in here leaves only the lambda, not the test, and needs it to return
    // nothing. The file is flushed and closed when `file` goes out of scope.
    auto write = [&](const char* name, const QByteArray& bytes) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write("shells", "/bin/sh\n/bin/bash\n");
    write("group", "root:x:0:\naudio:x:29:\n");
    write("passwd", "root:x:0:0:root:/root:/bin/bash\nsam:x:1001:1001::/home/sam:/bin/sh\n");
    const ImageFiles files{dir.filePath("shells"), dir.filePath("group"), dir.filePath("passwd")};
    // None of these files exist, so an attempt to read one shows up as Unreadable.
    const ImageFiles none{dir.filePath("no-shells"), dir.filePath("no-group"), dir.filePath("no-passwd")};
    using Kind = ImageProblem::Kind;

    const Dictionary fits{
        {"shortName", "jane"}, {"loginShell", "/bin/bash"}, {"extraGroups", Array{Value("audio")}}, {"userID", 1500}};
    EXPECT_FALSE(checkRecordAgainstImage(fits, files));
    // With no option that needs an image file, the absent files must go unnoticed.
    EXPECT_FALSE(checkRecordAgainstImage(Dictionary{{"shortName", "jane"}}, none));

    // Each record breaks one rule. The missing groups arrive joined in a single argument, without
    // "audio", which the image has; a taken uid brings the number and its owner's name.
    const std::pair<Dictionary, ImageProblem> cases[] = {
        {{{"loginShell", "/bin/zsh"}}, {Kind::ShellNotListed, {"/bin/zsh"}}},
        {{{"extraGroups", Array{Value("audio"), Value("video"), Value("wheel")}}},
         {Kind::GroupsMissing, {"video, wheel"}}},
        {{{"userID", 1001}}, {Kind::UserIdTaken, {"1001", "sam"}}},
    };
    for (const auto& [record, expected] : cases) {
        const std::optional<ImageProblem> problem = checkRecordAgainstImage(record, files);
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->kind, expected.kind);
        EXPECT_EQ(problem->arguments, expected.arguments);
        // The same record against absent files must be reported as unreadable. Treating an absent
        // passwd file as empty would let uid 1001 pass as free.
        const std::optional<ImageProblem> unreadable = checkRecordAgainstImage(record, none);
        ASSERT_TRUE(unreadable);
        EXPECT_EQ(unreadable->kind, Kind::Unreadable);
    }
}

}  // namespace
}  // namespace halverd
