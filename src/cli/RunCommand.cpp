// `halverd run`: the workflow's actions over the input items; the resulting items written out.
#include "cli/CommandWorkflow.h"
#include "cli/Commands.h"
#include "cli/ProgressLine.h"
#include "core/PropertyList.h"
#include "core/VariableReference.h"
#include "core/HostText.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halverd::host {

namespace {

const char kRunHelp[] =
    "usage: halverd run WORKFLOW [--input FILE|-] [--output FILE|-] [--format xml|binary|json] [--env]\n"
    "\n"
    "Runs the workflow's actions in order, each on the output of the one before, and writes the\n"
    "resulting items. The workflow document itself is never written; WORKFLOW '-' reads it from\n"
    "standard input (then --input cannot be '-' too).\n"
    "\n"
    "  --input FILE|-     the items, a property list (XML or binary); '-' reads standard input.\n"
    "                     Without it the input is an array holding one empty dictionary.\n"
    "  --output FILE|-    where the items go (default: standard output). A file is replaced\n"
    "                     atomically, and only when every action succeeded; a new one is\n"
    "                     readable by its owner only. A device, named pipe or socket is\n"
    "                     written straight through.\n"
    "  --format FORMAT    xml (default), binary or json (data as base64 strings, dates as ISO 8601);\n"
    "                     binary items go to a terminal only with '--output -'\n"
    "  --env              replace every string parameter that is a whole $(NAME) with the\n"
    "                     environment variable NAME before the run (an unset NAME is an error);\n"
    "                     without it a workflow holding $(NAME) is refused\n"
    "\n"
    "A stored password is decrypted with the key file HALVERD_KEY_FILE, by default\n"
    "$XDG_CONFIG_HOME/halverd/crypto.key (~/.config/halverd/crypto.key): the one 'halverd set\n"
    "--password' encrypted it with. Under sudo the default is root's file: give the user's\n"
    "(sudo HALVERD_KEY_FILE=$HOME/.config/halverd/crypto.key halverd run ...).\n"
    "\n"
    "Activity-log lines go to standard error, and so does a progress line for more than 5000 items\n"
    "when it is a terminal. Exit status: 0 success; 1 an action failed (its message on standard\n"
    "error, nothing written); 2 bad usage or an unreadable or invalid file.\n";

const QString kCommand = QStringLiteral("run");

struct RunRequest {
    QString workflowPath;
    std::optional<QString> inputPath;
    std::optional<QString> outputPath;
    PropertyListFormat format = PropertyListFormat::Xml;
    bool environment = false;

    bool toStandardOutput() const { return !outputPath || *outputPath == u"-"; }
};

// Whether both paths name one existing file (through links). Two paths of one file need not be
// one path: this is only the quick look that rules out the others, where nothing is resolved.
bool isSameFile(const QString& one, const QString& other) {
    struct stat a {
    }, b{};
    return ::stat(QFile::encodeName(one).constData(), &a) == 0 &&
           ::stat(QFile::encodeName(other).constData(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The request the options make, or the usage error.
CommandResult<RunRequest> parseRequest(const Options& options) {
    RunRequest request;
    if (options.positional.size() != 1) return usageRefusal(kCommand, host::text("expected one WORKFLOW"));
    request.workflowPath = options.positional.front();
    if (auto name = options.value(u"format")) {
        auto named = formatNamed(*name, true);
        if (!named) return usageRefusal(kCommand, host::text("unknown format '%1' (xml, binary or json)").arg(*name));
        request.format = *named;
    }
    request.inputPath = options.value(u"input");
    request.outputPath = options.value(u"output");
    request.environment = options.flag(u"env");
    if ((request.inputPath && request.inputPath->isEmpty()) || (request.outputPath && request.outputPath->isEmpty()))
        return usageRefusal(kCommand, host::text("an empty file name"));
    if (request.workflowPath == kStandardInput && request.inputPath == kStandardInput)
        return usageRefusal(kCommand, host::text("the workflow and the input cannot both be standard input"));
    // Binary items would garble a terminal; '--output -' says that they are meant for it.
    if (request.format == PropertyListFormat::Binary && !request.outputPath && isatty(STDOUT_FILENO))
        return usageRefusal(kCommand, host::text("binary output is not written to a terminal; give --output FILE, "
                                                 "or --output - to write it there all the same"));
    // The run never writes the workflow, not even when asked to put its items in its place.
    const std::optional<QString>& out = request.outputPath;
    if (out && *out != u"-" && request.workflowPath != kStandardInput && isSameFile(*out, request.workflowPath) &&
        QFileInfo(*out).canonicalFilePath() == QFileInfo(request.workflowPath).canonicalFilePath())
        return refusal(host::text("%1: is the workflow itself; the run never writes the workflow").arg(*out));
    // A malformed automatic-login key would give every record a blob that the image cannot
    // read, so the run refuses it rather than fall back.
    if (Expected<void> key = WorkflowSession::checkAutologinKey(); !key) return refusal(key.faultText());
    return request;
}

// Without --env a whole "$(NAME)" stays the reference itself: a password that has no encryption,
// a name or a folder that is no value of its own. The run is refused before it starts, saying
// how to fill it.
CommandResult<void> refuseUnfilledReferences(WorkflowSession& session, const QString& place) {
    for (size_t i = 0; i < session.actionCount(); ++i) {
        for (const auto& [key, value] : session.action(i).parameters()) {
            const std::optional<QString> text = value.string();
            const std::optional<QString> name = text ? variableReferenceName(*text) : std::nullopt;
            if (!name) continue;
            return refusal(host::text("%1: action %2: parameter \"%3\" is the variable reference %4; run with --env to "
                                      "fill it from the environment variable %5 (nothing was run)")
                               .arg(place)
                               .arg(i)
                               .arg(key.view(), *text, *name));
        }
    }
    return {};
}

// The input items: the file's, standard input's, or an array holding one empty dictionary.
CommandResult<Value> readInput(const RunRequest& request) {
    if (!request.inputPath) return Value(Array{Value(Dictionary{})});
    const QString& path = *request.inputPath;
    const bool standardInput = path == u"-";
    const QString name = standardInput ? host::text("standard input") : path;
    // The file is read in one look; only a failure looks at the path again, to say why.
    std::optional<QByteArray> bytes =
        standardInput ? FileManager::contentsOfDescriptor(STDIN_FILENO) : FileManager::contentsAtPath(path);
    if (!bytes && !standardInput && QFileInfo(path).isDir())
        return refusal(host::text("%1: is a folder, not a property list").arg(name));
    if (!bytes && !standardInput && !QFileInfo::exists(path)) return refusal(host::text("%1: no such file").arg(name));
    if (!bytes) return refusal(host::text("%1: cannot be read").arg(name));
    Expected<Value> parsed = propertyListFromData(std::move(*bytes));
    if (!parsed) return refusal(host::text("%1: unreadable input: %2").arg(name, parsed.faultText()));
    return std::move(*parsed);
}

// Runs every action in order, each on the items of the one before; the items are the result.
CommandResult<Value> runActions(WorkflowSession& session, Value items, ProgressLine& progress) {
    ActivityLog log;
    WorkflowSession::RunObserver observer;
    observer.willRun = [&](size_t index) {
        log.hold();
        // The phase's name is made only for a line that shows: it is a text of the host's
        // catalog, which a run that shows nothing need not open.
        if (progress.shown())
            progress.phase(host::text("running %1").arg(session.document().bundleIdentifier(index)), false);
    };
    observer.didRun = [&](size_t, const Error& error) {
        progress.finish();
        log.release(error.localizedDescription().trimmed());
    };
    Expected<Value> result = session.run(std::move(items), observer);
    if (!result) {
        Refusal failed = refusal(result.faultText(), ExitStatus::ActionFailed);
        if (session.failure() && !session.failure()->noResult)
            if (auto why = session.whyPasswordFailed(session.failure()->index)) failed.followUp = *why;
        return failed;
    }
    return std::move(*result);
}

// Writes the items where the request says, as they are written, never as one whole text.
CommandResult<void> writeItems(const RunRequest& request, const Value& items, ProgressLine& progress) {
    auto xmlCannotHold = [&](const QString& why) {
        return refusal(host::text("%1: the items cannot be written as XML: %2; nothing was written "
                                  "(--format binary or json can hold them)")
                           .arg(request.workflowPath, why));
    };
    bool contentFault = false;
    const PropertyListProgress written = [&](size_t done) { progress.update(done); };
    auto produce = [&](QIODevice& device) -> Expected<void> {
        if (progress.shown()) progress.phase(host::text("writing"), true);
        Expected<void> done =
            writePropertyList(items, request.format, device, progress.shown() ? written : PropertyListProgress());
        progress.finish();
        // The writer stops at the first text that XML cannot hold, and a device that fails keeps
        // it writing to the end: a text that XML cannot hold is what the fault is about.
        if (!done && request.format == PropertyListFormat::Xml) contentFault = whyXmlCannotHold(items).has_value();
        return done;
    };
    // What went to standard output, a device or a pipe cannot be taken back: there the characters
    // are checked first. A file is written atomically, and the writer's own check suffices.
    const bool standardOutput = request.toStandardOutput();
    if (request.format == PropertyListFormat::Xml &&
        (standardOutput || FileManager::writesStraightThrough(*request.outputPath))) {
        if (auto why = whyXmlCannotHold(items)) return xmlCannotHold(*why);
    }
    if (standardOutput) {
        std::fflush(stdout);
        QFile out;
        if (!out.open(STDOUT_FILENO, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
            return standardOutputRefusal(out.errorString());
        if (Expected<void> written = produce(out); !written) return standardOutputRefusal(written.faultText());
        return {};
    }
    // The records carry the automatic-login blob, which the key turns back into the password:
    // a new output file is the user's alone. One that exists keeps its mode.
    if (Expected<void> saved = FileManager::writeFileAtomically(*request.outputPath, produce, 0600); !saved) {
        if (contentFault) return xmlCannotHold(saved.faultText());
        return refusal(host::text("%1: cannot be written: %2").arg(*request.outputPath, saved.faultText()));
    }
    return {};
}

// Whether a record of the items carries an automatic-login blob: the password, combined with a
// key that is public unless the setting names another.
bool carriesAutologinBlobs(const Value& items) {
    const Array* list = items.array();
    if (!list) return false;
    for (const Value& item : *list) {
        const Value* records = item.dictionary() ? item.dictionary()->find(u"kUserArrayKey") : nullptr;
        if (!records || !records->array()) continue;
        for (const Value& record : *records->array())
            if (record.dictionary() && record.dictionary()->contains(u"autologinDataBlob")) return true;
    }
    return false;
}

// Whether the output file, of that status, is a terminal (/dev/tty, /dev/pts/N, /dev/stdout on one).
bool namesTerminal(const QByteArray& native, const struct stat& status) {
    if (!S_ISCHR(status.st_mode)) return false;
    const int fd = ::open(native.constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool terminal = isatty(fd);
    ::close(fd);
    return terminal;
}

// A terminal shows (and logs) what reaches it: blobs go there only when '--output -' asks for
// it, also when a file name names the terminal. A file that group or others can read keeps its mode, with a warning.
// The items are looked through only where the output is such a place.
CommandResult<void> guardAutologinBlobs(const RunRequest& request, const Value& items) {
    const bool toFile = !request.toStandardOutput();
    const QByteArray native = toFile ? QFile::encodeName(*request.outputPath) : QByteArray();
    struct stat status {};
    const bool found = toFile && ::stat(native.constData(), &status) == 0;
    if ((!request.outputPath && isatty(STDOUT_FILENO)) || (found && namesTerminal(native, status))) {
        if (!carriesAutologinBlobs(items)) return {};
        return usageRefusal(kCommand, host::text("the records carry automatic-login blobs, which give the password "
                                                 "back, and are not written to a terminal; give --output FILE, or "
                                                 "--output - to write them there all the same"));
    }
    if (found && S_ISREG(status.st_mode) && (status.st_mode & (S_IRGRP | S_IROTH)) && carriesAutologinBlobs(items))
        printLine(stderr,
                  host::text("halverd: run: warning: %1 can be read by others than its owner (mode %2), and "
                             "the records carry automatic-login blobs, which give the password back; "
                             "make it 0600")
                      .arg(*request.outputPath, QString::number(status.st_mode & 07777, 8).rightJustified(4, u'0')));
    return {};
}

// The items of a run are not freed one by one when it ends: the exit gives their memory back at
// once (a million items take a good part of a second to free). Their output is written, synced
// and closed by then. They stay reachable from here, so a leak checker does not count them.
void keepUntilExit(Value items) {
    static Value* const kept = new Value;
    *kept = std::move(items);
}

CommandResult<void> runWorkflow(const Options& options) {
    const RunRequest request = HALVERD_TRY(parseRequest(options));
    WorkflowSession session;
    if (Expected<void> loaded = session.load(request.workflowPath); !loaded) return refusal(loaded.faultText());
    if (request.environment) {
        if (Expected<void> filled = session.substituteEnvironment(); !filled) return refusal(filled.faultText());
    } else {
        HALVERD_TRY(refuseUnfilledReferences(session, request.workflowPath));
    }
    if (Expected<void> checked = session.checkPasswordPlaceholders(); !checked) return refusal(checked.faultText());
    Value items = HALVERD_TRY(readInput(request));
    ProgressLine progress(items.array() ? items.array()->size() : 0);
    items = HALVERD_TRY(runActions(session, std::move(items), progress));
    HALVERD_TRY(guardAutologinBlobs(request, items));
    CommandResult<void> written = writeItems(request, items, progress);
    keepUntilExit(std::move(items));
    return written;
}

ExitStatus run(const Options& options) { return finish(runWorkflow(options)); }

}  // namespace

const Command& runCommand() {
    static const Command command{"run", kRunHelp, {{"input", "output", "format"}, {"env"}, {}}, run, true};
    return command;
}

}  // namespace halverd::host
