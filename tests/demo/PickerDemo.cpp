// A small window with a picture well and its picker, for trying the whole path on a real X
// server: a click, Return, Enter or Space on the well opens the pop-up grid; the well takes the
// chosen picture after the flash. Prints the library ("picture N PATH"), the well's picture at
// the start and each time it changes ("well PATH"), and the pop-up's frame on screen when it
// opens ("popup X Y W H" in Qt's screen coordinates) and closes ("popup closed"), so that a
// script can check what happened.
#include "actions/AddUser/form/picker/UPPImageView.h"
#include "actions/AddUser/form/picker/UserPicturePickerController.h"
#include "core/Bundle.h"
#include "toolkit/Window.h"

#include "core/InstallPaths.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <memory>

using namespace halverd;

namespace {

class DemoForm {
public:
    std::shared_ptr<UserPicturePickerController> controller;
    void pickUserPicture(void* sender) {
        if (controller) controller->pickUserPicture(sender);
    }
};

void say(const QString& line) {
    std::printf("%s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The well's arrow picture lives in the plug-in's bundle in the build tree.
    const QString bundlePath = paths::pluginDirectory() + QStringLiteral("/AddUser.halverdaction");
    if (auto bundle = Bundle::bundleWithPath(bundlePath)) Bundle::registerClass(typeid(UPPImageView), *bundle);

    QWidget form;
    form.setWindowTitle(QStringLiteral("Picker demo"));
    form.setWindowFlag(Qt::FramelessWindowHint);  // no window manager places or decorates it
    form.setGeometry(100, 100, 300, 220);
    form.setAutoFillBackground(true);
    auto* label = new QLabel(QStringLiteral("Click the picture, or press Return"), &form);
    label->setGeometry(20, 20, 260, 20);
    auto* well = new UPPImageView(&form);
    well->setGeometry(110, 60, 80, 80);
    well->setFocusPolicy(Qt::StrongFocus);
    DemoForm target;
    well->setTarget(&target);
    well->setAction(&DemoForm::pickUserPicture);
    form.show();
    well->setFocus();
    form.activateWindow();

    target.controller = UserPicturePickerController::initWithImageView(well);
    int index = 0;
    for (const PictureEntry& e : target.controller->picturesArray())
        say(QStringLiteral("picture %1 %2").arg(index++).arg(e.path));
    QString shown = well->imagePath().value_or(QString());
    say(QStringLiteral("well ") + shown);

    // Reports what changed; only for the script that drives the demo.
    QTimer watch;
    bool popUpShown = false;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const QString now = well->imagePath().value_or(QString());
        if (now != shown) {
            shown = now;
            say(QStringLiteral("well ") + shown);
        }
        Window* popUp = target.controller->uppWindow();
        const bool visible = popUp && popUp->isVisible();
        if (visible && !popUpShown) {
            const QRect g = popUp->widget()->geometry();
            say(QStringLiteral("popup %1 %2 %3 %4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()));
        } else if (!visible && popUpShown) {
            say(QStringLiteral("popup closed"));
        }
        popUpShown = visible;
    });
    watch.start(20);
    return app.exec();
}
