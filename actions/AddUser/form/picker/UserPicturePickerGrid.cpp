/*
 * Lays pictures out in a near-square grid of 40 by 40 point cells and works with positions in it.
 * setUpWithImages fixes the picture count and the cells per row; methods that take a position
 * divide by that number to get row and column, so it has to run first. Navigation returns a new
 * position and leaves highlighting and scrolling to the caller. The scrolling methods look up the
 * enclosing scroll area on demand and keep no pointer to it.
 */
#include "actions/AddUser/form/picker/UserPicturePickerGrid.h"

#include "toolkit/ThumbnailCache.h"

#include "actions/AddUser/form/picker/UserPicturePickerCell.h"
#include "actions/AddUser/form/picker/UserPicturePickerScrollView.h"
#include "toolkit/Event.h"

#include <QScrollBar>

#include <cmath>

namespace halverd {

namespace {
constexpr Size kCellSize{40, 40};
constexpr Size kSpacing{0, 0};
}  // namespace

UserPicturePickerGrid::UserPicturePickerGrid(std::unique_ptr<Cell> prototype)
    : Matrix(Rect(), MatrixMode::Highlight, std::move(prototype), 1, 1) {}

UserPicturePickerGrid::~UserPicturePickerGrid() = default;

std::unique_ptr<UserPicturePickerGrid> UserPicturePickerGrid::initWithImages(const PictureLibrary& images) {
    auto prototype = std::make_unique<UserPicturePickerCell>();
    prototype->setButtonType(ButtonType::MomentaryPushIn);
    prototype->setBezelStyle(BezelStyle::ShadowlessSquare);
    prototype->setBordered(false);
    prototype->setImagePosition(CellImagePosition::ImageOnly);
    std::unique_ptr<UserPicturePickerGrid> grid(new UserPicturePickerGrid(std::move(prototype)));
    grid->setDrawsBackground(false);
    grid->setUpWithImages(images);
    return grid;
}

void UserPicturePickerGrid::setUpWithImages(const PictureLibrary& images) {
    _numberOfImages = int64_t(images.size());
    // Rounding the root up makes ten pictures 4 per row, hence 3 rows and 12 cells. layoutCells
    // reads this value, so it is set before that call.
    _cellsPerRow = int64_t(std::ceil(std::sqrt(float(_numberOfImages))));
    layoutCells(_numberOfImages);
    const auto& list = cells();
    for (size_t i = 0; i < list.size(); ++i) {
        if (int64_t(i) < _numberOfImages) {
            list[i]->setTag(int64_t(i));
            list[i]->setImage(images[i].image);
        } else {
            // With ten pictures, cells 10 and 11 end up here; stepFrom refuses to land on tag -1.
            list[i]->setTag(-1);
            list[i]->setImage(nullptr);
        }
    }
    setNeedsDisplay(true);
}

void UserPicturePickerGrid::layoutCells(int64_t count) {
    setCellSize(kCellSize);
    setIntercellSpacing(kSpacing);
    const Size cell = cellSize(), spacing = intercellSpacing();
    // No pictures: an empty grid of 0 by 0 cells.
    const int64_t rows = _cellsPerRow > 0 ? int64_t(std::ceil(double(count) / double(_cellsPerRow))) : 0;
    const int64_t columns = std::min(_cellsPerRow, count);
    const Rect before = frame();
    renewRows(rows, columns);
    const double contentWidth = (cell.width + spacing.width) * double(columns) + spacing.width;
    const double contentHeight = (cell.height + spacing.height) * double(rows) + spacing.height;
    const Rect after = frame();
    // The size changes by a difference, on top of whatever renewRows did to the frame. Where
    // renewRows leaves the frame alone, ten pictures come out at 160 by 120 points.
    setFrame(Rect(after.origin, Size{after.width() + (contentWidth - before.width()),
                                     after.height() + (contentHeight - before.height())}));
}

void UserPicturePickerGrid::highlightCell(bool flag, int64_t atPosition) {
    // The no-selection value -1 ends here, and an empty grid would make the divisions below divide
    // by zero.
    if (_cellsPerRow <= 0 || atPosition < 0) return;
    Matrix::highlightCell(flag, atPosition / _cellsPerRow, atPosition % _cellsPerRow);
}

bool UserPicturePickerGrid::offersPicture(int64_t position) const {
    if (position < 0 || position >= _numberOfImages || _cellsPerRow <= 0) return false;
    const Cell* cell = cellAtRow(position / _cellsPerRow, position % _cellsPerRow);
    const std::shared_ptr<Image> image = cell ? cell->image() : nullptr;
    // A missing cell or image still counts as offered; what rules a picture out is a decode
    // already known to fail.
    return !image || !image->isKnownNotToDecode();
}

int64_t UserPicturePickerGrid::arrowKeyDown(char16_t key, int64_t s) const {
    if (s == -1) {
        for (int64_t p = 0; p < _numberOfImages; ++p)
            if (offersPicture(p)) return p;
        // Also the answer when no picture is offered or the grid is empty, so 0 does not prove
        // that a picture is there.
        return 0;
    }
    // The walk goes one way through the grid (row by row or column by column), so it ends.
    for (int64_t at = s;;) {
        const int64_t next = stepFrom(key, at);
        // A step that goes nowhere ends the walk. Returning s rather than at keeps the selection
        // off a damaged picture passed on the way.
        if (next == at) return s;
        if (offersPicture(next)) return next;
        at = next;
    }
}

int64_t UserPicturePickerGrid::stepFrom(char16_t key, int64_t s) const {
    if (key != KeyCharacter::UpArrow && key != KeyCharacter::DownArrow && key != KeyCharacter::LeftArrow &&
        key != KeyCharacter::RightArrow)
        return s;
    if (_cellsPerRow <= 0) return s;
    const int64_t row = s / _cellsPerRow, col = s % _cellsPerRow;
    // Ten pictures give rows 0 to 2 and columns 0 to 3. Down from 9 (row 2, column 1) wraps to row
    // 0, column 2, which is position 2; Left from 4 goes to the end of the row above, position 3.
    const int64_t lastRow = numberOfRows() - 1, lastCol = numberOfColumns() - 1;
    int64_t targetRow = row, targetCol = col;
    switch (key) {
        case KeyCharacter::UpArrow:
            if (row > 0)
                targetRow = row - 1;
            else {
                targetRow = lastRow;
                targetCol = col - 1;
            }
            break;
        case KeyCharacter::DownArrow:
            if (row < lastRow)
                targetRow = row + 1;
            else {
                targetRow = 0;
                targetCol = col + 1;
            }
            break;
        case KeyCharacter::LeftArrow:
            if (col > 0)
                targetCol = col - 1;
            else {
                targetRow = row - 1;
                targetCol = lastCol;
            }
            break;
        default:  // Right
            if (col < lastCol)
                targetCol = col + 1;
            else {
                targetRow = row + 1;
                targetCol = 0;
            }
            break;
    }
    // The wraps can leave the grid: Left from 0 asks for row -1, Up from 0 for column -1.
    // Returning s tells arrowKeyDown that the walk is over.
    if (targetRow > lastRow || targetCol > lastCol || targetRow < 0 || targetCol < 0) return s;
    const Cell* target = cellAtRow(targetRow, targetCol);
    if (!target || target->tag() == -1) return s;
    return target->tag();
}

void UserPicturePickerGrid::preparePictures(const Rect& visible) {
    const Size cell = cellSize();
    if (cell.width <= 0 || cell.height <= 0 || _cellsPerRow <= 0) return;
    QStringList paths;
    int side = 0;
    const double ratio = devicePixelRatioF();
    for (int64_t p = 0; p < _numberOfImages; ++p) {
        const int64_t row = p / _cellsPerRow, column = p % _cellsPerRow;
        // Cell origins leave the spacing out, which agrees with layoutCells while kSpacing is
        // zero; scrollPositionToVisible relies on the same.
        if (Rect::intersection(Rect(column * cell.width, row * cell.height, cell.width, cell.height), visible)
                .isEmpty())
            continue;
        const Cell* c = cellAtRow(row, column);
        const std::shared_ptr<Image> image = c ? c->image() : nullptr;
        if (!image || image->path().isEmpty()) continue;
        paths << image->path();
        const Size size = image->size();
        // One pixel size serves the whole batch, so the largest side decides: 40 points at a ratio
        // of 1.5 ask for 60 pixels.
        side = std::max(side, int(std::ceil(std::max(size.width, size.height) * ratio)));
    }
    ThumbnailCache::shared().prefetch(paths, side);
}

Rect UserPicturePickerGrid::visibleRect() const {
    const QScrollArea* area = UserPicturePickerScrollView::scrollAreaOf(this);
    if (!area) return bounds();
    // The grid is flipped: its coordinates are the widget's own.
    const QWidget* viewport = area->viewport();
    // The viewport's corner in grid coordinates is the scroll offset, (0, 80) after scrolling down
    // by 80. Clipping to the bounds matters when the viewport is larger than the grid.
    const QPoint offset = mapFrom(viewport, QPoint(0, 0));
    return Rect::intersection(Rect(offset.x(), offset.y(), viewport->width(), viewport->height()), bounds());
}

void UserPicturePickerGrid::scrollPositionToVisible(int64_t position) {
    QScrollArea* area = UserPicturePickerScrollView::scrollAreaOf(this);
    if (!area || _cellsPerRow <= 0 || position < 0) return;
    const Size cell = cellSize();
    const int64_t row = position / _cellsPerRow, column = position % _cellsPerRow;
    const int halfWidth = int(std::ceil(cell.width / 2)), halfHeight = int(std::ceil(cell.height / 2));
    // ensureVisible takes a point and margins, so the cell is given as its centre and half its
    // size. Position 6 with 4 per row has its centre at (100, 60); margins of 20 cover 80 to 120
    // across and 40 to 80 down.
    area->ensureVisible(int(column * cell.width) + halfWidth, int(row * cell.height) + halfHeight, halfWidth,
                        halfHeight);
}

void UserPicturePickerGrid::scrollByWheel(double deltaX, double deltaY) {
    QScrollArea* area = UserPicturePickerScrollView::scrollAreaOf(this);
    if (!area) return;
    QScrollBar* vertical = area->verticalScrollBar();
    QScrollBar* horizontal = area->horizontalScrollBar();
    // A wheel that turns only one way scrolls across when nothing scrolls down.
    if (deltaX == 0 && vertical->maximum() == 0) std::swap(deltaX, deltaY);
    // Scroll bar values grow towards the bottom, hence the subtraction; QScrollBar clamps the
    // result to its range.
    vertical->setValue(vertical->value() - int(std::lround(deltaY)));
    horizontal->setValue(horizontal->value() - int(std::lround(deltaX)));
}

}  // namespace halverd
