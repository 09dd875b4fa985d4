#pragma once
// A Linux image root as the create-accounts action sees it: one folder descriptor, opened once,
// relative to which every file of the image is reached, so that a link in the image is followed
// as the image itself would follow it (inside the image) and never leads out of it; the settings
// files of its account tools read with a size limit; and a change of the image that is made
// beside the files it replaces and committed by renames, so that it is all or nothing.

#include "core/Expected.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace halverd::accounts {

// The details of a fault (which file is a link, which id is missing) in the user's language: the
// action names where they come from, its bundle's catalog, whose keys are the English texts.
// Without a source they are English.
void setDetailTextSource(std::function<QString(const QString& english)> source);
QString detailText(const char* english);

// A file descriptor that is closed with its owner.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// The size limits of what is read from an image: its settings files, and its account files.
inline constexpr qint64 kSettingsFileLimit = 4 << 20;
inline constexpr qint64 kAccountFileLimit = 64 << 20;

// A file read from the image: its bytes and its state, or why it could not be read (`absent`
// when there is no such file).
struct FileRead {
    std::optional<QByteArray> bytes;
    bool absent = false;
    QString why;
    struct stat st {};
};

// Reads a regular file of the folder `dirFd` by its last name, never through a link, never from
// a device, pipe or socket, and never more than `limit` bytes.
FileRead readFileAt(int dirFd, const QByteArray& name, qint64 limit);

// The "KEY VALUE" lines (login.defs) or "KEY=VALUE" lines (etc/default/useradd) of a settings
// file; comments and blank lines skipped.
std::map<QString, QString> parseSettings(const QByteArray& bytes, QChar separator);

class ImageRoot {
public:
    // `path` is the image root's folder on this machine; it is opened here, once.
    explicit ImageRoot(QString path);
    ImageRoot(ImageRoot&&) = default;
    ImageRoot& operator=(ImageRoot&&) = default;

    // The root's own folder, made canonical when it was opened (for messages and comparison);
    // "" when it is no folder.
    const QString& path() const { return canonical_; }
    QString givenPath() const { return given_; }
    bool exists() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    // The device and inode of the root folder.
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

    // Opens `inside` (a path in the image, with or without the leading slash) relative to the
    // root: links on the way are followed inside the image, ".." stops at its root, and magic
    // links of /proc are refused. Answers the descriptor or -errno.
    int open(const QString& inside, int flags, mode_t mode = 0) const;
    // The folder that holds `inside` (O_PATH), and the last part of `inside`; -errno in the
    // descriptor when it cannot be opened.
    std::pair<UniqueFd, QByteArray> openParent(const QString& inside) const;

    // The state of `inside` itself (a link is not followed), or none when it is not there.
    std::optional<struct stat> status(const QString& inside) const;

    // A regular file of the image, read as readFileAt reads it (its last part is never a link).
    FileRead read(const QString& inside, qint64 limit) const;

    // The settings of a file in the root (parseSettings); a missing or unreadable file gives an
    // empty map (a check reads it with read() first and says why).
    std::map<QString, QString> settings(const QString& inside, QChar separator) const;

    // The names of the first field of each line of a colon-separated file (etc/passwd, etc/group).
    QStringList names(const QString& inside) const;
    // The fields of the line of `name` in a colon-separated file, or none.
    std::optional<QStringList> entry(const QString& inside, const QString& name) const;

private:
    QString given_;
    QString canonical_;
    UniqueFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// The names of the lines of a colon-separated file, and the fields of the line of one name.
QStringList namesOf(const QByteArray& bytes);
std::optional<QStringList> entryOf(const QByteArray& bytes, const QString& name);

// Whether the path in the image has a ".." part (the settings that name folders never need one).
bool climbsOut(const QString& inside);

// An exclusive advisory lock (flock) on the image's etc folder, held while the object lives, so
// that two changes of one image's accounts take turns from the first read to the last write.
class ImageLock {
public:
    // Waits at most `timeout` seconds for the lock (another process may hold it for ever). A
    // fault, with a one-line reason, when the folder cannot be opened or locked; else a lock
    // that is `held()`, or `busy()` when another process held it for the whole wait.
    static Expected<ImageLock> acquire(const ImageRoot& root, double timeout);
    bool held() const { return fd_.valid(); }
    bool busy() const { return busy_; }
    // The process that holds the lock when it stayed busy, as /proc/locks names it; none when
    // it cannot be told.
    std::optional<pid_t> holder() const { return holder_; }

private:
    ImageLock() = default;

    UniqueFd fd_;
    bool busy_ = false;
    std::optional<pid_t> holder_;
};

// Seconds on the monotonic clock, for the limits of waits.
double monotonicSeconds();

// How long a run waits for the image's lock: the setting HALVERD_LOCK_TIMEOUT, in seconds (0:
// only one try), by default 60; none when the setting is no such number.
std::optional<double> lockTimeout();

// The process that holds a lock (flock) on the file of `device` and `inode`, as the table of
// locks (`locks`, the text of /proc/locks) names it; none when no holder is named.
std::optional<pid_t> lockHolderIn(const QByteArray& locks, dev_t device, ino_t inode);

// Writes a new file (never an existing one, never through a link) in the folder, with the mode
// and owner set on its descriptor; `made` receives its state. It is not synced here: a change
// syncs all it staged at once, before its commit puts any of it in place.
Expected<void> writeNewFileAt(int dirFd, const QByteArray& name, const QByteArray& bytes, mode_t mode, uid_t uid,
                              gid_t gid, struct stat* made = nullptr);

// Removes the folder `name` of `dirFd` and everything below it, only when it is the folder of
// that device and inode, never following a link. False when something stays.
bool removeTreeAt(int dirFd, const QByteArray& name, dev_t device, ino_t inode);

// A change of an image, made beside what it replaces: new files under hidden names in the
// folders of the files they replace, a new folder under a hidden name, and the folders that
// must be made. Until commit() nothing the image's readers look at has changed; discard() (or
// the next run, through recover(), after this one was killed) removes every trace. The hidden
// names begin with ".halverd-run-" and a token of this run; a work folder of the same name at
// the image root holds the plan of the change, to be finished or undone by a later run.
class ImageChange {
public:
    explicit ImageChange(const ImageRoot& root);
    ~ImageChange();  // discards what was not committed
    ImageChange(const ImageChange&) = delete;
    ImageChange& operator=(const ImageChange&) = delete;

    // Makes the work folder; a fault with the reason when it cannot be made.
    Expected<void> begin();
    // The work folder (a descriptor that may be opened from), and its name at the root.
    int workFd() const { return work_.get(); }
    QByteArray workName() const { return prefix_; }

    // Makes the folder of the image (and its missing parents) with the mode, owned by root,
    // unless it is there; folders made are removed by discard(). A part on the way that is a
    // link leading nowhere in the image is refused.
    Expected<void> makeFolders(const QString& inside, mode_t mode);
    // A new file to take the place of `inside` at commit; with `replace` false the commit fails
    // rather than put it over something that is there. With `replaces` (the state of the file
    // the new one was made from) the commit fails unless that file is still the one in place,
    // unchanged, so that what another program wrote meanwhile is never lost.
    Expected<void> stageFile(const QString& inside, const QByteArray& bytes, mode_t mode, uid_t uid, gid_t gid,
                             bool replace, const struct stat* replaces = nullptr);
    // A new folder to take the place of `inside` (never over something that is there): answers
    // its descriptor, to be filled, or a fault with the reason. It stays root's alone
    // (0700) while it is filled; the commit gives it its owner and mode.
    Expected<UniqueFd> stageFolder(const QString& inside, mode_t mode, uid_t uid, gid_t gid);

    // Puts every staged file and folder in its place, in the order they were staged, and
    // removes the work folder. A fault, with the reason, when a rename fails (the rest stays
    // staged for discard()).
    Expected<void> commit();
    // Removes everything staged, the folders made and the work folder. False when something
    // could not be removed.
    bool discard();

    // Finishes or undoes the change of every earlier run that was killed midway in this image:
    // a change that had begun its commit is finished, any other removed. Only what the plan
    // names and what is still the file or folder the plan noted (device and inode) is touched;
    // a folder that only looks like a work folder is left alone. A fault, with the reason, when
    // a leftover cannot be dealt with.
    static Expected<void> recover(const ImageRoot& root);

private:
    struct Staged {
        QString parent;  // the folder in the image
        QByteArray hidden;
        QByteArray final;
        bool replace = false;
        bool folder = false;
        UniqueFd parentFd;
        UniqueFd folderFd;  // a staged folder, to be given its owner and mode at commit
        UniqueFd heldFd;    // a staged file, held open until the commit
        mode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
        dev_t device = 0;
        ino_t inode = 0;
        std::optional<struct stat> replaces;
        bool placed = false;
    };
    struct Made {
        QString inside;
        dev_t device = 0;
        ino_t inode = 0;
    };
    // Adds a line to the plan. The lines before the commit are not synced one by one (a run
    // that is killed leaves them to the next one all the same); the commit's line is, after
    // everything it names (syncStaged).
    Expected<void> note(const QByteArray& line, bool sync = false);
    // Whether the staged file or folder is still the one made, and may go where it goes (the
    // file it replaces kept under a backup name); a fault that says why not.
    Expected<void> checkStaged(const Staged& s) const;
    // Syncs the file systems of the work folder and of everything staged.
    Expected<void> syncStaged() const;
    // Renames everything staged into place; on a failure, puts back what was placed.
    Expected<void> placeStaged();
    void undoPlaced();

    const ImageRoot& root_;
    QByteArray prefix_;
    UniqueFd work_;
    dev_t workDevice_ = 0;
    ino_t workInode_ = 0;
    UniqueFd plan_;
    std::vector<Staged> staged_;
    std::vector<Made> made_;
    bool committed_ = false;
};

}  // namespace halverd::accounts
