#pragma once
// What the property-list reader, its guards and the three writers share; not part of the core's
// public interface (PropertyList.h is).

#include "core/Expected.h"
#include "core/PropertyList.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <charconv>
#include <cstddef>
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
// The same value or the same fault, read as a large document is whatever its size: in chunks of
// about `chunkBytes` on up to `threads` threads when its root is an array of items; the tests
// and the fuzzer give it small chunks. `how` is told how it was read.
struct ChunkedReading {
    size_t chunks = 1;  // the chunks it was cut into
    size_t taken = 0;   // those whose items were taken as their own readers read them
};
Expected<Value> readXmlInChunks(const QByteArray& bytes, qsizetype chunkBytes, int threads,
                                ChunkedReading* how = nullptr);
Expected<Value> readXmlInChunks(QByteArray&& bytes, qsizetype chunkBytes, int threads, ChunkedReading* how = nullptr);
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
        if (device_ && out.size() >= kChunk) flush();
    }
    // Bytes written so far, to the device and still held.
    uint64_t position() const { return flushed_ + uint64_t(out.size()); }
    // Writes what is held; the device's reason when any write fell short.
    Expected<void> finish();

private:
    static constexpr qsizetype kChunk = 1 << 16;
    void flush();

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
Expected<void> writeXml(Sink& sink, const Value& root, const PropertyListProgress& progress);
// PropertyListBinaryWriter.cpp
void writeBinary(Sink& sink, const Value& root, const PropertyListProgress& progress);
// PropertyListJsonWriter.cpp
void writeJson(Sink& sink, const Value& root, const PropertyListProgress& progress);

}  // namespace halverd::plist
