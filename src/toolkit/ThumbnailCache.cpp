/*
 * Turns a picture path and a side into a small image, looking in memory first, then in the
 * thumbnail folders on disk, then decoding the picture itself. A stamp of modification time and
 * length goes into the memory key and is compared with the text keys of a disk entry, so a changed
 * stamp misses in both places. thumbnail() and prefetch() share make() for the disk and decoding
 * work and put its result into memory_ themselves. memory_ has no lock, so both belong on one
 * thread.
 */
#include "toolkit/ThumbnailCache.h"

#include "halverd/BuildPaths.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QTemporaryFile>
#include <QUrl>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

namespace halverd {

namespace {

// Bounds the summed image bytes in memory_: a 1024 by 1024 copy at four bytes a pixel costs 4 MiB,
// so 24 of them fit.
constexpr qint64 kMemoryBytes = 96ll * 1024 * 1024;

struct SizeFolder {
    const char* name;
    int side;
};
// Must stay in ascending order of side, because folderForSide() takes the first folder that is
// large enough.
constexpr std::array<SizeFolder, 4> kFolders{{{"normal", 128}, {"large", 256}, {"x-large", 512}, {"xx-large", 1024}}};

constexpr char kUriKey[] = "Thumb::URI";
constexpr char kMTimeKey[] = "Thumb::MTime";
constexpr char kSizeKey[] = "Thumb::Size";

// Makes the folder and the missing ones above it, each new one with mode 0700.
bool makePrivateFolder(const QString& path) {
    if (QFileInfo(path).isDir()) return true;
    const QString parent = QFileInfo(path).path();
    if (parent != path && !makePrivateFolder(parent)) return false;
    // Another thread or process may make the folder after the check above, so EEXIST counts as
    // success.
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0 || errno == EEXIST;
}

// With the version in the name, another version finds none of these failures and tries the
// pictures afresh.
QString failFolder() {
    return ThumbnailCache::directory() + QStringLiteral("/fail/halverd-") + QString::fromUtf8(paths::kVersion);
}

}  // namespace

ThumbnailCache& ThumbnailCache::shared() {
    static ThumbnailCache cache;
    return cache;
}

ThumbnailCache::ThumbnailCache() : memory_(kMemoryBytes) {}

QString ThumbnailCache::directory() {
    QString base = qEnvironmentVariable("XDG_CACHE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.cache");
    return base + QStringLiteral("/thumbnails");
}

QByteArray ThumbnailCache::uriForPath(const QString& path) {
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded();
}

QString ThumbnailCache::entryName(const QString& path) {
    return QString::fromLatin1(QCryptographicHash::hash(uriForPath(path), QCryptographicHash::Md5).toHex()) +
           QStringLiteral(".png");
}

QString ThumbnailCache::folderForSide(int side) {
    // A side of 200 gives "large" and 1025 the null string; zero or less would give "normal", so
    // thumbnail() and prefetch() reject it themselves.
    for (const SizeFolder& folder : kFolders)
        if (side <= folder.side) return QString::fromLatin1(folder.name);
    return QString();
}

int ThumbnailCache::sideOfFolder(const QString& name) {
    for (const SizeFolder& folder : kFolders)
        if (name == QLatin1String(folder.name)) return folder.side;
    return 0;
}

std::optional<ThumbnailCache::Stamp> ThumbnailCache::stampOf(const QString& path) {
    const QFileInfo info(path);
    // Only regular files (or links to them): reading a pipe or a device could wait for ever.
    if (!info.isFile()) return std::nullopt;
    return Stamp{info.lastModified().toSecsSinceEpoch(), info.size()};
}

QImage ThumbnailCache::decodeAtSize(const QString& path, QSize size) {
    if (!QFileInfo(path).isFile()) return QImage();
    QImageReader reader(path);
    if (!size.isEmpty()) reader.setScaledSize(size);
    return reader.read();
}

// Gives a null image alike for an entry that is absent, damaged, stale or made for another URI, so
// callers need a single test.
QImage ThumbnailCache::readEntry(const QString& file, const QByteArray& uri, const Stamp& stamp) const {
    if (!QFileInfo(file).isFile()) return QImage();
    QImageReader reader(file, "png");
    QImage image = reader.read();
    if (image.isNull() || image.text(QLatin1String(kUriKey)).toUtf8() != uri) return QImage();
    if (image.text(QLatin1String(kMTimeKey)) != QString::number(stamp.mtime)) return QImage();
    const QString size = image.text(QLatin1String(kSizeKey));
    // An entry without a length is accepted, but one without a matching time is not.
    if (!size.isEmpty() && size != QString::number(stamp.size)) return QImage();
    return image;
}

// The image comes by value, so the text keys go on a copy and not on the picture that make()
// returns. A failure at any step just leaves no new entry.
void ThumbnailCache::writeEntry(const QString& folder, const QString& name, QImage image, const QByteArray& uri,
                                const Stamp& stamp, QSize original) const {
    if (!makePrivateFolder(folder)) return;
    image.setText(QLatin1String(kUriKey), QString::fromUtf8(uri));
    image.setText(QLatin1String(kMTimeKey), QString::number(stamp.mtime));
    image.setText(QLatin1String(kSizeKey), QString::number(stamp.size));
    if (original.isValid()) {
        image.setText(QStringLiteral("Thumb::Image::Width"), QString::number(original.width()));
        image.setText(QStringLiteral("Thumb::Image::Height"), QString::number(original.height()));
    }
    image.setText(QStringLiteral("Software"), QStringLiteral("halverd"));
    // A temporary file (mode 0600) in the same folder, renamed over the entry: a reader never
    // sees half a file. The cache is remade when lost, so it is not synced to disk.
    QTemporaryFile file(folder + u'/' + name + QStringLiteral(".XXXXXX"));
    if (!file.open()) return;
    QImageWriter writer(&file, "png");
    if (!writer.write(image) || !file.flush()) return;
    // std::rename() replaces an existing entry, which QFile::rename() refuses to do. The earlier
    // returns leave auto-removal on, so the destructor deletes the temporary file.
    if (std::rename(QFile::encodeName(file.fileName()).constData(),
                    QFile::encodeName(folder + u'/' + name).constData()) == 0)
        file.setAutoRemove(false);
}

bool ThumbnailCache::isKnownFailure(const QString& path) const {
    const std::optional<Stamp> stamp = stampOf(path);
    if (!stamp) return false;
    return !readEntry(failFolder() + u'/' + entryName(path), uriForPath(path), *stamp).isNull();
}

// Callers pass the side asked for as the last part, so sides 100 and 120 are held apart although
// both are made from the "normal" folder.
QString ThumbnailCache::memoryKey(const QString& path, const Stamp& stamp, int bucket) {
    return QStringLiteral("%1\n%2\n%3\n%4").arg(path).arg(stamp.mtime).arg(stamp.size).arg(bucket);
}

QImage ThumbnailCache::make(const QString& path, const Stamp& stamp, int bucket) const {
    const QByteArray uri = uriForPath(path);
    const QString name = entryName(path);
    const QString root = directory();
    const QString folder = root + u'/' + folderForSide(bucket);
    // For a picture inside the cache, both the lookups and the writes below are skipped, and it is
    // decoded directly.
    const bool insideCache = QFileInfo(path).absoluteFilePath().startsWith(root + u'/');

    QImage image = insideCache ? QImage() : readEntry(folder + u'/' + name, uri, stamp);
    if (image.isNull()) {
        if (!insideCache && isKnownFailure(path)) return QImage();
        QImageReader reader(path);
        const QSize full = reader.size();
        const bool small = full.isValid() && full.width() <= bucket && full.height() <= bucket;
        // With a bucket of 256, a 4000 by 3000 picture is decoded at 256 by 192; a 200 by 100 one
        // keeps its size, since scaled() would enlarge it.
        image =
            decodeAtSize(path, full.isValid() && !small ? full.scaled(bucket, bucket, Qt::KeepAspectRatio) : QSize());
        if (image.isNull()) {
            if (!insideCache) {
                QImage marker(1, 1, QImage::Format_ARGB32);
                marker.fill(Qt::transparent);
                writeEntry(failFolder(), name, marker, uri, stamp, QSize());
            }
            return QImage();
        }
        // A picture no larger than the copy would be is its own copy: nothing to keep on disk.
        if (!insideCache && !small) writeEntry(folder, name, image, uri, stamp, full);
    }
    // Qt's raster painter draws this format fastest, so the conversion is done once here, also for
    // entries read from disk.
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return image;
}

QImage ThumbnailCache::fitting(QImage image, int side) {
    if (image.width() <= side && image.height() <= side) return image;
    return image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

void ThumbnailCache::keep(const QString& key, QImage image) {
    const qsizetype cost = qMax<qsizetype>(1, image.sizeInBytes());
    // The cache owns the new image and deletes it at once if its cost exceeds the bound, so the
    // pointer must not be used afterwards.
    memory_.insert(key, new QImage(std::move(image)), cost);
}

QImage ThumbnailCache::thumbnail(const QString& path, int side) {
    const std::optional<Stamp> stamp = stampOf(path);
    if (!stamp || side <= 0) return QImage();
    const QString folderName = folderForSide(side);
    if (folderName.isEmpty()) {
        // boundedTo() prevents enlarging: for a side of 3000, a 2000 by 1000 picture would scale
        // to 3000 by 1500 and is cut back to 2000 by 1000.
        QImageReader reader(path);
        const QSize full = reader.size();
        return decodeAtSize(path,
                            full.isValid() ? full.scaled(side, side, Qt::KeepAspectRatio).boundedTo(full) : QSize());
    }
    // Memory keeps the copy at the side asked for: drawn again, it needs no scaling.
    const int bucket = sideOfFolder(folderName);
    const QString key = memoryKey(path, *stamp, side);
    if (const QImage* held = memory_.object(key)) return *held;
    QImage image = fitting(make(path, *stamp, bucket), side);
    if (!image.isNull()) keep(key, image);
    return image;
}

void ThumbnailCache::prefetch(const QStringList& paths, int side) {
    const QString folderName = folderForSide(side);
    if (folderName.isEmpty() || side <= 0) return;
    const int bucket = sideOfFolder(folderName);
    struct Job {
        QString path;
        Stamp stamp;
        QString key;
        QImage image;
    };
    std::vector<Job> jobs;
    // Catches a picture listed twice, which memory_ cannot do because it is filled only at the
    // end.
    QSet<QString> seen;
    for (const QString& path : paths) {
        const std::optional<Stamp> stamp = stampOf(path);
        if (!stamp) continue;
        QString key = memoryKey(path, *stamp, side);
        if (memory_.contains(key) || seen.contains(key)) continue;
        seen.insert(key);
        jobs.push_back(Job{path, *stamp, std::move(key), QImage()});
    }
    if (jobs.size() < 2) return;  // one picture is made where it is drawn
    // From here on jobs must not grow, since the workers hold references to its elements. Each
    // worker writes just the image of its own job, so no lock is needed.
    QThreadPool pool;
    pool.setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 1, 8));
    for (Job& job : jobs)
        pool.start([this, &job, bucket, side] { job.image = fitting(make(job.path, job.stamp, bucket), side); });
    // Blocks the caller until the last job is done; only then may the images be read and memory_
    // be filled.
    pool.waitForDone();
    for (Job& job : jobs)
        if (!job.image.isNull()) keep(job.key, std::move(job.image));
}

}  // namespace halverd
