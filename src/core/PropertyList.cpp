#include "PropertyListParts.h"
#include "core/HostText.h"

#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace halverd {

namespace plist {

Expected<void> Sink::finish() {
    if (device_) flush();
    if (failure_.isEmpty()) return {};
    return Fault{failure_};
}

void Sink::flush() {
    write(out);
    out.resize(0);  // keeps the capacity
}

void Sink::put(const QByteArray& bytes) {
    if (!device_) {
        out.append(bytes);
        return;
    }
    flush();
    write(bytes);
}

void Sink::write(const QByteArray& bytes) {
    if (failure_.isEmpty() && !bytes.isEmpty() && device_->write(bytes) != bytes.size())
        failure_ = device_->errorString().isEmpty() ? host::text("a write fell short") : device_->errorString();
    flushed_ += uint64_t(bytes.size());
}

namespace {

// When the calling thread hands the rest of the root array to threads that write it in blocks:
// once it has written kLeadBytes of the items and those left would make kLeftBytes more, as the
// items so far go (below that the threads cost more than they save; a write of a few megabytes
// stays on the calling thread). Measured: 10^6 run items of about 840 bytes of XML each, 842 MB of XML,
// 1.9 s on one thread, 0.6 s on eight; past eight threads the calling thread, which hands the
// blocks to the device, is the bound.
constexpr uint64_t kLeadBytes = 1 << 20;
constexpr uint64_t kLeftBytes = 4 << 20;
constexpr int kBlockThreads = 8;
// A block holds about this many bytes: small enough that the blocks in flight (a few per
// thread) stay a small part of the memory, large enough that handing them on costs little.
constexpr uint64_t kBlockBytes = 128 * 1024;
constexpr size_t kBlocksPerThread = 2;

std::optional<BlockWriting> testBlockWriting;

}  // namespace

BlockPlan blockPlan() {
    if (testBlockWriting)
        return BlockPlan{std::max(testBlockWriting->threads, 1),           testBlockWriting->leadItems, 0, 1, 0,
                         std::max<size_t>(testBlockWriting->blockItems, 1)};
    return BlockPlan{std::min(QThread::idealThreadCount(), kBlockThreads), 0, kLeadBytes, 2, kLeftBytes, 0};
}

bool goesOnInBlocks(const BlockPlan& plan, size_t at, size_t count, uint64_t lead) {
    return at >= plan.leadItems && count - at >= plan.leftItems && plan.leadBytes <= lead &&
           plan.leftBytes <= lead / std::max<size_t>(at, 1) * (count - at);
}

void setBlockWritingForTests(std::optional<BlockWriting> settings) { testBlockWriting = settings; }

namespace {

// The blocks of one array: worker threads make them in order, each into a buffer of its own, no
// more than a few per thread ahead of the calling thread, which hands them to the sink in order
// and tells the progress. At the first block that ends in a fault no later block is begun, the
// blocks before it still go to the sink, and the fault is the first in the document's order.
class BlockWriter {
public:
    BlockWriter(const Array& items, size_t first, int threads, size_t blockItems, uint64_t leadBytes,
                const WriteBlock& writeBlock)
        : items_(items),
          writeBlock_(writeBlock),
          threads_(threads),
          fixedItems_(blockItems),
          limit_(size_t(threads) * kBlocksPerThread),
          next_(first),
          writtenBytes_(leadBytes),
          writtenItems_(first) {}

    ~BlockWriter() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            stop_.store(0, std::memory_order_relaxed);
        }
        wake_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    // Writes the blocks to the sink in order; false with the fault at the first text that XML
    // cannot hold.
    bool write(Sink& sink, bool countNone, const PropertyListProgress* progress, QString* fault) {
        workers_ = startThreads(threads_, [this] { work(); });
        // Where the system gives no thread, the calling thread writes the blocks itself.
        if (workers_.empty()) return writeHere(sink, countNone, progress, fault);
        for (;;) {
            std::unique_ptr<Block> block;
            {
                std::unique_lock lock(mutex_);
                done_.wait(lock,
                           [&] { return queue_.empty() ? stopped_ || next_ == items_.size() : queue_.front()->done; });
                if (queue_.empty()) return true;
                block = std::move(queue_.front());
                queue_.pop_front();
            }
            wake_.notify_one();
            if (block->error) std::rethrow_exception(block->error);
            if (!deliver(sink, *block, countNone, progress, fault)) return false;
            block->bytes.resize(0);
            std::lock_guard lock(mutex_);
            spare_.push_back(std::move(block->bytes));
        }
    }

private:
    struct Block {
        size_t begin = 0;
        size_t end = 0;
        QByteArray bytes;
        bool done = false;
        bool failed = false;
        BlockFault fault;
        std::exception_ptr error;
    };

    // Hands a finished block to the sink and tells the progress of its items; false with the
    // fault when the block ended in one (its items up to the faulty one are told).
    bool deliver(Sink& sink, const Block& block, bool countNone, const PropertyListProgress* progress,
                 QString* fault) const {
        const size_t end = block.failed ? block.fault.item : block.end;
        if (!block.failed) sink.put(block.bytes);
        if (progress)
            for (size_t i = block.begin; i < end; ++i)
                if (countNone || !items_[i].isNone()) (*progress)(i + 1);
        if (block.failed) *fault = block.fault.text;
        return !block.failed;
    }

    // The blocks one after the other on the calling thread, into one buffer.
    bool writeHere(Sink& sink, bool countNone, const PropertyListProgress* progress, QString* fault) {
        Block block;
        while (next_ < items_.size()) {
            block.begin = next_;
            block.end = next_ = std::min(items_.size(), next_ + blockItems());
            block.bytes.resize(0);
            block.failed =
                !writeBlock_(block.bytes, block.begin, block.end, stop_, &block.fault) && !block.fault.text.isEmpty();
            if (!deliver(sink, block, countNone, progress, fault)) return false;
            writtenBytes_ += uint64_t(block.bytes.size());
            writtenItems_ += block.end - block.begin;
        }
        return true;
    }

    // Items for the next block: as many as make about kBlockBytes, as the items so far go.
    size_t blockItems() const {
        if (fixedItems_) return fixedItems_;
        const uint64_t each = std::max<uint64_t>(1, writtenBytes_ / std::max<size_t>(writtenItems_, 1));
        return size_t(std::clamp<uint64_t>(kBlockBytes / each, 1, 1 << 16));
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopped_ || next_ == items_.size() || queue_.size() < limit_; });
            if (stopped_ || next_ == items_.size()) return;
            auto owned = std::make_unique<Block>();
            Block& block = *owned;
            block.begin = next_;
            block.end = std::min(items_.size(), next_ + blockItems());
            next_ = block.end;
            if (!spare_.empty()) {
                block.bytes = std::move(spare_.back());
                spare_.pop_back();
            }
            queue_.push_back(std::move(owned));
            lock.unlock();
            try {
                if (!writeBlock_(block.bytes, block.begin, block.end, stop_, &block.fault))
                    block.failed = !block.fault.text.isEmpty();
            } catch (...) {
                block.error = std::current_exception();
            }
            lock.lock();
            block.done = true;
            if (block.failed || block.error) {
                // Later blocks are of no use: none is begun, those under way stop.
                stopped_ = true;
                stop_.store(std::min(stop_.load(std::memory_order_relaxed), block.end), std::memory_order_relaxed);
                wake_.notify_all();
            } else {
                writtenBytes_ += block.bytes.size();
                writtenItems_ += block.end - block.begin;
            }
            done_.notify_one();
        }
    }

    const Array& items_;
    const WriteBlock& writeBlock_;
    const int threads_;
    const size_t fixedItems_;
    const size_t limit_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;  // the workers': room for a block, or the end
    std::condition_variable done_;  // the calling thread's: a block is done
    std::deque<std::unique_ptr<Block>> queue_;
    std::vector<QByteArray> spare_;
    size_t next_;
    bool stopped_ = false;
    uint64_t writtenBytes_;
    size_t writtenItems_;
    // Items from here on are not written (a block before them failed).
    std::atomic<size_t> stop_{std::numeric_limits<size_t>::max()};
};

}  // namespace

bool writeInBlocks(Sink& sink, const Array& items, size_t first, const BlockPlan& plan, uint64_t lead,
                   const WriteBlock& write, bool countNone, const PropertyListProgress* progress, QString* fault) {
    BlockWriter writer(items, first, plan.threads, plan.blockItems, lead, write);
    return writer.write(sink, countNone, progress, fault);
}

}  // namespace plist

namespace {

using plist::Sink;

// Writes the value to the sink; a fault with the reason when XML cannot hold one of its texts.
Expected<void> writeTo(Sink& sink, const Value& value, PropertyListFormat format,
                       const PropertyListProgress& progress) {
    if (value.isNone()) return {};
    switch (format) {
        case PropertyListFormat::Json:
            plist::writeJson(sink, value, progress);
            return {};
        case PropertyListFormat::Binary:
            plist::writeBinary(sink, value, progress);
            return {};
        case PropertyListFormat::Xml:
            return plist::writeXml(sink, value, progress);
    }
    return {};
}

}  // namespace

QByteArray dataFromPropertyList(const Value& value, PropertyListFormat format) {
    QByteArray out;
    Sink sink(out);
    if (!writeTo(sink, value, format, {})) return {};
    return out;
}

Expected<void> writePropertyList(const Value& value, PropertyListFormat format, QIODevice& device,
                                 const PropertyListProgress& progress) {
    Sink sink(device);
    HALVERD_TRY(writeTo(sink, value, format, progress));
    return sink.finish();
}

}  // namespace halverd
