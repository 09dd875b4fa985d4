// Images: loading reads the header only (referencing a file not even that), the display size
// stands apart from the pixel size, pixels are decoded when first drawn, at the size drawn, drawing honours the
// context's flipping and an opacity, and broken files never crash the load or the drawing.
#include "support/Rendering.h"
#include "toolkit/Color.h"
#include "toolkit/GraphicsContext.h"
#include "toolkit/Image.h"

#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace halverd {
namespace {

using halverd::testing::blend;
using halverd::testing::sameColor;

const QString kFixtures = QStringLiteral(HALVERD_TEST_FIXTURES "/images/");

// A picture whose top half is red and bottom half blue, saved as PNG.
QString saveTwoTone(const QTemporaryDir& dir, int side) {
    QImage pixels(side, side, QImage::Format_ARGB32);
    pixels.fill(Qt::blue);
    QPainter(&pixels).fillRect(0, 0, side, side / 2, Qt::red);
    const QString path = dir.filePath(QStringLiteral("two-tone-%1.png").arg(side));
    EXPECT_TRUE(pixels.save(path));
    return path;
}

// Draws into a 40 by 40 target in a context of the given kind, over white.
QImage drawInto(bool flipped, const std::function<void()>& draw) {
    QImage target(40, 40, QImage::Format_ARGB32_Premultiplied);
    target.fill(Qt::white);
    QPainter painter(&target);
    GraphicsContextScope scope(painter, 40, flipped);
    draw();
    painter.end();
    return target;
}

TEST(Image, LoadingReadsTheHeaderOnly) {
    QTemporaryDir dir;
    auto image = Image::imageWithContentsOfFile(saveTwoTone(dir, 512));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (Size{512, 512}));
    EXPECT_EQ(image->pixelSize(), (Size{512, 512}));
    EXPECT_FALSE(image->hasDecodedPixels());
    EXPECT_EQ(image->decodeCount(), 0);

    image->setSize(Size{32, 32});
    EXPECT_EQ(image->size(), (Size{32, 32}));
    EXPECT_EQ(image->pixelSize(), (Size{512, 512}));
}

TEST(Image, DrawnSmallFromOneScaledCopy) {
    QTemporaryDir dir;
    auto image = Image::imageWithContentsOfFile(saveTwoTone(dir, 512));
    image->setSize(Size{32, 32});
    for (int i = 0; i < 3; ++i) {
        const QImage target = drawInto(
            true, [&] { image->draw(Rect(4, 4, 32, 32), Rect(), CompositingOperation::SourceOver, 1.0, true); });
        EXPECT_TRUE(sameColor(target.pixelColor(20, 10), Qt::red));
        EXPECT_TRUE(sameColor(target.pixelColor(20, 30), Qt::blue));
    }
    EXPECT_TRUE(image->hasDecodedPixels());
    EXPECT_EQ(image->decodeCount(), 1);
}

TEST(Image, NothingIsReadAheadOfDrawing) {
    QTemporaryDir dir;
    // An image that references its file reads nothing until asked; a display size decodes nothing.
    auto referenced = Image::imageByReferencingFile(saveTwoTone(dir, 512));
    referenced->setSize(Size{32, 32});
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(referenced->hasDecodedPixels()) << "no decoding in idle time";
    EXPECT_EQ(referenced->size(), (Size{32, 32}));
    EXPECT_TRUE(referenced->isLoadable());
    EXPECT_EQ(referenced->pixelSize(), (Size{512, 512}));
    EXPECT_FALSE(referenced->hasDecodedPixels());
    for (const QString& bad : {dir.filePath(QStringLiteral("missing.png")), dir.path()}) {
        auto image = Image::imageByReferencingFile(bad);
        EXPECT_FALSE(image->isLoadable());
        EXPECT_FALSE(image->decodesAtDeviceSize(QSize(32, 32)));
        drawInto(true, [&] { image->draw(Rect(4, 4, 32, 32), Rect(), CompositingOperation::SourceOver, 1.0); });
    }
}

TEST(Image, ALargePhotoDecodesAtTheSizeItIsDrawn) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("camera.jpg"));
    {
        QImage photo(8000, 6000, QImage::Format_Grayscale8);
        photo.fill(200);
        ASSERT_TRUE(photo.save(path, "jpg", 1));
    }
    // Far below what the whole photo needs (8000 x 6000 x 4 bytes): only a scaled decode fits.
    const int limit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(16);
    auto image = Image::imageWithContentsOfFile(path);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelSize(), (Size{8000, 6000}));
    EXPECT_TRUE(image->decodesAtDeviceSize(QSize(80, 60)));
    EXPECT_TRUE(image->pixels().isNull()) << "the whole photo does not decode under this limit";
    image->setSize(Size{32, 24});
    const QImage target =
        drawInto(true, [&] { image->draw(Rect(4, 4, 32, 24), Rect(), CompositingOperation::SourceOver, 1.0, true); });
    EXPECT_TRUE(sameColor(target.pixelColor(20, 15), QColor(200, 200, 200), 8));
    // Larger than the thumbnail cache keeps: decoded at that size directly.
    EXPECT_TRUE(image->decodesAtDeviceSize(QSize(2000, 1500)));
    QImageReader::setAllocationLimit(limit);
}

TEST(Image, DrawingStandsUprightUnlessAFlippedContextIsNotRespected) {
    QTemporaryDir dir;
    auto image = Image::imageWithContentsOfFile(saveTwoTone(dir, 40));
    struct Case {
        bool flipped, respect;
        QColor top;
    };
    for (const Case& c : {Case{false, true, Qt::red}, Case{false, false, Qt::red}, Case{true, true, Qt::red},
                          Case{true, false, Qt::blue}}) {
        SCOPED_TRACE(::testing::Message() << "flipped " << c.flipped << " respected " << c.respect);
        const QImage target = drawInto(c.flipped, [&] {
            image->draw(Rect(0, 0, 40, 40), Rect(), CompositingOperation::SourceOver, 1.0, c.respect);
        });
        EXPECT_TRUE(sameColor(target.pixelColor(20, 5), c.top));
    }
    // A part of the picture, named in its own y-up coordinates: the upper half is the red one.
    const QImage upper = drawInto(
        false, [&] { image->draw(Rect(0, 0, 40, 40), Rect(0, 20, 40, 20), CompositingOperation::SourceOver, 1.0); });
    EXPECT_TRUE(sameColor(upper.pixelColor(20, 35), Qt::red));
}

TEST(Image, OpacityAndOperations) {
    QImage red(10, 10, QImage::Format_ARGB32_Premultiplied);
    red.fill(Qt::red);
    auto image = Image::imageWithQImage(red);
    const QImage quarter =
        drawInto(false, [&] { image->draw(Rect(0, 0, 40, 40), Rect(), CompositingOperation::SourceOver, 0.25); });
    EXPECT_TRUE(sameColor(quarter.pixelColor(20, 20), blend(Qt::red, 0.25, Qt::white)));

    // A fill replaces what is below it; the current color is the context's.
    const QImage filled = drawInto(false, [] {
        Color::colorWithCalibratedWhite(0.5, 0.5).set();
        rectFill(Rect(0, 0, 20, 40));
    });
    EXPECT_TRUE(sameColor(filled.pixelColor(5, 20), QColor(128, 128, 128, 128)));
    EXPECT_TRUE(sameColor(filled.pixelColor(30, 20), Qt::white));
}

TEST(Image, EmptyImagesAreDrawnIntoInTheirOwnCoordinates) {
    auto image = Image::imageWithSize(Size{70, 70});
    ASSERT_TRUE(image);
    EXPECT_TRUE(sameColor(image->pixels().pixelColor(0, 0), QColor(0, 0, 0, 0)));
    image->lockFocus();
    Color(QColor(Qt::green)).set();
    rectFill(Rect(0, 0, 10, 5));  // the bottom left corner
    image->unlockFocus();
    const QImage pixels = image->pixels();
    EXPECT_TRUE(sameColor(pixels.pixelColor(2, 67), Qt::green));
    EXPECT_TRUE(sameColor(pixels.pixelColor(2, 2), QColor(0, 0, 0, 0)));

    for (Size bad : {Size{0, 10}, Size{10, -1}, Size{1e9, 1e9}}) EXPECT_FALSE(Image::imageWithSize(bad));
}

TEST(Image, BrokenFilesNeverCrash) {
    QTemporaryDir dir;
    QFile empty(dir.filePath(QStringLiteral("empty.png")));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    ASSERT_EQ(::mkfifo(dir.filePath(QStringLiteral("pipe.png")).toLocal8Bit().constData(), 0644), 0);
    struct Case {
        QString path;
        bool loads;  // the header reads: an image that draws nothing
    };
    const Case cases[] = {
        {kFixtures + QStringLiteral("damaged.png"), false},   {kFixtures + QStringLiteral("truncated.png"), true},
        {kFixtures + QStringLiteral("huge.png"), true},       {empty.fileName(), false},
        {dir.filePath(QStringLiteral("missing.png")), false}, {dir.path(), false},
        {dir.filePath(QStringLiteral("pipe.png")), false},  // a named pipe is never opened
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        auto image = Image::imageWithContentsOfFile(c.path);
        EXPECT_EQ(bool(image), c.loads);
        if (!image) continue;
        image->setSize(Size{32, 32});
        const QImage target = drawInto(true, [&] {
            image->draw(Rect(4, 4, 32, 32), Rect(), CompositingOperation::SourceOver, 1.0);
            image->draw(Rect(0, 0, 40, 40), Rect(), CompositingOperation::SourceOver, 1.0);
        });
        EXPECT_TRUE(sameColor(target.pixelColor(20, 20), Qt::white));
        EXPECT_LE(image->decodeCount(), 1);  // a failed decode is not tried again
    }
}

}  // namespace
}  // namespace halverd
