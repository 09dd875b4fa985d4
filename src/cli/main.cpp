// halverd: the workflow host's command line. Parses the command's name and dispatches through
// the table of commands; each command lives in a file of its own (src/cli/Commands.h).
#include "cli/CommandWorkflow.h"
#include "cli/Commands.h"

#include "halverd/BuildPaths.h"
#include "core/FileManager.h"
#include "core/HostText.h"

#include <QStringDecoder>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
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
    "      [--password-reference NAME]\n"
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
    "  help [COMMAND]       this help, or the help of COMMAND\n"
    "\n"
    "  --help, -h           this help; 'halverd help COMMAND' (or 'halverd COMMAND --help') for\n"
    "                       one command\n"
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
    "  HALVERD_KEY_FILE        the key of the password encryption (default\n"
    "                          $XDG_CONFIG_HOME/halverd/crypto.key, or ~/.config/halverd/crypto.key:\n"
    "                          under sudo that is root's, not the calling user's)\n"
    "  HALVERD_AUTOLOGIN_KEY   the automatic-login key (22 hex digits)\n"
    "  HALVERD_TRACE           journal, stderr, file:PATH or off\n"
    "  HALVERD_TOOL_TIMEOUT    the seconds an outside tool may run (default 60)\n"
    "  HALVERD_LOCK_TIMEOUT    the seconds to wait for an image that another run has locked\n"
    "                          (default 60)\n"
    "  HALVERD_SSH_KEYGEN      the program that checks SSH keys (default /usr/bin/ssh-keygen)\n";

// A command of the table: one whose options the table parses, or one that reads its own
// arguments and makes the application object it needs itself (languages, edit).
struct Entry {
    const char* name;
    const Command& (*parsed)();
    int (*ownArguments)(const QStringList& args);
};

int helpCommand(const QStringList& args);

const Entry kCommands[] = {
    {"run", runCommand, nullptr},       {"new", newCommand, nullptr},         {"set", setCommand, nullptr},
    {"update", updateCommand, nullptr}, {"show", showCommand, nullptr},       {"add", addCommand, nullptr},
    {"remove", removeCommand, nullptr}, {"export", exportCommand, nullptr},   {"languages", nullptr, languagesCommand},
    {"edit", nullptr, editCommand},     {"actions", actionsCommand, nullptr}, {"help", nullptr, helpCommand},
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

const char kHelpHelp[] =
    "usage: halverd help [COMMAND]\n"
    "\n"
    "Prints the help of halverd, or the help of COMMAND (as 'halverd COMMAND --help' does).\n";

// `halverd help [COMMAND]`: the program's help, or a command's, as its --help prints it.
int helpCommand(const QStringList& args) {
    if (args.isEmpty()) return exitCode(printHelp(host::text(kUsage)));
    const QString& name = args.front();
    if (name == u"--help" || name == u"-h" || (name == u"help" && args.size() == 1))
        return exitCode(printHelp(host::text(kHelpHelp)));
    if (args.size() > 1)
        return exitCode(
            usageError(QStringLiteral("help"), host::text("one COMMAND at a time, not '%1'").arg(args.join(u' '))));
    for (const Entry& entry : kCommands) {
        if (name != QLatin1String(entry.name)) continue;
        if (entry.ownArguments) return entry.ownArguments(QStringList{QStringLiteral("--help")});
        return exitCode(printHelp(host::text(entry.parsed().help)));
    }
    return exitCode(usageError(QStringLiteral("help"),
                               host::text("unknown command '%1' (the commands: see 'halverd help')").arg(name)));
}

// The settings that name files and folders. Bytes that are no UTF-8 text would name another
// file (each bad byte made U+FFFD): a key file made, or looked for, under a name nobody gave.
// The first such variable, or nothing.
std::optional<const char*> undecodableSetting() {
    for (const char* name : {"HALVERD_KEY_FILE", "HALVERD_PLUGIN_PATH", "HALVERD_USER_PICTURES",
                             "HALVERD_LANGUAGE_LIST", "HALVERD_TRACE", "XDG_CONFIG_HOME", "HOME"}) {
        const char* value = std::getenv(name);
        if (!value) continue;
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString decoded = decoder(QByteArrayView(value));  // decoded here, where the error shows
        if (decoder.hasError()) return name;
    }
    return std::nullopt;
}

// The commands run on machines without a display, and need no application object either: they
// run no event loop, and Qt's texts, files and locale (QLocale reads the environment) work
// without one. Of the C library's locale they use two categories, which are taken from the
// environment as an application object would take them: the character set (how the C library
// and other libraries convert text) and the language of system messages (strerror, the texts of
// the libraries). Nothing here reads the others (numbers, dates, collation, paper, ...), and each
// costs the loading of a file or more, at every start.
void takeLocaleFromEnvironment() {
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
}

ExitStatus dispatch(const Command& entry, const QStringList& args) {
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
    takeLocaleFromEnvironment();
    try {
        return entry.run(*options);
    } catch (const std::exception& e) {
        // Nothing has been written at this point: every write is the last step of a command.
        return finish(refusal(host::text("%1: unexpected failure: %2").arg(name, QString::fromLocal8Bit(e.what()))));
    }
}

// A standard descriptor that the caller closed would be the next file opened (the event
// loop's, a temporary file), and what is meant for standard output or error would go there.
// Each is held by /dev/null opened the other way, so that using it fails as on the closed one.
void holdClosedStandardDescriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

int main(int argc, char** argv) {
    holdClosedStandardDescriptors();
    // A file-size limit shows as a failed write (EFBIG), reported like a full disk, instead of
    // a signal that ends the program part-way.
    std::signal(SIGXFSZ, SIG_IGN);
    // A run that a pipeline's time limit or a Ctrl-C ends leaves no temporary file behind.
    FileManager::removeTemporaryFilesOnTermination();
    QStringList args;
    if (std::optional<int> bad = decodeArguments(argc, argv, args))
        return exitCode(
            finish(refusal(host::text("argument %1 ('%2') is not valid UTF-8 text, and would not be kept as it is; "
                                      "rename the file or give the value as UTF-8")
                               .arg(*bad)
                               .arg(QString::fromUtf8(argv[*bad])))));
    if (args.isEmpty()) {
        std::fputs(host::text(kUsage).toUtf8().constData(), stderr);
        return exitCode(ExitStatus::BadUsage);
    }
    const QString name = args.takeFirst();
    if (name == u"--help" || name == u"-h") return exitCode(printHelp(host::text(kUsage)));
    if (name == u"--version")
        return exitCode(printHelp(QStringLiteral("halverd %1\n").arg(QLatin1String(paths::kVersion))));
    if (std::optional<const char*> setting = undecodableSetting())
        return exitCode(
            finish(refusal(host::text("the environment variable %1 ('%2') is not valid UTF-8 text, and the file it "
                                      "names would not be found under its name; give the path as UTF-8")
                               .arg(QString::fromLatin1(*setting), QString::fromUtf8(std::getenv(*setting))))));
    for (const Entry& entry : kCommands) {
        if (name != QLatin1String(entry.name)) continue;
        if (entry.ownArguments) return entry.ownArguments(args);
        return exitCode(dispatch(entry.parsed(), args));
    }
    return exitCode(finish(refusal(host::text("unknown command '%1' (see 'halverd --help')").arg(name))));
}

}  // namespace
}  // namespace halverd::host

int main(int argc, char** argv) { return halverd::host::main(argc, argv); }
