// The grid's cells as drawn: the fill that shows the highlight, the picture over it, and the
// quarter opacity of unhighlighted pictures while the flash-result flag is set.
#include "actions/AddUser/form/picker/UserPicturePickerCell.h"
#include "actions/AddUser/form/picker/UserPicturePickerGrid.h"
#include "support/Rendering.h"

#include <QApplication>
#include <QPalette>

#include <gtest/gtest.h>

namespace halverd {
namespace {

using halverd::testing::blend;
using halverd::testing::pixelAt;
using halverd::testing::renderView;
using halverd::testing::sameColor;

const QColor kWindow(200, 200, 200), kHighlight(0, 0, 255), kPicture(255, 0, 0);

class UserPicturePickerCellTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = QApplication::palette();
        QPalette palette = saved_;
        palette.setColor(QPalette::Window, kWindow);
        palette.setColor(QPalette::Highlight, kHighlight);
        QApplication::setPalette(palette);
        UserPicturePickerCell::setFlashResultCell(false);
    }
    void TearDown() override {
        QApplication::setPalette(saved_);
        UserPicturePickerCell::setFlashResultCell(false);
    }

    // Three pictures of 512 by 512 pixels shown at 32 by 32 points: a 2 by 2 grid with one filler.
    std::unique_ptr<UserPicturePickerGrid> makeGrid() {
        PictureLibrary pictures;
        for (int i = 0; i < 3; ++i) {
            QImage pixels(512, 512, QImage::Format_ARGB32_Premultiplied);
            pixels.fill(kPicture);
            auto image = Image::imageWithQImage(pixels);
            image->setSize(Size{32, 32});
            pictures.push_back(PictureEntry{image, QString()});
        }
        return UserPicturePickerGrid::initWithImages(pictures);
    }

    // The middle of a cell (inside its picture) and a point of its fill outside the picture,
    // in the rendered image (row 0 on top: the grid is flipped).
    static QPoint middle(int row, int column) { return QPoint(column * 40 + 20, row * 40 + 20); }
    static QPoint margin(int row, int column) { return QPoint(column * 40 + 1, row * 40 + 1); }

    QPalette saved_;
};

TEST_F(UserPicturePickerCellTest, FillAndOpacityFollowTheHighlightAndTheFlag) {
    auto grid = makeGrid();
    ASSERT_EQ(grid->frame().size, (Size{80, 80}));
    grid->highlightCell(true, 0);

    QImage plain = renderView(grid.get());
    EXPECT_TRUE(sameColor(pixelAt(plain, middle(0, 0).x(), middle(0, 0).y()), kPicture));
    EXPECT_TRUE(sameColor(pixelAt(plain, margin(0, 0).x(), margin(0, 0).y()), kHighlight));
    EXPECT_TRUE(sameColor(pixelAt(plain, middle(0, 1).x(), middle(0, 1).y()), kPicture));
    EXPECT_TRUE(sameColor(pixelAt(plain, margin(0, 1).x(), margin(0, 1).y()), kWindow));

    UserPicturePickerCell::setFlashResultCell(true);
    QImage flashing = renderView(grid.get());
    // The highlighted cell keeps its picture at full opacity; the others show it at a quarter.
    EXPECT_TRUE(sameColor(pixelAt(flashing, middle(0, 0).x(), middle(0, 0).y()), kPicture));
    EXPECT_TRUE(sameColor(pixelAt(flashing, margin(0, 0).x(), margin(0, 0).y()), kHighlight));
    for (QPoint p : {middle(0, 1), middle(1, 0)})
        EXPECT_TRUE(sameColor(pixelAt(flashing, p.x(), p.y()), blend(kPicture, 0.25, kWindow)));
    EXPECT_TRUE(sameColor(pixelAt(flashing, margin(1, 0).x(), margin(1, 0).y()), kWindow));
}

TEST_F(UserPicturePickerCellTest, PictureSitsCentredAtItsDisplaySize) {
    auto grid = makeGrid();
    QImage image = renderView(grid.get());
    // The 32-point picture lies at 4..36 inside its 40-point cell.
    EXPECT_TRUE(sameColor(pixelAt(image, 3, 20), kWindow));
    EXPECT_TRUE(sameColor(pixelAt(image, 4, 20), kPicture));
    EXPECT_TRUE(sameColor(pixelAt(image, 35, 35), kPicture));
    EXPECT_TRUE(sameColor(pixelAt(image, 36, 20), kWindow));
    EXPECT_TRUE(sameColor(pixelAt(image, 20, 36), kWindow));
}

TEST_F(UserPicturePickerCellTest, FillerCellShowsTheFillAlone) {
    auto grid = makeGrid();
    for (bool flag : {false, true}) {
        UserPicturePickerCell::setFlashResultCell(flag);
        QImage image = renderView(grid.get(), Qt::black);
        for (QPoint p : {middle(1, 1), margin(1, 1)}) EXPECT_TRUE(sameColor(pixelAt(image, p.x(), p.y()), kWindow));
    }
    // Highlighting a filler cell shows the highlight fill, still without a picture.
    grid->highlightCell(true, 3);
    QImage image = renderView(grid.get());
    EXPECT_TRUE(sameColor(pixelAt(image, middle(1, 1).x(), middle(1, 1).y()), kHighlight));
}

}  // namespace
}  // namespace halverd
