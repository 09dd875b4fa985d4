#pragma once
// Cells: what a matrix shows in each of its places. A cell has a tag, an optional image, a
// highlighted state and a state; it draws itself into a frame of its control view.

#include "toolkit/Geometry.h"
#include "toolkit/Image.h"

#include <cstdint>
#include <memory>

namespace halverd {

class View;

class Cell {
public:
    Cell() = default;
    virtual ~Cell() = default;
    // A copy of the cell with its settings (the matrix makes its cells by copying its prototype).
    virtual std::unique_ptr<Cell> copy() const;

    int64_t tag() const { return tag_; }
    void setTag(int64_t tag) { tag_ = tag; }
    std::shared_ptr<Image> image() const { return image_; }
    void setImage(std::shared_ptr<Image> image) { image_ = std::move(image); }
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool flag) { highlighted_ = flag; }
    // On (1) or off (0).
    int state() const { return state_; }
    void setState(int state) { state_ = state; }

    // Draws the whole cell (border and interior); the base draws the interior.
    virtual void drawWithFrame(const Rect& cellFrame, View* controlView);
    // Draws what is inside the border; the base draws the image centred.
    virtual void drawInteriorWithFrame(const Rect& cellFrame, View* controlView);
    // Where the image goes for a cell frame: centred at its display size, scaled down to fit.
    virtual Rect imageRectForBounds(const Rect& cellFrame) const;

protected:
    Cell(const Cell&) = default;
    Cell& operator=(const Cell&) = default;

private:
    int64_t tag_ = 0;
    std::shared_ptr<Image> image_;
    bool highlighted_ = false;
    int state_ = 0;
};

}  // namespace halverd
