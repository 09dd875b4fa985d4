#include "actions/CreateAccounts/run/AccountCreator.h"

#include "actions/CreateAccounts/run/AccountPicture.h"
#include "actions/CreateAccounts/run/DesktopSettings.h"
#include "core/AccountName.h"
#include "core/PasswordHash.h"
#include "core/FileManager.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace halverd::accounts {

namespace {

EffectiveUserIdSource userIdSource = nullptr;

const char* const kAdministratorsGroups[] = {"sudo", "wheel", "admin"};
// The files the shadow tools change when they add a user, in the image.
const char* const kAccountFiles[] = {
    "etc/passwd", "etc/passwd-", "etc/shadow", "etc/shadow-", "etc/group", "etc/group-", "etc/gshadow",
    "etc/gshadow-", "etc/subuid", "etc/subuid-", "etc/subgid", "etc/subgid-", "etc/.pwd.lock",
    "var/log/lastlog", "var/log/faillog"};
const QString kAccountService = QStringLiteral("var/lib/AccountsService");

// The display managers' files that take an automatic login: (file in the image, group, user
// key, switch key or "", whether the file is made when only its folder exists).
struct AutoLoginFile {
    const char* inside;
    const char* group;
    const char* userKey;
    const char* enableKey;
    const char* extraKey;
    const char* extraValue;
    bool inFolder;
};
const AutoLoginFile kAutoLoginFiles[] = {
    {"etc/gdm3/daemon.conf", "daemon", "AutomaticLogin", "AutomaticLoginEnable", nullptr, nullptr, false},
    {"etc/gdm/custom.conf", "daemon", "AutomaticLogin", "AutomaticLoginEnable", nullptr, nullptr, false},
    {"etc/lightdm/lightdm.conf", "Seat:*", "autologin-user", nullptr, "autologin-user-timeout", "0", false},
    {"etc/sddm.conf.d/autologin.conf", "Autologin", "User", nullptr, nullptr, nullptr, true},
};

Fault imageFault(const QString& key, QStringList arguments = {}) { return Fault{QString(), key, std::move(arguments)}; }

Fault accountFault(const QString& account, const QString& key, QStringList arguments = {}) {
    return Fault{account, key, std::move(arguments)};
}

bool isExecutable(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

struct ToolResult {
    bool ok = false;
    QString message;
};

// Runs a tool with an argument vector (no shell), a plain environment, and `input` on its
// standard input.
ToolResult runTool(const QString& program, const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    process.setProcessEnvironment(env);
    process.setProgram(program);
    process.setArguments(arguments);
    process.start();
    if (!process.waitForStarted()) return {false, detailText("%1 could not be started").arg(program)};
    if (!input.isEmpty()) process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(-1);
    const QString err = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString first = err.section(u'\n', 0, 0);
        return {false, detailText("%1 failed (exit %2)%3")
                           .arg(QFileInfo(program).fileName())
                           .arg(process.exitCode())
                           .arg(first.isEmpty() ? QString() : QStringLiteral(": ") + first)};
    }
    return {true, err};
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

std::optional<Fault> pictureFault(const QString& account, const QString& path, const AccountPicture& picture) {
    switch (picture.fault) {
    case AccountPicture::Fault::None: return std::nullopt;
    case AccountPicture::Fault::Unreadable: return accountFault(account, QStringLiteral("pictureUnreadableFault"), {path});
    case AccountPicture::Fault::NotAPicture: return accountFault(account, QStringLiteral("notAPictureFault"), {path});
    case AccountPicture::Fault::TooLarge:
        return accountFault(account, QStringLiteral("pictureTooLargeFault"),
                            {path, QString::number(kAccountPictureMaxBytes / (1024 * 1024)),
                             QString::number(kAccountPictureMaxPixels / 1'000'000)});
    case AccountPicture::Fault::NoDecoder:
        return accountFault(account, QStringLiteral("pictureDecoderMissingFault"), {path, picture.detail});
    }
    return std::nullopt;
}

}  // namespace

ShadowTools ShadowTools::fromSettings() {
    QString folder = qEnvironmentVariable("HALVERD_SHADOW_TOOLS");
    if (folder.isEmpty()) folder = QStringLiteral("/usr/sbin");
    return {folder + QStringLiteral("/useradd"), folder + QStringLiteral("/chpasswd")};
}

uid_t effectiveUserId() { return userIdSource ? userIdSource() : ::geteuid(); }
void setEffectiveUserIdSource(EffectiveUserIdSource source) { userIdSource = source; }

AccountCreator::AccountCreator(const QString& rootPath, ShadowTools tools, QString adminGroup)
    : root_(rootPath), tools_(std::move(tools)), adminGroup_(std::move(adminGroup)) {}

std::optional<Fault> AccountCreator::checkImage() const {
    if (!root_.exists()) return imageFault(QStringLiteral("noImageRootFolderErrorMessage"), {root_.givenPath()});
    const std::optional<QString> passwd = root_.resolve(QStringLiteral("etc/passwd"));
    if (!passwd) return imageFault(QStringLiteral("pathOutsideRootErrorMessage"), {QStringLiteral("etc/passwd"), root_.path()});
    if (!QFileInfo(*passwd).isFile()) return imageFault(QStringLiteral("noPasswdErrorMessage"), {root_.path()});
    for (const QString& tool : {tools_.useradd, tools_.chpasswd})
        if (!isExecutable(tool)) return imageFault(QStringLiteral("toolMissingErrorMessage"), {tool});
    QStringList touched;
    for (const char* file : kAccountFiles) touched.append(QString::fromLatin1(file));
    // The settings the tools read, and the mail folder useradd writes into, are the image's own.
    touched << QStringLiteral("etc/login.defs") << QStringLiteral("etc/default/useradd") << mailFolder(root_);
    touched << QStringLiteral("home") << kAccountService << QStringLiteral("etc/skel");
    for (const AutoLoginFile& file : kAutoLoginFiles) touched.append(QString::fromLatin1(file.inside));
    for (const QString& inside : touched)
        if (!root_.resolve(inside)) return imageFault(QStringLiteral("pathOutsideRootErrorMessage"), {inside, root_.path()});
    if (!skelFolder()) return imageFault(QStringLiteral("pathOutsideRootErrorMessage"), {QStringLiteral("etc/skel"), root_.path()});
    return std::nullopt;
}

std::optional<Fault> AccountCreator::checkHashMethod() const {
    const auto defs = root_.settings(QStringLiteral("etc/login.defs"), u' ');
    if (hashMethodForSettings(defs)) return std::nullopt;
    const QString method = defs.at(QStringLiteral("ENCRYPT_METHOD"));
    return imageFault(hashMethodKind(method) == HashMethodKind::Unsound ? QStringLiteral("unsoundHashMethodErrorMessage")
                                                                         : QStringLiteral("unknownHashMethodErrorMessage"),
                      {root_.path() + QStringLiteral("/etc/login.defs"), method});
}

std::optional<QByteArray> AccountCreator::hashPassword(const QByteArray& password) const {
    const std::optional<HashMethod> method = hashMethodForSettings(root_.settings(QStringLiteral("etc/login.defs"), u' '));
    if (!method) return std::nullopt;
    Expected<QByteArray> hash = accounts::hashPassword(password, *method);
    if (!hash) return std::nullopt;
    return std::move(*hash);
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

std::optional<QString> AccountCreator::skelFolder() const {
    const auto defaults = root_.settings(QStringLiteral("etc/default/useradd"), u'=');
    const auto it = defaults.find(QStringLiteral("SKEL"));
    return root_.resolve(it == defaults.end() ? QStringLiteral("etc/skel") : it->second);
}

std::optional<Fault> AccountCreator::check(std::vector<AccountRequest>& accounts) const {
    const QStringList users = root_.names(QStringLiteral("etc/passwd"));
    const QStringList groups = root_.names(QStringLiteral("etc/group"));
    const QString rule = nameRule(root_);
    std::set<QString> seen;
    bool wantsAutoLogin = false;
    for (AccountRequest& account : accounts) {
        const QString& name = account.shortName;
        if (name.isEmpty()) return accountFault(name, QStringLiteral("noShortNameFault"));
        if (!isValidAccountName(name, rule))
            return accountFault(name, QStringLiteral("invalidNameFault"));
        if (users.contains(name) || groups.contains(name) || seen.count(name))
            return accountFault(name, QStringLiteral("nameTakenFault"));
        seen.insert(name);
        for (QChar c : account.fullName)
            if (c == u':' || c.category() == QChar::Other_Control)
                return accountFault(name, QStringLiteral("invalidFullNameFault"));
        if (account.hash.isEmpty()) return accountFault(name, QStringLiteral("noPasswordFault"));
        if (account.administrator && administratorsGroup().isEmpty())
            return adminGroup_.isEmpty() ? accountFault(name, QStringLiteral("noAdministratorsGroupFault"))
                                         : accountFault(name, QStringLiteral("administratorsGroupMissingFault"), {adminGroup_});
        if (!account.picturePath.isEmpty()) {
            // Only a picture's pixels go into the image, never another file of this machine.
            AccountPicture picture = preparedAccountPicture(account.picturePath);
            if (std::optional<Fault> fault = pictureFault(name, account.picturePath, picture)) return fault;
            account.pictureBytes = std::move(picture.png);
        }
        if (!account.language.isEmpty() && !localeNameForLanguage(account.language))
            return accountFault(name, QStringLiteral("invalidLanguageFault"), {account.language});
        wantsAutoLogin |= account.autoLogin;
    }
    // The files written for an account are never links, and the home stays in the root.
    for (const AccountRequest& account : accounts) {
        for (const QString& written : {kAccountService + QStringLiteral("/users/") + account.shortName,
                                       kAccountService + QStringLiteral("/icons/") + account.shortName})
            if (!root_.resolve(written, false))
                return imageFault(QStringLiteral("linkRefusedErrorMessage"), {written, root_.path()});
        if (!root_.resolve(homeOf(account.shortName)))
            return imageFault(QStringLiteral("pathOutsideRootErrorMessage"), {homeOf(account.shortName), root_.path()});
    }
    // Files that are edited must read as key files now, not fail halfway.
    QStringList edited;
    for (const AccountRequest& account : accounts)
        edited.append(kAccountService + QStringLiteral("/users/") + account.shortName);
    if (wantsAutoLogin)
        for (const AutoLoginFile& file : kAutoLoginFiles) edited.append(QString::fromLatin1(file.inside));
    for (const QString& inside : edited) {
        const std::optional<QString> path = root_.resolve(inside);
        if (!path) return imageFault(QStringLiteral("pathOutsideRootErrorMessage"), {inside, root_.path()});
        if (!QFileInfo(*path).exists()) continue;
        QString why;
        const std::optional<QByteArray> bytes = FileManager::contentsAtPath(*path);
        if (!bytes || !isKeyFile(*bytes, &why))
            return imageFault(QStringLiteral("unreadableSettingsErrorMessage"),
                              {*path, bytes ? why : detailText("cannot be read")});
    }
    return std::nullopt;
}

std::optional<Fault> AccountCreator::apply(const std::vector<AccountRequest>& accounts,
                                           const std::function<void(const QString&)>& log) {
    Snapshot snapshot;
    for (const AccountRequest& account : accounts) {
        if (std::optional<Fault> fault = applyOne(account, snapshot)) {
            if (!snapshot.restore()) fault->key = QStringLiteral("applyNotRestoredErrorMessage");
            return fault;
        }
        if (log) log(account.shortName);
    }
    return std::nullopt;
}

std::optional<Fault> AccountCreator::applyOne(const AccountRequest& account, Snapshot& snapshot) {
    const QString& name = account.shortName;
    auto applyFault = [&](const QString& why) {
        return accountFault(name, QStringLiteral("applyErrorMessage"), {why});
    };
    auto inside = [&](const QString& path) -> std::optional<QString> { return root_.resolve(path); };

    for (const char* file : kAccountFiles) snapshot.keep(*inside(QString::fromLatin1(file)));
    for (const QString& spool : {mailFolder(root_) + u'/', QStringLiteral("var/mail/"), QStringLiteral("var/spool/mail/")})
        if (auto path = inside(spool + name)) snapshot.keep(*path);
    const QString home = homeOf(name);
    const std::optional<QString> homePath = inside(home);
    if (!homePath) return applyFault(detailText("%1 leads out of the image").arg(home));
    // A home that exists already is the image's: nothing is written into it.
    const bool newHome = !QFileInfo::exists(*homePath);
    snapshot.keepTree(*homePath);

    // The image's skel, never this machine's: an image without one gets an empty home.
    std::optional<QString> skel = skelFolder();
    QTemporaryDir emptySkel;
    if (!skel || !QFileInfo(*skel).isDir()) skel = emptySkel.path();
    QStringList arguments = {QStringLiteral("--prefix"), root_.path(), QStringLiteral("--create-home"),
                             QStringLiteral("--skel"),   *skel,         QStringLiteral("--user-group"),
                             QStringLiteral("--comment"), account.fullName};
    if (account.administrator) arguments << QStringLiteral("--groups") << administratorsGroup();
    arguments << QStringLiteral("--") << name;
    if (ToolResult made = runTool(tools_.useradd, arguments); !made.ok) return applyFault(made.message);

    const std::optional<QStringList> entry = root_.entry(QStringLiteral("etc/passwd"), name);
    if (!entry || entry->size() < 7) return applyFault(detailText("useradd made no entry in etc/passwd"));
    const uid_t uid = uid_t(entry->at(2).toUInt());
    const gid_t gid = gid_t(entry->at(3).toUInt());

    if (std::optional<QString> why = setPasswordHash(name, account.hash)) return applyFault(*why);

    QString error;
    std::vector<KeyFileValue> userValues = {{QStringLiteral("User"), QStringLiteral("SystemAccount"), QStringLiteral("false")}};
    if (!account.pictureBytes.isEmpty()) {
        const QString icons = *inside(kAccountService + QStringLiteral("/icons"));
        snapshot.keepTree(icons);
        if (!makeFolders(icons, 0755, &error)) return applyFault(error);
        const std::optional<QString> icon = root_.resolve(kAccountService + QStringLiteral("/icons/") + name, false);
        if (!icon) return applyFault(detailText("the icon is a link"));
        snapshot.keep(*icon);
        if (!writeFileOwned(*icon, account.pictureBytes, 0644, 0, 0, &error)) return applyFault(error);
        userValues.push_back({QStringLiteral("User"), QStringLiteral("Icon"),
                              QStringLiteral("/") + kAccountService + QStringLiteral("/icons/") + name});
        // The home's picture belongs to the user; the home is the one the tool just made.
        const std::optional<QString> face = root_.resolve(entry->at(5) + QStringLiteral("/.face"), false);
        if (!face) return applyFault(detailText("%1/.face leads out of the image or is a link").arg(entry->at(5)));
        if (newHome && QFileInfo(QFileInfo(*face).path()).isDir()) {
            snapshot.keep(*face);
            if (!writeFileOwned(*face, account.pictureBytes, 0644, uid, gid, &error)) return applyFault(error);
        }
    }
    if (std::optional<QString> locale = localeNameForLanguage(account.language))
        userValues.push_back({QStringLiteral("User"), QStringLiteral("Language"), *locale});
    if (!account.hint.isEmpty()) userValues.push_back({QStringLiteral("User"), QStringLiteral("PasswordHint"), account.hint});

    const QString users = *inside(kAccountService + QStringLiteral("/users"));
    snapshot.keepTree(users);
    if (!makeFolders(users, 0700, &error)) return applyFault(error);
    const std::optional<QString> userPath = root_.resolve(kAccountService + QStringLiteral("/users/") + name, false);
    if (!userPath) return applyFault(detailText("the account service's file is a link"));
    const QString userFile = *userPath;
    snapshot.keep(userFile);
    std::optional<QByteArray> bytes = keyFileWithValues(FileManager::contentsAtPath(userFile), userValues, &error);
    if (!bytes || !writeFileOwned(userFile, *bytes, 0600, 0, 0, &error)) return applyFault(error);

    if (!account.autoLogin) return std::nullopt;
    for (const AutoLoginFile& file : kAutoLoginFiles) {
        const QString path = *inside(QString::fromLatin1(file.inside));
        struct stat st;
        const bool exists = ::stat(QFile::encodeName(path).constData(), &st) == 0;
        if (!exists && !(file.inFolder && QFileInfo(QFileInfo(path).path()).isDir())) continue;
        const QString group = QString::fromLatin1(file.group);
        std::vector<KeyFileValue> values = {{group, QString::fromLatin1(file.userKey), name}};
        if (file.enableKey) values.push_back({group, QString::fromLatin1(file.enableKey), QStringLiteral("true")});
        if (file.extraKey) values.push_back({group, QString::fromLatin1(file.extraKey), QString::fromLatin1(file.extraValue)});
        snapshot.keep(path);
        bytes = keyFileWithValues(exists ? FileManager::contentsAtPath(path) : std::nullopt, values, &error);
        if (!bytes || !writeFileOwned(path, *bytes, exists ? st.st_mode & 07777 : 0644, exists ? st.st_uid : 0,
                                      exists ? st.st_gid : 0, &error))
            return applyFault(error);
    }
    return std::nullopt;
}

std::optional<QString> AccountCreator::setPasswordHash(const QString& name, const QByteArray& hash) {
    // chpasswd takes a root only as a folder to change into, where it would also start the
    // image's own cache tools; it works instead on a scratch root that holds copies of the
    // files it reads and writes, and the new shadow file is copied back.
    QTemporaryDir scratch;
    if (!scratch.isValid() || !QDir(scratch.path()).mkdir(QStringLiteral("etc")))
        return detailText("no scratch folder for chpasswd");
    QString error;
    for (const char* file : {"etc/passwd", "etc/shadow", "etc/login.defs"}) {
        const QString source = *root_.resolve(QString::fromLatin1(file));
        if (!QFileInfo(source).isFile()) continue;
        const std::optional<QByteArray> bytes = FileManager::contentsAtPath(source);
        if (!bytes || !writeFileOwned(scratch.filePath(QString::fromLatin1(file)), *bytes, 0600, 0, 0, &error))
            return detailText("%1 cannot be copied: %2").arg(source, error);
    }
    if (!QFileInfo::exists(scratch.filePath(QStringLiteral("etc/shadow"))))
        return detailText("the image has no etc/shadow");
    const ToolResult set = runTool(tools_.chpasswd, {QStringLiteral("--root"), scratch.path(), QStringLiteral("--encrypted")},
                                   name.toUtf8() + ':' + hash + '\n');
    if (!set.ok) return set.message;
    const std::optional<QByteArray> shadow = FileManager::contentsAtPath(scratch.filePath(QStringLiteral("etc/shadow")));
    if (!shadow || !('\n' + *shadow).contains('\n' + name.toUtf8() + ':' + hash + ':'))
        return detailText("chpasswd did not set the password");
    const QString target = *root_.resolve(QStringLiteral("etc/shadow"));
    struct stat st;
    if (::stat(QFile::encodeName(target).constData(), &st) != 0) return detailText("etc/shadow is gone");
    if (!writeFileOwned(target, *shadow, st.st_mode & 07777, st.st_uid, st.st_gid, &error)) return error;
    return std::nullopt;
}

}  // namespace halverd::accounts
