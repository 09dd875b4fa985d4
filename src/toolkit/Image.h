#pragma once
// Images. An image has a display size in points, apart from its pixel size: a picture of 512 by
// 512 pixels shown at 32 by 32 points draws into 32 by 32 points. Loading a picture from a file
// reads its header only (format and size); an image that only references its file reads not even
// that until it is asked. The pixels are decoded when the picture is first drawn, at the size it
// is drawn: a picture drawn smaller than its pixels is drawn from a copy of that size, made from
// the shared thumbnail cache (src/toolkit/ThumbnailCache.h) and decoded scaled in the reader,
// so that a large photo is never decoded whole. An image made empty (of a size) can be drawn into between lockFocus
// and unlockFocus, in its own coordinates (origin at the bottom left, y upward).

#include "toolkit/Geometry.h"
#include "toolkit/GraphicsContext.h"

#include <QImage>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace halverd {

class Bundle;

// A picture's rectangle in a frame: centred, at its display size, scaled down to fit when it is
// larger (its proportions kept), never scaled up.
Rect centredImageRect(Size image, const Rect& frame);

class Image : public std::enable_shared_from_this<Image> {
public:
    // The picture in a file, or none when the file is not a readable picture (unknown format,
    // unreadable header, no size). A file whose header reads but whose pixels do not decode gives an
    // image that draws nothing.
    static std::shared_ptr<Image> imageWithContentsOfFile(const QString& path);
    // The picture in a file without touching the file: its header is read when the image is first
    // asked about (isLoadable, pixelSize, or a size not set before), its pixels when it is drawn.
    static std::shared_ptr<Image> imageByReferencingFile(const QString& path);
    // An empty, fully transparent image of a size in points (none for a size that is not positive
    // or too large to hold).
    static std::shared_ptr<Image> imageWithSize(Size size);
    // An image over pixels already in memory (one point per pixel).
    static std::shared_ptr<Image> imageWithQImage(const QImage& pixels);

    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // The display size in points; at first the pixel size. Setting it decodes nothing.
    Size size() const;
    void setSize(Size size);
    // The size in pixels, from the header.
    Size pixelSize() const;
    QString path() const { return path_; }
    // Whether the file's header reads as a picture (always true for an image not made from a file).
    bool isLoadable() const;
    // Makes the copy the image is drawn from at this many device pixels, now; false when the
    // pixels do not decode.
    bool decodesAtDeviceSize(QSize devicePixels) const;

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
    // Whether a draw or a decode has found that the pixels do not decode (a damaged file). Tells
    // what is known, decoding nothing: false for a picture never drawn.
    bool isKnownNotToDecode() const { return decodeFailed_ || fullDecodeFailed_; }
    // Whether the pixels have been decoded (for tests of lazy loading).
    bool hasDecodedPixels() const;
    // How often the file was decoded, or a small copy of it taken (for tests of the scaled copies).
    int decodeCount() const { return decodeCount_; }

private:
    Image() = default;
    bool readHeader() const;
    QImage scaledPixels(QSize devicePixels) const;

    QString path_;
    mutable Size size_;
    mutable Size pixelSize_;
    mutable bool sizeSet_ = false;
    mutable bool headerRead_ = true;
    mutable bool headerFailed_ = false;
    mutable QImage pixels_;                  // the full picture: kept for images drawn into or at full size
    mutable bool decodeFailed_ = false;      // at any size
    mutable bool fullDecodeFailed_ = false;  // at its own size
    mutable int decodeCount_ = 0;
    mutable std::vector<QImage> scaled_;  // copies scaled to the sizes the picture was drawn at
    std::vector<std::unique_ptr<QPainter>> focus_;
    std::vector<std::unique_ptr<GraphicsContextScope>> focusScopes_;
};

// The named picture of a bundle's resources ("NAME.png", or another picture type), or none.
std::shared_ptr<Image> imageForResource(const Bundle& bundle, const QString& name);

}  // namespace halverd
