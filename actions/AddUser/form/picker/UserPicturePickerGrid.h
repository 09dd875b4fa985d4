#pragma once
// The picture grid, content of the picker's pop-up: one 40 by 40 point cell per picture, as many
// per row as the ceiling of the square root of the count, the last row completed by filler cells
// (tag -1, no picture). The cell at position p (row p / per row, column p % per row) has tag p
// and shows picture p. The grid is flipped: row 0 on top. A grid of no pictures is 0 by 0, and
// highlighting and navigation on it do nothing.

#include "actions/AddUser/form/picker/PictureEntry.h"
#include "toolkit/Matrix.h"

#include <memory>

namespace halverd {

class UserPicturePickerGrid : public Matrix {
    Q_OBJECT
public:
    // A grid set up with the pictures, owned by the caller; none if the matrix could not be made.
    static std::unique_ptr<UserPicturePickerGrid> initWithImages(const PictureLibrary& images);
    ~UserPicturePickerGrid() override;

    // Lays the grid out anew for a list: count, shape, frame size (the origin stays), tags, pictures.
    void setUpWithImages(const PictureLibrary& images);

    int64_t numberOfImages() const { return _numberOfImages; }
    int64_t cellsPerRow() const { return _cellsPerRow; }

    using Matrix::highlightCell;
    // Highlights (or not) the cell at a position and redraws it; nothing for a position off the grid.
    void highlightCell(bool flag, int64_t atPosition);

    // Where an arrow key moves the selection: from none (-1) to the first picture offered (0
    // unless that one is known to be damaged) whatever the key; a key that is no arrow keeps the
    // selection. Up and Down walk column by column, Left and Right row by row; the walk stops at
    // the first and last cell, never enters a filler cell and passes over pictures that are not
    // offered. Changes no highlight.
    int64_t arrowKeyDown(char16_t key, int64_t fromSelectedItem) const;

    // Whether the picture at a position can be chosen: it is on the grid and not known to be
    // damaged (its pixels did not decode when its cell was drawn). Reads nothing.
    bool offersPicture(int64_t position) const;

    // Makes the small copies of the pictures whose cells meet the rectangle (in the grid's
    // coordinates) at once, before the grid shows, so that its first paint need not decode them
    // one after the other.
    void preparePictures(const Rect& visible);

    // In a pop-up too small for it, the grid scrolls: the part shown (in the grid's coordinates;
    // the whole grid when it does not scroll), the scroll that brings a position's cell wholly
    // into view, and the scroll of a wheel turn (points; positive y towards the top).
    Rect visibleRect() const;
    void scrollPositionToVisible(int64_t position);
    void scrollByWheel(double deltaX, double deltaY);

private:
    UserPicturePickerGrid(std::unique_ptr<Cell> prototype);
    void layoutCells(int64_t count);
    // One step of an arrow key, onto any picture; the position itself where the walk ends.
    int64_t stepFrom(char16_t key, int64_t position) const;

    int64_t _cellsPerRow = 0;
    int64_t _numberOfImages = 0;
};

}  // namespace halverd
