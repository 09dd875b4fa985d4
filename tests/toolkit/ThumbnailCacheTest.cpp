// The shared thumbnail cache: entry names, the PNG text keys, modes, staleness by modification
// time, failure entries, what is never written, and that a second lookup paints from the cache.
#include "toolkit/ThumbnailCache.h"

#include "support/Rendering.h"
#include "support/ScopedEnvironment.h"
#include "halverd/BuildPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

namespace halverd {
namespace {

using halverd::testing::sameColor;

// Runs the shared thumbnail cache against pictures written to a temporary directory, then inspects
// both the images it returns and the files it leaves on disk. A lookup can be answered from
// memory, from an entry on disk or from the picture itself, and the tests tell these apart by
// replacing one copy with another colour. The cache is a single object for the whole process, so
// the fixture empties its memory before and after each test. Disk entries are kept apart by
// pointing XDG_CACHE_HOME into the temporary directory.
class ThumbnailCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Must come before the first lookup, or entries would land in the user's own cache.
        env_.set("XDG_CACHE_HOME", dir_.filePath(QStringLiteral("cache")).toStdString());
        cache().clearMemory();
    }
    void TearDown() override { cache().clearMemory(); }
    static ThumbnailCache& cache() { return ThumbnailCache::shared(); }
    QString picture(const QString& name, QSize size, QColor color) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(color);
        const QString path = dir_.filePath(name);
        // EXPECT and not ASSERT, because a fatal check needs a function that returns void.
        EXPECT_TRUE(image.save(path));
        return path;
    }
    // Works out where an entry would be, whether or not it exists, so it serves checks for
    // presence and for absence alike.
    QString entry(const QString& folder, const QString& path) const {
        return ThumbnailCache::directory() + u'/' + folder + u'/' + ThumbnailCache::entryName(path);
    }
    static mode_t mode(const QString& path) {
        struct stat st {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        // The mask drops the file type and keeps the permission bits. If stat fails, the zeroed
        // structure gives mode 0 on top of the failed check.
        return st.st_mode & 07777;
    }
    // Sets whole seconds, the unit in which the entry's modification time key is stored.
    static void setMTime(const QString& path, time_t when) {
        const utimbuf times{when, when};
        ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
    }

    // Declared before the environment, so it is destroyed after it.
    QTemporaryDir dir_;
    halverd::testing::ScopedEnvironment env_;
};

TEST_F(ThumbnailCacheTest, NamesAndFoldersFollowTheSharedLayout) {
    EXPECT_EQ(ThumbnailCache::directory(), dir_.filePath(QStringLiteral("cache/thumbnails")));
    EXPECT_EQ(ThumbnailCache::uriForPath(QStringLiteral("/home/jens/photos/me.png")),
              QByteArray("file:///home/jens/photos/me.png"));
    // By the freedesktop thumbnail standard the name is the MD5 of the file's URI in hex, so
    // programs find each other's entries only if they spell the URI alike.
    EXPECT_EQ(ThumbnailCache::entryName(QStringLiteral("/home/jens/photos/me.png")),
              QStringLiteral("c6ee772d9e49320e97ec29a7eb5b1697.png"));
    // The percent sign itself has to be escaped, while the slashes between folders stay.
    EXPECT_EQ(ThumbnailCache::uriForPath(QStringLiteral("/a b/%.png")), QByteArray("file:///a%20b/%25.png"));
    // Each folder includes its upper limit: 128 is still "normal" and 129 is "large". Above 1024
    // there is no folder, shown by an empty name.
    const std::pair<int, const char*> folders[] = {{32, "normal"},   {128, "normal"},    {129, "large"},
                                                   {512, "x-large"}, {1024, "xx-large"}, {1025, ""}};
    for (const auto& [side, folder] : folders) EXPECT_EQ(ThumbnailCache::folderForSide(side), QLatin1String(folder));
}

TEST_F(ThumbnailCacheTest, AnEntryIsWrittenPrivatelyWithItsKeysAndReadBackUntilThePictureChanges) {
    const QString path = picture(QStringLiteral("photo.png"), QSize(512, 256), Qt::red);
    // Side 64 falls in the "normal" folder, so the 512 by 256 picture is stored at 128 by 64 and
    // the caller gets that content at 64 by 32.
    const QImage first = cache().thumbnail(path, 64);
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first.size(), QSize(64, 32)) << "the size asked for, the proportions kept";
    const QString file = entry(QStringLiteral("normal"), path);
    ASSERT_TRUE(QFileInfo::exists(file));
    EXPECT_EQ(QImage(file).size(), QSize(128, 64)) << "on disk: the normal size";
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(ThumbnailCache::directory()), 0700u);
    EXPECT_EQ(mode(QFileInfo(file).path()), 0700u);
    EXPECT_EQ(QDir(QFileInfo(file).path()).entryList(QDir::Files), QStringList{QFileInfo(file).fileName()})
        << "no temporary file is left behind";
    QImage stored(file);
    const QFileInfo info(path);
    EXPECT_EQ(stored.text(QStringLiteral("Thumb::URI")), QString::fromUtf8(ThumbnailCache::uriForPath(path)));
    EXPECT_EQ(stored.text(QStringLiteral("Thumb::MTime")), QString::number(info.lastModified().toSecsSinceEpoch()));
    EXPECT_EQ(stored.text(QStringLiteral("Thumb::Size")), QString::number(info.size()));

    // Another program's copy under the same keys is taken as it is: the lookup reads the cache.
    stored.fill(Qt::green);
    // The image was loaded with its text keys, and fill changes pixels alone, so the green copy
    // still matches the picture's URI and time.
    stored.save(file);
    // Without this the red thumbnail in memory would answer, and the disk would not be read.
    cache().clearMemory();
    EXPECT_TRUE(sameColor(cache().thumbnail(path, 64).pixelColor(5, 5), Qt::green));
    // A new modification time makes the copy stale: it is made again from the picture.
    setMTime(path, 1000000000);
    // Memory is not cleared here: it holds the green copy from the lookup above, so the new time
    // must outdate that one as well as the file.
    EXPECT_TRUE(sameColor(cache().thumbnail(path, 64).pixelColor(5, 5), Qt::red));
    EXPECT_EQ(QImage(file).text(QStringLiteral("Thumb::MTime")), QStringLiteral("1000000000"));
    // Larger sides go to their own folders.
    EXPECT_EQ(cache().thumbnail(path, 200).size(), QSize(200, 100));
    // Side 200 is served from the 256 size, again scaled down for the caller.
    EXPECT_EQ(QImage(entry(QStringLiteral("large"), path)).size(), QSize(256, 128));
    EXPECT_TRUE(QFileInfo::exists(entry(QStringLiteral("large"), path)));
}

TEST_F(ThumbnailCacheTest, APictureThatDoesNotDecodeIsRecordedAsAFailureUntilItChanges) {
    const QString path = dir_.filePath(QStringLiteral("broken.png"));
    {
        // The block closes the file before its time is set; a later flush would change the time
        // again.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The PNG signature is right and the data after it is not, so the file passes for a PNG
        // until it is decoded.
        f.write("\x89PNG\r\n\x1a\n garbage");
    }
    setMTime(path, 1000000000);
    // Nothing is known beforehand; it is the failed lookup below that makes the record.
    EXPECT_FALSE(cache().isKnownFailure(path));
    EXPECT_TRUE(cache().thumbnail(path, 32).isNull());
    // The folder name includes the program's version, so a failure recorded by one version does
    // not bind another.
    const QString failure = ThumbnailCache::directory() + QStringLiteral("/fail/halverd-") +
                            QString::fromUtf8(paths::kVersion) + u'/' + ThumbnailCache::entryName(path);
    ASSERT_TRUE(QFileInfo::exists(failure));
    EXPECT_EQ(QImage(failure).text(QStringLiteral("Thumb::URI")), QString::fromUtf8(ThumbnailCache::uriForPath(path)));
    EXPECT_TRUE(cache().isKnownFailure(path));
    // Repaired, with a new time: no longer a failure.
    QImage good(300, 300, QImage::Format_RGB32);
    good.fill(Qt::blue);
    ASSERT_TRUE(good.save(path, "png"));
    // The time now differs from the recorded 1000000000, and that is what ends the failure.
    setMTime(path, 1000000100);
    EXPECT_FALSE(cache().isKnownFailure(path));
    EXPECT_TRUE(sameColor(cache().thumbnail(path, 32).pixelColor(1, 1), Qt::blue));
}

TEST_F(ThumbnailCacheTest, SmallPicturesAndTheCacheItselfAreNeverCopiedToDisk) {
    // At 48 by 48 the picture is already smaller than the 128 of the "normal" folder.
    const QString small = picture(QStringLiteral("icon.png"), QSize(48, 48), Qt::yellow);
    EXPECT_EQ(cache().thumbnail(small, 32).size(), QSize(32, 32));
    EXPECT_EQ(cache().thumbnail(small, 100).size(), QSize(48, 48)) << "never scaled up";
    EXPECT_FALSE(QFileInfo::exists(entry(QStringLiteral("normal"), small)));
    const QString big = picture(QStringLiteral("big.png"), QSize(400, 400), Qt::cyan);
    cache().thumbnail(big, 32);
    const QString inside = entry(QStringLiteral("normal"), big);
    ASSERT_TRUE(QFileInfo::exists(inside));
    // Taken before the lookup of an entry itself; an equal count afterwards shows that no
    // thumbnail of a thumbnail was stored.
    const int before = QDir(QFileInfo(inside).path()).count();
    EXPECT_FALSE(cache().thumbnail(inside, 32).isNull());
    EXPECT_EQ(QDir(QFileInfo(inside).path()).count(), before);
    // No file, a folder, a named pipe: nothing, and nothing recorded.
    ASSERT_EQ(::mkfifo(dir_.filePath(QStringLiteral("pipe.png")).toLocal8Bit().constData(), 0644), 0);
    for (const QString& none :
         {dir_.filePath(QStringLiteral("missing.png")), dir_.path(), dir_.filePath(QStringLiteral("pipe.png"))}) {
        // Opening a named pipe for reading waits for a writer, so a lookup that did so would hang
        // here. The kind of file has to be checked first.
        EXPECT_TRUE(cache().thumbnail(none, 32).isNull());
        EXPECT_FALSE(cache().isKnownFailure(none));
    }
}

TEST_F(ThumbnailCacheTest, PrefetchedCopiesAreMadeTogetherAndThenServedFromMemory) {
    QStringList paths;
    // Twelve hues 30 degrees apart, so a thumbnail filed under the wrong picture would show in its
    // colour.
    for (int i = 0; i < 12; ++i)
        paths << picture(QStringLiteral("p%1.png").arg(i), QSize(300, 300), QColor::fromHsv(i * 30, 200, 200));
    const QString broken = dir_.filePath(QStringLiteral("broken.png"));
    {
        QFile f(broken);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a picture");
    }
    paths << broken << paths.front();  // a repeat is made once
    // The files are checked right after this call, so it must not return before the copies are
    // written.
    cache().prefetch(paths, 64);
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const QString file = entry(QStringLiteral("normal"), paths[i]);
        ASSERT_TRUE(QFileInfo::exists(file));
        EXPECT_EQ(mode(file), 0600u);
        // Memory answers now: a different copy put on disk is not read.
        QImage other(128, 128, QImage::Format_RGB32);
        other.fill(Qt::black);
        QImage stored(file);
        // With the keys copied over, the black image is a valid entry for the picture; if the disk
        // were read, black would come back.
        for (const QString& key : stored.textKeys()) other.setText(key, stored.text(key));
        ASSERT_TRUE(other.save(file));
        EXPECT_TRUE(sameColor(cache().thumbnail(paths[i], 64).pixelColor(5, 5), QColor::fromHsv(i * 30, 200, 200)));
    }
    // No lookup of this path has been made yet, so the record comes from the prefetch.
    EXPECT_TRUE(cache().isKnownFailure(broken));
    EXPECT_TRUE(cache().thumbnail(broken, 64).isNull());
}

}  // namespace
}  // namespace halverd
