#pragma once
// A Linux image root as the create-accounts action sees it: paths that stay inside it, the
// settings files of its account tools, its users and groups, and a snapshot of the files a
// change touches so that a failed change can be put back.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace halverd::accounts {

// The details of a fault (what a tool said, which file is a link) in the user's language: the
// action names where they come from, its bundle's catalog, whose keys are the English texts.
// Without a source they are English.
void setDetailTextSource(std::function<QString(const QString& english)> source);
QString detailText(const char* english);

class ImageRoot {
public:
    // `path` is the image root's folder on this machine.
    explicit ImageRoot(QString path);

    // The root's own folder, made canonical; "" when it does not exist.
    const QString& path() const { return canonical_; }
    QString givenPath() const { return given_; }
    bool exists() const { return !canonical_.isEmpty(); }

    // The path on this machine of `inside` (a path in the image, with or without the leading
    // slash), or none when it would lead outside the root: a ".." part, or a symbolic link on
    // the way (in the image, or of this machine) that points out of it. The part that does not
    // exist yet is taken as it stands. With `finalLink` false, a path that is itself a link
    // gives none too (a file this code writes is never written through a link).
    std::optional<QString> resolve(const QString& inside, bool finalLink = true) const;

    // "KEY VALUE" lines (login.defs) or "KEY=VALUE" lines (etc/default/useradd) of a file in the
    // root; comments and blank lines skipped. A missing file gives an empty map.
    std::map<QString, QString> settings(const QString& inside, QChar separator) const;

    // The names of the first field of each line of a colon-separated file (etc/passwd, etc/group).
    QStringList names(const QString& inside) const;
    // The fields of the line of `name` in a colon-separated file, or none.
    std::optional<QStringList> entry(const QString& inside, const QString& name) const;

private:
    QString given_;
    QString canonical_;
};

// An exclusive advisory lock (flock) on the image's etc folder, held while the object lives, so
// that two changes of one image's accounts take turns from the first read to the last write
// (the shadow tools lock the account files only while each of them runs).
class ImageLock {
public:
    // Waits until the lock is held; `held()` is false, with a one-line reason in `error`, when
    // the folder cannot be opened or locked.
    ImageLock(const ImageRoot& root, QString* error);
    ~ImageLock();
    ImageLock(const ImageLock&) = delete;
    ImageLock& operator=(const ImageLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The state of files and folders before a change, to put back when the change fails midway.
class Snapshot {
public:
    // Remembers the path as it is now (a file's bytes, mode and owner, or that it is absent); a
    // path already remembered keeps its first state.
    void keep(const QString& path);
    // Remembers that the folder and everything below it is new when it does not exist yet
    // (nor the nearest of its parents that does not), so that putting back removes it.
    void keepTree(const QString& path);
    // Puts every remembered path back, the last remembered first. Answers false when something
    // could not be put back; the rest is put back all the same.
    bool restore();

private:
    struct Kept {
        QString path;
        bool existed = false;
        bool tree = false;
        QByteArray bytes;
        mode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    std::vector<Kept> kept_;
};

// Writes the bytes atomically at the path, then gives the file the mode and owner.
bool writeFileOwned(const QString& path, const QByteArray& bytes, mode_t mode, uid_t uid, gid_t gid,
                    QString* error);
// Makes the folder and its missing parents with the mode, owned by root. False on failure.
bool makeFolders(const QString& path, mode_t mode, QString* error);

}  // namespace halverd::accounts
