/*
 * Parses the account files, given as bytes, into lists of lines, adds each new account to them and
 * hands the changed ones back in the caller's map. entrySettings turns the two settings maps into
 * numbers, and its result steers addAccountEntries, which builds one EntryWriter for the whole
 * batch. The writer keeps the parsed files and the sets of used uids and gids, so the ids given to
 * one account count as taken for the next. For each account it settles the uid, the gid and the
 * subordinate ranges, and only then appends lines. The map changes only in finish(), which a fault
 * skips.
 */
#include "actions/CreateAccounts/run/AccountEntries.h"

#include "actions/CreateAccounts/run/ImageRoot.h"
#include "core/Expected.h"

#include <QDate>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>

namespace halverd::accounts {

namespace {

// Seconds in a day: the shadow file counts its dates in whole days since 1970-01-01.
constexpr long kDay = 24 * 60 * 60;

// A number as the tools read one (decimal, or octal and hexadecimal by their prefix).
std::optional<long long> numberOf(const QString& text) {
    // Base 0 lets the prefix choose: "1000" gives 1000, "010" gives 8 and "0x10" gives 16. The
    // whole text must be a number, so "1000 x" or an empty value gives none.
    bool ok = false;
    const long long value = text.trimmed().toLongLong(&ok, 0);
    return ok ? std::optional<long long>(value) : std::nullopt;
}

// Reads one settings map and reports values it cannot use under the name of the file they came
// from. It holds references to the map and the warning list, so both must outlive it.
class SettingReader {
public:
    SettingReader(const std::map<QString, QString>& values, const char* file, QStringList& warnings)
        : values_(values), file_(file), warnings_(warnings) {}

    // The value of `key` when it is a number in [least, most]; `fallback` when it is missing or,
    // with a warning, when it is no such number.
    long long number(const char* key, long long fallback, long long least, long long most) const {
        const auto it = values_.find(QString::fromLatin1(key));
        if (it == values_.end()) return fallback;
        const std::optional<long long> value = numberOf(it->second);
        // Both ends are allowed. With UID_MIN limited to 0 and above, "-5" is a number but still
        // ends in the warning and the fallback.
        if (value && *value >= least && *value <= most) return *value;
        ignored(key, it->second);
        return fallback;
    }
    // Nothing means the key is missing; a key with an empty value gives an empty text, which
    // callers can tell apart.
    std::optional<QString> text(const char* key) const {
        const auto it = values_.find(QString::fromLatin1(key));
        return it == values_.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    void ignored(const char* key, const QString& value) const {
        warnings_.append(detailText("the setting %1 %2 of %3 is not one the shadow tools take: it is left out")
                             .arg(QString::fromLatin1(key), value, QString::fromLatin1(file_)));
    }

private:
    const std::map<QString, QString>& values_;
    const char* file_;
    QStringList& warnings_;
};

// The day number of an EXPIRE date: a number of days, or a date as YYYY-MM-DD; -1 for none.
std::optional<long> expireDay(const QString& text) {
    const QString value = text.trimmed();
    // No date is a valid setting, so it gives -1; nullopt is kept for text that cannot be read,
    // which the caller warns of.
    if (value.isEmpty()) return -1;
    static const QRegularExpression days(QStringLiteral("^-?\\s*\\d+$"));
    if (days.match(value).hasMatch()) {
        bool ok = false;
        // The pattern lets blanks stand after the sign, which toLong would refuse, so "- 1"
        // becomes "-1" first. A number too large for a long fails here and gives nullopt.
        const long number = QString(value).remove(u' ').toLong(&ok, 10);
        return ok ? std::optional<long>(number) : std::nullopt;
    }
    const QDate date = QDate::fromString(value, Qt::ISODate);
    if (!date.isValid()) return std::nullopt;
    // Counts from the epoch: 1970-01-02 gives 1.
    return long(QDate(1970, 1, 1).daysTo(date));
}

// The lines of an account file, with the changes made to them.
class AccountFile {
public:
    explicit AccountFile(const QByteArray& bytes) {
        lines_ = bytes.split('\n');
        // A file that ends in a newline splits into one empty piece too many. It is dropped here,
        // since bytes() ends every line with a newline and would otherwise add a blank line.
        if (!lines_.isEmpty() && lines_.last().isEmpty()) lines_.removeLast();
        for (qsizetype i = 0; i < lines_.size(); ++i) {
            const qsizetype colon = lines_[i].indexOf(':');
            // Indexes a line by the text before its first colon. Lines without a name are kept but
            // cannot be found, and of two lines with the same name the first one counts.
            if (colon > 0 && !index_.contains(lines_[i].left(colon))) index_.insert(lines_[i].left(colon), i);
        }
    }
    QList<QByteArray>& lines() { return lines_; }
    bool changed() const { return changed_; }
    void append(const QByteArray& line) {
        const qsizetype colon = line.indexOf(':');
        // The size before the append is the position the new line is about to take. Lines are
        // never removed or moved here, so positions in the index stay right.
        if (colon > 0 && !index_.contains(line.left(colon))) index_.insert(line.left(colon), lines_.size());
        lines_.append(line);
        changed_ = true;
    }
    // Adds `member` to the list of members (the field `field`) of the line of `name`.
    void addMember(const QByteArray& name, int field, const QByteArray& member) {
        const auto it = index_.constFind(name);
        // A name without a line, or a line too short to have the field, is passed over silently
        // and does not mark the file as changed.
        if (it == index_.constEnd()) return;
        QList<QByteArray> fields = lines_[*it].split(':');
        if (fields.size() <= field) return;
        QByteArray& members = fields[field];
        // The comma goes only between members: "sudo:x:27:" becomes "sudo:x:27:anna", then
        // "sudo:x:27:anna,bert".
        members += members.isEmpty() ? member : ',' + member;
        lines_[*it] = fields.join(':');
        changed_ = true;
    }
    QByteArray bytes() const {
        QByteArray out;
        for (const QByteArray& line : lines_) out += line + '\n';
        return out;
    }

private:
    QList<QByteArray> lines_;
    QHash<QByteArray, qsizetype> index_;
    bool changed_ = false;
};

// The ids that the lines of a file give out in its field `field`.
std::set<unsigned long> usedIds(AccountFile& file, int field) {
    std::set<unsigned long> used;
    for (const QByteArray& line : file.lines()) {
        const QList<QByteArray> fields = line.split(':');
        bool ok = false;
        const unsigned long id = fields.size() > field ? fields[field].toULong(&ok) : 0;
        // A line that is too short or whose id is no number takes up no id. The set is ordered,
        // which the search in freeId relies on.
        if (ok) used.insert(id);
    }
    return used;
}

// The id useradd gives: the preferred one where it is free and in range, else one more than
// the highest in [least, most] that is used, or, when that is `most`, the lowest free one.
std::optional<unsigned long> freeId(const std::set<unsigned long>& used, unsigned long least, unsigned long most,
                                    std::optional<unsigned long> preferred) {
    // A minimum above the maximum can come out of entrySettings, which checks each number only by
    // itself; such a range has no id to give.
    if (least > most) return std::nullopt;
    if (preferred && *preferred >= least && *preferred <= most && !used.count(*preferred)) return preferred;
    // Steps back from the first id above `most` to the highest one not above it. With 1000 to
    // 60000 and 0, 1000, 1001 and 65534 used, that is 1001, so the answer is 1002; with only 0 and
    // 65534 used it is 0, below the range, so the answer is 1000.
    auto it = used.upper_bound(most);
    if (it == used.begin() || *std::prev(it) < least) return least;
    const unsigned long highest = *std::prev(it);
    if (highest < most) return highest + 1;
    // Only reached when `most` itself is used, so the loop can stop short of it.
    for (unsigned long id = least; id < most; ++id)
        if (!used.count(id)) return id;
    return std::nullopt;
}

// The ranges of a subordinate id file (etc/subuid, etc/subgid): owner:start:count lines.
class SubordinateFile {
public:
    explicit SubordinateFile(const QByteArray& bytes) {
        QList<QByteArray> lines = bytes.split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
        for (QByteArray& line : lines) {
            // The line is kept as it was read, so that one that does not parse is still written
            // back unchanged.
            Range range{line, {}, 0, 0, false};
            const QList<QByteArray> fields = line.split(':');
            bool startOk = false, countOk = false;
            if (fields.size() == 3) {
                range.owner = fields[0];
                range.start = fields[1].toULongLong(&startOk);
                range.count = fields[2].toULongLong(&countOk);
            }
            // Only a line of exactly three fields with an owner and two numbers counts as a range;
            // add() passes over the others in its search.
            range.parsed = startOk && countOk && !range.owner.isEmpty();
            ranges_.push_back(std::move(range));
        }
    }
    // Gives `owner` the lowest free range of `count` ids in [least, most], as useradd finds it:
    // the ranges sorted by their start first (the file is written in that order, the new range
    // after them). False when there is no such range.
    bool add(const QByteArray& owner, unsigned long long least, unsigned long long most, unsigned long long count) {
        // Turns away requests that could not fit even in an empty file, before the list is
        // reordered.
        if (count == 0 || least > most || count >= most || least + count - 1 > most) return false;
        // Lines that do not parse go last, and the stable sort keeps their order among themselves.
        // Sorting alone does not set changed_, so the new order is written only when a range is
        // added.
        std::stable_sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) {
            if (a.parsed != b.parsed) return a.parsed;
            if (!a.parsed) return false;
            if (a.start != b.start) return a.start < b.start;
            if (a.count != b.count) return a.count < b.count;
            return a.owner < b.owner;
        });
        // `low` is the lowest id that may still be free; every range looked at so far ends at or
        // before it.
        unsigned long long low = least;
        std::optional<unsigned long long> found;
        for (const Range& range : ranges_) {
            if (!range.parsed) continue;
            // The gap before this range, cut off at the end of the allowed ids. With `low` at
            // 165536 and the next range starting at 300000, the gap holds 134464 ids, enough for
            // 65536.
            const unsigned long long high = std::min(range.start, most + 1);
            if (high > low && high - low >= count) {
                found = low;
                break;
            }
            // The maximum matters for ranges that overlap: a short one inside a longer one must
            // not pull `low` back into ids already given out.
            low = std::max(low, range.start + range.count);
            // Also keeps the unsigned subtraction after the loop from wrapping around.
            if (low > most) return false;
        }
        // The room after the last range. With only 100000:65536 in the file and a minimum of
        // 100000, `low` is 165536 here, so the new line reads owner:165536:65536.
        if (!found && most - low + 1 >= count) found = low;
        if (!found) return false;
        const QByteArray line = owner + ':' + QByteArray::number(*found) + ':' + QByteArray::number(count);
        // Goes to the very end, after lines that do not parse too; the next call sorts it into
        // place and counts it as taken.
        ranges_.push_back(Range{line, owner, *found, count, true});
        changed_ = true;
        return true;
    }
    bool changed() const { return changed_; }
    QByteArray bytes() const {
        QByteArray out;
        for (const Range& range : ranges_) out += range.line + '\n';
        return out;
    }

private:
    // One line of the file. The other fields mean something only when `parsed` is true.
    struct Range {
        QByteArray line;
        QByteArray owner;
        unsigned long long start;
        unsigned long long count;
        bool parsed;
    };
    std::vector<Range> ranges_;
    bool changed_ = false;
};

// In the shadow file an empty field means "not set", which the settings hold as -1; 0 is a real
// value and is written out.
QByteArray dayField(long value) { return value == -1 ? QByteArray() : QByteArray::number(qlonglong(value)); }

// The account files of one run, to which the entries of each account are added in turn.
class EntryWriter {
public:
    // Parses the files once for the whole batch. One that is missing from the map is read as
    // empty, and finish() does not add it.
    EntryWriter(AccountFileBytes& files, const EntrySettings& settings, long today)
        : files_(files),
          settings_(settings),
          today_(today),
          passwd_(bytesOf("passwd")),
          shadow_(bytesOf("shadow")),
          group_(bytesOf("group")),
          gshadow_(bytesOf("gshadow")) {
        // Stays without a value when the image has no such file, which turns off that kind of
        // subordinate ids.
        if (has("subuid")) subuid_.emplace(bytesOf("subuid"));
        if (has("subgid")) subgid_.emplace(bytesOf("subgid"));
        uids_ = usedIds(passwd_, 2);
        gids_ = usedIds(group_, 2);
    }

    // Adds the entries of `account`; a fault that says why they cannot be made.
    Expected<void> add(const NewEntry& account, EntriesResult& result) {
        const std::optional<unsigned long> uid = userId(account, result.warnings);
        if (!uid)
            return Fault{detailText("no free uid from %1 to %2 (UID_MIN and UID_MAX of etc/login.defs)")
                             .arg(settings_.uidMin)
                             .arg(settings_.uidMax)};
        // The group: a private one, its gid the uid where that is free, or the default one.
        gid_t gid = settings_.defaultGroup;
        if (settings_.userGroups) {
            // The uid is the preferred gid, so user and group usually match. If uid 1002 is chosen
            // but gid 1002 belongs to some group, the gid is searched for by itself and differs
            // from the uid.
            const std::optional<unsigned long> free = freeId(gids_, settings_.gidMin, settings_.gidMax, uid);
            if (!free)
                return Fault{detailText("no free gid from %1 to %2 (GID_MIN and GID_MAX of etc/login.defs)")
                                 .arg(settings_.gidMin)
                                 .arg(settings_.gidMax)};
            gid = gid_t(*free);
        }
        // The last step that can fail, so it comes before the lines are appended and the ids
        // marked as used.
        HALVERD_TRY(addSubordinateIds(account));
        appendEntries(account, *uid, gid);
        result.made.push_back({uid_t(*uid), gid});
        return {};
    }

    // Puts the files that changed back in the map.
    void finish() {
        auto put = [&](const char* name, const AccountFile& file) {
            // An unchanged file keeps its exact bytes; writing it again could add a final newline
            // it did not have.
            if (has(name) && file.changed()) files_[QString::fromLatin1(name)] = file.bytes();
        };
        put("passwd", passwd_);
        put("shadow", shadow_);
        put("group", group_);
        put("gshadow", gshadow_);
        if (subuid_ && subuid_->changed()) files_[QStringLiteral("subuid")] = subuid_->bytes();
        if (subgid_ && subgid_->changed()) files_[QStringLiteral("subgid")] = subgid_->bytes();
    }

private:
    bool has(const char* name) const { return files_.count(QString::fromLatin1(name)) > 0; }
    QByteArray bytesOf(const char* name) const {
        const auto it = files_.find(QString::fromLatin1(name));
        return it == files_.end() ? QByteArray() : it->second;
    }

    // The uid: the one asked for (with useradd's warning when it is out of range), else the next.
    std::optional<unsigned long> userId(const NewEntry& account, QStringList& warnings) const {
        // freeId stays within the range, so only a uid that was asked for can lie outside it.
        if (!account.uid) return freeId(uids_, settings_.uidMin, settings_.uidMax, std::nullopt);
        if (*account.uid < settings_.uidMin || *account.uid > settings_.uidMax)
            warnings.append(detailText("the uid %1 of %2 is outside UID_MIN %3 and UID_MAX %4 of etc/login.defs")
                                .arg(QString::number(*account.uid), account.name, QString::number(settings_.uidMin),
                                     QString::number(settings_.uidMax)));
        // Taken as given: that nobody else has this uid must be settled before the entries are
        // made.
        return *account.uid;
    }

    // Subordinate ids where the image keeps them, for accounts in the range of people.
    Expected<void> addSubordinateIds(const NewEntry& account) {
        // A fixed uid outside the range gets no subordinate ids, and that is no fault.
        if (account.uid && (*account.uid < settings_.uidMin || *account.uid > settings_.uidMax)) return {};
        const struct {
            std::optional<SubordinateFile>& file;
            unsigned long least, most, count;
            const char* name;
        } subordinates[] = {{subuid_, settings_.subUidMin, settings_.subUidMax, settings_.subUidCount, "subuid"},
                            {subgid_, settings_.subGidMin, settings_.subGidMax, settings_.subGidCount, "subgid"}};
        // A count of 0 in login.defs switches the ranges off. A fault for subgid may come after a
        // subuid range was added, but only in memory, as finish() is then not reached.
        for (const auto& sub : subordinates)
            if (sub.file && sub.count != 0 && !sub.file->add(account.name.toUtf8(), sub.least, sub.most, sub.count))
                return Fault{detailText("no free range of %1 subordinate ids from %2 to %3 in etc/%4")
                                 .arg(QString::number(sub.count), QString::number(sub.least), QString::number(sub.most),
                                      QString::fromLatin1(sub.name))};
        return {};
    }

    // The lines of passwd, shadow, the private group and the supplementary groups' members.
    void appendEntries(const NewEntry& account, unsigned long uid, gid_t gid) {
        const QByteArray name = account.name.toUtf8();
        // Marks the uid as taken for the accounts that follow, as usedIds looked at the file only
        // once.
        uids_.insert(uid);
        passwd_.append(name + ":x:" + QByteArray::number(qulonglong(uid)) + ':' + QByteArray::number(uint(gid)) + ':' +
                       account.fullName.toUtf8() + ':' + account.home.toUtf8() + ':' + account.shell.toUtf8());
        // chpasswd sets the day of the change, chage --lastday 0 an expired one.
        const long lastChange = account.expirePassword ? 0 : (today_ == 0 ? -1 : today_);
        // Nine fields, the last one reserved and empty: with day 20000, limits 0, 99999 and 7 and
        // nothing else set, the line reads name:hash:20000:0:99999:7:::. A last change of 0 forces
        // a new password at the next login, which is why a `today` of 0 is written as an empty
        // field instead.
        shadow_.append(name + ':' + account.shadowHash + ':' + dayField(lastChange) + ':' +
                       dayField(settings_.passMinDays) + ':' + dayField(settings_.passMaxDays) + ':' +
                       dayField(settings_.passWarnAge) + ':' + dayField(settings_.inactive) + ':' +
                       dayField(settings_.expire) + ':');
        if (settings_.userGroups) {
            // As with the uid, the next search for a gid must see this one. The account is not
            // listed as a member of its own group, since its passwd line already names the gid.
            gids_.insert(gid);
            group_.append(name + ":x:" + QByteArray::number(uint(gid)) + ':');
            if (has("gshadow")) gshadow_.append(name + ":!::");
        }
        // The members are field 3, counted from 0, in both files: group has name, password, gid
        // and members, gshadow has name, password, administrators and members.
        for (const QString& extra : account.groups) {
            group_.addMember(extra.toUtf8(), 3, name);
            if (has("gshadow")) gshadow_.addMember(extra.toUtf8(), 3, name);
        }
    }

    // Declared before the parsed files, because members are initialized in this order and
    // bytesOf() reads files_ while passwd_ and the others are made.
    AccountFileBytes& files_;
    const EntrySettings& settings_;
    const long today_;
    AccountFile passwd_, shadow_, group_, gshadow_;
    std::optional<SubordinateFile> subuid_, subgid_;
    std::set<unsigned long> uids_, gids_;
};

}  // namespace

EntrySettings entrySettings(const std::map<QString, QString>& loginDefs,
                            const std::map<QString, QString>& useraddDefaults, const QByteArray& groups) {
    // Starts from the defaults of the struct. Both readers append to its one list of warnings.
    EntrySettings s;
    const SettingReader defs(loginDefs, "etc/login.defs", s.warnings);
    // The largest 32-bit number: ids up to it fit uid_t and gid_t when they are cast later.
    constexpr long long kMostId = 0xffffffffLL;
    s.uidMin = (unsigned long)defs.number("UID_MIN", 1000, 0, kMostId);
    s.uidMax = (unsigned long)defs.number("UID_MAX", 60000, 0, kMostId);
    s.gidMin = (unsigned long)defs.number("GID_MIN", 1000, 0, kMostId);
    s.gidMax = (unsigned long)defs.number("GID_MAX", 60000, 0, kMostId);
    // Without the key the default stays, which is no private groups. "yes" counts in any case, and
    // any other value turns them off without a warning.
    if (const std::optional<QString> enabled = defs.text("USERGROUPS_ENAB"))
        s.userGroups = enabled->compare(QStringLiteral("yes"), Qt::CaseInsensitive) == 0;
    constexpr long long kMostInt = 0x7fffffffLL, kLeastInt = -kMostInt - 1;
    s.passMinDays = long(defs.number("PASS_MIN_DAYS", -1, kLeastInt, kMostInt));
    s.passMaxDays = long(defs.number("PASS_MAX_DAYS", -1, kLeastInt, kMostInt));
    s.passWarnAge = long(defs.number("PASS_WARN_AGE", -1, kLeastInt, kMostInt));
    s.subUidMin = (unsigned long)defs.number("SUB_UID_MIN", 100000, 0, kMostId);
    s.subUidMax = (unsigned long)defs.number("SUB_UID_MAX", 600100000, 0, kMostId);
    s.subUidCount = (unsigned long)defs.number("SUB_UID_COUNT", 65536, 0, kMostId);
    s.subGidMin = (unsigned long)defs.number("SUB_GID_MIN", 100000, 0, kMostId);
    s.subGidMax = (unsigned long)defs.number("SUB_GID_MAX", 600100000, 0, kMostId);
    s.subGidCount = (unsigned long)defs.number("SUB_GID_COUNT", 65536, 0, kMostId);

    const SettingReader defaults(useraddDefaults, "etc/default/useradd", s.warnings);
    // Here -1 is the least allowed, so -2 brings a warning and leaves the field empty, unlike the
    // PASS_ settings above, which take any negative int.
    s.inactive = long(defaults.number("INACTIVE", -1, -1, kMostInt));
    if (const std::optional<QString> expire = defaults.text("EXPIRE")) {
        if (const std::optional<long> day = expireDay(*expire))
            s.expire = *day;
        else
            defaults.ignored("EXPIRE", *expire);
    }
    // GROUP names a group of the image, by its name or its gid.
    if (const std::optional<QString> group = defaults.text("GROUP")) {
        const QByteArray wanted = group->toUtf8();
        bool known = false;
        for (const QByteArray& line : groups.split('\n')) {
            const QList<QByteArray> fields = line.split(':');
            if (fields.size() < 3) continue;
            bool ok = false;
            const uint gid = fields[2].toUInt(&ok);
            // The gid is compared as text, so "0100" does not match a group with gid 100. The
            // first match wins, and a line whose gid is no number is never taken.
            if (ok && (fields[0] == wanted || fields[2] == wanted)) {
                s.defaultGroup = gid_t(gid);
                known = true;
                break;
            }
        }
        // An unknown group leaves the default gid of the struct in place.
        if (!known) defaults.ignored("GROUP", *group);
    }
    return s;
}

long shadowToday() {
    const time_t now = ::time(nullptr);
    const QByteArray given = qgetenv("SOURCE_DATE_EPOCH");
    if (!given.isEmpty()) {
        // toULongLong would also take leading blanks or a plus sign; asking for a digit first
        // leaves plain decimal numbers only.
        bool ok = given.front() >= '0' && given.front() <= '9';
        const qulonglong epoch = ok ? given.toULongLong(&ok, 10) : 0;
        // The division drops the part of a day: 1728000000 and 1728086399 both give day 20000. A
        // time in the future falls through to the clock.
        if (ok && epoch <= qulonglong(now)) return long(epoch / kDay);
    }
    return long(now / kDay);
}

EntriesResult addAccountEntries(AccountFileBytes& files, const EntrySettings& settings,
                                const std::vector<NewEntry>& accounts, long today) {
    EntriesResult result;
    EntryWriter writer(files, settings, today);
    for (const NewEntry& account : accounts)
        if (const Expected<void> added = writer.add(account, result); !added) {
            // Leaves before finish(), so `files` is as it was, even when earlier accounts went
            // well; `made` then still lists those earlier ones.
            result.fault = added.faultText();
            return result;
        }
    writer.finish();
    return result;
}

}  // namespace halverd::accounts
