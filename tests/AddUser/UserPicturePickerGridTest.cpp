// The picture grid: its shapes and frame, tags and pictures, highlighting by position, and where
// the arrow keys move the selection.
#include "actions/AddUser/form/picker/UserPicturePickerGrid.h"
#include "toolkit/ButtonCell.h"

#include <gtest/gtest.h>

namespace halverd {
namespace {

using K = char16_t;
// Builds grids from small pictures made in memory and checks their layout, cells and arrow-key
// moves with no window or event loop. A position counts cells from left to right, row by row, and
// equals the tag of the picture there; the cells left over in the last row are fillers with tag
// -1. arrowKeyDown() is given the current position and returns the new one, so a move can be
// tested without highlighting anything first.
constexpr K Up = KeyCharacter::UpArrow, Down = KeyCharacter::DownArrow, Left = KeyCharacter::LeftArrow,
            Right = KeyCharacter::RightArrow;

// The pictures are made in memory and the paths are mere labels, so no file has to exist. At 4 by
// 4 pixels they are far smaller than a cell, which shows that the cell size does not follow the
// pixels.
PictureLibrary library(int count) {
    PictureLibrary pictures;
    for (int i = 0; i < count; ++i) {
        QImage pixels(4, 4, QImage::Format_ARGB32_Premultiplied);
        pixels.fill(Qt::red);
        pictures.push_back(PictureEntry{Image::imageWithQImage(pixels), QStringLiteral("/pictures/%1.png").arg(i)});
    }
    return pictures;
}

TEST(UserPicturePickerGrid, ShapesFollowTheSquareRootOfTheCount) {
    struct Case {
        int pictures, perRow, rows, columns, fillers;
    };
    // The columns are the square root of the count rounded up, and the rows are what that width
    // then needs. For 17 pictures the root is about 4.12, giving 5 columns; 17 / 5 rounds up to 4
    // rows, and 20 - 17 leaves 3 fillers.
    const Case cases[] = {{1, 1, 1, 1, 0}, {2, 2, 1, 2, 0},  {3, 2, 2, 2, 1},  {4, 2, 2, 2, 0},  {5, 3, 2, 3, 1},
                          {9, 3, 3, 3, 0}, {10, 4, 3, 4, 2}, {16, 4, 4, 4, 0}, {17, 5, 4, 5, 3}, {26, 6, 5, 6, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pictures);
        auto grid = UserPicturePickerGrid::initWithImages(library(c.pictures));
        ASSERT_TRUE(grid);
        EXPECT_EQ(grid->numberOfImages(), c.pictures);
        EXPECT_EQ(grid->cellsPerRow(), c.perRow);
        EXPECT_EQ(grid->numberOfRows(), c.rows);
        EXPECT_EQ(grid->numberOfColumns(), c.columns);
        EXPECT_EQ(grid->cellSize(), (Size{40, 40}));
        EXPECT_EQ(grid->intercellSpacing(), (Size{0, 0}));
        EXPECT_FALSE(grid->drawsBackground());
        // Cells of 40 points with no spacing make the frame an exact multiple: five pictures in 3
        // columns and 2 rows give 120 by 80.
        EXPECT_EQ(grid->frame(), Rect(0, 0, 40.0 * c.columns, 40.0 * c.rows));
        EXPECT_EQ(grid->bounds(), Rect(0, 0, 40.0 * c.columns, 40.0 * c.rows));

        const auto& cells = grid->cells();
        ASSERT_EQ(int(cells.size()), c.rows * c.columns);
        int fillers = 0;
        for (size_t i = 0; i < cells.size(); ++i) {
            // Fillers come after the last picture, so the index alone tells which kind of cell to
            // expect.
            if (int(i) < c.pictures) {
                EXPECT_EQ(cells[i]->tag(), int64_t(i));
                EXPECT_TRUE(cells[i]->image());
            } else {
                ++fillers;
                EXPECT_EQ(cells[i]->tag(), -1);
                EXPECT_FALSE(cells[i]->image());
            }
        }
        EXPECT_EQ(fillers, c.fillers);
    }
}

TEST(UserPicturePickerGrid, CellsAreBorderlessImageOnlyPushInCells) {
    // Three pictures fill a 2 by 2 grid with one filler, so the filler's style is checked along
    // with the others.
    auto grid = UserPicturePickerGrid::initWithImages(library(3));
    for (const auto& cell : grid->cells()) {
        auto* button = dynamic_cast<const ButtonCell*>(cell.get());
        ASSERT_TRUE(button);
        EXPECT_EQ(button->buttonType(), ButtonType::MomentaryPushIn);
        EXPECT_EQ(button->bezelStyle(), BezelStyle::ShadowlessSquare);
        EXPECT_FALSE(button->isBordered());
        EXPECT_EQ(button->imagePosition(), CellImagePosition::ImageOnly);
    }
    EXPECT_EQ(grid->mode(), MatrixMode::Highlight);
}

TEST(UserPicturePickerGrid, SetUpAgainKeepsTheOriginAndTakesTheContentSize) {
    auto grid = UserPicturePickerGrid::initWithImages(library(5));
    // A size that fits no content, so that the next set-up visibly replaces it while keeping the
    // origin at 30, 70. Ten pictures then need 4 * 40 = 160 by 3 * 40 = 120.
    grid->setFrame(Rect(30, 70, 500, 7));
    grid->setUpWithImages(library(10));
    EXPECT_EQ(grid->frame(), Rect(30, 70, 160, 120));
    EXPECT_EQ(grid->cells()[9]->tag(), 9);
    EXPECT_EQ(grid->cells()[10]->tag(), -1);
    // Going from twelve cells to two shows that a new set-up discards the earlier cells and does
    // not add to them.
    grid->setUpWithImages(library(2));
    EXPECT_EQ(grid->frame(), Rect(30, 70, 80, 40));
    EXPECT_EQ(grid->cells().size(), 2u);
}

TEST(UserPicturePickerGrid, HighlightsByPositionAndDeselectsAll) {
    auto grid = UserPicturePickerGrid::initWithImages(library(5));
    grid->highlightCell(true, 4);
    EXPECT_TRUE(grid->cellAtRow(1, 1)->isHighlighted());
    grid->highlightCell(true, 2);
    EXPECT_TRUE(grid->cellAtRow(0, 2)->isHighlighted());
    grid->highlightCell(false, 4);
    EXPECT_FALSE(grid->cellAtRow(1, 1)->isHighlighted());
    grid->highlightCell(true, 40);  // off the grid: nothing
    // Position 2 is still lit here, so this call has something to clear.
    grid->deselectAllCells();
    for (const auto& cell : grid->cells()) EXPECT_FALSE(cell->isHighlighted());
}

TEST(UserPicturePickerGrid, ArrowKeysOnTheFivePictureGrid) {
    auto grid = UserPicturePickerGrid::initWithImages(library(5));
    // from: Up, Down, Left, Right
    const int64_t expected[5][4] = {{0, 3, 0, 1}, {3, 4, 0, 2}, {4, 2, 1, 3}, {0, 1, 2, 4}, {1, 2, 3, 4}};
    // In the same order as the columns of the table above, since k indexes both.
    const K keys[4] = {Up, Down, Left, Right};
    for (int from = 0; from < 5; ++from)
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(::testing::Message() << "from " << from << " key " << k);
            EXPECT_EQ(grid->arrowKeyDown(keys[k], from), expected[from][k]);
        }
}

TEST(UserPicturePickerGrid, ArrowKeysOnOtherGrids) {
    struct Case {
        int pictures;
        K key;
        int64_t from, to;
    };
    // A move that would land on a filler is dropped, not carried on to the next picture. With ten
    // pictures, Down from 6 would reach filler 10, so the result is 6 and not 3 in the next
    // column. Down from 9 does wrap to 2, because 9 is in the last row.
    const Case cases[] = {
        // 3 by 3: the walk stops at both ends and wraps between columns and rows.
        {9, Down, 8, 8},
        {9, Right, 8, 8},
        {9, Up, 0, 0},
        {9, Left, 0, 0},
        {9, Down, 6, 1},
        {9, Right, 2, 3},
        {9, Left, 3, 2},
        {9, Up, 1, 6},
        // One picture: every arrow stays.
        {1, Up, 0, 0},
        {1, Down, 0, 0},
        {1, Left, 0, 0},
        {1, Right, 0, 0},
        // Nothing selected: any key gives the first picture.
        {9, Up, -1, 0},
        {9, u'a', -1, 0},
        {9, KeyCharacter::Return, -1, 0},
        // A key that is no arrow keeps the selection.
        {9, u'a', 4, 4},
        {9, KeyCharacter::Escape, 7, 7},
        {9, KeyCharacter::Enter, 2, 2},
        // Never into a filler cell: 10 pictures in 4 columns, fillers at 10 and 11.
        {10, Right, 9, 9},
        {10, Down, 6, 6},
        {10, Down, 5, 9},
        {10, Down, 9, 2},
        {10, Up, 2, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pictures << " pictures, key " << int(c.key) << " from " << c.from);
        auto grid = UserPicturePickerGrid::initWithImages(library(c.pictures));
        EXPECT_EQ(grid->arrowKeyDown(c.key, c.from), c.to);
    }
}

TEST(UserPicturePickerGrid, AnEmptyGridIsZeroByZeroAndDoesNothing) {
    auto grid = UserPicturePickerGrid::initWithImages({});
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->numberOfImages(), 0);
    EXPECT_EQ(grid->numberOfRows(), 0);
    EXPECT_EQ(grid->numberOfColumns(), 0);
    EXPECT_TRUE(grid->cells().empty());
    EXPECT_EQ(grid->frame().size, (Size{0, 0}));
    grid->highlightCell(true, 0);
    // The answer is 0 even though the grid has no cell 0, so a caller must check the number of
    // images before using the result as an index.
    EXPECT_EQ(grid->arrowKeyDown(Right, 0), 0);
    EXPECT_EQ(grid->arrowKeyDown(Right, -1), 0);
}

TEST(UserPicturePickerGrid, AnEntryWithoutPictureKeepsItsTag) {
    PictureLibrary pictures = library(3);
    // An entry without an image looks like a filler but is not one: it keeps its own tag instead
    // of -1, and the arrow keys can still stop on it.
    pictures[1].image = nullptr;
    auto grid = UserPicturePickerGrid::initWithImages(pictures);
    EXPECT_EQ(grid->cells()[1]->tag(), 1);
    EXPECT_FALSE(grid->cells()[1]->image());
    EXPECT_EQ(grid->arrowKeyDown(Right, 0), 1);
}

}  // namespace
}  // namespace halverd
