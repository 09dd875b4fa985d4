#pragma once
// What the property-list reader, its guards and the three writers share; not part of the core's
// public interface (PropertyList.h is).

#include "core/Expected.h"
#include "core/PropertyList.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace halverd::plist {

// Deeper documents are refused: nothing the product stores nests this far, and a limit keeps
// a hostile file from exhausting the stack in the conversion (or in the destruction of values).
constexpr int kMaxDepth = 512;

QString depthFault();

// A value's text or bytes (or a key's) as a QString or QByteArray that takes no share of its
// block: a writer holds the values for as long as it uses them, and writers on several threads
// would otherwise all count on the same blocks (the keys, the records' shared fields).
inline QString borrowedText(QStringView text) {
    return QString::fromRawData(reinterpret_cast<const QChar*>(text.data()), text.size());
}
inline QByteArray borrowedBytes(QByteArrayView bytes) { return QByteArray::fromRawData(bytes.data(), bytes.size()); }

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
    // The chunk grows with what is written (a small document's write stays small) and keeps its
    // room from the first spill on.
    explicit Sink(QIODevice& device) : out(chunk_), device_(&device) {}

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
Expected<void> writeXml(Sink& sink, const Value& root, const PropertyListProgress& progress);
// PropertyListBinaryWriter.cpp
void writeBinary(Sink& sink, const Value& root, const PropertyListProgress& progress);
// PropertyListJsonWriter.cpp
void writeJson(Sink& sink, const Value& root, const PropertyListProgress& progress);

// --- A long root array in blocks -------------------------------------------------------------

// A writer of a long root array (a run's items) hands the rest of it, once it has shown itself
// long, to threads that write blocks of its items each into a buffer of its own; the calling
// thread hands the blocks to the sink in order (no more than a few per thread are in flight) and
// tells the progress.
struct BlockPlan {
    int threads = 0;       // none: all on the calling thread
    size_t leadItems = 0;  // at least these items on the calling thread, and leadBytes of them
    uint64_t leadBytes = 0;
    size_t leftItems = 0;  // and at least these left, of about leftBytes as the items so far go
    uint64_t leftBytes = 0;
    size_t blockItems = 0;  // items in a block; none: as many as make about 128 KiB
};
// The plan for a root array.
BlockPlan blockPlan();
// Whether the writer hands the items from `at` on to blocks, the ones before having made `lead`
// bytes.
bool goesOnInBlocks(const BlockPlan& plan, size_t at, size_t count, uint64_t lead);

// A text that a block could not write, and the item that holds it.
struct BlockFault {
    QString text;
    size_t item = 0;
};
// Writes the items [begin, end) into `out` as the writer writes them in the array; false at a
// fault (told in `fault`), or without one when an item at or past `stop` is reached.
using WriteBlock =
    std::function<bool(QByteArray& out, size_t begin, size_t end, const std::atomic<size_t>& stop, BlockFault* fault)>;
// The items from `first` on, in blocks, to the sink in order; the progress told of each item in
// order (those that are none only if countNone) from the calling thread. False with the text of
// the first fault in the items' order: the blocks before it went to the sink, none after it.
bool writeInBlocks(Sink& sink, const Array& items, size_t first, const BlockPlan& plan, uint64_t lead,
                   const WriteBlock& write, bool countNone, const PropertyListProgress* progress, QString* fault);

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

// Starts up to `count` threads running `work`, as many as the system gives: where it has no more
// (a limit on processes or threads), fewer do the work, the calling thread among them.
template <typename Work>
std::vector<std::thread> startThreads(int count, const Work& work) {
    std::vector<std::thread> threads;
    threads.reserve(size_t(std::max(count, 0)));
    try {
        for (int i = 0; i < count; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
    }
    return threads;
}

}  // namespace halverd::plist
