#pragma once
// The file manager: the few file operations the system's code uses.

#include "core/Expected.h"

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace halverd::FileManager {

// Whether the file at the path exists, is a regular file and can be read by this process.
bool isReadableFileAtPath(const QString& path);

// The whole contents of the file, or nothing when it cannot be read. A regular file is read
// into one block of the size it has when it is opened, and to its end whatever that size then
// is; a pipe or a file of the system's (whose size tells nothing) is read to its end too.
// `error`, when given, gets the system's reason when nothing is read (ENOENT when nothing is at
// the path, EISDIR for a folder), so that a caller need not look at the path before.
std::optional<QByteArray> contentsAtPath(const QString& path, int* error = nullptr);
// The same for what is left to read of an open descriptor (which stays open).
std::optional<QByteArray> contentsOfDescriptor(int fd);
// The contents of the regular file at the path (a link to one is followed), or nothing when
// nothing is there, it cannot be read, or it is no regular file: a named pipe there is never
// waited on, nor a device read.
std::optional<QByteArray> contentsOfRegularFileAtPath(const QString& path);

// Writes all of the bytes to the descriptor, with one call where the system allows it (so that
// lines of processes appending to one file do not interleave), going on after an interruption;
// false with errno set on a failure (a full disk, a file-size limit, a reader that went away).
bool writeAll(int fd, const QByteArray& bytes);
bool writeAll(int fd, const char* bytes, qsizetype size);

// Writes the bytes to the path, by what is there:
// - nothing yet, a regular file, or a symbolic link to one (the link's target is written, the
//   link stays): atomically, through a temporary file in the same folder, flushed to disk and
//   renamed over the file. A file that is replaced keeps its owner and mode; a new one gets
//   `modeForNewFile` (default: 0666 less the umask).
// - a character device, a named pipe, a socket, or this process's own standard output (such as
//   /dev/stdout): written straight through, never renamed over.
// - a folder or a block device: refused.
// - in a sticky folder that others may write (such as /tmp), a link, file, pipe or socket that
//   belongs to neither this user nor the folder's owner, at the path or as a link among its
//   folders: refused, as the kernel's protections of such folders refuse it to an open (another
//   user could point the link at any file, or read what is written to their file).
// On any failure (a full disk, a file-size limit) the old file stays whole, no temporary file
// stays behind, and the fault holds a one-line reason.
Expected<void> writeFileAtomically(const QString& path, const QByteArray& bytes,
                                   std::optional<unsigned> modeForNewFile = std::nullopt);
// The same for a file that must never be readable by others, not even for a moment: the file
// written gets `mode` whether it is new or replaces one (whose owner it keeps). On a failure the
// old file stays whole, with its own mode.
Expected<void> writeFileAtomicallyWithMode(const QString& path, const QByteArray& bytes, unsigned mode);
// The mode is a POSIX mode (0600); Qt's permission flags would convert to a wrong number.
Expected<void> writeFileAtomically(const QString& path, const QByteArray& bytes,
                                   QFileDevice::Permissions modeForNewFile) = delete;

// The same for what `produce` writes to the (unbuffered) file it is handed, so that a large text
// is never held whole. `produce` returns a fault with a one-line reason to give up: a file
// written atomically then stays as it was; what went straight through stays sent.
using FileProducer = std::function<Expected<void>(QIODevice& file)>;
Expected<void> writeFileAtomically(const QString& path, const FileProducer& produce,
                                   std::optional<unsigned> modeForNewFile = std::nullopt);

// Makes the program remove the temporary files of the writes under way when a hang-up, an
// interrupt or a termination signal ends it (a time limit of the pipeline, a Ctrl-C), and then
// end as the signal ends it. A signal that is ignored stays ignored. For programs, once at the
// start; a program with handlers of its own for these signals does without.
void removeTemporaryFilesOnTermination();

// A seam for tests of the failure paths, inert unless a test sets a hook: every step of every
// write above asks the hook, which answers an errno to fail that step with (as the system would
// have failed it), or 0 to let it run. The steps, in the order a write meets them:
enum class WriteStep {
    Open,   // the temporary file made, or the device, pipe or socket opened
    Owner,  // the replaced file's owner given to the temporary file
    Mode,   // its mode
    Write,  // each write of bytes
    Sync,   // the flush to disk
    Close,
    Rename,  // the temporary file renamed (or linked, for a new file) into place
};
using WriteFaultHook = std::function<int(WriteStep step)>;
// Sets the hook (an empty one removes it); the hook before is answered.
WriteFaultHook setWriteFaultHook(WriteFaultHook hook);

// Opens the file at the path for appending (made with the mode when missing), through links and
// held to the rule for shared folders as the writes above; the descriptor, to be closed by the
// caller, or a fault with a one-line reason.
Expected<int> openForAppending(const QString& path, unsigned modeForNewFile);

// Whether a write to the path goes straight through (a device, a pipe, a socket, the standard
// output) rather than atomically: what is sent there cannot be taken back.
bool writesStraightThrough(const QString& path);

// Makes a new file holding the bytes, atomically and only when nothing is at the path: a file
// that appears there meanwhile (made at the same moment by another process) is never replaced;
// then the fault says "already exists" and `existed` (when given) is set. The file shows at the
// path only once it is whole.
Expected<void> createFileExclusively(const QString& path, const QByteArray& bytes,
                                     std::optional<unsigned> modeForNewFile = std::nullopt, bool* existed = nullptr);

// An exclusive advisory lock (flock) on a file, held while the object lives. Every writer of a
// file that takes it before it reads the file and keeps it until the new version is renamed in
// place serializes with every other such writer.
class FileLock {
public:
    // Waits until the lock on the file at the path is held. When the file was replaced while
    // waiting (the writer before renamed a new version over it), the new file is locked in its
    // turn, so that the holder always holds the file the path names. A fault with a one-line
    // reason when the file cannot be opened or locked; a path that is not a regular file gives a
    // lock that holds nothing.
    static Expected<std::unique_ptr<FileLock>> acquire(const QString& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace halverd::FileManager

namespace halverd::FileManager {

// Every file and folder below the folder, at any depth, as paths relative to it, in the order in
// which the listing meets them (not sorted). Hidden entries are included. Symbolic links are
// listed but folders are not entered through them, so a link loop cannot trap the listing; a
// folder that cannot be read is listed but not entered. A missing or unreadable folder gives an
// empty list.
QStringList subpathsOfDirectoryAtPath(const QString& path);

}  // namespace halverd::FileManager
