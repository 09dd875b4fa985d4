/*
 * Loads, holds and draws pictures, putting off the reading and decoding of a file until something
 * asks for it. readHeader is the gate: it examines the file once, settles pixelSize_ or records
 * the failure, and drawing goes through it first. A whole picture drawn at a size other than its
 * own then comes from scaledPixels, which keeps a few copies in scaled_; other draws use the full
 * picture that pixels() keeps in pixels_. lockFocus paints straight into pixels_ and so empties
 * scaled_, and it has to be matched by unlockFocus.
 */
#include "toolkit/Image.h"

#include "core/Bundle.h"

#include "toolkit/ThumbnailCache.h"

#include <QFileInfo>
#include <QImageReader>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace halverd {

namespace {
// Scaled copies kept per picture: the sizes it is drawn at (one in practice, a few at most).
constexpr size_t kMaxScaledCopies = 4;
// The largest empty image made on request, in pixels on a side.
constexpr double kMaxEmptySide = 16384;

QRectF toQRect(const Rect& r) { return QRectF(r.origin.x, r.origin.y, r.size.width, r.size.height); }
}  // namespace

Rect centredImageRect(Size image, const Rect& frame) {
    if (image.width <= 0 || image.height <= 0) return Rect();
    // The smallest of the three ratios wins, so the picture fits both ways and is not enlarged. A
    // 200 by 100 image in a 100 by 100 frame at the origin gets scale 0.5 and the rectangle (0,
    // 25, 100, 50). The outer max turns a frame of negative size into an empty rectangle.
    const double scale = std::max(0.0, std::min({1.0, frame.width() / image.width, frame.height() / image.height}));
    const double w = image.width * scale, h = image.height * scale;
    return Rect(frame.minX() + (frame.width() - w) / 2, frame.minY() + (frame.height() - h) / 2, w, h);
}

Image::~Image() {
    // The scopes were built on the painters in focus_, so they go first; the painters in turn must
    // go before pixels_, which they paint on.
    focusScopes_.clear();
    focus_.clear();
}

std::shared_ptr<Image> Image::imageWithContentsOfFile(const QString& path) {
    std::shared_ptr<Image> image = imageByReferencingFile(path);
    if (!image->readHeader()) return nullptr;
    return image;
}

std::shared_ptr<Image> Image::imageByReferencingFile(const QString& path) {
    std::shared_ptr<Image> image(new Image());
    image->path_ = path;
    // headerRead_ starts out true, which lets images made from memory pass readHeader without a
    // file; an image with a path has to turn it off.
    image->headerRead_ = false;
    return image;
}

bool Image::readHeader() const {
    if (headerRead_) return !headerFailed_;
    // Failure is assumed up front, so each early return below leaves it recorded and later calls
    // do not go back to the file, even if it has changed since.
    headerRead_ = true;
    headerFailed_ = true;
    // Only regular files (or links to them): reading a named pipe or a device could wait for ever.
    if (!QFileInfo(path_).isFile()) return false;
    QImageReader reader(path_);
    if (!reader.canRead()) return false;
    QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) {
        // A format whose header tells no size: decoding is the only way to know it.
        QImage pixels = reader.read();
        if (pixels.isNull()) return false;
        size = pixels.size();
        // The decoded picture is kept, so that pixels() finds it and does not decode the file a
        // second time.
        pixels_ = pixels.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        decodeCount_ = 1;
    }
    headerFailed_ = false;
    pixelSize_ = Size{double(size.width()), double(size.height())};
    // A size set before the header was read stays; only an image without one takes its pixel size.
    if (!sizeSet_) size_ = pixelSize_;
    return true;
}

bool Image::isLoadable() const { return readHeader(); }

Size Image::size() const {
    if (!sizeSet_) readHeader();
    return size_;
}

Size Image::pixelSize() const {
    readHeader();
    return pixelSize_;
}

std::shared_ptr<Image> Image::imageWithSize(Size size) {
    // Written as a negated test so that a NaN width or height, which fails every comparison, is
    // turned down too.
    if (!(size.width > 0 && size.height > 0) || size.width > kMaxEmptySide || size.height > kMaxEmptySide)
        return nullptr;
    // Part pixels are rounded up while the display size stays exact: 10.5 by 20 points get 11 by
    // 20 pixels, and lockFocus makes up the difference with its scale.
    QImage pixels(int(std::ceil(size.width)), int(std::ceil(size.height)), QImage::Format_ARGB32_Premultiplied);
    if (pixels.isNull()) return nullptr;
    pixels.fill(Qt::transparent);
    std::shared_ptr<Image> image(new Image());
    image->pixels_ = std::move(pixels);
    image->size_ = size;
    image->sizeSet_ = true;
    image->pixelSize_ = Size{double(image->pixels_.width()), double(image->pixels_.height())};
    return image;
}

std::shared_ptr<Image> Image::imageWithQImage(const QImage& pixels) {
    if (pixels.isNull()) return nullptr;
    std::shared_ptr<Image> image(new Image());
    image->pixels_ = pixels.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    image->pixelSize_ = Size{double(pixels.width()), double(pixels.height())};
    image->size_ = image->pixelSize_;
    return image;
}

void Image::setSize(Size size) {
    size_ = size;
    sizeSet_ = true;
}

bool Image::decodesAtDeviceSize(QSize devicePixels) const {
    if (devicePixels.isEmpty() || !readHeader()) return false;
    return !scaledPixels(devicePixels).isNull();
}

bool Image::hasDecodedPixels() const { return !pixels_.isNull() || !scaled_.empty(); }

// Success fills pixels_ and failure sets fullDecodeFailed_, and either one keeps the next call
// from decoding again. scaledPixels does not look at fullDecodeFailed_, so smaller copies can
// still be tried.
QImage Image::pixels() const {
    if (pixels_.isNull() && !decodeFailed_ && !fullDecodeFailed_ && !path_.isEmpty() && readHeader()) {
        QImageReader reader(path_);
        QImage decoded = reader.read();
        ++decodeCount_;
        // A picture too large to decode whole may still decode at a smaller size.
        if (decoded.isNull())
            fullDecodeFailed_ = true;
        else
            pixels_ = decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    return pixels_;
}

// Looks for a kept copy of exactly this size, then scales the full picture if it is in memory, and
// only then turns to the file. A null result means there was nothing to scale or the decode
// failed, and is not kept.
QImage Image::scaledPixels(QSize device) const {
    for (const QImage& copy : scaled_)
        if (copy.size() == device) return copy;
    QImage scaled;
    if (!pixels_.isNull()) {
        scaled = pixels_.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } else if (!decodeFailed_ && !path_.isEmpty() && readHeader()) {
        // A small copy from the thumbnail cache, or a large one decoded for this size alone; the
        // full picture is not kept.
        const int side = std::max(device.width(), device.height());
        QImage decoded = side <= ThumbnailCache::kLargestSide ? ThumbnailCache::shared().thumbnail(path_, side)
                                                              : ThumbnailCache::decodeAtSize(path_, device);
        ++decodeCount_;
        if (decoded.isNull()) {
            // Remembered for every size, so that a damaged file is not read again at each redraw.
            decodeFailed_ = true;
            return QImage();
        }
        // Copies are found again by their exact size, so one that arrives in another size is
        // brought to the requested one first; otherwise the search above would miss it.
        if (decoded.size() != device) decoded = decoded.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        scaled = decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    if (scaled.isNull()) return scaled;
    // The copy made longest ago is dropped, however recently it was used: with four kept, a fifth
    // size pushes out the first.
    if (scaled_.size() >= kMaxScaledCopies) scaled_.erase(scaled_.begin());
    scaled_.push_back(scaled);
    return scaled;
}

void Image::lockFocus() {
    if (pixels().isNull()) {
        // Nothing to draw into: a context on a throwaway surface keeps lockFocus/unlockFocus paired.
        pixels_ = QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
        pixels_.fill(Qt::transparent);
        decodeFailed_ = false;
    }
    // Copies made before this point would go on showing the picture without what is about to be
    // drawn.
    scaled_.clear();
    auto painter = std::make_unique<QPainter>(&pixels_);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    // Lets callers draw in points: 512 pixels shown at 32 points give a scale of 16. The height
    // passed to the scope is therefore in points as well.
    if (size_.width > 0 && size_.height > 0)
        painter->scale(pixels_.width() / size_.width, pixels_.height() / size_.height);
    focusScopes_.push_back(std::make_unique<GraphicsContextScope>(*painter, size_.height, false));
    focus_.push_back(std::move(painter));
}

void Image::unlockFocus() {
    if (focus_.empty()) return;
    // The scope refers to the painter, so it is ended before the painter is.
    focusScopes_.pop_back();
    focus_.back()->end();
    focus_.pop_back();
}

void Image::draw(const Rect& inRect, const Rect& fromRect, CompositingOperation operation, double fraction,
                 bool respectFlipped, const void* /*hints*/) {
    GraphicsContext* context = GraphicsContext::currentContext();
    // readHeader stands before the tests of size_ because it is what fills size_ in for an image
    // that only references its file.
    if (!context || !readHeader() || inRect.isEmpty() || size_.width <= 0 || size_.height <= 0) return;
    QPainter& p = context->painter();

    const Rect whole(0, 0, size_.width, size_.height);
    const bool drawsWhole = fromRect.isEmpty() || fromRect == whole;
    // The size in real pixels after all transforms of the painter: 32 by 32 points on a painter
    // scaled by 2 ask for a copy of 64 by 64.
    const QSize device = p.deviceTransform().mapRect(QRectF(0, 0, inRect.width(), inRect.height())).size().toSize();
    if (device.isEmpty()) return;

    QImage source;
    QRectF sourceRect;
    // While the image is being drawn into, its pixels can still change, so no scaled copy is made
    // from them here.
    if (drawsWhole && QSizeF(device) != QSizeF(pixelSize_.width, pixelSize_.height) && focus_.empty()) {
        source = scaledPixels(device);
        sourceRect = QRectF(source.rect());
    } else {
        source = pixels();
        if (source.isNull()) return;
        // Pixels per point, used to turn the part asked for upside down into rows counted from the
        // top. For 512 pixels shown at 32 points, the part (0, 0, 16, 16) becomes (0, 256, 256,
        // 256), the lower left quarter.
        const double sx = source.width() / size_.width, sy = source.height() / size_.height;
        const Rect from = drawsWhole ? whole : fromRect;
        // The part asked for, in the pixels' top-left coordinates.
        sourceRect = QRectF(from.minX() * sx, (size_.height - from.maxY()) * sy, from.width() * sx, from.height() * sy);
    }
    if (source.isNull()) return;

    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // Multiplied with the opacity already in force, so 0.5 inside a painter at 0.5 draws at 0.25.
    p.setOpacity(std::clamp(fraction, 0.0, 1.0) * p.opacity());
    p.setCompositionMode(operation == CompositingOperation::Copy ? QPainter::CompositionMode_Source
                                                                 : QPainter::CompositionMode_SourceOver);
    const bool upright = !context->isFlipped() || respectFlipped;
    if (context->isFlipped() && upright) {
        p.drawImage(toQRect(inRect), source, sourceRect);
    } else {
        // The pixels' top row goes to the rectangle's top in y-up drawing, to its bottom (upside
        // down) in a flipped context that is not respected.
        p.translate(inRect.minX(), inRect.maxY());
        p.scale(1, -1);
        p.drawImage(QRectF(0, 0, inRect.width(), inRect.height()), source, sourceRect);
    }
    p.restore();
}

std::shared_ptr<Image> imageForResource(const Bundle& bundle, const QString& name) {
    for (const char* type : {"png", "tiff", "tif", "jpg", "jpeg", "gif", "bmp"}) {
        QString path = bundle.pathForResource(name, QString::fromLatin1(type));
        // The first type that has a path decides: if that file does not read as a picture the
        // result is null, and later types are not tried.
        if (!path.isEmpty()) return Image::imageWithContentsOfFile(path);
    }
    return nullptr;
}

}  // namespace halverd
