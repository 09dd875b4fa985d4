// Feeds arbitrary bytes to what reads outside files: the property-list readers (documents and run
// inputs: the XML reader over QtCore's tokens and the binary one over the objects, each with its
// guards on depth, shared references, well-formedness and values that are not what they say)
// and the workflow document's checks. The corpus holds crafted lists that the guards refuse. Whatever the bytes,
// reading must answer a value or a one-line reason, never crash; and a value that was read must survive writing and
// reading again.
#include "core/WorkflowDocument.h"
#include "core/PropertyList.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Values written and read back again at most: a few hundred bytes that share containers may
// build up to the readers' budget of a million values, and writing those three times and
// reading them twice would take seconds for one input. Reading them, guards and all, is what
// matters; writing is tried on all smaller values.
constexpr size_t kRoundTripValues = 50000;

size_t valuesUpTo(const halverd::Value& value, size_t limit) {
    size_t n = 1;
    if (const halverd::Array* items = value.array()) {
        for (const halverd::Value& item : *items)
            if ((n += valuesUpTo(item, limit - std::min(n, limit))) >= limit) return limit;
    } else if (const halverd::Dictionary* entries = value.dictionary()) {
        for (const auto& entry : *entries)
            if ((n += 1 + valuesUpTo(entry.second, limit - std::min(n, limit))) >= limit) return limit;
    }
    return std::min(n, limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    halverd::Expected<halverd::Value> value = halverd::propertyListFromData(bytes);
    if (!value) {
        if (value.faultText().isEmpty() || value.faultText().contains(u'\n')) std::abort();
        return 0;
    }
    if (valuesUpTo(*value, kRoundTripValues) >= kRoundTripValues) return 0;
    halverd::Expected<halverd::WorkflowDocument> document = halverd::WorkflowDocument::fromValue(*value);
    if (document) {
        for (size_t i = 0; i < document->actionCount(); ++i) (void)document->parameters(i);
        (void)document->toData();
    }
    for (auto format : {halverd::PropertyListFormat::Xml, halverd::PropertyListFormat::Binary}) {
        const QByteArray written = halverd::dataFromPropertyList(*value, format);
        if (written.isEmpty()) continue;  // a root that has no form (an empty container is still written)
        if (halverd::Expected<halverd::Value> back = halverd::propertyListFromData(written); !back) {
            std::fprintf(stderr, "written as %s, not read back: %s\n",
                         format == halverd::PropertyListFormat::Xml ? "XML" : "binary", qPrintable(back.faultText()));
            std::abort();
        }
    }
    (void)halverd::dataFromPropertyList(*value, halverd::PropertyListFormat::Json);
    return 0;
}
