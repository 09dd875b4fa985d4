// An account's picture as it goes into an image: decoded within its limits, written again as a
// PNG of at most 512 a side; anything else refused without reading it whole or waiting on it.
#include "actions/CreateAccounts/run/AccountPicture.h"

#include "support/QtPrinting.h"

#include <QFile>
#include <QTemporaryDir>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <vector>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace halverd::accounts {
namespace {

// A picture of one colour in the format ("png", "jpeg"), with the options given (key, value).
QByteArray encoded(int width, int height, const char* type, const char* key = nullptr, const char* value = nullptr) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x3366ccff);
    gchar* bytes = nullptr;
    gsize size = 0;
    char* keys[] = {const_cast<char*>(key), nullptr};
    char* values[] = {const_cast<char*>(value), nullptr};
    const gboolean saved =
        gdk_pixbuf_save_to_bufferv(pixbuf, &bytes, &size, type, key ? keys : nullptr, key ? values : nullptr, nullptr);
    QByteArray result = saved ? QByteArray(bytes, qsizetype(size)) : QByteArray();
    g_free(bytes);
    g_object_unref(pixbuf);
    return result;
}

// The size of a PNG, as a PNG decoder reads it; (0, 0) when it is none.
std::pair<int, int> pngSize(const QByteArray& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    std::pair<int, int> size{0, 0};
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.constData()), gsize(png.size()), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr))
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
            size = {gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
    g_object_unref(loader);
    return size;
}

// The first byte (red) of the pixel at the left of row `y` of a PNG; -1 when it does not decode.
int redAtRow(const QByteArray& png, int y) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    int red = -1;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.constData()), gsize(png.size()), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr))
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader); pixbuf && y < gdk_pixbuf_get_height(pixbuf))
            red = gdk_pixbuf_get_pixels(pixbuf)[y * gdk_pixbuf_get_rowstride(pixbuf)];
    g_object_unref(loader);
    return red;
}

class AccountPictureTest : public ::testing::Test {
protected:
    QString file(const char* name, const QByteArray& bytes) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write(bytes);
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(AccountPictureTest, APictureBecomesAPngOfAtMost512ASideInItsAspect) {
    struct Case {
        const char* name;
        QByteArray bytes;
        std::pair<int, int> size;
    };
    const Case cases[] = {
        {"small.png", encoded(128, 96, "png"), {128, 96}},   {"exact.png", encoded(512, 512, "png"), {512, 512}},
        {"wide.png", encoded(1024, 512, "png"), {512, 256}}, {"tall.jpg", encoded(600, 800, "jpeg"), {384, 512}},
        {"thin.png", encoded(3, 2000, "png"), {1, 512}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.isEmpty());
        const AccountPicture picture = preparedAccountPicture(file(c.name, c.bytes));
        ASSERT_EQ(picture.fault, AccountPicture::Fault::None) << picture.detail.toStdString();
        EXPECT_TRUE(picture.png.startsWith("\x89PNG\r\n\x1a\n"));
        EXPECT_EQ(pngSize(picture.png), c.size);
    }
}

TEST_F(AccountPictureTest, OnlyThePixelsGoOn) {
    const QByteArray noted = encoded(64, 64, "png", "tEXt::Comment", "the secret words");
    ASSERT_TRUE(noted.contains("the secret words"));
    const AccountPicture picture = preparedAccountPicture(file("noted.png", noted + "trailing secret bytes"));
    ASSERT_EQ(picture.fault, AccountPicture::Fault::None) << picture.detail.toStdString();
    EXPECT_FALSE(picture.png.contains("secret"));
    EXPECT_EQ(pngSize(picture.png), std::make_pair(64, 64));
}

// A PNG whose image data ends after 10 of its 64 white rows, then closes properly: the rows it
// never fills are blank, never what the memory held before.
TEST_F(AccountPictureTest, RowsAShortPictureNeverFillsAreBlank) {
    const AccountPicture picture =
        preparedAccountPicture(QStringLiteral(HALVERD_TEST_FIXTURES "/pictures/short-image-data.png"));
    ASSERT_EQ(picture.fault, AccountPicture::Fault::None) << picture.detail.toStdString();
    EXPECT_EQ(redAtRow(picture.png, 0), 255);
    EXPECT_EQ(redAtRow(picture.png, 9), 255);
    for (int y : {10, 40, 63}) EXPECT_EQ(redAtRow(picture.png, y), 0) << y;
}

TEST_F(AccountPictureTest, WhatIsNoPictureWithinTheLimitsIsRefused) {
    using Fault = AccountPicture::Fault;
    const QByteArray png = encoded(300, 200, "png");
    // A file that says it is 1.5 GB, holding no block on the disk past its PNG header.
    const QString sparse = file("sparse.png", png.left(64));
    ASSERT_EQ(::truncate(QFile::encodeName(sparse).constData(), off_t(1536) * 1024 * 1024), 0);
    const QString fifo = dir.filePath(QStringLiteral("pipe.png"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A device that never ends (the numbers of /dev/zero), made here; only root can make one.
    const QString device = dir.filePath(QStringLiteral("zero.png"));
    const bool madeDevice = ::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0600, makedev(1, 5)) == 0;
    std::vector<std::pair<QString, Fault>> cases = {
        {dir.filePath(QStringLiteral("missing.png")), Fault::Unreadable},
        {QStringLiteral(HALVERD_TEST_FIXTURES "/pictures/header-then-text.png"), Fault::NotAPicture},
        {file("cut.png", png.left(png.size() - 12)), Fault::NotAPicture},
        {file("picture.gif", "GIF89a\x01\x00\x01\x00"), Fault::NotAPicture},
        {file("empty.png", {}), Fault::NotAPicture},
        {fifo, Fault::NotAPicture},
        {dir.path(), Fault::NotAPicture},
        {QStringLiteral(HALVERD_TEST_FIXTURES "/pictures/huge-dimensions.png"), Fault::TooLarge},
        {sparse, Fault::TooLarge},
    };
    if (madeDevice) cases.emplace_back(device, Fault::NotAPicture);
    for (const auto& [path, fault] : cases) {
        const AccountPicture picture = preparedAccountPicture(path);
        EXPECT_EQ(picture.fault, fault) << path.toStdString() << " " << picture.detail.toStdString();
        EXPECT_TRUE(picture.png.isEmpty()) << path.toStdString();
    }
}

}  // namespace
}  // namespace halverd::accounts
