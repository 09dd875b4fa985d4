// `halverd show`: the workflow document, a stored password only as its placeholder.
#include "cli/CommandWorkflow.h"
#include "cli/Commands.h"
#include "core/HostText.h"

namespace halverd::host {

namespace {

const char kShowHelp[] =
    "usage: halverd show WORKFLOW [--format xml|json]\n"
    "\n"
    "Prints the workflow document, XML by default. A stored password is shown only as its\n"
    "placeholder. WORKFLOW '-' reads the document from standard input.\n";

CommandResult<void> showWorkflow(const Options& options) {
    const QString command = QStringLiteral("show");
    if (options.positional.size() != 1) return usageRefusal(command, host::text("expected one WORKFLOW"));
    PropertyListFormat format = PropertyListFormat::Xml;
    if (auto name = options.value(u"format")) {
        auto named = formatNamed(*name, false);
        if (!named) return usageRefusal(command, host::text("unknown format '%1' (xml or json)").arg(*name));
        format = *named;
    }
    Expected<WorkflowDocument> document = WorkflowSession::readDocument(options.positional.front());
    if (!document) return refusal(document.faultText());
    // A password in the clear, as a hand-edited document may hold one, is never shown.
    for (size_t i = 0; i < document->actionCount(); ++i) {
        Dictionary parameters = document->parameters(i);
        if (!holdsClearPassword(parameters)) continue;
        parameters.set(QString::fromUtf16(kPasswordKey), passwordPlaceholder());
        document->setParameters(i, std::move(parameters));
    }
    QByteArray bytes;
    if (format == PropertyListFormat::Xml) {
        // A document read from a binary file may hold a text that XML cannot: say so rather
        // than print nothing.
        Expected<QByteArray> xml = document->toCheckedData();
        if (!xml)
            return refusal(host::text("%1: cannot be shown as XML: %2 (--format json can show it)")
                               .arg(options.positional.front(), xml.faultText()));
        bytes = std::move(*xml);
    } else {
        bytes = dataFromPropertyList(Value(document->root()), format);
    }
    if (!writeStandardOutput(bytes)) return standardOutputRefusal();
    return {};
}

ExitStatus run(const Options& options) { return finish(showWorkflow(options)); }

}  // namespace

const Command& showCommand() {
    static const Command command{"show", kShowHelp, {{"format"}, {}, {}}, run, true};
    return command;
}

}  // namespace halverd::host
