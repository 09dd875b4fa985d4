#include "actions/CreateAccounts/run/AccountCreator.h"

#include "actions/CreateAccounts/run/AccountEntries.h"
#include "actions/CreateAccounts/run/AccountPicture.h"
#include "actions/CreateAccounts/run/DesktopSettings.h"
#include "core/AccountName.h"
#include "core/PasswordHash.h"
#include "core/FileManager.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

extern char** environ;

namespace halverd::accounts {

namespace {

EffectiveUserIdSource userIdSource = nullptr;

const char* const kAdministratorsGroups[] = {"sudo", "wheel", "admin"};
// The account files of the image that new accounts change, in the order a change puts them in
// place: the shadow files first, passwd last, so that no account is ever seen without its
// password entry.
const char* const kAccountFiles[] = {"shadow", "gshadow", "subuid", "subgid", "group", "passwd"};
const QString kAccountService = QStringLiteral("var/lib/AccountsService");

// The display managers whose automatic login is set: the paths whose presence shows one in an
// image, the key file that takes the login (made when it is missing), its keys, and the PAM
// file of its automatic login, whose group checks the account must pass.
struct DisplayManager {
    std::vector<const char*> signs;
    const char* inside;
    const char* group;
    const char* userKey;
    const char* enableKey;
    const char* extraKey;
    const char* extraValue;
    const char* pam;
    bool sddm;
};
const DisplayManager kDisplayManagers[] = {
    {{"etc/gdm3"},
     "etc/gdm3/daemon.conf",
     "daemon",
     "AutomaticLogin",
     "AutomaticLoginEnable",
     nullptr,
     nullptr,
     "etc/pam.d/gdm-autologin",
     false},
    {{"etc/gdm"},
     "etc/gdm/custom.conf",
     "daemon",
     "AutomaticLogin",
     "AutomaticLoginEnable",
     nullptr,
     nullptr,
     "etc/pam.d/gdm-autologin",
     false},
    {{"etc/lightdm"},
     "etc/lightdm/lightdm.conf",
     "Seat:*",
     "autologin-user",
     nullptr,
     "autologin-user-timeout",
     "0",
     "etc/pam.d/lightdm-autologin",
     false},
    // A file of our own in SDDM's folder of settings (which its package may not ship), read
    // after the image's own ones that sort before it.
    {{"etc/sddm.conf.d", "etc/sddm.conf", "usr/bin/sddm", "etc/pam.d/sddm"},
     "etc/sddm.conf.d/autologin.conf",
     "Autologin",
     "User",
     nullptr,
     nullptr,
     nullptr,
     "etc/pam.d/sddm-autologin",
     true},
};
// The systemd units of those display managers.
const char* const kDisplayManagerUnits[] = {"gdm.service", "gdm3.service", "lightdm.service", "sddm.service"};
// Display managers whose automatic login is not set here.
const char* const kOtherDisplayManagers[] = {"etc/lxdm",     "usr/sbin/lxdm",   "etc/slim.conf",    "usr/bin/slim",
                                             "etc/X11/xdm",  "usr/bin/xdm",     "etc/greetd",       "usr/sbin/greetd",
                                             "etc/ly",       "usr/bin/ly",      "etc/default/nodm", "usr/sbin/nodm",
                                             "etc/entrance", "usr/bin/entrance"};
const char* const kSessionFolders[] = {"usr/share/wayland-sessions", "usr/share/xsessions"};

AccountFault imageFault(const QString& key, QStringList arguments = {}) {
    return AccountFault{QString(), key, std::move(arguments)};
}

AccountFault accountFault(const QString& account, const QString& key, QStringList arguments = {}) {
    return AccountFault{account, key, std::move(arguments)};
}

// The signals that stop a change, seen by a handler that only notes them, so that the change
// is undone between two of its steps.
std::atomic<int> stopSignal{0};

extern "C" void noteStopSignal(int signal) { stopSignal.store(signal); }

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

class StopSignals {
public:
    // A signal this process ignores (as under nohup) stays ignored.
    StopSignals() {
        stopSignal.store(0);
        struct sigaction action {};
        action.sa_handler = noteStopSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < std::size(kStopSignals); ++i) {
            ::sigaction(kStopSignals[i], nullptr, &previous_[i]);
            if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kStopSignals[i], &action, nullptr);
        }
    }
    ~StopSignals() { restore(); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    static int stopped() { return stopSignal.load(); }

    // A stop signal that came during the commit, too late to undo it: it does now what it would
    // have done, with the image whole and nothing more begun.
    void raiseLate() {
        if (const int signal = stopped()) {
            restore();
            ::raise(signal);
        }
    }

    // Puts back what the signals did before.
    void restore() {
        if (restored_) return;
        restored_ = true;
        for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &previous_[i], nullptr);
    }

private:
    struct sigaction previous_[std::size(kStopSignals)]{};
    bool restored_ = false;
};

QString signalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return QStringLiteral("SIGTERM");
        case SIGINT:
            return QStringLiteral("SIGINT");
        case SIGHUP:
            return QStringLiteral("SIGHUP");
        default:
            return QString::number(signal);
    }
}

// Whether the entry `name` of the folder (or, for "", the folder itself) is where another file
// system, or a folder or file bound from elsewhere, is mounted.
bool isMountPoint(int folder, const char* name) {
    struct statx st {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
    return ::statx(folder, name, flags, STATX_TYPE, &st) == 0 && (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Makes a copy of the folder `from` in the folder `to`, every entry owned by the user: files,
// folders and links as they are, nothing else, no link followed, and nothing mounted into the
// image from elsewhere (a build's /proc, /run or a host folder bound in is never copied into a
// home).
Expected<void> copyTree(int from, int to, uid_t uid, gid_t gid, int depth) {
    if (depth > 32 || isMountPoint(from, "")) return {};
    const int listFd = ::openat(from, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0) ::close(listFd);
        return {};
    }
    std::vector<QByteArray> names;
    while (dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(dir);
    for (const QByteArray& name : names) {
        struct stat st;
        if (::fstatat(from, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || isMountPoint(from, name.constData()))
            continue;
        if (S_ISREG(st.st_mode)) {
            const FileRead file = readFileAt(from, name, kAccountFileLimit);
            if (!file.bytes) return Fault{QStringLiteral("%1: %2").arg(QFile::decodeName(name), file.why)};
            HALVERD_TRY(writeNewFileAt(to, name, *file.bytes, st.st_mode & 07777, uid, gid));
        } else if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(to, name.constData(), 0700) != 0) continue;
            UniqueFd source(::openat(from, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            UniqueFd target(::openat(to, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!target.valid() || ::fchown(target.get(), uid, gid) != 0 ||
                ::fchmod(target.get(), st.st_mode & 07777) != 0)
                return Fault{QStringLiteral("%1: %2").arg(QFile::decodeName(name),
                                                          QString::fromLocal8Bit(std::strerror(errno)))};
            if (source.valid()) HALVERD_TRY(copyTree(source.get(), target.get(), uid, gid, depth + 1));
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlinkat(from, name.constData(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (::symlinkat(target, to, name.constData()) == 0)
                ::fchownat(to, name.constData(), uid, gid, AT_SYMLINK_NOFOLLOW);
        }
    }
    return {};
}

QString nameRule(const ImageRoot& root) {
    // Debian's adduser keeps the image's own rule for names; without one, the common rule.
    const auto adduser = root.settings(QStringLiteral("etc/adduser.conf"), u'=');
    const auto it = adduser.find(QStringLiteral("NAME_REGEX"));
    if (it != adduser.end() && QRegularExpression(it->second).isValid()) return it->second;
    return QString();
}

// The folder in which useradd makes a new account's mail spool: the root's MAIL_DIR, or its own.
QString mailFolder(const ImageRoot& root) {
    const auto defs = root.settings(QStringLiteral("etc/login.defs"), u' ');
    const auto it = defs.find(QStringLiteral("MAIL_DIR"));
    return it == defs.end() || it->second.isEmpty() ? QStringLiteral("/var/mail") : it->second;
}

std::optional<AccountFault> pictureFault(const QString& account, const QString& path, const AccountPicture& picture) {
    switch (picture.fault) {
        case AccountPicture::Fault::None:
            return std::nullopt;
        case AccountPicture::Fault::Unreadable:
            return accountFault(account, QStringLiteral("pictureUnreadableFault"), {path});
        case AccountPicture::Fault::NotAPicture:
            return accountFault(account, QStringLiteral("notAPictureFault"), {path});
        case AccountPicture::Fault::TooLarge:
            return accountFault(account, QStringLiteral("pictureTooLargeFault"),
                                {path, QString::number(kAccountPictureMaxBytes / (1024 * 1024)),
                                 QString::number(kAccountPictureMaxPixels / 1'000'000)});
        case AccountPicture::Fault::NoDecoder:
            return accountFault(account, QStringLiteral("pictureDecoderMissingFault"), {path, picture.detail});
    }
    return std::nullopt;
}

// The mode of a new home, as useradd gives it: HOME_MODE, or what UMASK leaves of 0777.
mode_t homeMode(const std::map<QString, QString>& defs) {
    bool ok = false;
    if (auto it = defs.find(QStringLiteral("HOME_MODE")); it != defs.end()) {
        const uint mode = it->second.toUInt(&ok, 8);
        if (ok) return mode_t(mode & 07777);
    }
    uint umask = 022;
    if (auto it = defs.find(QStringLiteral("UMASK")); it != defs.end()) {
        const uint value = it->second.toUInt(&ok, 8);
        if (ok) umask = value;
    }
    return mode_t(0777 & ~umask);
}

// How the image adds a person: with Debian's adduser where the image has its settings (and
// adduser's own defaults for what they leave out), else as useradd does.
struct PersonDefaults {
    QString shell;  // "" for useradd's own
    mode_t homeMode = 0755;
    QStringList extraGroups;
};

PersonDefaults personDefaults(const ImageRoot& root) {
    PersonDefaults result;
    if (const FileRead adduser = root.read(QStringLiteral("etc/adduser.conf"), kSettingsFileLimit); adduser.bytes) {
        const auto conf = parseSettings(*adduser.bytes, u'=');
        auto value = [&](const char* key, const char* fallback) {
            const auto it = conf.find(QString::fromLatin1(key));
            return it == conf.end() || it->second.isEmpty() ? QString::fromLatin1(fallback) : it->second;
        };
        result.shell = value("DSHELL", "/bin/bash");
        bool ok = false;
        const uint mode = value("DIR_MODE", "0700").toUInt(&ok, 8);
        result.homeMode = ok ? mode_t(mode & 07777) : 0700;
        const QString add = value("ADD_EXTRA_GROUPS", "0");
        if (add != u"0")
            result.extraGroups =
                value("EXTRA_GROUPS", "users").split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
        return result;
    }
    const auto defaults = root.settings(QStringLiteral("etc/default/useradd"), u'=');
    if (auto it = defaults.find(QStringLiteral("SHELL")); it != defaults.end()) result.shell = it->second;
    result.homeMode = homeMode(root.settings(QStringLiteral("etc/login.defs"), u' '));
    return result;
}

// The login shells the image allows; without etc/shells, the two that the C library allows then.
QStringList listedShells(const ImageRoot& root) {
    const FileRead file = root.read(QStringLiteral("etc/shells"), kSettingsFileLimit);
    if (file.absent) return {QStringLiteral("/bin/sh"), QStringLiteral("/bin/csh")};
    QStringList shells;
    if (file.bytes)
        for (const QByteArray& line : file.bytes->split('\n'))
            if (const QString shell = QString::fromUtf8(line).trimmed(); !shell.isEmpty() && !shell.startsWith(u'#'))
                shells.append(shell);
    return shells;
}

// The entries of a folder of the image, sorted, with the kind of each; none when it is no folder.
std::vector<std::pair<QString, mode_t>> folderEntries(const ImageRoot& root, const QString& inside) {
    const int fd = root.open(inside, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return {};
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return {};
    }
    std::vector<std::pair<QString, mode_t>> entries;
    while (dirent* e = ::readdir(dir)) {
        struct stat st;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            entries.emplace_back(QFile::decodeName(e->d_name), st.st_mode);
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A locale name as the C library compares them ("de_DE.UTF-8" and "de_DE.utf8" are one).
QString normalLocale(const QString& name) {
    const qsizetype dot = name.indexOf(u'.');
    if (dot < 0) return name;
    QString codeset = name.mid(dot + 1).toLower();
    codeset.remove(u'-');
    return name.left(dot) + u'.' + codeset;
}

// The locales the image has: the folders of usr/lib/locale, and, where it holds a locale
// archive, the locales its etc/locale.gen names (which locale-gen put there).
std::set<QString> imageLocales(const ImageRoot& root) {
    std::set<QString> locales;
    bool archive = false;
    for (const auto& [name, mode] : folderEntries(root, QStringLiteral("usr/lib/locale"))) {
        if (S_ISDIR(mode)) locales.insert(normalLocale(name));
        if (name == u"locale-archive" && S_ISREG(mode)) archive = true;
    }
    if (archive)
        if (const FileRead gen = root.read(QStringLiteral("etc/locale.gen"), kSettingsFileLimit); gen.bytes)
            for (const QByteArray& line : gen.bytes->split('\n')) {
                const QString text = QString::fromUtf8(line).trimmed();
                if (!text.isEmpty() && !text.startsWith(u'#')) locales.insert(normalLocale(text.section(u' ', 0, 0)));
            }
    return locales;
}

bool present(const ImageRoot& root, const char* inside) {
    return UniqueFd(root.open(QString::fromLatin1(inside), O_PATH)).valid();
}

// The groups a PAM file's pam_succeed_if lines ask the user to be in ("user ingroup NAME").
QStringList pamGroups(const QByteArray& bytes) {
    QStringList groups;
    for (const QByteArray& raw : bytes.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'#') || !line.contains(QStringLiteral("pam_succeed_if"))) continue;
        const QStringList words = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        for (qsizetype i = 1; i + 1 < words.size(); ++i)
            if (words[i] == u"ingroup" && words[i - 1] == u"user")
                for (const QString& group : words[i + 1].split(u':', Qt::SkipEmptyParts))
                    if (!groups.contains(group)) groups.append(group);
    }
    return groups;
}

// What an automatic login takes in an image: the display managers it has, the groups their
// PAM files ask for, and SDDM's session; or why it cannot be set.
struct AutoLoginPlan {
    std::vector<const DisplayManager*> managers;
    QStringList groups;
    QString session;
    bool noDisplayManager = false;
    std::optional<AccountFault> fault;
};

// The unit of the display manager that systemd starts, where the image names one.
QString displayManagerUnit(const ImageRoot& root) {
    auto [parent, last] = root.openParent(QStringLiteral("etc/systemd/system/display-manager.service"));
    if (!parent.valid()) return {};
    char target[4096];
    const ssize_t n = ::readlinkat(parent.get(), last.constData(), target, sizeof target - 1);
    return n > 0 ? QFile::decodeName(QByteArray(target, n)).section(u'/', -1) : QString();
}

// The session SDDM starts: the one named, else the image's first session file.
QString sddmSession(const ImageRoot& root, const QString& session) {
    if (!session.isEmpty()) return session;
    for (const char* folder : kSessionFolders)
        for (const auto& [name, mode] : folderEntries(root, QString::fromLatin1(folder)))
            if (S_ISREG(mode) && name.endsWith(QStringLiteral(".desktop"))) return name;
    return {};
}

// Adds to the plan the groups the PAM file of `manager`'s automatic login asks for; a fault
// when the image lacks one, or the file cannot be read.
std::optional<AccountFault> addPamGroups(const ImageRoot& root, const DisplayManager& manager, const QString& account,
                                         const QStringList& groups, AutoLoginPlan& plan) {
    const QString pam = QString::fromLatin1(manager.pam);
    const FileRead file = root.read(pam, kSettingsFileLimit);
    if (file.absent) return std::nullopt;
    if (!file.bytes)
        return AccountFault{{}, QStringLiteral("unreadableFileErrorMessage"), {root.path() + u'/' + pam, file.why}};
    for (const QString& group : pamGroups(*file.bytes)) {
        if (!groups.contains(group))
            return AccountFault{account, QStringLiteral("autoLoginGroupMissingFault"), {pam, group}};
        if (!plan.groups.contains(group)) plan.groups.append(group);
    }
    return std::nullopt;
}

AutoLoginPlan autoLoginPlan(const ImageRoot& root, const QString& account, const QString& session) {
    AutoLoginPlan plan;
    for (const DisplayManager& manager : kDisplayManagers)
        if (std::any_of(manager.signs.begin(), manager.signs.end(),
                        [&](const char* sign) { return present(root, sign); }))
            plan.managers.push_back(&manager);
    if (const QString unit = displayManagerUnit(root);
        !unit.isEmpty() && std::none_of(std::begin(kDisplayManagerUnits), std::end(kDisplayManagerUnits),
                                        [&](const char* known) { return unit == QLatin1String(known); })) {
        plan.fault = AccountFault{account, QStringLiteral("autoLoginUnsupportedFault"), {unit}};
        return plan;
    }
    if (plan.managers.empty()) {
        for (const char* other : kOtherDisplayManagers)
            if (present(root, other)) {
                plan.fault =
                    AccountFault{account, QStringLiteral("autoLoginUnsupportedFault"), {QString::fromLatin1(other)}};
                return plan;
            }
        plan.noDisplayManager = true;
        return plan;
    }
    const QStringList groups = root.names(QStringLiteral("etc/group"));
    for (const DisplayManager* manager : plan.managers) {
        if (manager->sddm && (plan.session = sddmSession(root, session)).isEmpty()) {
            plan.fault = AccountFault{account, QStringLiteral("noSessionFault"), {}};
            return plan;
        }
        if ((plan.fault = addPamGroups(root, *manager, account, groups, plan))) return plan;
    }
    return plan;
}

// A value that goes into a line of an account file or a key file: no field separator, no
// control character.
bool isPlainText(const QString& text) {
    return std::none_of(text.begin(), text.end(),
                        [](QChar c) { return c == u':' || c.category() == QChar::Other_Control; });
}

}  // namespace

uid_t effectiveUserId() { return userIdSource ? userIdSource() : ::geteuid(); }
void setEffectiveUserIdSource(EffectiveUserIdSource source) { userIdSource = source; }

AccountCreator::AccountCreator(const QString& rootPath, QString adminGroup)
    : root_(rootPath), adminGroup_(std::move(adminGroup)) {}

std::optional<AccountFault> AccountCreator::checkImage() const {
    if (!root_.exists()) return imageFault(QStringLiteral("noImageRootFolderErrorMessage"), {root_.givenPath()});
    if (!lockTimeout())
        return imageFault(QStringLiteral("lockTimeoutErrorMessage"), {qEnvironmentVariable("HALVERD_LOCK_TIMEOUT")});
    // Every file the change reads is read now, with a limit: a device, pipe or link in its place,
    // or a file too large, stops the run before anything changes.
    const FileRead passwd = root_.read(QStringLiteral("etc/passwd"), kAccountFileLimit);
    if (passwd.absent) return imageFault(QStringLiteral("noPasswdErrorMessage"), {root_.path()});
    auto unreadable = [&](const QString& inside, const FileRead& file) {
        return imageFault(QStringLiteral("unreadableFileErrorMessage"), {root_.path() + u'/' + inside, file.why});
    };
    for (const char* name : kAccountFiles) {
        const QString inside = QStringLiteral("etc/") + QString::fromLatin1(name);
        if (const FileRead file = root_.read(inside, kAccountFileLimit); !file.bytes && !file.absent)
            return unreadable(inside, file);
    }
    for (const char* name : {"etc/login.defs", "etc/default/useradd", "etc/adduser.conf"}) {
        const QString inside = QString::fromLatin1(name);
        if (const FileRead file = root_.read(inside, kSettingsFileLimit); !file.bytes && !file.absent)
            return unreadable(inside, file);
    }
    if (root_.read(QStringLiteral("etc/shadow"), kAccountFileLimit).absent)
        return imageFault(QStringLiteral("unreadableFileErrorMessage"),
                          {root_.path() + QStringLiteral("/etc/shadow"), detailText("the image has no etc/shadow")});
    // The folders the settings name stay in the image.
    const auto defaults = root_.settings(QStringLiteral("etc/default/useradd"), u'=');
    QStringList folders = {mailFolder(root_)};
    for (const char* key : {"HOME", "SKEL"})
        if (auto it = defaults.find(QString::fromLatin1(key)); it != defaults.end()) folders.append(it->second);
    for (const QString& inside : folders)
        if (climbsOut(inside)) return imageFault(QStringLiteral("pathOutsideRootErrorMessage"), {inside, root_.path()});
    return std::nullopt;
}

std::optional<AccountFault> AccountCreator::recover() {
    if (const Expected<void> recovered = ImageChange::recover(root_); !recovered)
        return imageFault(QStringLiteral("unreadableFileErrorMessage"), {root_.path(), recovered.faultText()});
    return std::nullopt;
}

std::optional<AccountFault> AccountCreator::checkHashMethod() const {
    const auto defs = root_.settings(QStringLiteral("etc/login.defs"), u' ');
    if (hashMethodForSettings(defs)) {
        // A cost that would hold the run for hours is refused, never lowered behind the image's back.
        const std::optional<ExcessiveHashCost> excess = excessiveHashCost(defs);
        if (!excess) return std::nullopt;
        return imageFault(QStringLiteral("hashCostTooHighErrorMessage"),
                          {root_.path() + QStringLiteral("/etc/login.defs"), excess->setting, excess->value,
                           QString::number(excess->most)});
    }
    const QString method = defs.at(QStringLiteral("ENCRYPT_METHOD"));
    return imageFault(hashMethodKind(method) == HashMethodKind::Unsound
                          ? QStringLiteral("unsoundHashMethodErrorMessage")
                          : QStringLiteral("unknownHashMethodErrorMessage"),
                      {root_.path() + QStringLiteral("/etc/login.defs"), method});
}

std::optional<QByteArray> AccountCreator::hashPassword(const QByteArray& password) const {
    const std::optional<HashMethod> method =
        hashMethodForSettings(root_.settings(QStringLiteral("etc/login.defs"), u' '));
    if (!method) return std::nullopt;
    Expected<QByteArray> hash = accounts::hashPassword(password, *method);
    if (!hash) return std::nullopt;
    return std::move(*hash);
}

std::vector<std::optional<QByteArray>> AccountCreator::hashPasswords(const std::vector<QByteArray>& passwords) const {
    std::vector<std::optional<QByteArray>> hashes(passwords.size());
    const size_t workers = std::min<size_t>(passwords.size(), std::max(1u, std::thread::hardware_concurrency()));
    if (workers <= 1) {
        for (size_t i = 0; i < passwords.size(); ++i) hashes[i] = hashPassword(passwords[i]);
        return hashes;
    }
    // Each worker takes the next password and writes only its own slot; the image is only read
    // (its login.defs, through the root's descriptor).
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w)
        threads.emplace_back([this, &passwords, &hashes, &next] {
            for (size_t i; (i = next.fetch_add(1)) < passwords.size();) hashes[i] = hashPassword(passwords[i]);
        });
    for (std::thread& thread : threads) thread.join();
    return hashes;
}

QString AccountCreator::administratorsGroup() const {
    const QStringList groups = root_.names(QStringLiteral("etc/group"));
    if (!adminGroup_.isEmpty()) return groups.contains(adminGroup_) ? adminGroup_ : QString();
    for (const char* name : kAdministratorsGroups)
        if (groups.contains(QLatin1String(name))) return QString::fromLatin1(name);
    return {};
}

QString AccountCreator::homeOf(const QString& name) const {
    const auto defaults = root_.settings(QStringLiteral("etc/default/useradd"), u'=');
    const auto base = defaults.find(QStringLiteral("HOME"));
    return (base == defaults.end() ? QStringLiteral("/home") : base->second) + u'/' + name;
}

QString AccountCreator::skelFolder() const {
    const auto defaults = root_.settings(QStringLiteral("etc/default/useradd"), u'=');
    const auto it = defaults.find(QStringLiteral("SKEL"));
    return it == defaults.end() ? QStringLiteral("etc/skel") : it->second;
}

namespace {

// The uids the image's etc/passwd gives out.
QStringList takenUserIDs(const ImageRoot& root) {
    QStringList uids;
    if (const FileRead passwd = root.read(QStringLiteral("etc/passwd"), kAccountFileLimit); passwd.bytes)
        for (const QByteArray& line : passwd.bytes->split('\n'))
            if (line.count(':') >= 2) uids.append(QString::fromUtf8(line.split(':').at(2)));
    return uids;
}

// The login shell, the groups, the uid and the authorized keys of an account, as the image
// allows them; a uid asked for is taken in `uids`.
std::optional<AccountFault> checkLoginOptions(const ImageRoot& root, const AccountRequest& account,
                                              const QString& defaultShell, const QStringList& shells,
                                              const QStringList& groups, QStringList& uids) {
    const QString& name = account.shortName;
    const QString shell = account.loginShell.isEmpty() ? defaultShell : account.loginShell;
    if (!shell.isEmpty() && (!isPlainText(shell) || !shells.contains(shell)))
        return accountFault(name, QStringLiteral("shellNotListedFault"),
                            {shell, root.path() + QStringLiteral("/etc/shells")});
    for (const QString& group : account.extraGroups)
        if (!groups.contains(group)) return accountFault(name, QStringLiteral("groupMissingFault"), {group});
    if (account.userID) {
        if (*account.userID >= uint(-1) - 1 || uids.contains(QString::number(*account.userID)))
            return accountFault(name, QStringLiteral("userIDTakenFault"), {QString::number(*account.userID)});
        uids.append(QString::number(*account.userID));
    }
    for (qsizetype i = 0; i < account.sshAuthorizedKeys.size(); ++i) {
        const QString& key = account.sshAuthorizedKeys[i];
        if (key.trimmed().isEmpty() ||
            std::any_of(key.begin(), key.end(), [](QChar c) { return c.category() == QChar::Other_Control; }))
            return accountFault(name, QStringLiteral("invalidAuthorizedKeyFault"), {QString::number(i + 1)});
    }
    return std::nullopt;
}

// The files written for an account are never links.
std::optional<AccountFault> checkNoLinksWritten(const ImageRoot& root, const std::vector<AccountRequest>& accounts) {
    for (const AccountRequest& account : accounts) {
        for (const QString& written : {kAccountService + QStringLiteral("/users/") + account.shortName,
                                       kAccountService + QStringLiteral("/icons/") + account.shortName})
            if (const auto st = root.status(written); st && S_ISLNK(st->st_mode))
                return imageFault(QStringLiteral("linkRefusedErrorMessage"), {written, root.path()});
    }
    return std::nullopt;
}

// The files that the change reads before it writes them read now, not fail halfway.
std::optional<AccountFault> checkFilesReadable(const ImageRoot& root, const std::vector<AccountRequest>& accounts,
                                               const QStringList& edited) {
    // An account service's file of an earlier account of the name is replaced, but only a file.
    for (const AccountRequest& account : accounts) {
        const QString inside = kAccountService + QStringLiteral("/users/") + account.shortName;
        if (const FileRead file = root.read(inside, kSettingsFileLimit); !file.bytes && !file.absent)
            return imageFault(QStringLiteral("unreadableSettingsErrorMessage"),
                              {root.path() + u'/' + inside, file.why});
    }
    // Files that are edited must read as key files now, not fail halfway.
    for (const QString& inside : edited) {
        const FileRead file = root.read(inside, kSettingsFileLimit);
        if (file.absent) continue;
        const Expected<void> keyFile = file.bytes ? isKeyFile(*file.bytes) : Expected<void>(Fault{file.why});
        if (!keyFile)
            return imageFault(QStringLiteral("unreadableSettingsErrorMessage"),
                              {root.path() + u'/' + inside, keyFile.faultText()});
    }
    return std::nullopt;
}

}  // namespace

std::optional<AccountFault> AccountCreator::check(std::vector<AccountRequest>& accounts) const {
    const QStringList users = root_.names(QStringLiteral("etc/passwd"));
    const QStringList groups = root_.names(QStringLiteral("etc/group"));
    const QString rule = nameRule(root_);
    std::set<QString> seen;
    QString autoLoginAccount;
    const PersonDefaults person = personDefaults(root_);
    const QStringList shells = listedShells(root_);
    QStringList uids = takenUserIDs(root_);
    for (AccountRequest& account : accounts) {
        const QString& name = account.shortName;
        if (name.isEmpty()) return accountFault(name, QStringLiteral("noShortNameFault"));
        if (!isValidAccountName(name, rule)) return accountFault(name, QStringLiteral("invalidNameFault"));
        if (users.contains(name) || groups.contains(name) || seen.count(name))
            return accountFault(name, QStringLiteral("nameTakenFault"));
        seen.insert(name);
        for (QChar c : account.fullName)
            if (c == u':' || c.category() == QChar::Other_Control)
                return accountFault(name, QStringLiteral("invalidFullNameFault"));
        if (account.hash.isEmpty()) return accountFault(name, QStringLiteral("noPasswordFault"));
        if (account.administrator && administratorsGroup().isEmpty())
            return adminGroup_.isEmpty()
                       ? accountFault(name, QStringLiteral("noAdministratorsGroupFault"))
                       : accountFault(name, QStringLiteral("administratorsGroupMissingFault"), {adminGroup_});
        if (!account.picturePath.isEmpty()) {
            // Only a picture's pixels go into the image, never another file of this machine.
            AccountPicture picture = preparedAccountPicture(account.picturePath);
            if (std::optional<AccountFault> fault = pictureFault(name, account.picturePath, picture)) return fault;
            account.pictureBytes = std::move(picture.png);
        }
        if (!account.language.isEmpty() && !localeNameForLanguage(account.language))
            return accountFault(name, QStringLiteral("invalidLanguageFault"), {account.language});
        if (auto fault = checkLoginOptions(root_, account, person.shell, shells, groups, uids)) return fault;
        // A home that is there belongs to someone (an account removed without it, whose uid may
        // now be another's): the new account never takes it over.
        const QString home = homeOf(name);
        if (climbsOut(home)) return imageFault(QStringLiteral("pathOutsideRootErrorMessage"), {home, root_.path()});
        if (root_.status(home)) return accountFault(name, QStringLiteral("homeExistsFault"), {root_.path() + home});
        if (account.autoLogin) autoLoginAccount = name;
    }
    // The files written for an account are never links, and the home stays in the root.
    if (auto fault = checkNoLinksWritten(root_, accounts)) return fault;
    // The automatic login must work in the image's display manager.
    if (!isPlainText(autoLoginSession_) || autoLoginSession_.contains(u'/'))
        return imageFault(QStringLiteral("invalidSessionErrorMessage"), {autoLoginSession_});
    QStringList edited;
    if (!autoLoginAccount.isEmpty()) {
        const AutoLoginPlan plan = autoLoginPlan(root_, autoLoginAccount, autoLoginSession_);
        if (plan.fault) return plan.fault;
        for (const DisplayManager* manager : plan.managers) edited.append(QString::fromLatin1(manager->inside));
    }
    return checkFilesReadable(root_, accounts, edited);
}

namespace {

// The hash as the shadow file holds it: a locked password has "!" before it.
QByteArray shadowHash(const AccountRequest& account) {
    return account.lockPassword ? '!' + account.hash : account.hash;
}

// Makes ~/.ssh (0700) with authorized_keys (0600) in the home being made, owned by the user.
Expected<void> writeAuthorizedKeys(int home, const QStringList& keys, uid_t uid, gid_t gid) {
    if (::mkdirat(home, ".ssh", 0700) != 0 && errno != EEXIST)
        return Fault{QStringLiteral(".ssh: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))};
    const UniqueFd ssh(::openat(home, ".ssh", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!ssh.valid() || ::fchown(ssh.get(), uid, gid) != 0 || ::fchmod(ssh.get(), 0700) != 0)
        return Fault{QStringLiteral(".ssh: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))};
    QByteArray bytes;
    for (const QString& key : keys) bytes += key.trimmed().toUtf8() + '\n';
    // What the skel held there is replaced (the folder is the new home's, made by this run).
    ::unlinkat(ssh.get(), "authorized_keys", 0);
    return writeNewFileAt(ssh.get(), "authorized_keys", bytes, 0600, uid, gid);
}

// Where useradd makes a new account's mail spool (CREATE_MAIL_SPOOL of etc/default/useradd):
// an empty file in the folder of MAIL_DIR, the group "mail"'s (0660) where the image has one,
// else the account's own (0600).
struct MailSpool {
    bool made = false;
    QString folder;
    std::optional<gid_t> mailGroup;
};

MailSpool mailSpool(const ImageRoot& root) {
    MailSpool spool;
    const auto defaults = root.settings(QStringLiteral("etc/default/useradd"), u'=');
    const auto it = defaults.find(QStringLiteral("CREATE_MAIL_SPOOL"));
    spool.made = it != defaults.end() && it->second.compare(QStringLiteral("yes"), Qt::CaseInsensitive) == 0;
    spool.folder = mailFolder(root);
    if (const std::optional<QStringList> mail = root.entry(QStringLiteral("etc/group"), QStringLiteral("mail"));
        mail && mail->size() > 2) {
        bool ok = false;
        const uint gid = mail->at(2).toUInt(&ok);
        if (ok) spool.mailGroup = gid_t(gid);
    }
    return spool;
}

// The mail spool of a new account, as useradd makes it; a fault that says why it could not be
// staged.
Expected<void> stageMailSpool(ImageChange& change, const MailSpool& spool, const QString& name, const MadeEntry& made) {
    if (!spool.made) return {};
    HALVERD_TRY(change.makeFolders(spool.folder, 0755));
    const gid_t gid = spool.mailGroup.value_or(made.gid);
    return change.stageFile(spool.folder + u'/' + name, QByteArray(), spool.mailGroup ? 0660 : 0600, made.uid, gid,
                            false);
}

// The desktop's files of an account: its account service file, with its picture; a fault that
// says why they could not be staged.
Expected<void> stageDesktopFiles(ImageChange& change, const AccountRequest& account) {
    const QString& name = account.shortName;
    std::vector<KeyFileValue> userValues = {
        {QStringLiteral("User"), QStringLiteral("SystemAccount"), QStringLiteral("false")}};
    if (!account.pictureBytes.isEmpty()) {
        const QString icons = kAccountService + QStringLiteral("/icons");
        HALVERD_TRY(change.makeFolders(icons, 0755));
        HALVERD_TRY(change.stageFile(icons + u'/' + name, account.pictureBytes, 0644, 0, 0, true));
        userValues.push_back(
            {QStringLiteral("User"), QStringLiteral("Icon"), QStringLiteral("/") + icons + u'/' + name});
    }
    if (std::optional<QString> locale = localeNameForLanguage(account.language))
        userValues.push_back({QStringLiteral("User"), QStringLiteral("Language"), *locale});
    if (!account.hint.isEmpty())
        userValues.push_back({QStringLiteral("User"), QStringLiteral("PasswordHint"), account.hint});
    const QString users = kAccountService + QStringLiteral("/users");
    HALVERD_TRY(change.makeFolders(users, 0700));
    // A file left by an earlier account of that name is not this account's: it is replaced.
    const QByteArray bytes = HALVERD_TRY(keyFileWithValues(std::nullopt, userValues));
    return change.stageFile(users + u'/' + name, bytes, 0600, 0, 0, true);
}

// The automatic login of `account` in every display manager of the plan; a fault that says why
// it could not be staged.
Expected<void> stageAutoLogin(const ImageRoot& root, ImageChange& change, const AutoLoginPlan& plan,
                              const QString& account) {
    for (const DisplayManager* manager : plan.managers) {
        const QString inside = QString::fromLatin1(manager->inside);
        const FileRead existing = root.read(inside, kSettingsFileLimit);
        if (!existing.bytes && !existing.absent) return Fault{QStringLiteral("%1: %2").arg(inside, existing.why)};
        if (existing.absent) HALVERD_TRY(change.makeFolders(inside.section(u'/', 0, -2), 0755));
        const QString group = QString::fromLatin1(manager->group);
        std::vector<KeyFileValue> values = {{group, QString::fromLatin1(manager->userKey), account}};
        if (manager->enableKey)
            values.push_back({group, QString::fromLatin1(manager->enableKey), QStringLiteral("true")});
        if (manager->extraKey)
            values.push_back({group, QString::fromLatin1(manager->extraKey), QString::fromLatin1(manager->extraValue)});
        if (manager->sddm) values.push_back({group, QStringLiteral("Session"), plan.session});
        const QByteArray bytes = HALVERD_TRY(keyFileWithValues(existing.bytes, values));
        const bool was = existing.bytes.has_value();
        HALVERD_TRY(change.stageFile(inside, bytes, was ? existing.st.st_mode & 07777 : 0644,
                                     was ? existing.st.st_uid : 0, was ? existing.st.st_gid : 0, true));
    }
    return {};
}

// Stages the account files that the new entries changed, with the owners and modes of the ones
// they replace; a fault that says why one could not be staged.
Expected<void> stageAccountFiles(ImageChange& change, const std::map<QString, FileRead>& originals,
                                 std::map<QString, QByteArray>& made) {
    for (const char* name : kAccountFiles) {
        const auto original = originals.find(QString::fromLatin1(name));
        if (original == originals.end() || made[original->first] == *original->second.bytes) continue;
        const struct stat& st = original->second.st;
        HALVERD_TRY(change.stageFile(QStringLiteral("etc/") + original->first, made[original->first],
                                     st.st_mode & 07777, st.st_uid, st.st_gid, true, &st));
    }
    return {};
}

// Makes the home `home` of `account`, owned by its uid and gid, from the image's skel (when
// there is one) with its picture and authorized keys; a fault that says why it could not be
// made. A home that exists already is someone's, and is refused.
Expected<void> makeHome(const ImageRoot& root, ImageChange& change, const AccountRequest& account, const QString& home,
                        const MadeEntry& made, const UniqueFd& skel, mode_t homeMode) {
    if (climbsOut(home)) return Fault{detailText("%1 leads out of the image").arg(home)};
    auto [parent, last] = root.openParent(home);
    struct stat st;
    if (!parent.valid()) {
        // useradd makes the home's folder; so does this.
        parent.release();
        HALVERD_TRY(change.makeFolders(home.section(u'/', 0, -2, QString::SectionSkipEmpty), 0755));
    } else if (::fstatat(parent.get(), last.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return Fault{detailText("the home %1 exists already").arg(root.path() + home)};
    }
    const uid_t uid = made.uid;
    const gid_t gid = made.gid;
    const UniqueFd folder = HALVERD_TRY(change.stageFolder(home, homeMode, uid, gid));
    if (skel.valid()) HALVERD_TRY(copyTree(skel.get(), folder.get(), uid, gid, 0));
    if (!account.pictureBytes.isEmpty()) {
        ::unlinkat(folder.get(), ".face", 0);
        HALVERD_TRY(writeNewFileAt(folder.get(), ".face", account.pictureBytes, 0644, uid, gid));
    }
    if (!account.sshAuthorizedKeys.isEmpty())
        HALVERD_TRY(writeAuthorizedKeys(folder.get(), account.sshAuthorizedKeys, uid, gid));
    return {};
}

// What the image lacks for the accounts' languages.
void noteMissingLocales(const ImageRoot& root, const std::vector<AccountRequest>& accounts, QStringList& warnings) {
    const std::set<QString> locales = imageLocales(root);
    for (const AccountRequest& account : accounts)
        if (const std::optional<QString> locale = localeNameForLanguage(account.language);
            locale && !locales.count(normalLocale(*locale)))
            warnings.append(
                detailText(
                    "the image has no locale %1 for %2: uncomment it in etc/locale.gen and run locale-gen in the image")
                    .arg(*locale, account.shortName));
}

}  // namespace

// A fault found again when the change is made (the image changed since the check), as a text.
QString AccountCreator::localizedFault(const AccountFault& fault) {
    QString text = detailText(fault.key.toUtf8().constData());
    for (const QString& argument : fault.arguments) text = text.arg(argument);
    return text;
}

namespace {

std::function<void(const char*)>& applyStepHook() {
    static std::function<void(const char*)> hook;
    return hook;
}

void reachedStep(const char* step) {
    if (applyStepHook()) applyStepHook()(step);
}

// Reads the image's account files as the change starts from them (kept in `originals`, their
// bytes in `files`); a fault that says why one could not be read.
Expected<void> readAccountFiles(const ImageRoot& root, std::map<QString, FileRead>& originals,
                                AccountFileBytes& files) {
    for (const char* name : kAccountFiles) {
        const QString inside = QStringLiteral("etc/") + QString::fromLatin1(name);
        FileRead file = root.read(inside, kAccountFileLimit);
        if (file.absent) continue;
        if (!file.bytes) return Fault{QStringLiteral("%1/%2: %3").arg(root.path(), inside, file.why)};
        files[QString::fromLatin1(name)] = *file.bytes;
        originals.emplace(QString::fromLatin1(name), std::move(file));
    }
    if (!originals.count(QStringLiteral("shadow"))) return Fault{detailText("the image has no etc/shadow")};
    return {};
}

// The groups a new account joins: the administrators' (when it is one), the image's extra
// groups for people, the automatic login's, and its own; each only where the image has it.
QStringList groupsOf(const AccountRequest& account, const QStringList& imageGroups, const QString& administrators,
                     const PersonDefaults& person, const QStringList& autoLoginGroups) {
    QStringList groups;
    auto add = [&](const QString& group) {
        if (!group.isEmpty() && imageGroups.contains(group) && !groups.contains(group)) groups.append(group);
    };
    if (account.administrator) add(administrators);
    for (const QString& group : person.extraGroups) add(group);
    for (const QString& group : autoLoginGroups) add(group);
    for (const QString& group : account.extraGroups) add(group);
    return groups;
}

// The groups of the image's settings for people that the image lacks, as warnings.
QStringList missingExtraGroups(const PersonDefaults& person, const QStringList& imageGroups) {
    QStringList warnings;
    for (const QString& group : person.extraGroups)
        if (!imageGroups.contains(group))
            warnings.append(
                detailText("the image has no group %1 (EXTRA_GROUPS of etc/adduser.conf); the accounts do not join it")
                    .arg(group));
    return warnings;
}

// The plan of the automatic login of `account`, with a warning where the image has no display
// manager.
AutoLoginPlan autoLoginPlanOf(const ImageRoot& root, const AccountRequest& account, const QString& session,
                              QStringList& warnings) {
    AutoLoginPlan plan = autoLoginPlan(root, account.shortName, session);
    if (!plan.fault && plan.noDisplayManager)
        warnings.append(detailText("the image has no display manager: the automatic login of %1 is not set")
                            .arg(account.shortName));
    return plan;
}

// Says what was made: a line for each account, then the warnings.
void reportMade(const std::vector<AccountRequest>& accounts, const QStringList& warnings,
                const std::function<void(const QString&)>& log, const std::function<void(const QString&)>& warn) {
    if (log)
        for (const AccountRequest& account : accounts) log(account.shortName);
    if (warn)
        for (const QString& warning : warnings) warn(warning);
}

// Nothing, or where a stop signal came a fault that says the run stops.
Expected<void> notStopped() {
    if (const int signal = StopSignals::stopped())
        return Fault{detailText("the run was stopped by %1").arg(signalName(signal))};
    return {};
}

// The last account that asks for an automatic login, or none.
const AccountRequest* autoLoginAccount(const std::vector<AccountRequest>& accounts) {
    const AccountRequest* autoLogin = nullptr;
    for (const AccountRequest& account : accounts)
        if (account.autoLogin) autoLogin = &account;
    return autoLogin;
}

}  // namespace

void setApplyStepHook(std::function<void(const char*)> hook) { applyStepHook() = std::move(hook); }

std::vector<NewEntry> AccountCreator::newEntries(const std::vector<AccountRequest>& accounts,
                                                 const AccountRequest* autoLogin,
                                                 const QStringList& autoLoginGroups) const {
    const PersonDefaults person = personDefaults(root_);
    const QStringList imageGroups = root_.names(QStringLiteral("etc/group"));
    const QString administrators = administratorsGroup();
    const QString homes = homeOf(QString());
    std::vector<NewEntry> entries;
    entries.reserve(accounts.size());
    for (const AccountRequest& account : accounts) {
        NewEntry entry;
        entry.name = account.shortName;
        entry.fullName = account.fullName;
        entry.home = homes + account.shortName;
        // Without a shell of the image's settings for people, useradd's own.
        entry.shell = !account.loginShell.isEmpty() ? account.loginShell
                      : !person.shell.isEmpty()     ? person.shell
                                                    : QStringLiteral("/bin/bash");
        entry.uid = account.userID;
        entry.groups = groupsOf(account, imageGroups, administrators, person,
                                &account == autoLogin ? autoLoginGroups : QStringList());
        entry.shadowHash = shadowHash(account);
        entry.expirePassword = account.expirePassword;
        entries.push_back(std::move(entry));
    }
    return entries;
}

Expected<void> AccountCreator::stageEntries(ImageChange& change, const std::vector<AccountRequest>& accounts,
                                            const std::vector<NewEntry>& entries, std::vector<MadeEntry>& made,
                                            QStringList& warnings) const {
    std::map<QString, FileRead> originals;
    AccountFileBytes files;
    HALVERD_TRY(readAccountFiles(root_, originals, files));
    const auto groups = files.find(QStringLiteral("group"));
    const EntrySettings settings = entrySettings(root_.settings(QStringLiteral("etc/login.defs"), u' '),
                                                 root_.settings(QStringLiteral("etc/default/useradd"), u'='),
                                                 groups == files.end() ? QByteArray() : groups->second);
    EntriesResult result = addAccountEntries(files, settings, entries, shadowToday());
    if (result.fault) return Fault{*result.fault};
    warnings += settings.warnings;
    warnings += result.warnings;
    made = std::move(result.made);
    HALVERD_TRY(stageAccountFiles(change, originals, files));
    // The mail spools beside them, where the image's settings ask for them.
    const MailSpool spool = mailSpool(root_);
    if (spool.made && !spool.mailGroup)
        warnings.append(detailText("the image has no group mail: the mail spools are made with mode 0600"));
    for (size_t i = 0; i < accounts.size(); ++i)
        HALVERD_TRY(stageMailSpool(change, spool, accounts[i].shortName, made[i]));
    return {};
}

std::optional<AccountFault> AccountCreator::apply(const std::vector<AccountRequest>& accounts,
                                                  const std::function<void(const QString&)>& log,
                                                  const std::function<void(const QString&)>& warn) {
    if (accounts.empty()) return std::nullopt;
    StopSignals stopSignals;
    ImageChange change(root_);
    const QString first = accounts.front().shortName;
    auto fail = [&](const QString& account, const QString& why) {
        const bool whole = change.discard();
        return accountFault(
            account, whole ? QStringLiteral("applyErrorMessage") : QStringLiteral("applyNotRestoredErrorMessage"),
            {why});
    };
    if (const Expected<void> begun = change.begin(); !begun) return fail(first, begun.faultText());
    reachedStep("begun");

    const PersonDefaults person = personDefaults(root_);
    QStringList warnings = missingExtraGroups(person, root_.names(QStringLiteral("etc/group")));
    // Automatic login: the last account that asks for it, in every display manager there is.
    const AccountRequest* autoLogin = autoLoginAccount(accounts);
    const AutoLoginPlan plan =
        autoLogin ? autoLoginPlanOf(root_, *autoLogin, autoLoginSession_, warnings) : AutoLoginPlan();
    if (plan.fault) return fail(autoLogin->shortName, localizedFault(*plan.fault));
    if (const Expected<void> going = notStopped(); !going) return fail(first, going.faultText());
    // The entries of every account, made at once on the account files as they are now.
    std::vector<MadeEntry> made;
    const std::vector<NewEntry> entries = newEntries(accounts, autoLogin, plan.groups);
    if (const Expected<void> staged = stageEntries(change, accounts, entries, made, warnings); !staged)
        return fail(first, staged.faultText());
    reachedStep("entries");
    if (const Expected<void> going = notStopped(); !going) return fail(first, going.faultText());

    // The desktop's files of each account.
    for (const AccountRequest& account : accounts)
        if (const Expected<void> staged = stageDesktopFiles(change, account); !staged)
            return fail(account.shortName, staged.faultText());
    if (autoLogin)
        if (const Expected<void> staged = stageAutoLogin(root_, change, plan, autoLogin->shortName); !staged)
            return fail(autoLogin->shortName, staged.faultText());
    // The homes last, from the image's skel; a home that exists already is someone's, and the
    // change is refused.
    const UniqueFd skel(root_.open(skelFolder(), O_PATH | O_DIRECTORY));
    for (size_t i = 0; i < accounts.size(); ++i)
        if (const Expected<void> homeMade =
                makeHome(root_, change, accounts[i], entries[i].home, made[i], skel, person.homeMode);
            !homeMade)
            return fail(accounts[i].shortName, homeMade.faultText());
    noteMissingLocales(root_, accounts, warnings);
    reachedStep("homes");
    if (const Expected<void> going = notStopped(); !going) return fail(first, going.faultText());
    // From here on the change is finished even after a kill: the next run completes it.
    if (const Expected<void> committed = change.commit(); !committed) return fail(first, committed.faultText());
    reportMade(accounts, warnings, log, warn);
    stopSignals.raiseLate();
    return std::nullopt;
}

}  // namespace halverd::accounts
