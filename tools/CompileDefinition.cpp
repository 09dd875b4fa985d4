// halverd-compile-definition SOURCE OUTPUT: an action bundle's definition as the bundle holds it
// once built and installed, a binary property list. Every command reads the definitions of the
// bundles up to the one it looks for, and the binary form reads in a small part of the time that
// the XML form takes. The source stays XML, for the people who change it. The output is written
// only when the source is a dictionary that reads back from the binary form as it was.
#include "core/FileManager.h"
#include "core/PropertyList.h"

#include <QString>

#include <cstdio>

namespace {

int fail(const QString& why) {
    std::fprintf(stderr, "halverd-compile-definition: %s\n", why.toLocal8Bit().constData());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace halverd;
    if (argc != 3) {
        std::fputs("usage: halverd-compile-definition SOURCE OUTPUT\n", stderr);
        return 2;
    }
    const QString source = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    const std::optional<QByteArray> bytes = FileManager::contentsAtPath(source);
    if (!bytes) return fail(source + QStringLiteral(": cannot be read"));
    const Expected<Value> definition = propertyListFromData(*bytes);
    if (!definition) return fail(source + QStringLiteral(": ") + definition.faultText());
    if (!definition->dictionary()) return fail(source + QStringLiteral(": the definition is no dictionary"));
    const QByteArray binary = dataFromPropertyList(*definition, PropertyListFormat::Binary);
    const Expected<Value> back = propertyListFromData(binary);
    if (!back || !(*back == *definition))
        return fail(source + QStringLiteral(": the binary form does not read back as the definition"));
    if (Expected<void> written = FileManager::writeFileAtomically(output, binary, 0644); !written)
        return fail(output + QStringLiteral(": ") + written.faultText());
    return 0;
}
