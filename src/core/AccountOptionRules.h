#pragma once
// The account options a record may carry beside what the add-user action gives it (a login
// shell, more groups, a fixed uid, SSH keys, an expired or locked password): their record keys
// and the rules for their values.
//
// Two kinds of rules: those a value obeys whatever the image (the shape of a shell's path, of a
// group's name, the range of a uid), checked when the options are given; and those that need the
// image the account is made in (the shell listed in its etc/shells, the groups in its etc/group,
// the uid free in its etc/passwd), checked on the contents of those files. The image's files are
// read with readImageFile(), which never reads more than a bound.

#include "core/Expected.h"
#include "core/Value.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace halverd::account_options {

// The record keys.
inline constexpr char16_t kLoginShellKey[] = u"loginShell";                // string
inline constexpr char16_t kExtraGroupsKey[] = u"extraGroups";              // array of strings
inline constexpr char16_t kUserIdKey[] = u"userID";                        // integer
inline constexpr char16_t kSshAuthorizedKeysKey[] = u"sshAuthorizedKeys";  // array of strings
inline constexpr char16_t kExpirePasswordKey[] = u"expirePassword";        // boolean
inline constexpr char16_t kLockPasswordKey[] = u"lockPassword";            // boolean

// --- Rules that need no image --------------------------------------------------------------

enum class ShellProblem {
    NotAbsolute,   // does not start with "/"
    BadCharacter,  // a ":" (the field separator of etc/passwd), white space or a control character
    BadComponent,  // an empty, "." or ".." component, or a trailing "/"
    TooLong,       // longer than a path may be (4,095 bytes)
};
// Why the text cannot be a login shell's path; nothing when it can.
std::optional<ShellProblem> checkShellPath(const QString& shell);

// Whether the text can name a group of a Linux image: 1 to 32 bytes, not starting with "-",
// neither "." nor "..", not all digits (it would read as a gid), and no ":", ",", "/", white
// space or control character (the separators of etc/group and of a list of groups).
bool isValidGroupName(const QString& name);

// The groups of a comma-separated list: each name trimmed of white space, empty entries and
// repeats left out, in the order given.
QStringList splitGroupList(const QString& list);

enum class UserIdProblem {
    NotDigits,   // anything but the digits 0-9 (no sign, no space inside)
    OutOfRange,  // 0 (a second root), or 4,294,967,295 and above ((uid_t) -1 and past it)
    Reserved,    // 65,534 (nobody) and 65,535 ((uint16_t) -1), which no account may take
};
// The uid the text names (white space around it ignored), or why it names none.
struct UserIdReading {
    std::optional<uint32_t> uid;
    std::optional<UserIdProblem> problem;
};
UserIdReading readUserId(const QString& text);

// The lines of an authorized-keys text that hold a key: each trimmed (a carriage return of a
// line end included), blank lines and comment lines ("#") left out.
QStringList authorizedKeyLines(const QString& text);

// --- Rules that need the image -------------------------------------------------------------

// The bound of readImageFile(): larger account files are refused, never read whole.
inline constexpr qint64 kImageFileLimit = 16 * 1024 * 1024;

// The contents of an image's file: a regular file opened without following a last symbolic link,
// read up to `limit` bytes (a longer one is a fault, as is any other kind of file). The fault is
// one line naming the path.
Expected<QByteArray> readImageFile(const QString& path, qint64 limit = kImageFileLimit);

// Whether the shell is one of the lines of etc/shells (`shells`, its contents; comments and blank
// lines do not count).
bool isShellListed(const QByteArray& shells, const QString& shell);

// The groups of `groups` that etc/group (`groupFile`, its contents) does not have, in order.
QStringList missingGroups(const QByteArray& groupFile, const QStringList& groups);

// The name of the user of etc/passwd (`passwdFile`, its contents) that has the uid; nothing when
// none has it.
std::optional<QString> userWithId(const QByteArray& passwdFile, uint32_t uid);

// The options of an account record checked against the image's account files, named by their
// paths (etc/shells, etc/group, etc/passwd of the image; each read only when an option needs it).
// The first problem found, with its arguments: Unreadable (the fault's line), ShellNotListed (the
// shell), GroupsMissing (the groups, comma-separated), UserIdTaken (the uid, the user that has it).
struct ImageProblem {
    enum class Kind { Unreadable, ShellNotListed, GroupsMissing, UserIdTaken };
    Kind kind;
    QStringList arguments;
};
struct ImageFiles {
    QString shells, group, passwd;
};
std::optional<ImageProblem> checkRecordAgainstImage(const Dictionary& record, const ImageFiles& files);

}  // namespace halverd::account_options
