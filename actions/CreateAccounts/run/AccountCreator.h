#pragma once
// Creating accounts in one image root, all or nothing: every account is checked against the
// root before anything changes, and a change that fails midway is put back.
//
// The entries of the users and their groups are made here, in memory, on the image's account
// files as they are read once for the run, in the shapes the shadow tools give them
// (AccountEntries.h), so that no program runs at all. The new account files, the desktop's
// files (the account service's user file and icon, the display managers' automatic login) and
// the homes (copies of the image's skel, with ~/.face) are then made beside what they replace
// and put in place by renames (ImageRoot.h, ImageChange): a failure or a stop signal leaves the
// image as it was, and a run killed midway leaves only hidden leftovers, which the next run
// finishes or removes.

#include "actions/CreateAccounts/run/AccountEntries.h"
#include "actions/CreateAccounts/run/ImageRoot.h"
#include "core/Expected.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <functional>
#include <optional>
#include <vector>

namespace halverd::accounts {

// One account to create.
struct AccountRequest {
    QString shortName;
    QString fullName;
    bool administrator = false;
    bool autoLogin = false;
    QString picturePath;  // on this machine; "" for none
    QString hint;
    QString language;  // a language identifier ("de", "zh_Hans"); "" for none
    QByteArray hash;   // the password hash, as the shadow file holds it

    // The account's options; empty for the image's own way.
    QString loginShell;             // checked against the image's etc/shells
    QStringList extraGroups;        // groups of the image the account joins
    std::optional<uint> userID;     // a fixed uid, never one that is taken
    QStringList sshAuthorizedKeys;  // the lines of ~/.ssh/authorized_keys
    bool expirePassword = false;    // the password must be changed at the first login
    bool lockPassword = false;      // no login by password

    // Filled by the check.
    QByteArray pictureBytes;
};

// What went wrong, as the action says it: `key` names the localized text, `arguments` fill its
// %1, %2, ... in order. `account` is the short name of the account concerned, "" when the fault
// is the image's. Unlike the core's Fault (a sentence already said), it is put into words only
// by the action (CreateAccountsAction::errorForFault), in the bundle's language, with the
// account and the image it concerns.
struct AccountFault {
    QString account;
    QString key;
    QStringList arguments;
};

// The effective user id, replaceable for tests.
using EffectiveUserIdSource = uid_t (*)();
uid_t effectiveUserId();
void setEffectiveUserIdSource(EffectiveUserIdSource source);  // null: the process's own

// A function that AccountCreator::apply calls as it reaches each of its steps ("begun": the
// work folder is made; "entries": the account files are staged; "homes": everything is staged,
// before the commit), for tests that stop or disturb a run midway; empty for none.
void setApplyStepHook(std::function<void(const char* step)> hook);

class AccountCreator {
public:
    // `adminGroup`: the administrators' group to use; "" for the first of "sudo", "wheel" and
    // "admin" that the root's etc/group holds.
    explicit AccountCreator(const QString& rootPath, QString adminGroup = {});

    const ImageRoot& root() const { return root_; }

    // The session file an automatic login of SDDM starts (a name in usr/share/wayland-sessions
    // or usr/share/xsessions); "" for the image's first.
    void setAutoLoginSession(QString session) { autoLoginSession_ = std::move(session); }

    // What stops any change to this root (no root, no etc/passwd, a file of the accounts that
    // leads out of the root), or nothing.
    std::optional<AccountFault> checkImage() const;

    // A fault when the root's login.defs names a hash method that is unsound (DES, MD5) or
    // unknown, or a cost above what one hash may take (excessiveHashCost); nothing when its
    // method serves.
    std::optional<AccountFault> checkHashMethod() const;

    // The hash of a password in the method the root's login.defs names; nothing when it fails.
    std::optional<QByteArray> hashPassword(const QByteArray& password) const;
    // The hashes of many passwords, in their order, made on worker threads that share nothing
    // but the passwords and the image they read; an empty answer where a hash cannot be made.
    std::vector<std::optional<QByteArray>> hashPasswords(const std::vector<QByteArray>& passwords) const;

    // Checks every account against the root (after checkImage); reads the pictures. Changes nothing.
    std::optional<AccountFault> check(std::vector<AccountRequest>& accounts) const;

    // Finishes or removes what an earlier run that was killed left in the image (under the
    // image's lock, before check()).
    std::optional<AccountFault> recover();

    // Creates the checked accounts. On a failure everything changed is put back and the fault
    // is answered. `log` receives a line for each account made, `warn` each warning: what the
    // shadow tools would have warned of (a uid outside the image's range, a setting they do not
    // take), and what the image lacks for an account to work as asked (a locale, a display
    // manager), after the change is made.
    std::optional<AccountFault> apply(const std::vector<AccountRequest>& accounts,
                                      const std::function<void(const QString&)>& log = {},
                                      const std::function<void(const QString&)>& warn = {});

private:
    QString administratorsGroup() const;
    // The image's skel folder, as etc/default/useradd names it.
    QString skelFolder() const;
    // The home of a new account in the image, as useradd makes it.
    QString homeOf(const QString& name) const;

    static QString localizedFault(const AccountFault& fault);
    // The entries to make for the accounts; the account of the automatic login (or null) joins
    // its groups.
    std::vector<NewEntry> newEntries(const std::vector<AccountRequest>& accounts, const AccountRequest* autoLogin,
                                     const QStringList& autoLoginGroups) const;
    // Makes the entries in the account files as they are now and stages the files that changed,
    // and the mail spools; `made` receives the uid and gid of each account. A fault that says
    // why they could not be staged.
    Expected<void> stageEntries(ImageChange& change, const std::vector<AccountRequest>& accounts,
                                const std::vector<NewEntry>& entries, std::vector<MadeEntry>& made,
                                QStringList& warnings) const;

    ImageRoot root_;
    QString adminGroup_;
    QString autoLoginSession_;
};

}  // namespace halverd::accounts
