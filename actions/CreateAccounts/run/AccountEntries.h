#pragma once
// The entries of new accounts in the account files of an image, made in memory in the shapes
// that the shadow tools give them: `useradd` (its uid and gid search, the private group or the
// default group, the supplementary groups' member lists, the subordinate id ranges), then
// `chpasswd --encrypted` (the hash and the day of the change) and, for an expired password,
// `chage --lastday 0`. Each account is added as if by its own useradd, in order, so that a run
// of many accounts gives the files that as many runs of the tools would give. Nothing here
// reads or writes a file: the caller reads the image's files and stages the ones that changed.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <map>
#include <optional>
#include <vector>

namespace halverd::accounts {

// The settings of the image that decide the entries, from its etc/login.defs and
// etc/default/useradd, with the tools' own defaults for what they leave out.
struct EntrySettings {
    unsigned long uidMin = 1000, uidMax = 60000;
    unsigned long gidMin = 1000, gidMax = 60000;
    bool userGroups = false;   // USERGROUPS_ENAB: a private group for each account
    gid_t defaultGroup = 100;  // GROUP of etc/default/useradd, when there are no private groups
    long passMinDays = -1;     // -1: the field is left empty
    long passMaxDays = -1;
    long passWarnAge = -1;
    long inactive = -1;  // INACTIVE of etc/default/useradd
    long expire = -1;    // EXPIRE of etc/default/useradd, as a day number
    unsigned long subUidMin = 100000, subUidMax = 600100000, subUidCount = 65536;
    unsigned long subGidMin = 100000, subGidMax = 600100000, subGidCount = 65536;
    QStringList warnings;          // what the tools would have warned of while reading them
    std::optional<QString> fault;  // a setting the tools refuse
};

// The settings of `loginDefs` and `useraddDefaults` (as parseSettings reads them); `groups` is
// the image's etc/group, in which the GROUP of etc/default/useradd is looked up.
EntrySettings entrySettings(const std::map<QString, QString>& loginDefs,
                            const std::map<QString, QString>& useraddDefaults, const QByteArray& groups);

// The day number (days since 1970-01-01) that the tools write as the day of a password change:
// today, or the day of SOURCE_DATE_EPOCH where it is set to a time that is not in the future.
long shadowToday();

// One account to add.
struct NewEntry {
    QString name = {};
    QString fullName = {};
    QString home = {};
    QString shell = {};
    std::optional<uint> uid = std::nullopt;  // a fixed uid; none for the next free one
    QStringList groups = {};                 // supplementary groups, all in etc/group
    QByteArray shadowHash = {};              // the second field of its shadow entry
    bool expirePassword = false;
};

// What was made for one account.
struct MadeEntry {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The account files by name ("passwd", "group", "shadow", "gshadow", "subuid", "subgid"); a
// file the image lacks is not in the map, and gets no entry.
using AccountFileBytes = std::map<QString, QByteArray>;

struct EntriesResult {
    std::vector<MadeEntry> made;   // one for each account, in order
    QStringList warnings;          // as the tools would have warned
    std::optional<QString> fault;  // why the entries cannot be made (nothing is then changed)
};

// Adds the entries of `accounts` to `files`, with `today` as the day of the password change.
EntriesResult addAccountEntries(AccountFileBytes& files, const EntrySettings& settings,
                                const std::vector<NewEntry>& accounts, long today);

}  // namespace halverd::accounts
