#pragma once
// A matrix: a flipped view holding a grid of cells, row 0 on top, column 0 on the left. The cells
// are kept in one list in row order. Cells are cellSize large, intercellSpacing apart; cell (row,
// column) has its frame at x = column * (width + spacing width), y = row * (height + spacing height).
// Renewing the rows and columns keeps the matrix's frame as it is.

#include "toolkit/Cell.h"
#include "toolkit/Color.h"
#include "toolkit/View.h"

#include <memory>
#include <vector>

namespace halverd {

enum class MatrixMode { Radio, Highlight, List, Track };

class Matrix : public View {
    Q_OBJECT
public:
    // A matrix with a frame, a mode, the prototype its cells are copied from, and a first shape.
    Matrix(const Rect& frame, MatrixMode mode, std::unique_ptr<Cell> prototype, int64_t rows, int64_t columns,
           QWidget* parent = nullptr);
    ~Matrix() override;

    bool isFlipped() const override { return true; }

    MatrixMode mode() const { return mode_; }
    const Cell* prototype() const { return prototype_.get(); }

    Size cellSize() const { return cellSize_; }
    void setCellSize(Size size);
    Size intercellSpacing() const { return intercellSpacing_; }
    void setIntercellSpacing(Size spacing);

    int64_t numberOfRows() const { return rows_; }
    int64_t numberOfColumns() const { return columns_; }
    // Gives the matrix rows by columns cells: the cells it has stay in list order, missing ones
    // are copies of the prototype, surplus ones are dropped. The frame does not change.
    void renewRows(int64_t rows, int64_t columns);

    // The cells in row order.
    const std::vector<std::unique_ptr<Cell>>& cells() const { return cells_; }
    // The cell at a row and column, or none outside the grid.
    Cell* cellAtRow(int64_t row, int64_t column) const;
    // The frame of the cell at a row and column, in the matrix's coordinates.
    Rect cellFrameAtRow(int64_t row, int64_t column) const;

    // Sets the highlighted state of the cell at a row and column and redraws it; nothing outside.
    void highlightCell(bool flag, int64_t row, int64_t column);
    // Turns every cell off and removes every highlight, and redraws.
    void deselectAllCells();

    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool flag);
    Color backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const Color& color) { backgroundColor_ = color; }

    // Draws the background when asked to, then every cell that meets the rectangle.
    void drawRect(const Rect& dirtyRect) override;

private:
    MatrixMode mode_;
    std::unique_ptr<Cell> prototype_;
    std::vector<std::unique_ptr<Cell>> cells_;
    int64_t rows_ = 0;
    int64_t columns_ = 0;
    Size cellSize_{100, 17};
    Size intercellSpacing_{1, 1};
    bool drawsBackground_ = true;
    Color backgroundColor_ = Color::windowBackgroundColor();
};

}  // namespace halverd
