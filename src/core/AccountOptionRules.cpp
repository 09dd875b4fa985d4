/*
 * Checks account options in two stages. The first functions work on text alone: they parse or
 * reject one value and keep no state. The later ones compare values with the image's account
 * files: checkRecordAgainstImage() loads each file it needs through readImageFile() and hands the
 * contents to isShellListed(), missingGroups() or userWithId(). It does not repeat the text
 * checks, so a record's values should have passed those first.
 */
#include "core/AccountOptionRules.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halverd::account_options {

namespace {

bool isControlOrSpace(QChar c) { return c.isSpace() || c.category() == QChar::Other_Control; }

// The lines of a file of one entry a line, without their line ends.
QList<QByteArray> linesOf(const QByteArray& contents) {
    // A final newline leaves an empty last element and blank lines stay in the list, so callers
    // have to skip empty lines themselves.
    QList<QByteArray> lines = contents.split('\n');
    for (QByteArray& line : lines)
        if (line.endsWith('\r')) line.chop(1);
    return lines;
}

// The first field of each line of a colon-separated account file whose field `field` equals
// `value`; nothing when no line has it.
std::optional<QByteArray> firstFieldWhere(const QByteArray& contents, int field, const QByteArray& value) {
    for (const QByteArray& line : linesOf(contents)) {
        if (line.isEmpty() || line.startsWith('#')) continue;
        const QList<QByteArray> fields = line.split(':');
        // The size test comes first, so a line with too few fields is passed over instead of being
        // indexed past its end. With field 2 and value "1000", the line
        // "ann:x:1000:1000::/home/ann:/bin/sh" gives "ann".
        if (fields.size() > field && fields[field] == value) return fields[0];
    }
    return std::nullopt;
}

}  // namespace

std::optional<ShellProblem> checkShellPath(const QString& shell) {
    if (!shell.startsWith(u'/')) return ShellProblem::NotAbsolute;
    for (QChar c : shell)
        if (c == u':' || isControlOrSpace(c)) return ShellProblem::BadCharacter;
    // The limit counts UTF-8 bytes, not characters, since bytes are what the path takes up on
    // disk.
    if (shell.toUtf8().size() > 4095) return ShellProblem::TooLong;
    // The leading "/" is dropped before the split, or each path would begin with an empty
    // component. "/bin/" splits into "bin" and "", and "/" alone into one "", so both are
    // BadComponent.
    const QStringList components = shell.mid(1).split(u'/');
    for (const QString& component : components)
        if (component.isEmpty() || component == u"." || component == u"..") return ShellProblem::BadComponent;
    return std::nullopt;
}

bool isValidGroupName(const QString& name) {
    if (name.isEmpty() || name.toUtf8().size() > 32) return false;
    if (name.startsWith(u'-') || name == u"." || name == u"..") return false;
    bool allDigits = true;
    for (QChar c : name) {
        if (c == u':' || c == u',' || c == u'/' || isControlOrSpace(c)) return false;
        if (c < u'0' || c > u'9') allDigits = false;
    }
    // One character other than 0-9 is enough: "1000" is refused, "1000a" accepted.
    return !allDigits;
}

QStringList splitGroupList(const QString& list) {
    QStringList groups;
    for (const QString& entry : list.split(u',')) {
        const QString name = entry.trimmed();
        // The repeat test runs on the trimmed name, so "wheel, audio,, wheel" gives "wheel" and
        // "audio".
        if (!name.isEmpty() && !groups.contains(name)) groups.append(name);
    }
    return groups;
}

UserIdReading readUserId(const QString& text) {
    const QString digits = text.trimmed();
    if (digits.isEmpty()) return {std::nullopt, UserIdProblem::NotDigits};
    for (QChar c : digits)
        if (c < u'0' || c > u'9') return {std::nullopt, UserIdProblem::NotDigits};
    // Past ten significant digits every value is out of range; so is anything that overflows.
    qsizetype first = 0;
    while (first + 1 < digits.size() && digits[first] == u'0') ++first;
    // Leading zeros do not count: "0000001000" has four significant digits and reads as 1000. The
    // loop above leaves the last digit, so "000" becomes 0 and fails the range test below. With at
    // most ten digits left, the 64-bit conversion cannot overflow.
    if (digits.size() - first > 10) return {std::nullopt, UserIdProblem::OutOfRange};
    const uint64_t value = digits.mid(first).toULongLong();
    if (value == 0 || value >= 0xFFFFFFFFull) return {std::nullopt, UserIdProblem::OutOfRange};
    if (value == 65534 || value == 65535) return {std::nullopt, UserIdProblem::Reserved};
    return {uint32_t(value), std::nullopt};
}

QStringList authorizedKeyLines(const QString& text) {
    QStringList keys;
    for (const QString& line : text.split(u'\n')) {
        const QString key = line.trimmed();
        if (!key.isEmpty() && !key.startsWith(u'#')) keys.append(key);
    }
    return keys;
}

Expected<QByteArray> readImageFile(const QString& path, qint64 limit) {
    auto fault = [&](const QString& why) { return Fault{path + QStringLiteral(": ") + why}; };
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below
    // then refuses it. O_NOFOLLOW covers only the last component, so links in the folders before
    // it are still followed.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fault(QString::fromLocal8Bit(std::strerror(errno)));
    // Closes the descriptor on every return below, faults included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    // The type is asked of the open descriptor, not of the path, so the file checked is the file
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &status) != 0) return fault(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(status.st_mode)) return fault(QStringLiteral("not a regular file"));
    QByteArray contents;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fault(QString::fromLocal8Bit(std::strerror(errno)));
        if (got == 0) break;
        // The bound is tested on the bytes that arrive, before they are appended, so it also holds
        // for a file that grows during the read. A file of exactly `limit` bytes passes.
        if (contents.size() + got > limit) return fault(QStringLiteral("larger than %1 bytes").arg(limit));
        contents.append(buffer, got);
    }
    return contents;
}

bool isShellListed(const QByteArray& shells, const QString& shell) {
    const QByteArray wanted = shell.toUtf8();
    for (const QByteArray& line : linesOf(shells)) {
        const QByteArray entry = line.trimmed();
        if (!entry.isEmpty() && !entry.startsWith('#') && entry == wanted) return true;
    }
    return false;
}

QStringList missingGroups(const QByteArray& groupFile, const QStringList& groups) {
    QSet<QByteArray> present;
    for (const QByteArray& line : linesOf(groupFile)) {
        if (line.isEmpty() || line.startsWith('#')) continue;
        // Only the name before the first colon matters; a set keeps the lookup quick for each
        // wanted group.
        present.insert(line.left(line.indexOf(':')));
    }
    QStringList missing;
    for (const QString& group : groups)
        if (!present.contains(group.toUtf8())) missing.append(group);
    return missing;
}

std::optional<QString> userWithId(const QByteArray& passwdFile, uint32_t uid) {
    // Field 2, counted from 0, is the uid. It is compared as decimal text, not as a number.
    if (auto name = firstFieldWhere(passwdFile, 2, QByteArray::number(uid))) return QString::fromUtf8(*name);
    return std::nullopt;
}

// The order is shell, groups, uid, and the first problem ends the check, so a record with several
// problems shows only the earliest. An option that is absent costs no file read.
std::optional<ImageProblem> checkRecordAgainstImage(const Dictionary& record, const ImageFiles& files) {
    using Kind = ImageProblem::Kind;
    if (const QString shell = record.value(kLoginShellKey).toString(); !shell.isEmpty()) {
        Expected<QByteArray> shells = readImageFile(files.shells);
        if (!shells) return ImageProblem{Kind::Unreadable, {shells.faultText()}};
        if (!isShellListed(*shells, shell)) return ImageProblem{Kind::ShellNotListed, {shell}};
    }
    QStringList groups;
    // A value that is not an array leaves the list empty, and the group file is then not opened.
    if (const Value* stored = record.find(kExtraGroupsKey); stored && stored->array())
        for (const Value& group : *stored->array()) groups.append(group.toString());
    if (!groups.isEmpty()) {
        Expected<QByteArray> groupFile = readImageFile(files.group);
        if (!groupFile) return ImageProblem{Kind::Unreadable, {groupFile.faultText()}};
        if (const QStringList missing = missingGroups(*groupFile, groups); !missing.isEmpty())
            return ImageProblem{Kind::GroupsMissing, {missing.join(QStringLiteral(", "))}};
    }
    const Value uid = record.value(kUserIdKey);
    if (const int64_t* given = uid.integer()) {
        Expected<QByteArray> passwd = readImageFile(files.passwd);
        if (!passwd) return ImageProblem{Kind::Unreadable, {passwd.faultText()}};
        if (auto holder = userWithId(*passwd, uint32_t(*given)))
            return ImageProblem{Kind::UserIdTaken, {QString::number(*given), *holder}};
    }
    return std::nullopt;
}

}  // namespace halverd::account_options
