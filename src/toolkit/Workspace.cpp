/*
 * Answers which application is frontmost, letting a scripted value override Qt's application
 * state.
 */
#include "toolkit/Workspace.h"

#include <QCoreApplication>
#include <QGuiApplication>

namespace halverd::Workspace {

namespace {
std::optional<RunningApplication> gScripted;
}

RunningApplication currentApplication() { return RunningApplication{QCoreApplication::applicationPid()}; }

RunningApplication frontmostApplication() {
    if (gScripted) return *gScripted;
    // Without a QGuiApplication there is no application state to ask, so such a process counts as
    // not frontmost.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
        QGuiApplication::applicationState() == Qt::ApplicationActive)
        return currentApplication();
    return kOtherApplication;
}

void setScriptedFrontmostApplication(std::optional<RunningApplication> application) { gScripted = application; }

}  // namespace halverd::Workspace
