// `halverd edit [WORKFLOW]`: the editor window. The editor is a library of its own
// (libhalverd-editor.so, with the windowing toolkit), loaded only here, so that no other command
// maps a Gui, Widgets, X or OpenGL library.
#include "cli/Commands.h"
#include "core/InstallPaths.h"
#include "core/HostText.h"

#include <QFile>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace

std::optional<QString> displayUnavailableReason(const std::function<QByteArray(const char*)>& environment) {
    if (!environment("QT_QPA_PLATFORM").trimmed().isEmpty()) return std::nullopt;
    if (!environment("DISPLAY").isEmpty() || !environment("WAYLAND_DISPLAY").isEmpty()) return std::nullopt;
    return host::text("neither DISPLAY nor WAYLAND_DISPLAY is set (set QT_QPA_PLATFORM to choose a platform)");
}

int editCommand(const QStringList& args) {
    std::optional<QString> path;
    for (const QString& arg : args) {
        if (arg == u"--help" || arg == u"-h") return exitCode(printHelp(host::text(kEditUsage)));
        if (arg.startsWith(u'-')) {
            printLine(stderr, host::text("halverd edit: unknown option %1 (see halverd edit --help)").arg(arg));
            return exitCode(ExitStatus::BadUsage);
        }
        if (path) {
            printLine(stderr, host::text("halverd edit: one workflow at a time (see halverd edit --help)"));
            return exitCode(ExitStatus::BadUsage);
        }
        path = arg;
    }

    if (auto reason = displayUnavailableReason([](const char* name) { return qgetenv(name); })) {
        printLine(stderr, host::text("halverd edit: cannot open a display: %1").arg(*reason));
        return exitCode(ExitStatus::BadUsage);
    }

    const QString library = paths::libraryDirectory() + QStringLiteral("/libhalverd-editor.so");
    void* editor = dlopen(QFile::encodeName(library).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!editor) {
        const char* why = dlerror();
        printLine(stderr,
                  host::text("halverd edit: the editor is not installed: install the package halverd-editor (%1)")
                      .arg(QString::fromLocal8Bit(why ? why : "")));
        return exitCode(ExitStatus::BadUsage);
    }
    using EditorMain = int (*)(const char*);
    auto editorMain = reinterpret_cast<EditorMain>(dlsym(editor, "halverd_editor_main"));
    if (!editorMain) {
        printLine(stderr, host::text("halverd edit: %1 is no editor of this version").arg(library));
        return exitCode(ExitStatus::BadUsage);
    }
    const QByteArray workflow = path ? path->toUtf8() : QByteArray();
    return editorMain(path ? workflow.constData() : nullptr);
}

}  // namespace halverd::host
