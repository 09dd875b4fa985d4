/*
 * Draws the picture well in layers and turns clicks and keys into its action. The mouse handlers
 * and setters record state, then ask for a redraw or signal a change; drawRect reads that state
 * and decides what shows: placeholder, picture, frame, and the overlay on top. The overlay is
 * painted once into an image of its own and reused by later drawings.
 */
#include "actions/AddUser/form/picker/UPPImageView.h"

#include "core/Bundle.h"
#include "toolkit/Color.h"
#include "toolkit/GraphicsContext.h"
#include "toolkit/Window.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace halverd {

namespace {
// The overlay leaves this margin on every side of the well.
constexpr double kOverlayInset = 5;

// Null when the bundle or the file is not found; drawRect then shows the gray overlay without an
// arrow.
std::shared_ptr<Image> loadArrowPicture() {
    const auto bundle = Bundle::bundleForClass<UPPImageView>();
    if (!bundle) return nullptr;
    const QString path = bundle->pathForResource(QStringLiteral("Dropdown1"), QStringLiteral("png"));
    return path.isEmpty() ? nullptr : Image::imageWithContentsOfFile(path);
}
}  // namespace

UPPImageView::UPPImageView(QWidget* parent) : ImageView(parent) { setCursor(Qt::PointingHandCursor); }

UPPImageView::UPPImageView(const Rect& frame, QWidget* parent) : ImageView(frame, parent) {
    setCursor(Qt::PointingHandCursor);
}

namespace {
// The half-unit inset puts a pen of width 1 on whole units: for bounds 48 wide the rectangle runs
// from 0.5 to 47.5, and the stroke covers 0 to 1 and 47 to 48.
QRectF frameRect(const Rect& b) { return QRectF(b.minX() + 0.5, b.minY() + 0.5, b.width() - 1, b.height() - 1); }
}  // namespace

void UPPImageView::drawPlaceholder(QPainter& painter) const {
    // Drawn in the view's own coordinates (y upward): a head above shoulders, in a muted color
    // on the field background.
    const Rect b = bounds();
    const QRectF frame = frameRect(b);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().brush(QPalette::Base));
    painter.drawRoundedRect(frame, 4, 4);
    QColor figure = palette().color(QPalette::Mid);
    painter.setBrush(figure);
    const double w = b.width(), h = b.height();
    // In a 50 by 50 well the head has radius 9 around y 31, so it spans 22 to 40; the shoulders'
    // ellipse spans -12.5 to 20, just below it.
    const double head = std::min(w, h) * 0.18;
    painter.drawEllipse(QPointF(b.minX() + w / 2, b.minY() + h * 0.62), head, head);
    QPainterPath shoulders;
    shoulders.addEllipse(QRectF(b.minX() + w * 0.2, b.minY() - h * 0.25, w * 0.6, h * 0.65));
    // The shoulders' ellipse reaches below the well, so it is cut to the frame less 2 units on
    // each side.
    QPainterPath inside;
    inside.addRect(frame.adjusted(2, 2, -2, -2));
    painter.drawPath(shoulders.intersected(inside));
    painter.restore();
}

void UPPImageView::drawFrame(QPainter& painter) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Mid), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frameRect(bounds()), 4, 4);
    painter.restore();
}

UPPImageView::~UPPImageView() {
    imagePath_.reset();  // no signal while the well goes
    setDropDownImage(nullptr);
}

void UPPImageView::mouseEntered(const Event&) {
    mouseInside_ = true;
    setNeedsDisplay(true);
}

void UPPImageView::mouseExited(const Event&) {
    mouseInside_ = false;
    setNeedsDisplay(true);
}

void UPPImageView::setImagePath(std::optional<QString> path) {
    // Compared before the move empties the argument. The signal comes after the new path is
    // stored, so a receiver that calls imagePath() gets the new one. No path and an empty path
    // count as different.
    const bool changed = path != imagePath_;
    imagePath_ = std::move(path);
    if (changed) emit imagePathChanged();
}

void UPPImageView::setOffersPictures(bool flag) {
    offersPictures_ = flag;
    setCursor(flag ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setNeedsDisplay(true);
}

void UPPImageView::mouseDown(const Event&) {
    // The click is the well's own: the picture is neither dragged nor edited.
    if (isEnabled() && offersPictures_) sendAction(nullptr);
}

void UPPImageView::keyDown(const Event& event) {
    const QString& characters = event.charactersIgnoringModifiers;
    // Only a key that gives exactly one character is looked at; the rest goes to the image view,
    // as do characters not listed here.
    if (characters.size() == 1) {
        switch (characters.at(0).unicode()) {
            case KeyCharacter::Enter:
            case KeyCharacter::Return:
            case KeyCharacter::Space:
                sendAction(nullptr);
                return;
            case KeyCharacter::Backspace:
            case KeyCharacter::Delete:
            case KeyCharacter::ForwardDelete:
                return;  // taken: the picture cannot be removed
            default:
                break;
        }
    }
    ImageView::keyDown(event);
}

void UPPImageView::drawRect(const Rect& dirtyRect) {
    GraphicsContext* context = GraphicsContext::currentContext();
    // The order matters: the placeholder lies under whatever the image view draws, and the frame
    // comes after the picture so that the picture cannot cover it.
    if (context && !image()) drawPlaceholder(context->painter());
    ImageView::drawRect(dirtyRect);
    if (context) drawFrame(context->painter());
    if (!isEnabled() || !mouseInside_ || !offersPictures_) return;
    if (Window* w = window(); w && w->attachedSheet()) return;

    const Rect b = bounds();
    // The size comes from the bounds at the first showing. Setting the overlay to null makes the
    // next showing build it again.
    if (!dropDownImage_) {
        const double width = b.width() - 2 * kOverlayInset, height = b.height() - 2 * kOverlayInset;
        setDropDownImage(Image::imageWithSize(Size{width, height}));
        if (!dropDownImage_) return;
        const auto arrow = loadArrowPicture();
        // Until unlockFocus(), drawing goes into the overlay image and not into the well, so the
        // two calls must stay paired.
        dropDownImage_->lockFocus();
        Color::colorWithCalibratedWhite(0.5, 0.5).set();
        rectFill(b);
        if (arrow) {
            const Size a = arrow->size();
            // The arrow is drawn at half its size, one inset from the right edge: in an overlay 40
            // wide, a 16 wide arrow covers 27 to 35.
            arrow->draw(Rect(width - a.width / 2 - kOverlayInset, kOverlayInset, a.width / 2, a.height / 2),
                        Rect(0, 0, a.width, a.height), CompositingOperation::SourceOver, 1.0);
        }
        dropDownImage_->unlockFocus();
    }
    const Size overlay = dropDownImage_->size();
    dropDownImage_->draw(Rect(b.minX() + kOverlayInset, b.minY() + kOverlayInset, overlay.width, overlay.height),
                         Rect(0, 0, overlay.width, overlay.height), CompositingOperation::SourceOver, 1.0);
}

}  // namespace halverd
