#pragma once
// Images. An image has a display size in points, apart from its pixel size: a picture of 512 by
// 512 pixels shown at 32 by 32 points draws into 32 by 32 points. Loading a picture from a file
// reads its header only (format and size); the pixels are decoded when it is first drawn, and a
// picture drawn smaller than its pixels is drawn from a scaled copy kept for that size, not from
// the full picture each time. An image made empty (of a size) can be drawn into between lockFocus
// and unlockFocus, in its own coordinates (origin at the bottom left, y upward).

#include "support/toolkit/Geometry.h"
#include "support/toolkit/GraphicsContext.h"

#include <QImage>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace halverd {

// A picture's rectangle in a frame: centred, at its display size, scaled down to fit when it is
// larger (its proportions kept), never scaled up.
Rect centredImageRect(Size image, const Rect& frame);

class Image : public std::enable_shared_from_this<Image> {
public:
    // The picture in a file, or none when the file is not a readable picture (unknown format,
    // unreadable header, no size). A file whose header reads but whose pixels do not decode gives an
    // image that draws nothing.
    static std::shared_ptr<Image> imageWithContentsOfFile(const QString& path);
    // An empty, fully transparent image of a size in points (none for a size that is not positive
    // or too large to hold).
    static std::shared_ptr<Image> imageWithSize(Size size);
    // An image over pixels already in memory (one point per pixel).
    static std::shared_ptr<Image> imageWithQImage(const QImage& pixels);

    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // The display size in points; at first the pixel size. A picture from a file given a display
    // size smaller than its pixels gets the copy it is drawn from made ahead, in idle time of the
    // main thread, so that its first drawing need not decode it (a library of pictures opens at
    // once and its grid paints at once when it is first shown).
    Size size() const { return size_; }
    void setSize(Size size);
    // The size in pixels, from the header.
    Size pixelSize() const { return pixelSize_; }
    QString path() const { return path_; }

    // Drawing into the image: lockFocus makes a graphics context on its pixels current (unflipped,
    // in points of the display size); unlockFocus ends it. Pairs nest.
    void lockFocus();
    void unlockFocus();

    // Draws the part `fromRect` of the image (in the image's display coordinates; an empty rectangle
    // means the whole image) into `inRect` of the current graphics context, with the operation and an
    // opacity from 0 to 1. With respectFlipped, the picture stands upright also in a flipped context.
    // Rendering hints are not used. Does nothing outside any drawing, or when the pixels do not decode.
    void draw(const Rect& inRect, const Rect& fromRect, CompositingOperation operation, double fraction,
              bool respectFlipped = true, const void* hints = nullptr);

    // The decoded pixels at full size (decoding them now if needed); null when they do not decode.
    QImage pixels() const;
    // Whether the pixels have been decoded (for tests of lazy loading).
    bool hasDecodedPixels() const;
    // How often the file was decoded (for tests of the scaled copies).
    int decodeCount() const { return decodeCount_; }

    // Makes the queued copies now, at most `limit` of them; answers how many are left (for tests
    // and for the idle-time work itself).
    static size_t prepareQueuedCopies(size_t limit);

private:
    Image() = default;
    void prepareCopy();
    QImage scaledPixels(QSize devicePixels) const;

    QString path_;
    Size size_;
    Size pixelSize_;
    mutable QImage pixels_;            // the full picture: kept for images drawn into or at full size
    mutable bool decodeFailed_ = false;
    mutable int decodeCount_ = 0;
    mutable std::vector<QImage> scaled_;  // copies scaled to the sizes the picture was drawn at
    std::vector<std::unique_ptr<QPainter>> focus_;
    std::vector<std::unique_ptr<GraphicsContextScope>> focusScopes_;
};

}  // namespace halverd
