// halverd: the workflow host's command line. Parses the command's name and dispatches through
// the table of commands; each command lives in a file of its own (src/cli/Commands.h).
#include "cli/CommandWorkflow.h"
#include "cli/Commands.h"

#include "halverd/BuildPaths.h"
#include "core/HostText.h"

#include <QCoreApplication>
#include <QStringDecoder>

#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>

namespace halverd::host {
namespace {

const char kUsage[] =
    "usage: halverd COMMAND [ARGUMENTS]\n"
    "\n"
    "The workflow host for building system images, with its add-user action.\n"
    "\n"
    "Commands:\n"
    "  run WORKFLOW [--input FILE|-] [--output FILE|-] [--format xml|binary|json] [--env]\n"
    "                       run the workflow's actions over the input items\n"
    "  new WORKFLOW [--force]\n"
    "                       make a workflow holding one add-user action\n"
    "  set WORKFLOW [--action N] [KEY=VALUE]... [--bool KEY=yes|no]... [--unset KEY]... [--password]\n"
    "                       change an action's parameters\n"
    "  update WORKFLOW      bring every action's parameters up to date (encrypts a new password)\n"
    "  show WORKFLOW [--format xml|json]\n"
    "                       print the workflow document (a password only as its placeholder)\n"
    "  add WORKFLOW BUNDLE-ID [--at N]\n"
    "                       add an action (at the end, or before action N)\n"
    "  remove WORKFLOW N    remove action N\n"
    "  export WORKFLOW --as cloud-init|systemd-user [--action N] [--output FILE|-]\n"
    "                       write the add-user action's account for cloud-init or systemd\n"
    "  languages            list the languages of the add-user form\n"
    "  edit [WORKFLOW]      open the workflow in the editor window\n"
    "  actions              list the action plug-ins found\n"
    "\n"
    "  --help, -h           this help; 'halverd COMMAND --help' for one command\n"
    "  --version            the version\n"
    "\n"
    "Options are spelt out (--NAME VALUE or --NAME=VALUE; '--' ends them); -h is the only short\n"
    "one. WORKFLOW '-' reads the document from standard input (run, show, export).\n"
    "\n"
    "Exit status: 0 success; 1 an action's run failed; 2 bad usage, or an unreadable or invalid\n"
    "document or input.\n"
    "\n"
    "Settings (environment):\n"
    "  HALVERD_PLUGIN_PATH     where action plug-ins are found (colon-separated)\n"
    "  HALVERD_USER_PICTURES   the stock picture folder\n"
    "  HALVERD_LANGUAGE_LIST   the language list file\n"
    "  HALVERD_KEY_FILE        the key of the password encryption\n"
    "  HALVERD_AUTOLOGIN_KEY   the automatic-login key (22 hex digits)\n"
    "  HALVERD_TRACE           journal, stderr, file:PATH or off\n"
    "  HALVERD_SHADOW_TOOLS    the folder of useradd and chpasswd (default /usr/sbin)\n"
    "  HALVERD_TOOL_TIMEOUT    the seconds an outside tool may run (default 60)\n";

// A command of the table: one whose options the table parses, or one that reads its own
// arguments and makes the application object it needs itself (languages, edit).
struct Entry {
    const char* name;
    const Command& (*parsed)();
    int (*ownArguments)(const QStringList& args);
};

const Entry kCommands[] = {
    {"run", runCommand, nullptr},         {"new", newCommand, nullptr},       {"set", setCommand, nullptr},
    {"update", updateCommand, nullptr},   {"show", showCommand, nullptr},     {"add", addCommand, nullptr},
    {"remove", removeCommand, nullptr},   {"export", exportCommand, nullptr}, {"languages", nullptr, languagesCommand},
    {"edit", nullptr, editCommand},       {"actions", actionsCommand, nullptr},
};

// The arguments as text. One whose bytes are no UTF-8 text would be changed on the way (each bad
// byte made U+FFFD): a file of another name, a value nobody gave. It is refused; the answer is
// the index of the first such argument.
std::optional<int> decodeArguments(int argc, char** argv, QStringList& args) {
    for (int i = 1; i < argc; ++i) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString arg = decoder(QByteArrayView(argv[i]));
        if (decoder.hasError()) return i;
        args.append(std::move(arg));
    }
    return std::nullopt;
}

ExitStatus dispatch(const Command& entry, const QStringList& args, int argc, char** argv) {
    const QString name = QString::fromLatin1(entry.name);
    Expected<Options> options = parseOptions(args, entry.rules);
    if (options && options->help) return printHelp(host::text(entry.help));
    if (!options) return usageError(name, options.faultText());
    const QStringList& positional = options->positional;
    if (name != u"actions" && !positional.isEmpty() && positional.front().isEmpty())
        return usageError(name, host::text("WORKFLOW is an empty file name"));
    // Standard input can be read, not saved to: only run and show (and export) take "-".
    if (!entry.readsOnly && !positional.isEmpty() && positional.front() == kStandardInput)
        return usageError(name, host::text("WORKFLOW '-' (standard input) cannot be saved to; give the "
                                               "workflow's file (./- for a file named '-')"));
    // No GUI: the commands run on machines without a display.
    QCoreApplication app(argc, argv);
    try {
        return entry.run(*options);
    } catch (const std::exception& e) {
        // Nothing has been written at this point: every write is the last step of a command.
        return fail(host::text("%1: unexpected failure: %2").arg(name, QString::fromLocal8Bit(e.what())));
    }
}

int main(int argc, char** argv) {
    // A file-size limit shows as a failed write (EFBIG), reported like a full disk, instead of
    // a signal that ends the program part-way.
    std::signal(SIGXFSZ, SIG_IGN);
    QStringList args;
    if (std::optional<int> bad = decodeArguments(argc, argv, args))
        return exitCode(fail(host::text("argument %1 ('%2') is not valid UTF-8 text, and would not be kept as it is; "
                                        "rename the file or give the value as UTF-8")
                                 .arg(*bad)
                                 .arg(QString::fromUtf8(argv[*bad]))));
    if (args.isEmpty()) {
        std::fputs(host::text(kUsage).toUtf8().constData(), stderr);
        return exitCode(ExitStatus::BadUsage);
    }
    const QString name = args.takeFirst();
    if (name == u"--help" || name == u"-h") return exitCode(printHelp(host::text(kUsage)));
    if (name == u"--version") return exitCode(printHelp(QStringLiteral("halverd %1\n").arg(QLatin1String(paths::kVersion))));
    for (const Entry& entry : kCommands) {
        if (name != QLatin1String(entry.name)) continue;
        if (entry.ownArguments) return entry.ownArguments(args);
        return exitCode(dispatch(entry.parsed(), args, argc, argv));
    }
    return exitCode(fail(host::text("unknown command '%1' (see 'halverd --help')").arg(name)));
}

}  // namespace
}  // namespace halverd::host

int main(int argc, char** argv) { return halverd::host::main(argc, argv); }
