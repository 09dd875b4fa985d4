/*
 * Connects the picture grid and the picture well to Qt's accessibility tree through one factory,
 * which picks an interface by the object's real type. The grid's interface makes a child for a
 * picture when it is first asked for, registers it with Qt and remembers its id. A child keeps
 * just the grid and a position, and asks the grid's cell afresh at each call. The well's interface
 * turns a press into a Space key event and sends the well's action, so that the picker runs its
 * keyboard loop.
 */
#include "actions/AddUser/form/picker/PickerAccessibility.h"

#include "actions/AddUser/form/picker/UPPImageView.h"
#include "actions/AddUser/form/picker/UserPicturePickerGrid.h"
#include "toolkit/Cell.h"
#include "toolkit/Event.h"
#include "toolkit/Image.h"
#include "toolkit/QtGeometry.h"
#include "toolkit/Window.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>

#include <vector>

namespace halverd {

namespace {

// One picture of the grid: the cell at a position.
class PictureAccessible : public QAccessibleInterface {
public:
    PictureAccessible(UserPicturePickerGrid* grid, int64_t position) : grid_(grid), position_(position) {}

    // The guarded pointer turns null when the grid is destroyed, so an interface that outlives the
    // grid reports itself invalid.
    bool isValid() const override { return grid_ && position_ < grid_->numberOfImages(); }
    // A picture has no QObject behind it, so Qt cannot look its interface up by object; the grid's
    // interface registers it by hand and keeps the id.
    QObject* object() const override { return nullptr; }
    // Qt's window() is named outright because the toolkit's window() hides it.
    QWindow* window() const override { return grid_ ? grid_->QWidget::window()->windowHandle() : nullptr; }
    QList<std::pair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation) const override {
        return {};
    }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(grid_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name) return {};
        const Cell* c = cell();
        std::shared_ptr<Image> image = c ? c->image() : nullptr;
        // Only the last extension is cut: "red.rose.png" is read out as "red.rose". A cell without
        // a picture has an empty name.
        return image ? QFileInfo(image->path()).completeBaseName() : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!isValid() || grid_->cellsPerRow() <= 0) return {};
        // Positions run row by row from 0: with 4 cells per row, position 9 is row 2, column 1.
        const int64_t row = position_ / grid_->cellsPerRow(), column = position_ % grid_->cellsPerRow();
        // Qt expects screen coordinates here, so the cell's frame goes from the view's coordinates
        // to the widget's, and from there to the screen.
        QRectF local = qtgeometry::viewRectToQt(grid_, grid_->cellFrameAtRow(row, column));
        return QRect(grid_->mapToGlobal(local.topLeft().toPoint()), local.size().toSize());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        // A picture found damaged when it was drawn cannot be chosen.
        s.selectable = grid_ && grid_->offersPicture(position_);
        s.disabled = !s.selectable;
        const Cell* c = cell();
        // The picker marks its current choice by highlighting the cell, so the highlight is what
        // counts as selected.
        s.selected = c && c->isHighlighted();
        s.invisible = !grid_ || !grid_->isVisible();
        return s;
    }

private:
    // Null when the grid is gone, the position is past the last picture, or the grid has no cells
    // per row, which would make the divisions divide by zero. Callers must test the result.
    const Cell* cell() const {
        if (!isValid() || grid_->cellsPerRow() <= 0) return nullptr;
        return grid_->cellAtRow(position_ / grid_->cellsPerRow(), position_ % grid_->cellsPerRow());
    }
    QPointer<UserPicturePickerGrid> grid_;
    int64_t position_;
};

class PictureGridAccessible : public QAccessibleWidget {
public:
    explicit PictureGridAccessible(UserPicturePickerGrid* grid) : QAccessibleWidget(grid, QAccessible::List) {}

    int childCount() const override { return int(grid()->numberOfImages()); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount()) return nullptr;
        // Slots are added up to the index asked for, and 0 marks a picture without an interface
        // yet. Asking for child 4 first makes five slots and fills only the last.
        if (size_t(index) >= children_.size()) children_.resize(size_t(index) + 1, 0);
        // Qt's registry owns the interfaces and deletes them with the grid's.
        if (!children_[size_t(index)])
            children_[size_t(index)] = QAccessible::registerAccessibleInterface(new PictureAccessible(grid(), index));
        return QAccessible::accessibleInterface(children_[size_t(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // Searches just the pictures already asked for; child() is what creates and registers
        // their interfaces, so a slot still at 0 has nothing to match.
        for (size_t i = 0; i < children_.size(); ++i)
            if (children_[i] && QAccessible::accessibleInterface(children_[i]) == child) return int(i);
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        // The point is in screen coordinates, as rect() is. The walk goes through child(), so it
        // creates the interface of each picture it passes until one contains the point.
        for (int i = 0; i < childCount(); ++i)
            if (QAccessibleInterface* c = child(i); c && c->rect().contains(x, y)) return c;
        return nullptr;
    }
    QString text(QAccessible::Text t) const override {
        // A name set on the widget itself wins over this default.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return QCoreApplication::translate("AddUserForm", "User Pictures");
        return QAccessibleWidget::text(t);
    }
    ~PictureGridAccessible() override {
        // Deleting by id also takes the interface out of Qt's registry; a slot still at 0 never
        // had one.
        for (QAccessible::Id id : children_)
            if (id) QAccessible::deleteAccessibleInterface(id);
    }

private:
    UserPicturePickerGrid* grid() const { return static_cast<UserPicturePickerGrid*>(widget()); }
    // Mutable because child(), which is const in Qt's interface, fills it on demand.
    mutable std::vector<QAccessible::Id> children_;
};

// The picture well acts like a button: its one action opens the picker.
class PictureWellAccessible : public QAccessibleWidget {
public:
    explicit PictureWellAccessible(UPPImageView* well) : QAccessibleWidget(well, QAccessible::Button) {}

    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
    QString localizedActionDescription(const QString& name) const override {
        return name == pressAction() ? QCoreApplication::translate("AddUserForm", "Pick a picture") : QString();
    }
    void doAction(const QString& name) override {
        if (name != pressAction()) return QAccessibleWidget::doAction(name);
        auto* well = static_cast<UPPImageView*>(widget());
        if (!well->isEnabled()) return;
        // Pressed without a pointer: the picker runs as from the keyboard, as Space would open it.
        Event press;
        // pickUserPicture() looks at the current event: a key-down one selects the keyboard loop,
        // and the event's window is the one that loop reads its events for.
        press.type = EventType::KeyDown;
        press.window = well->window();
        press.characters = press.charactersIgnoringModifiers = QString(QChar(KeyCharacter::Space));
        // Has to stay in scope until sendAction() returns, since the picker reads the current
        // event during that call.
        CurrentEventScope scope(press);
        well->sendAction(nullptr);
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        return name == pressAction() ? QStringList{QStringLiteral("Space")}
                                     : QAccessibleWidget::keyBindingsForAction(name);
    }
};

// The class name Qt passes is ignored: the casts decide, so subclasses match too. Null tells Qt
// that this factory has nothing for the object, and Qt goes on looking elsewhere.
QAccessibleInterface* pickerAccessibilityFactory(const QString&, QObject* object) {
    if (auto* grid = qobject_cast<UserPicturePickerGrid*>(object)) return new PictureGridAccessible(grid);
    if (auto* well = qobject_cast<UPPImageView*>(object)) return new PictureWellAccessible(well);
    return nullptr;
}

}  // namespace

void installPickerAccessibility() {
    // The initializer of a local static runs once, even with several threads, so repeated calls do
    // not install the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(pickerAccessibilityFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace halverd
