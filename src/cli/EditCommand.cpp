// `halverd edit [WORKFLOW]`: the editor window. The editor is a library of its own
// (libhalverd-editor.so, with the windowing toolkit), loaded only here, so that no other command
// maps a Gui, Widgets, X or OpenGL library.
#include "cli/Commands.h"
#include "core/Expected.h"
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

// Reads variables only through the function passed in, so the answer depends on nothing else. A
// QT_QPA_PLATFORM of blanks alone counts as unset, while DISPLAY and WAYLAND_DISPLAY count as set
// as soon as they are not empty.
std::optional<QString> displayUnavailableReason(const std::function<QByteArray(const char*)>& environment) {
    if (!environment("QT_QPA_PLATFORM").trimmed().isEmpty()) return std::nullopt;
    if (!environment("DISPLAY").isEmpty() || !environment("WAYLAND_DISPLAY").isEmpty()) return std::nullopt;
    return host::text("neither DISPLAY nor WAYLAND_DISPLAY is set (set QT_QPA_PLATFORM to choose a platform)");
}

namespace {

using EditorMain = int (*)(const char*);

// The editor library's entry point, loaded from the installation.
CommandResult<EditorMain> loadEditor() {
    const QString library = paths::libraryDirectory() + QStringLiteral("/libhalverd-editor.so");
    // RTLD_NOW resolves the library's undefined symbols here, so a missing one is reported as a
    // load failure instead of stopping the editor midway. The handle is not closed after success,
    // because the function pointer returned below is valid only while the library stays mapped.
    void* editor = dlopen(QFile::encodeName(library).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!editor) {
        // dlerror describes the latest failure and may answer null, so it is read straight after
        // dlopen and replaced by an empty text when null.
        const char* why = dlerror();
        return refusal(host::text("edit: the editor is not installed: install the package halverd-editor (%1)")
                           .arg(QString::fromLocal8Bit(why ? why : "")));
    }
    auto editorMain = reinterpret_cast<EditorMain>(dlsym(editor, "halverd_editor_main"));
    if (!editorMain) return refusal(host::text("edit: %1 is no editor of this version").arg(library));
    return editorMain;
}

// The editor on the workflow, or on a new one; its exit status (it says itself why it stopped).
CommandResult<int> runEditor(const std::optional<QString>& path) {
    // Judged before loadEditor, so without a display the windowing libraries are never mapped and
    // the user reads about the display, not about the library.
    if (auto reason = displayUnavailableReason([](const char* name) { return qgetenv(name); }))
        return refusal(host::text("edit: cannot open a display: %1").arg(*reason));
    const EditorMain editorMain = HALVERD_TRY(loadEditor());
    // Kept in a named local because the editor gets a pointer into these bytes, which must stay
    // alive for the whole call.
    const QByteArray workflow = path ? path->toUtf8() : QByteArray();
    // Null stands for no WORKFLOW given; an empty argument still arrives as an empty string, not
    // as null.
    return editorMain(path ? workflow.constData() : nullptr);
}

}  // namespace

int editCommand(const QStringList& args) {
    const QString command = QStringLiteral("edit");
    std::optional<QString> path;
    // Arguments are judged from left to right and the first decisive one ends the command: "a
    // --help" prints the help, but "a b --help" is refused at "b". A lone "-" is refused as an
    // unknown option, so standard input cannot be named here.
    for (const QString& arg : args) {
        if (arg == u"--help" || arg == u"-h") return exitCode(printHelp(host::text(kEditUsage)));
        if (arg.startsWith(u'-'))
            return exitCode(finish(usageRefusal(command, host::text("unknown option %1").arg(arg))));
        if (path) return exitCode(finish(usageRefusal(command, host::text("one WORKFLOW at a time"))));
        path = arg;
    }
    CommandResult<int> status = runEditor(path);
    // The editor's own status is passed on unchanged; only a refusal from before it started goes
    // through finish.
    return status ? *status : exitCode(finish(status.fault()));
}

}  // namespace halverd::host
