// The picture library, the well update and the controller's creation.
#include "support/PickerTesting.h"

#include "core/FileManager.h"
#include "toolkit/TypeIdentifiers.h"
#include "core/InstallPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

using namespace halverd;
using namespace halverd::testing;

namespace {

// Fills a temporary folder with picture files, points HALVERD_USER_PICTURES at it and creates the
// controller over the form's well, then checks what became of the files. The folder must be
// complete before create(), because creation both loads the library and gives the well its
// picture. Loading goes by name and decodes nothing; dropPicturesThatDoNotLoad() is a second pass
// that removes entries which turn out not to be pictures. The remaining tests replace the well's
// picture by path, feed in damaged or looping folders, and follow the order in which the picture
// directory is chosen.
class UserPicturePickerControllerTest : public PickerTest {
protected:
    // Creates the parent folders first, so a relative name may contain subfolders. The file is
    // closed when the helper returns, so its bytes are on disk before the controller looks. A
    // failed ASSERT leaves this helper but not the calling test.
    void write(const QString& relative, const QByteArray& bytes) {
        const QString path = dir_.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // The format is passed explicitly because Qt would otherwise take it from the file name, and
    // "noextension" has none to take. The name and the real content can therefore be varied
    // independently.
    void picture(const QString& relative, QSize size = QSize(8, 8), const char* format = "png") {
        const QString path = dir_.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        ASSERT_TRUE(image.save(path, format)) << relative.toStdString();
    }
    // Built by plain joining, because entry paths are compared as strings: the library must give
    // the folder path, a slash and the relative name, with nothing resolved or normalised.
    QString full(const QString& relative) const { return dir_.path() + u'/' + relative; }
    // Copies the paths in library order, so the result stays usable after the controller drops
    // entries or is replaced.
    std::vector<QString> libraryPaths() const {
        std::vector<QString> paths;
        for (const PictureEntry& e : controller_->picturesArray()) paths.push_back(e.path);
        return paths;
    }
    void useFolder() { setenv("HALVERD_USER_PICTURES", dir_.path().toLocal8Bit().constData(), 1); }
    // The variable has to be set before the controller is made, and the well has to exist to be
    // handed over. A form that a test has already made is kept.
    void create() {
        useFolder();
        if (!form_) makeForm();
        controller_ = UserPicturePickerController::initWithImageView(well_);
    }

    // Deleted with its contents when the fixture goes. Each test has a fixture of its own, so no
    // files carry over between tests.
    QTemporaryDir dir_;
};

TEST_F(UserPicturePickerControllerTest, ExtensionsAreLowerCaseWithTifAppended) {
    makeController(1);
    const QStringList extensions = controller_->imageFilenameExtensions();
    ASSERT_FALSE(extensions.isEmpty());
    EXPECT_EQ(extensions.last(), QStringLiteral("tif"));
    EXPECT_TRUE(extensions.contains(QStringLiteral("png")));
    // Either spelling is accepted, since the list holds one preferred extension per type and the
    // type database decides which one that is for JPEG.
    EXPECT_TRUE(extensions.contains(QStringLiteral("jpg")) || extensions.contains(QStringLiteral("jpeg")));
    for (const QString& e : extensions) EXPECT_EQ(e, e.toLower());
    EXPECT_EQ(TypeIdentifiers::preferredFilenameExtension(QStringLiteral("image/png")), QStringLiteral("png"));
    // An unknown type yields an empty string; in Qt a null and an empty QString compare equal, so
    // this passes for both.
    EXPECT_EQ(TypeIdentifiers::preferredFilenameExtension(QStringLiteral("image/x-no-such-type")), QString());
}

// Covers the name rules and then the content rule. The extension counts in any case, and a leading
// dot excludes a file at the top level or anything below a dotted top-level folder, yet
// "Animals/.x.png" is accepted because its relative path does not start with a dot. "Folder.png"
// is a directory and "Damaged.png" has nothing valid after its signature; both pass by name and
// leave in the second pass.
TEST_F(UserPicturePickerControllerTest, LibraryLoadRules) {
    picture(QStringLiteral("Sunflower.png"));
    picture(QStringLiteral("Upper.PNG"));
    picture(QStringLiteral("Mixed.Tif"), QSize(8, 8), "tiff");
    picture(QStringLiteral("Wide.png"), QSize(64, 48));
    picture(QStringLiteral("noextension"));
    picture(QStringLiteral(".hidden.png"));
    picture(QStringLiteral(".private/inside.png"));
    picture(QStringLiteral("Animals/.x.png"));
    picture(QStringLiteral("Animals/Birds/Owl.jpg"), QSize(8, 8), "jpg");
    write(QStringLiteral("notes.txt"), "text");
    write(QStringLiteral("Damaged.png"), QByteArray("\x89PNG\r\n\x1a\n garbage"));
    QDir(dir_.path()).mkpath(QStringLiteral("Folder.png"));
    create();

    // Expected: the qualifying entries in the listing's own order (it is not sorted).
    const QStringList qualifying = {QStringLiteral("Sunflower.png"),  QStringLiteral("Upper.PNG"),
                                    QStringLiteral("Mixed.Tif"),      QStringLiteral("Wide.png"),
                                    QStringLiteral("Animals/.x.png"), QStringLiteral("Animals/Birds/Owl.jpg"),
                                    QStringLiteral("Damaged.png"),    QStringLiteral("Folder.png")};
    std::vector<QString> expected;
    for (const QString& relative : FileManager::subpathsOfDirectoryAtPath(dir_.path()))
        if (qualifying.contains(relative)) expected.push_back(relative);
    // Without this check, a listing that missed a file would shorten the expectation too, and the
    // comparison below could still succeed.
    ASSERT_EQ(expected.size(), size_t(qualifying.size()));

    // A reference, not a copy: after the drop below, the same variable shows the reduced library.
    const PictureLibrary& library = controller_->picturesArray();
    ASSERT_EQ(library.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].toStdString());
        const PictureEntry& entry = library[i];
        EXPECT_EQ(entry.path, full(expected[i]));
        ASSERT_NE(entry.image, nullptr);
        // The display size is 32 by 32 for all entries, including "Wide.png" with its 64 by 48
        // pixels, since it is set without looking into the file.
        EXPECT_EQ(entry.image->size(), (Size{32, 32}));
        EXPECT_FALSE(entry.image->hasDecodedPixels()) << "the load reads no picture";
    }
    // What is no picture leaves before the grid shows; the rest keep their order.
    controller_->dropPicturesThatDoNotLoad();
    std::erase(expected, QStringLiteral("Damaged.png"));
    std::erase(expected, QStringLiteral("Folder.png"));
    ASSERT_EQ(library.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(library[i].path, full(expected[i]));
        if (expected[i] == QStringLiteral("Wide.png")) {
            // The pixel size comes from the file's header and is independent of the 32 by 32
            // display size checked above.
            EXPECT_EQ(library[i].image->pixelSize(), (Size{64, 48}));
        }
        EXPECT_FALSE(library[i].image->hasDecodedPixels()) << "headers only";
    }
}

TEST_F(UserPicturePickerControllerTest, AWellTakesARandomPictureOfTheLibrary) {
    // With a single picture the random draw has one possible result, so the path can be checked
    // exactly. The size of 16 by 12 differs from the library's 32 by 32 and shows which of the two
    // the well uses.
    picture(QStringLiteral("Only.png"), QSize(16, 12));
    create();
    ASSERT_TRUE(well_->imagePath());
    EXPECT_EQ(*well_->imagePath(), full(QStringLiteral("Only.png")));
    ASSERT_NE(well_->image(), nullptr);
    EXPECT_EQ(well_->image()->size(), (Size{16, 12})) << "the well's picture keeps its own size";
    EXPECT_TRUE(formWindow_->acceptsMouseMovedEvents());
    // The tracking rectangle over the well tells the well when the pointer comes and goes.
    QEnterEvent enter(QPointF(30, 30), QPointF(80, 130), QPointF(130, 530));
    // sendEvent delivers before it returns, so the well's state can be checked on the next line
    // without running an event loop.
    QCoreApplication::sendEvent(well_, &enter);
    EXPECT_TRUE(well_->isMouseInside());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(well_, &leave);
    EXPECT_FALSE(well_->isMouseInside());

    // Several pictures: the one drawn is one of them.
    controller_.reset();
    makeController(5);
    ASSERT_TRUE(well_->imagePath());
    const auto paths = libraryPaths();
    // Membership is all that can be asserted here, because the draw among five pictures is random.
    EXPECT_NE(std::find(paths.begin(), paths.end(), *well_->imagePath()), paths.end());
}

TEST_F(UserPicturePickerControllerTest, TheWellTakesALargePhotoDecodedAtItsSizeAndSkipsDamagedPictures) {
    // Damaged files around one camera photo of 8000 by 6000: whichever is drawn at random, the
    // well ends up with the photo.
    write(QStringLiteral("A-Damaged.png"), "nope");
    write(QStringLiteral("Z-Damaged.jpg"), "\xff\xd8 nope");
    {
        // The inner scope frees this image before the well's decode. In 8-bit grey it takes 8000 *
        // 6000 = 48,000,000 bytes, well above the 16 MB limit set below; the lowest range of JPEG
        // quality keeps the file small.
        QImage photo(8000, 6000, QImage::Format_Grayscale8);
        photo.fill(90);
        ASSERT_TRUE(photo.save(dir_.filePath(QStringLiteral("M-Camera.jpg")), "jpg", 1));
    }
    // Far less than the whole photo needs: only a decode at the well's size fits.
    const int limit = QImageReader::allocationLimit();
    // The limit belongs to the whole process, so the old value is put back straight after
    // create(). No ASSERT may stand between the two calls, as its early return would leave 16 MB
    // in force for later tests.
    QImageReader::setAllocationLimit(16);
    create();
    QImageReader::setAllocationLimit(limit);
    ASSERT_TRUE(well_->imagePath());
    EXPECT_EQ(*well_->imagePath(), full(QStringLiteral("M-Camera.jpg")));
    ASSERT_NE(well_->image(), nullptr);
    // The well's image still reports the photo's full dimensions, although decoding all of them
    // could not have passed the limit.
    EXPECT_EQ(well_->image()->pixelSize(), (Size{8000, 6000}));
}

TEST_F(UserPicturePickerControllerTest, MissingOrEmptyFolderKeepsTheWellAsItWas) {
    makeForm();
    // The path names no real picture and need not: setting it records the text and leaves the
    // image null, which is the state both rounds must preserve.
    well_->setImagePath(QStringLiteral("/kept.png"));
    // The second folder is the fixture's own directory, still empty because this test writes
    // nothing into it.
    for (const QString& folder : {dir_.filePath(QStringLiteral("missing")), dir_.path()}) {
        setenv("HALVERD_USER_PICTURES", folder.toLocal8Bit().constData(), 1);
        controller_ = UserPicturePickerController::initWithImageView(well_);
        EXPECT_TRUE(controller_->picturesArray().empty());
        EXPECT_EQ(*well_->imagePath(), QStringLiteral("/kept.png"));
        EXPECT_EQ(well_->image(), nullptr);
    }
}

TEST_F(UserPicturePickerControllerTest, SetImageWellData) {
    picture(QStringLiteral("A.png"));
    picture(QStringLiteral("B.png"), QSize(20, 10));
    write(QStringLiteral("Broken.png"), "nope");
    create();
    controller_->setImageWellData(full(QStringLiteral("B.png")));
    EXPECT_EQ(*well_->imagePath(), full(QStringLiteral("B.png")));
    // Kept to compare identity afterwards: a rejected path must leave the very same image in
    // place, not an equal one loaded again.
    const auto shown = well_->image();
    EXPECT_EQ(shown->size(), (Size{20, 10}));
    // Headers that read with pixels that do not decode: a picture cut short, one too large to hold.
    const QString fixtures = QStringLiteral(HALVERD_TEST_FIXTURES "/images/");
    // The rounds share one well, so each bad path meets picture B left by the rounds before it.
    // Path and image are checked together because they must change together or not at all.
    for (const QString& bad : {full(QStringLiteral("Broken.png")), full(QStringLiteral("Nowhere.png")), QString(),
                               fixtures + QStringLiteral("truncated.png"), fixtures + QStringLiteral("huge.png")}) {
        SCOPED_TRACE(bad.toStdString());
        controller_->setImageWellData(bad);
        EXPECT_EQ(*well_->imagePath(), full(QStringLiteral("B.png")));
        EXPECT_EQ(well_->image(), shown);
    }
    form_.reset();  // the well goes away; the controller does not own it
    // "A.png" would load, so it is the missing well, and not a bad picture, that makes this call
    // do nothing.
    controller_->setImageWellData(full(QStringLiteral("A.png")));
    EXPECT_EQ(controller_->imageWell(), nullptr);
}

// Hostile folders: damaged, truncated and huge files, an unreadable subfolder, link loops.
TEST_F(UserPicturePickerControllerTest, HostileFoldersNeitherCrashNorHang) {
    picture(QStringLiteral("Good.png"));
    QFile good(dir_.filePath(QStringLiteral("Good.png")));
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    const QByteArray png = good.readAll();
    write(QStringLiteral("Truncated.png"), png.left(png.size() / 2));
    write(QStringLiteral("HeaderOnly.png"), png.left(33));
    // A header claiming a picture of 100000 by 100000 pixels, with nothing behind it.
    QByteArray huge = png.left(33);
    // Bytes 16 to 19 of a PNG hold the width and 20 to 23 the height, highest byte first:
    // 0x000186A0 is 65536 + 34304 + 160 = 100000.
    huge[16] = 0;
    huge[17] = 1;
    huge[18] = char(0x86);
    huge[19] = char(0xA0);
    huge[20] = 0;
    huge[21] = 1;
    huge[22] = char(0x86);
    huge[23] = char(0xA0);
    write(QStringLiteral("Huge.png"), huge);
    write(QStringLiteral("Empty.png"), QByteArray());
    // The file goes in before the folder's mode is set to 0, after which nothing could be added by
    // an ordinary user. The mode is restored after the drop, so the temporary directory can be
    // removed.
    picture(QStringLiteral("Locked/Inside.png"));
    ::chmod(dir_.filePath(QStringLiteral("Locked")).toLocal8Bit().constData(), 0);
    QDir(dir_.path()).mkpath(QStringLiteral("Loop"));
    // Link targets are relative to the link's own folder: "Loop/up.png" leads back to the test
    // folder and "self" to itself, so a listing that followed them would keep meeting the same
    // files.
    ASSERT_EQ(::symlink("..", dir_.filePath(QStringLiteral("Loop/up.png")).toLocal8Bit().constData()), 0);
    ASSERT_EQ(::symlink(".", dir_.filePath(QStringLiteral("self")).toLocal8Bit().constData()), 0);
    ASSERT_EQ(::symlink("Good.png", dir_.filePath(QStringLiteral("Alias.png")).toLocal8Bit().constData()), 0);
    // A named pipe that no one writes to: opening it to read would wait for ever.
    ASSERT_EQ(::mkfifo(dir_.filePath(QStringLiteral("Pipe.png")).toLocal8Bit().constData(), 0644), 0);
    create();
    controller_->dropPicturesThatDoNotLoad();
    ::chmod(dir_.filePath(QStringLiteral("Locked")).toLocal8Bit().constData(), 0755);
    if (::geteuid() != 0) {  // root reads every folder; anyone else cannot list this one
        for (const PictureEntry& e : controller_->picturesArray())
            EXPECT_FALSE(e.path.contains(QStringLiteral("/Locked/"))) << e.path.toStdString();
    }

    // Read after the drop, so these are the entries that survived both the name rules and the
    // content check.
    const auto paths = libraryPaths();
    EXPECT_NE(std::find(paths.begin(), paths.end(), full(QStringLiteral("Good.png"))), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), full(QStringLiteral("Alias.png"))), paths.end())
        << "a link to a file is a picture like any other";
    EXPECT_EQ(std::find(paths.begin(), paths.end(), full(QStringLiteral("Pipe.png"))), paths.end())
        << "what is not a file is not a picture";
    // Each name once: the links to folders are not followed.
    for (const QString& relative : FileManager::subpathsOfDirectoryAtPath(dir_.path()))
        EXPECT_FALSE(relative.startsWith(QStringLiteral("self/")) ||
                     relative.startsWith(QStringLiteral("Loop/up.png/")))
            << relative.toStdString();
    // Drawing every entry (decoding what did load) crashes nothing either.
    for (const PictureEntry& entry : controller_->picturesArray())
        if (entry.image) (void)entry.image->pixels();
}

TEST_F(UserPicturePickerControllerTest, StockPictureDirectorySetting) {
    // The variable overrides the other sources, so it has to be absent while the search through
    // XDG_DATA_DIRS is tested.
    unsetenv("HALVERD_USER_PICTURES");
    const QByteArray savedXdg = qgetenv("XDG_DATA_DIRS");
    QDir(dir_.path()).mkpath(QStringLiteral("share/pixmaps/faces"));
    const QString faces = dir_.filePath(QStringLiteral("share/pixmaps/faces"));
    const QString missing = dir_.filePath(QStringLiteral("none"));
    // A test runs from the build tree: the product's own pictures are the built ones.
    const QString own = QStringLiteral(HALVERD_BUILD_DIR "/share/halverd/User Pictures");
    // Checked before XDG_DATA_DIRS is altered, so stopping here leaves that variable as it was.
    ASSERT_FALSE(QFileInfo(QStringLiteral("/Library/User Pictures")).exists()) << "this machine has the system folder";

    // The first entry does not exist and the second holds "pixmaps/faces", which shows that the
    // search goes on past an entry without the folder.
    setenv("XDG_DATA_DIRS", (missing + u':' + dir_.filePath(QStringLiteral("share"))).toLocal8Bit().constData(), 1);
    EXPECT_EQ(UserPicturePickerController::userPicturesDirectory(), faces);
    setenv("XDG_DATA_DIRS", missing.toLocal8Bit().constData(), 1);
    EXPECT_EQ(UserPicturePickerController::userPicturesDirectory(), own);
    setenv("HALVERD_USER_PICTURES", "/somewhere/else", 1);
    EXPECT_EQ(UserPicturePickerController::userPicturesDirectory(), QStringLiteral("/somewhere/else"));
    // qgetenv gives a null array for an unset variable and an empty one for a variable set to
    // nothing; the test keeps that difference when restoring.
    if (savedXdg.isNull())
        unsetenv("XDG_DATA_DIRS");
    else
        setenv("XDG_DATA_DIRS", savedXdg.constData(), 1);

    // The product's own pictures: at least 16, each loading.
    QDir ownDir(own);
    const QStringList files = ownDir.entryList({QStringLiteral("*.png")}, QDir::Files);
    EXPECT_GE(files.size(), 16);
    for (const QString& f : files)
        EXPECT_NE(Image::imageWithContentsOfFile(ownDir.filePath(f)), nullptr) << f.toStdString();
}

}  // namespace
