// The editor module's entry point: `halverd edit` loads this library (it alone links the windowing
// toolkit) and calls halverd_editor_main, which starts the application and opens the window.
#include "editor/EditorWindow.h"
#include "core/PluginInterface.h"
#include "core/PluginLoader.h"
#include "core/HostText.h"
#include "core/PrintableText.h"

#include <QApplication>
#include <QMessageBox>
#include <QSessionManager>

#include <cstdio>
#include <unistd.h>

namespace halverd::host {

namespace {

// Qt ends the process when no platform plug-in starts; say so plainly and exit with the
// status of a failure to start instead.
bool gStartingGui = false;
QtMessageHandler gPreviousHandler = nullptr;
void startupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (gStartingGui && type == QtFatalMsg) {
        printErrorLine(QStringLiteral("halverd: ") +
                       host::text("edit: cannot open a display: the window system did not start (%1)")
                           .arg(message.section(u'\n', 0, 0).trimmed()));
        std::fflush(stderr);
        _exit(2);
    }
    if (gPreviousHandler) gPreviousHandler(type, context, message);
}

}  // namespace

}  // namespace halverd::host

// The editor on the workflow at `path` (UTF-8), or on a new one for null; answers the exit status.
extern "C" HALVERD_PLUGIN_EXPORT int halverd_editor_main(const char* path) {
    using namespace halverd;
    using namespace halverd::host;
    static char programName[] = "halverd";
    static char* argv[] = {programName, nullptr};
    static int argc = 1;
    gPreviousHandler = qInstallMessageHandler(startupMessageHandler);
    gStartingGui = true;
    QApplication app(argc, argv);
    gStartingGui = false;
    qInstallMessageHandler(gPreviousHandler);
    QApplication::setApplicationName(QStringLiteral("halverd"));
    QApplication::setApplicationDisplayName(QStringLiteral("halverd"));
    // The window belongs to the desktop launcher of that name.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.zelmor.halverd"));

    // The editor shows the actions' forms: their form modules make them.
    PluginLoader loader(PluginLoader::defaultSearchPath(), PluginLoader::Modules::Form);
    const std::optional<QString> workflow = path ? std::optional<QString>(QString::fromUtf8(path)) : std::nullopt;
    Expected<std::unique_ptr<EditorWindow>> opened = EditorWindow::open(workflow, loader);
    if (!opened) {
        printErrorLine(QStringLiteral("halverd: edit: %1").arg(opened.faultText()));
        // Started from a launcher, nobody reads standard error: the fault is shown as File ▸ Open
        // shows it, and the exit status stays that of a document that does not read.
        EditorWindow::openFaultDialog(opened.faultText())->exec();
        return 2;
    }
    // The session's end asks about unsaved changes as Quit does; a window kept open cancels it.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [](QSessionManager& manager) {
        const bool mayAsk = manager.allowsInteraction();
        if (!EditorWindow::endSession(mayAsk))
            manager.cancel();
        else if (mayAsk)
            manager.release();
    });
    std::unique_ptr<EditorWindow> window = std::move(*opened);
    window->showAndOpen();
    return app.exec();
}
