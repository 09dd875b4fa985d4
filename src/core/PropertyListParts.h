#pragma once
// What the property-list reader, its guards and the three writers share; not part of the core's
// public interface (PropertyList.h is).

#include "core/Expected.h"
#include "core/PropertyList.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <charconv>
#include <cstdint>
#include <optional>

namespace halverd::plist {

// Deeper documents are refused: nothing the product stores nests this far, and a limit keeps
// a hostile file from exhausting the stack in the conversion (or in the destruction of values).
constexpr int kMaxDepth = 512;

QString depthFault();

// --- Reading --------------------------------------------------------------------------------

// The root of an XML property list, read in one pass (PropertyListXmlReader.cpp).
Expected<Value> readXml(const QByteArray& bytes);
// The same, letting go of the text (emptied) piece by piece as it is read.
Expected<Value> readXml(QByteArray&& bytes);
// The root of a binary property list, read in one walk with its guards on depth, on containers
// that hold themselves and on the values that shared references build
// (PropertyListBinaryReader.cpp).
Expected<Value> readBinary(const QByteArray& bytes);

// --- Writing ------------------------------------------------------------------------------------

// Where a writer's bytes go: memory, or a device in chunks (never the whole text at once). The
// writers append to `out` and call spill() between values.
class Sink {
public:
    explicit Sink(QByteArray& memory) : out(memory) {}
    explicit Sink(QIODevice& device) : out(chunk_), device_(&device) { chunk_.reserve(kChunk * 2); }

    QByteArray& out;

    void spill() {
        if (due(out.size())) flush();
    }
    // Whether spill() would write what is held were `held` bytes held.
    bool due(qsizetype held) const { return device_ && held >= kChunk; }
    // Appends bytes made elsewhere after what is held; to the device straight away when there is
    // one, what is held first.
    void put(const QByteArray& bytes);
    // Bytes written so far, to the device and still held.
    uint64_t position() const { return flushed_ + uint64_t(out.size()); }
    // Writes what is held; the device's reason when any write fell short.
    Expected<void> finish();

private:
    static constexpr qsizetype kChunk = 1 << 16;
    void flush();
    void write(const QByteArray& bytes);

    QByteArray chunk_;
    QIODevice* device_ = nullptr;
    uint64_t flushed_ = 0;
    QString failure_;
};

template <typename T>
void appendNumber(QByteArray& out, T n) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    out.append(buffer, end - buffer);
}

// A fault with the reason when a string or key holds what XML cannot (PropertyListXmlWriter.cpp).
// A long root array (the items of a run) is written in blocks of items on several threads, each
// into a buffer of its own, and the blocks go to the sink in order, a few per thread at a time.
Expected<void> writeXml(Sink& sink, const Value& root, const PropertyListProgress& progress);
// PropertyListBinaryWriter.cpp
void writeBinary(Sink& sink, const Value& root, const PropertyListProgress& progress);
// PropertyListJsonWriter.cpp
void writeJson(Sink& sink, const Value& root, const PropertyListProgress& progress);

// How a long root array is written in blocks, for tests: the calling thread writes the first
// `leadItems` items, then `threads` threads write the rest in blocks of `blockItems` (otherwise
// the calling thread goes on in blocks once the items make a few megabytes).
struct BlockWriting {
    size_t leadItems = 0;
    size_t blockItems = 1;
    int threads = 1;
};
// For tests only: writes with these settings from now on (none: the measured ones again).
void setBlockWritingForTests(std::optional<BlockWriting> settings);

}  // namespace halverd::plist
