// Feeds arbitrary bytes to what reads outside files: the property-list readers (documents and run
// inputs: the XML reader over QtCore's tokens and the binary one over the objects, each with its
// guards on depth, shared references, well-formedness and values that are not what they say)
// and the workflow document's checks. The corpus holds crafted lists that the guards refuse. Whatever the bytes,
// reading must answer a value or a one-line reason, never crash; and a value that was read must survive writing and
// reading again. An XML document is also read as a large one is, in small chunks: to the same value
// or the same fault.
#include "core/WorkflowDocument.h"
#include "core/PropertyList.h"
// The reader's internal entry points, which the core does not offer other targets.
#include "../src/core/PropertyListParts.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The same value, to the type and the bits of every number (a NaN is one too).
bool same(const halverd::Value& a, const halverd::Value& b) {
    if (a.type() != b.type()) return false;
    if (const double* x = a.real()) return std::memcmp(x, b.real(), sizeof *x) == 0;
    if (const halverd::Array* items = a.array()) {
        const halverd::Array& others = *b.array();
        if (items->size() != others.size()) return false;
        for (size_t i = 0; i < items->size(); ++i)
            if (!same((*items)[i], others[i])) return false;
        return true;
    }
    if (const halverd::Dictionary* entries = a.dictionary()) {
        const halverd::Dictionary& others = *b.dictionary();
        if (entries->size() != others.size()) return false;
        for (size_t i = 0; i < entries->size(); ++i)
            if (entries->at(i).first != others.at(i).first || !same(entries->at(i).second, others.at(i).second))
                return false;
        return true;
    }
    return a == b;
}

// Read in chunks (at most about three, of a size that varies with the input's): the same as one
// reader reads it.
void checkChunkedReading(const QByteArray& bytes, const halverd::Expected<halverd::Value>& whole) {
    const qsizetype chunkBytes = std::max<qsizetype>(bytes.size() / 3, 1 + bytes.size() % 61);
    halverd::plist::ChunkedReading how;
    const halverd::Expected<halverd::Value> chunked = halverd::plist::readXmlInChunks(bytes, chunkBytes, 1, &how);
    if (how.chunks < 2) return;  // read by one reader, as `whole` was
    if (bool(chunked) != bool(whole) ||
        (chunked ? !same(*chunked, *whole) : chunked.faultText() != whole.faultText())) {
        std::fprintf(stderr, "read in %zu chunks of %lld bytes (%zu taken): %s\nread whole: %s\n", how.chunks,
                     static_cast<long long>(chunkBytes), how.taken,
                     chunked ? "a value" : qPrintable(chunked.faultText()),
                     whole ? "a value" : qPrintable(whole.faultText()));
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    halverd::Expected<halverd::Value> value = halverd::propertyListFromData(bytes);
    // A document that is cut into chunks begins as XML does: `value` is what one XML reader read.
    if (!bytes.startsWith("bplist00")) checkChunkedReading(bytes, value);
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
