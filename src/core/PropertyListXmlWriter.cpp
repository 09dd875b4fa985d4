// The XML writer, and what XML cannot hold.
#include "PropertyListParts.h"
#include "core/HostText.h"

#include <QStringEncoder>
#include <QThread>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace halverd::plist {

namespace {

struct Place {
    const QString* key = nullptr;  // the value of this key
    qsizetype element = -1;        // or the element at this index
};

QString placeName(const Place& place) {
    if (place.key) return QStringLiteral("\"%1\"").arg(*place.key);
    if (place.element >= 0) return host::text("element %1").arg(place.element);
    return host::text("a string");
}

QString xmlRefusalText(const QString& what, QChar c) {
    return host::text("%1 holds the character U+%2, which XML cannot hold")
        .arg(what, QStringLiteral("%1").arg(uint(c.unicode()), 4, 16, QLatin1Char('0')).toUpper());
}

constexpr bool xmlCannotHold(char16_t c) {
    return (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE || c == 0xFFFF;
}

// Whether a container holds anything but none: an array of nothing but none is written empty.
bool holdsSomething(const Array& items) {
    return std::any_of(items.begin(), items.end(), [](const Value& v) { return !v.isNone(); });
}

// Seconds and microseconds as the property lists of this system have always stored a date: whole
// seconds in the signed 32-bit range.
void dateParts(const Date& date, int32_t* sec, int32_t* usec) {
    double t = date.secondsSince2001;
    if (!std::isfinite(t)) t = 0;
    const double whole = std::floor(t);
    const double clamped =
        std::clamp(whole, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max()));
    int32_t u = whole == clamped ? int32_t(std::lround((t - whole) * 1e6)) : 0;
    int32_t s = int32_t(clamped);
    if (u >= 1000000 && s < std::numeric_limits<int32_t>::max()) {
        ++s;
        u -= 1000000;
    }
    *sec = s;
    *usec = std::min(u, 999999);
}

constexpr int64_t kUnixSecondsAt2001 = 978307200;

// What a character below U+0080 asks of the writer.
enum CharacterKind : uint8_t { Plain, Escaped, Refused };

constexpr std::array<uint8_t, 0x80> characterKinds() {
    std::array<uint8_t, 0x80> kinds{};
    for (char16_t c = 0; c < 0x20; ++c) kinds[c] = xmlCannotHold(c) ? Refused : Plain;
    kinds[u'\r'] = kinds[u'&'] = kinds[u'<'] = kinds[u'>'] = Escaped;
    return kinds;
}
constexpr std::array<uint8_t, 0x80> kCharacterKinds = characterKinds();

// When the calling thread hands the rest of the root array to threads that write it in blocks:
// once it has written kLeadBytes of the items and those left would make kLeftBytes more, as the
// items so far go (below that the threads cost more than they save; a write of a few megabytes
// stays on the calling thread). Measured: 10^6 run items of about 840 bytes of XML each, 842 MB,
// 1.9 s on one thread, 0.6 s on eight; past eight threads the calling thread, which hands the
// blocks to the device, is the bound.
constexpr uint64_t kLeadBytes = 1 << 20;
constexpr uint64_t kLeftBytes = 4 << 20;
constexpr int kBlockThreads = 8;
// A block holds about this many bytes of XML: small enough that the blocks in flight (a few per
// thread) stay a small part of the memory, large enough that handing them on costs little.
constexpr uint64_t kBlockBytes = 128 * 1024;
constexpr size_t kBlocksPerThread = 2;

std::optional<BlockWriting> testBlockWriting;

struct BlockPlan {
    int threads = 0;
    size_t leadItems = 0;  // at least these items on the calling thread, and kLeadBytes of them
    uint64_t leadBytes = 0;
    size_t leftItems = 0;  // and at least these left, of about kLeftBytes
    uint64_t leftBytes = 0;
    size_t blockItems = 0;  // items in a block; none: about kBlockBytes
};

BlockPlan blockPlan() {
    if (testBlockWriting)
        return BlockPlan{std::max(testBlockWriting->threads, 1),           testBlockWriting->leadItems, 0, 1, 0,
                         std::max<size_t>(testBlockWriting->blockItems, 1)};
    return BlockPlan{std::min(QThread::idealThreadCount(), kBlockThreads), 0, kLeadBytes, 2, kLeftBytes, 0};
}

// The XML of a value, written straight into the sink's buffer: the buffer is kept at its full
// capacity while the writer works in it (p_ is where the next byte goes) and cut back to what
// was written whenever the sink looks at it.
class XmlWriter {
public:
    explicit XmlWriter(Sink& sink) : sink_(sink), out_(sink.out) { open(); }
    ~XmlWriter() { close(); }
    XmlWriter(const XmlWriter&) = delete;
    XmlWriter& operator=(const XmlWriter&) = delete;

    // False with the reason in fault() when a string or key holds what XML cannot.
    bool write(const Value& root, const PropertyListProgress* progress) {
        literal("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n");
        if (!value(root, 0, Place{}, progress)) return false;
        literal("</plist>\n");
        return true;
    }

    // The items [begin, end) of an array, at the level of its items, as the array writes them.
    // False with the reason in fault() and the item in faultItem() at the first text that XML
    // cannot hold; false as well, without a fault, when `stop` reaches an item first.
    bool items(const Array& list, size_t begin, size_t end, int level, const std::atomic<size_t>& stop) {
        for (size_t i = begin; i < end; ++i) {
            if (i >= stop.load(std::memory_order_relaxed)) return false;
            if (!value(list[i], level, Place{nullptr, qsizetype(i)}, nullptr)) {
                faultItem_ = i;
                return false;
            }
        }
        return true;
    }

    const QString& fault() const { return fault_; }
    size_t faultItem() const { return faultItem_; }

private:
    // Room for this much is made before a line (or the start of a text) is written.
    static constexpr qsizetype kLineRoom = 128;
    static constexpr qsizetype kShortText = 4096;

    void open() {
        const qsizetype used = out_.size();
        if (out_.capacity() - used < kLineRoom) out_.reserve(std::max(used + kLineRoom, 2 * out_.capacity()));
        out_.resize(out_.capacity());
        base_ = out_.data();
        p_ = base_ + used;
        end_ = base_ + out_.size();
    }
    void close() { out_.resize(p_ - base_); }

    void room(qsizetype n) {
        if (end_ - p_ >= n) return;
        const qsizetype used = p_ - base_;
        out_.resize(used);
        out_.reserve(std::max(used + n, 2 * out_.capacity()));
        open();
    }

    // Between the elements of a container: the sink takes what it would take in spill().
    void spill() {
        if (!sink_.due(p_ - base_)) return;
        close();
        sink_.spill();
        open();
    }

    template <size_t N>
    void put(const char (&text)[N]) {
        std::memcpy(p_, text, N - 1);
        p_ += N - 1;
    }
    template <size_t N>
    void literal(const char (&text)[N]) {
        room(qsizetype(N));
        put(text);
    }
    void indent(int level) {
        std::memset(p_, '\t', size_t(level));
        p_ += level;
    }
    // A line of markup; level and text together within kLineRoom (levels are below kMaxDepth).
    template <size_t N>
    void line(int level, const char (&text)[N]) {
        room(level + qsizetype(N) + 1);
        indent(level);
        put(text);
        *p_++ = '\n';
    }
    template <size_t N>
    void start(int level, const char (&tag)[N], qsizetype more) {
        room(level + qsizetype(N) + more + kLineRoom);
        indent(level);
        put(tag);
    }

    // The text with &, < and > as entities and a carriage return as a character reference (raw,
    // every XML reader would read it back as a line feed), each text encoded on its own (half
    // of a surrogate pair becomes U+FFFD where it stands). The place (none: a key) is named only
    // when the text holds a character that XML cannot.
    bool escaped(const QString& text, const Place* place) {
        const qsizetype n = text.size();
        const char16_t* s = reinterpret_cast<const char16_t*>(text.constData());
        // Most texts are short and plain ASCII: copied as they are looked at.
        qsizetype i = 0;
        if (n <= kShortText) {
            room(n + kLineRoom);
            for (; i < n; ++i) {
                const char16_t c = s[i];
                if (c >= 0x80 || kCharacterKinds[c] != Plain) break;
                p_[i] = char(c);
            }
            if (i == n) {
                p_ += n;
                return true;
            }
        }
        qsizetype escapes = 0;
        bool ascii = true;
        for (; i < n; ++i) {
            const char16_t c = s[i];
            if (c >= 0x80) {
                ascii = false;
                if (c < 0xFFFE) continue;
            } else if (const uint8_t kind = kCharacterKinds[c]; kind == Plain) {
                continue;
            } else if (kind == Escaped) {
                ++escapes;
                continue;
            }
            fault_ = xmlRefusalText(place ? placeName(*place) : host::text("a key"), QChar(c));
            return false;
        }
        if (ascii) {
            room(n + 4 * escapes + kLineRoom);
            if (escapes == 0) {
                for (qsizetype i = 0; i < n; ++i) p_[i] = char(s[i]);
                p_ += n;
                return true;
            }
            for (qsizetype i = 0; i < n; ++i) {
                if (kCharacterKinds[s[i]] == Plain)
                    *p_++ = char(s[i]);
                else
                    entity(s[i]);
            }
            return true;
        }
        // A character of UTF-16 is at most three bytes of UTF-8; an entity at most five.
        room(encoder_.requiredSpace(n) + 2 * escapes + kLineRoom);
        if (escapes == 0) {
            p_ = encoder_.appendToBuffer(p_, QStringView(s, n));
            return true;
        }
        qsizetype run = 0;
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t c = s[i];
            if (c >= 0x80 || kCharacterKinds[c] == Plain) continue;
            p_ = encoder_.appendToBuffer(p_, QStringView(s + run, i - run));
            entity(c);
            run = i + 1;
        }
        p_ = encoder_.appendToBuffer(p_, QStringView(s + run, n - run));
        return true;
    }

    void entity(char16_t c) {
        switch (c) {
            case u'&':
                put("&amp;");
                return;
            case u'<':
                put("&lt;");
                return;
            case u'>':
                put("&gt;");
                return;
            default:
                put("&#13;");
        }
    }

    bool value(const Value& v, int level, const Place& place, const PropertyListProgress* progress) {
        switch (v.type()) {
            case Value::Type::None:
                return true;
            case Value::Type::Boolean:
                if (*v.boolean())
                    line(level, "<true/>");
                else
                    line(level, "<false/>");
                return true;
            case Value::Type::Integer:
                start(level, "<integer>", 0);
                number(*v.integer());
                put("</integer>\n");
                return true;
            case Value::Type::Real:
                real(level, *v.real());
                return true;
            case Value::Type::String:
                start(level, "<string>", 0);
                if (!escaped(*v.string(), &place)) return false;
                put("</string>\n");
                return true;
            case Value::Type::Data:
                data(level, *v.data());
                return true;
            case Value::Type::Date:
                date(level, *v.date());
                return true;
            case Value::Type::Uid:
                uid(level, *v.uid());
                return true;
            case Value::Type::Array:
                return array(*v.array(), level, progress);
            case Value::Type::Dictionary:
                return dictionary(*v.dictionary(), level, progress);
        }
        return true;
    }

    template <typename T>
    void number(T n) {
        p_ = std::to_chars(p_, end_, n).ptr;
    }

    void real(int level, double d) {
        start(level, "<real>", 0);
        if (std::isnan(d))
            put("nan");
        else if (std::isinf(d)) {
            if (d > 0)
                put("+infinity");
            else
                put("-infinity");
        } else if (d == 0)
            put("0.0");
        else
            p_ = std::to_chars(p_, end_, d, std::chars_format::general, 17).ptr;
        put("</real>\n");
    }

    void data(int level, const QByteArray& bytes) {
        line(level, "<data>");
        // The lines of base64 narrow with the indentation, down to a floor at eight tabs.
        const QByteArray base64 = bytes.toBase64();
        const int lineIndent = std::min(level, 8);
        const qsizetype width = 76 - 8 * lineIndent;
        const qsizetype lines = (base64.size() + width - 1) / width;
        room(base64.size() + lines * (lineIndent + 1) + level + kLineRoom);
        for (qsizetype at = 0; at < base64.size(); at += width) {
            const qsizetype n = std::min(width, base64.size() - at);
            indent(lineIndent);
            std::memcpy(p_, base64.constData() + at, size_t(n));
            p_ += n;
            *p_++ = '\n';
        }
        indent(level);
        put("</data>\n");
    }

    void date(int level, const Date& date) {
        int32_t sec = 0, usec = 0;
        dateParts(date, &sec, &usec);
        // Whole seconds, cut toward zero.
        const time_t t = time_t(double(sec) + double(usec) / 1e6) + kUnixSecondsAt2001;
        struct tm parts {};
        gmtime_r(&t, &parts);
        start(level, "<date>", 0);
        p_ += std::strftime(p_, size_t(end_ - p_), "%Y-%m-%dT%H:%M:%SZ", &parts);
        put("</date>\n");
    }

    void uid(int level, const Uid& uid) {
        line(level, "<dict>");
        line(level + 1, "<key>CF$UID</key>");
        start(level + 1, "<integer>", 0);
        number(uid.value);
        put("</integer>\n");
        line(level, "</dict>");
    }

    bool array(const Array& items, int level, const PropertyListProgress* progress) {
        if (!holdsSomething(items)) {
            line(level, "<array/>");
            return true;
        }
        line(level, "<array>");
        // The root array (a run's items) goes on in blocks on other threads once it shows
        // itself long.
        const BlockPlan plan = level == 0 ? blockPlan() : BlockPlan{};
        const uint64_t start = position();
        for (size_t i = 0; i < items.size(); ++i) {
            if (plan.threads > 1 && i >= plan.leadItems && items.size() - i >= plan.leftItems) {
                const uint64_t lead = position() - start;
                if (plan.leadBytes <= lead && plan.leftBytes <= lead / std::max<size_t>(i, 1) * (items.size() - i)) {
                    if (!blocks(items, i, plan, lead, progress)) return false;
                    break;
                }
            }
            if (!value(items[i], level + 1, Place{nullptr, qsizetype(i)}, nullptr)) return false;
            spill();
            if (progress) (*progress)(i + 1);
        }
        line(level, "</array>");
        return true;
    }

    bool dictionary(const Dictionary& entries, int level, const PropertyListProgress* progress) {
        if (entries.empty()) {
            line(level, "<dict/>");
            return true;
        }
        line(level, "<dict>");
        size_t done = 0;
        for (const auto& [key, item] : entries) {
            start(level + 1, "<key>", 0);
            if (!escaped(key, nullptr)) return false;
            put("</key>\n");
            if (!value(item, level + 1, Place{&key, -1}, nullptr)) return false;
            spill();
            if (progress) (*progress)(++done);
        }
        line(level, "</dict>");
        return true;
    }

    // Bytes written so far.
    uint64_t position() const { return sink_.position() - uint64_t(out_.size()) + uint64_t(p_ - base_); }

    // The items from `first` on in blocks; the ones before made `lead` bytes.
    bool blocks(const Array& items, size_t first, const BlockPlan& plan, uint64_t lead,
                const PropertyListProgress* progress);

    Sink& sink_;
    QByteArray& out_;
    char* base_ = nullptr;
    char* p_ = nullptr;
    char* end_ = nullptr;
    QString fault_;
    size_t faultItem_ = 0;
    QStringEncoder encoder_{QStringEncoder::Utf8, QStringEncoder::Flag::Stateless};
};

// --- Writing a long root array in blocks ------------------------------------------------------

// The blocks of one array: worker threads make them in order, each into a buffer of its own, no
// more than a few per thread ahead of the calling thread, which hands them to the sink in order
// and tells the progress. At the first block that ends in a fault no later block is begun, the
// blocks before it still go to the sink, and the fault is the first in the document's order.
class BlockWriter {
public:
    BlockWriter(const Array& items, size_t first, int level, int threads, size_t blockItems, uint64_t leadBytes)
        : items_(items),
          level_(level),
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
    bool write(Sink& sink, const PropertyListProgress* progress, QString* fault) {
        for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { work(); });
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
            const size_t end = block->failed ? block->faultItem : block->end;
            if (!block->failed) sink.put(block->bytes);
            if (progress)
                for (size_t i = block->begin; i < end; ++i) (*progress)(i + 1);
            if (block->failed) {
                *fault = block->fault;
                return false;
            }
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
        QString fault;
        size_t faultItem = 0;
        std::exception_ptr error;
    };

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
                Sink sink(block.bytes);
                XmlWriter writer(sink);
                if (!writer.items(items_, block.begin, block.end, level_, stop_) && !writer.fault().isEmpty()) {
                    block.failed = true;
                    block.fault = writer.fault();
                    block.faultItem = writer.faultItem();
                }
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
    const int level_;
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

bool XmlWriter::blocks(const Array& items, size_t first, const BlockPlan& plan, uint64_t lead,
                       const PropertyListProgress* progress) {
    close();
    bool written = false;
    {
        BlockWriter writer(items, first, 1, plan.threads, plan.blockItems, lead);
        written = writer.write(sink_, progress, &fault_);
    }
    open();
    return written;
}

std::optional<QString> xmlRefusal(const Value& value, const Place& place, int depth) {
    if (depth > kMaxDepth) return std::nullopt;  // deeper values are never read in the first place
    if (const QString* s = value.string()) {
        if (auto at = firstCharacterXmlCannotHold(*s)) return xmlRefusalText(placeName(place), (*s)[*at]);
    } else if (const Array* a = value.array()) {
        for (size_t i = 0; i < a->size(); ++i)
            if (auto why = xmlRefusal((*a)[i], Place{nullptr, qsizetype(i)}, depth + 1)) return why;
    } else if (const Dictionary* d = value.dictionary()) {
        for (const auto& [key, item] : *d) {
            if (auto at = firstCharacterXmlCannotHold(key)) return xmlRefusalText(host::text("a key"), key[*at]);
            if (auto why = xmlRefusal(item, Place{&key, -1}, depth + 1)) return why;
        }
    }
    return std::nullopt;
}

}  // namespace

Expected<void> writeXml(Sink& sink, const Value& root, const PropertyListProgress& progress) {
    XmlWriter writer(sink);
    if (writer.write(root, progress ? &progress : nullptr)) return {};
    return Fault{writer.fault()};
}

void setBlockWritingForTests(std::optional<BlockWriting> settings) { testBlockWriting = settings; }

}  // namespace halverd::plist

namespace halverd {

std::optional<qsizetype> firstCharacterXmlCannotHold(QStringView text) {
    for (qsizetype i = 0; i < text.size(); ++i)
        if (plist::xmlCannotHold(text[i].unicode())) return i;
    return std::nullopt;
}

std::optional<QString> whyXmlCannotHold(const Value& value) { return plist::xmlRefusal(value, plist::Place{}, 0); }

}  // namespace halverd
