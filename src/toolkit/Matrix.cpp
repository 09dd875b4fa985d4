/*
 * Keeps a grid of cells in one flat list and draws those that meet the area to be redrawn. The
 * cell at (row, column) sits at index row * columns_ + column, so the list's length and the two
 * counts have to change together, which renewRows sees to. Changes to cell state go through the
 * cells and then ask for a redraw.
 */
#include "toolkit/Matrix.h"

#include "toolkit/GraphicsContext.h"

namespace halverd {

Matrix::Matrix(const Rect& frame, MatrixMode mode, std::unique_ptr<Cell> prototype, int64_t rows, int64_t columns,
               QWidget* parent)
    : View(frame, parent), mode_(mode), prototype_(std::move(prototype)) {
    // The prototype has to be in place before renewRows, which copies it for each new cell.
    if (!prototype_) prototype_ = std::make_unique<Cell>();
    renewRows(rows, columns);
}

Matrix::~Matrix() = default;

void Matrix::setCellSize(Size size) {
    cellSize_ = size;
    setNeedsDisplay(true);
}

void Matrix::setIntercellSpacing(Size spacing) {
    intercellSpacing_ = spacing;
    setNeedsDisplay(true);
}

void Matrix::renewRows(int64_t rows, int64_t columns) {
    rows = std::max<int64_t>(rows, 0);
    columns = std::max<int64_t>(columns, 0);
    const size_t count = size_t(rows * columns);
    // Dropped cells are destroyed, so pointers to them from cellAtRow must not be kept across this
    // call. Cells that stay keep their index, not their place: going from 2 by 3 to 3 by 2 moves
    // index 3 from (1, 0) to (1, 1).
    if (cells_.size() > count) cells_.resize(count);
    while (cells_.size() < count) cells_.push_back(prototype_->copy());
    rows_ = rows;
    columns_ = columns;
    setNeedsDisplay(true);
}

Cell* Matrix::cellAtRow(int64_t row, int64_t column) const {
    if (row < 0 || column < 0 || row >= rows_ || column >= columns_) return nullptr;
    return cells_[size_t(row * columns_ + column)].get();
}

Rect Matrix::cellFrameAtRow(int64_t row, int64_t column) const {
    // Computed without a look at the grid's bounds. With cells of 100 by 17 and a spacing of 1,
    // row 2, column 1 starts at (101, 36).
    return Rect(double(column) * (cellSize_.width + intercellSpacing_.width),
                double(row) * (cellSize_.height + intercellSpacing_.height), cellSize_.width, cellSize_.height);
}

void Matrix::highlightCell(bool flag, int64_t row, int64_t column) {
    Cell* cell = cellAtRow(row, column);
    if (!cell) return;
    cell->setHighlighted(flag);
    setNeedsDisplayInRect(cellFrameAtRow(row, column));
}

void Matrix::deselectAllCells() {
    for (auto& cell : cells_) {
        cell->setState(0);
        cell->setHighlighted(false);
    }
    setNeedsDisplay(true);
}

void Matrix::setDrawsBackground(bool flag) {
    drawsBackground_ = flag;
    setNeedsDisplay(true);
}

void Matrix::drawRect(const Rect& dirtyRect) {
    if (drawsBackground_) {
        if (GraphicsContext* context = GraphicsContext::currentContext()) {
            context->setFillColor(backgroundColor_);
            rectFill(dirtyRect);
        }
    }
    for (int64_t row = 0; row < rows_; ++row) {
        for (int64_t column = 0; column < columns_; ++column) {
            const Rect frame = cellFrameAtRow(row, column);
            if (Rect::intersection(frame, dirtyRect).isEmpty()) continue;
            cells_[size_t(row * columns_ + column)]->drawWithFrame(frame, this);
        }
    }
}

}  // namespace halverd
