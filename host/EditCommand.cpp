// `halverd edit [WORKFLOW]`: the editor window.
#include "host/EditorWindow.h"
#include "host/Commands.h"
#include "support/host/PluginLoader.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace halverd::host {

namespace {

constexpr char kEditUsage[] =
    "usage: halverd edit [WORKFLOW]\n"
    "\n"
    "Opens the editor window on WORKFLOW, or on a new workflow that holds one add-user action\n"
    "(asked where to save on the first save; a WORKFLOW that does not exist yet is made there).\n"
    "\n"
    "  Ctrl+N        new workflow, in a window of its own\n"
    "  Ctrl+O        open a workflow, in a window of its own\n"
    "  Ctrl+S        save: brings every action's parameters up to date (the password is kept\n"
    "                only encrypted) and writes the workflow atomically\n"
    "  Ctrl+Shift+S  save as\n"
    "  Ctrl+R        run the workflow over one empty item; the result or the error shows in the window\n"
    "  Ctrl+Shift+R  run with environment: every $(NAME) parameter filled from the environment\n"
    "                variable NAME, as run --env does, for that run only\n"
    "  Ctrl+W        close (asks first when there are unsaved changes)\n"
    "  Ctrl+Q        quit (each window asks first when it has unsaved changes)\n"
    "\n"
    "Small copies of the stock pictures are kept in $XDG_CACHE_HOME/thumbnails.\n"
    "\n"
    "Needs a display (DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM); without one it exits with 2.\n";

// The temporary byte array lives until the end of the full expression, so the pointer from
// constData() stays valid while fputs reads it.
void printLine(const QString& line) {
    std::fputs(line.toLocal8Bit().constData(), stderr);
    std::fputc('\n', stderr);
}

// Qt ends the process when no platform plug-in starts; say so plainly and exit with the
// status of a failure to start instead.
bool gStartingGui = false;
// Filled from what qInstallMessageHandler() returns in editCommand(). It is null until then, which
// is why the handler tests it before passing a message on.
QtMessageHandler gPreviousHandler = nullptr;
// Steps in only for a fatal message while gStartingGui is set, and passes everything else to the
// former handler. Just the first line of Qt's text is quoted, so "no display\nReinstall..." is
// reported as "no display".
void startupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (gStartingGui && type == QtFatalMsg) {
        printLine(QStringLiteral("halverd edit: cannot open a display: the window system did not start (%1)")
                      .arg(message.section(u'\n', 0, 0).trimmed()));
        std::fflush(stderr);
        // Qt aborts the process once a handler returns from a fatal message, so this must not
        // return. _exit() also skips exit handlers and static destructors, which would otherwise
        // run with the application object half built.
        _exit(2);
    }
    if (gPreviousHandler) gPreviousHandler(type, context, message);
}

}  // namespace

// The lookup is passed in, so the rule can be tried with any set of variables. A platform name of
// blanks alone counts as unset, while DISPLAY and WAYLAND_DISPLAY count as soon as they are not
// empty.
std::optional<QString> displayUnavailableReason(const std::function<QByteArray(const char*)>& environment) {
    if (!environment("QT_QPA_PLATFORM").trimmed().isEmpty()) return std::nullopt;
    if (!environment("DISPLAY").isEmpty() || !environment("WAYLAND_DISPLAY").isEmpty()) return std::nullopt;
    return QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY is set (set QT_QPA_PLATFORM to choose a platform)");
}

int editCommand(const QStringList& args) {
    std::optional<QString> path;
    // The first argument that settles the matter wins: "--help --x" prints the help, "a b --help"
    // fails at b. A lone "-" is refused as an option, and a file whose name starts with a dash has
    // to be given as "./-name".
    for (const QString& arg : args) {
        if (arg == u"--help" || arg == u"-h") {
            std::fputs(kEditUsage, stdout);
            return 0;
        }
        if (arg.startsWith(u'-')) {
            printLine(QStringLiteral("halverd edit: unknown option %1 (see halverd edit --help)").arg(arg));
            return 2;
        }
        if (path) {
            printLine(QStringLiteral("halverd edit: one workflow at a time (see halverd edit --help)"));
            return 2;
        }
        path = arg;
    }

    if (auto reason = displayUnavailableReason([](const char* name) { return qgetenv(name); })) {
        printLine(QStringLiteral("halverd edit: cannot open a display: %1").arg(*reason));
        return 2;
    }

    // QApplication keeps a reference to argc and uses argv for its whole life, so these are static
    // and do not depend on this call's stack frame.
    static char programName[] = "halverd";
    static char* argv[] = {programName, nullptr};
    static int argc = 1;
    gPreviousHandler = qInstallMessageHandler(startupMessageHandler);
    // The flag covers the constructor alone, so a fatal message after startup is not mistaken for
    // a missing display.
    gStartingGui = true;
    QApplication app(argc, argv);
    gStartingGui = false;
    qInstallMessageHandler(gPreviousHandler);
    QApplication::setApplicationName(QStringLiteral("halverd"));
    QApplication::setApplicationDisplayName(QStringLiteral("halverd"));
    // The window belongs to the desktop launcher of that name.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.zelmor.halverd"));

    // The order of these locals matters: they are destroyed in reverse, so the window goes first,
    // then the loader it points to, and the application object last, after every widget.
    PluginLoader loader;
    QString error;
    std::unique_ptr<EditorWindow> window = EditorWindow::open(path, loader, &error);
    if (!window) {
        printLine(QStringLiteral("halverd edit: %1").arg(error));
        return 2;
    }
    window->showAndOpen();
    return app.exec();
}

}  // namespace halverd::host
