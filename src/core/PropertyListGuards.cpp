// The guard that looks at a binary list before libplist is given it: libplist recurses once per
// level of nesting and builds a container anew for every reference to it.
#include "PropertyListParts.h"
#include "core/HostText.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace halverd::plist {

QString depthFault() { return host::text("nested deeper than %1 levels").arg(kMaxDepth); }

namespace {

// Values that shared references may build, at the least; a larger file may build as many values
// as it has bytes (every reference costs a byte or more, so no file whose containers are each
// referred to once comes near that).
constexpr uint64_t kMinValueBudget = uint64_t(1) << 20;

// libplist's binary reader recurses once per level of nesting, and builds a container anew for
// every reference to it. Before it sees a binary list, the object graph is walked here without
// recursion, from the top object through the offset table and the containers' references: the
// depth and the number of values the reader would build are measured (each object once), and a
// container that holds itself is refused. The reader of 2.2 also aborts the process (an
// assertion) on a dictionary key holding a NUL character, and its writer cuts strings at one:
// every string object of the table is looked at for a NUL, wherever in the file its bytes lie.
// What does not add up (an offset or a reference out of range) is left to the reader.
class BinaryScan {
public:
    explicit BinaryScan(const QByteArray& bytes)
        : p_(reinterpret_cast<const unsigned char*>(bytes.constData())), size_(uint64_t(bytes.size())),
          budget_(std::max(kMinValueBudget, size_)) {}

    std::optional<QString> fault() {
        constexpr uint64_t kHeader = 8, kTrailer = 32;
        if (size_ < kHeader + kTrailer) return std::nullopt;
        const uint64_t trailer = size_ - kTrailer;
        offsetSize_ = p_[trailer + 6];
        refSize_ = p_[trailer + 7];
        objects_ = bigEndian(trailer + 8, 8);
        const uint64_t top = bigEndian(trailer + 16, 8);
        table_ = bigEndian(trailer + 24, 8);
        if (offsetSize_ == 0 || offsetSize_ > 8 || refSize_ == 0 || refSize_ > 8 || table_ < kHeader ||
            table_ > trailer || objects_ > (trailer - table_) / offsetSize_ || top >= objects_)
            return std::nullopt;
        for (uint64_t i = 0; i < objects_; ++i)
            if (stringHoldsNul(i)) return host::text("a string holds a NUL character");
        return walk(top);
    }

private:
    struct Object {
        unsigned kind = 0;
        uint64_t length = 0;
        uint64_t start = 0;  // of the contents, after the marker and length
    };
    struct Frame {
        uint64_t object, refs, count, next;
        uint64_t built;
        unsigned height;
    };

    uint64_t bigEndian(uint64_t at, unsigned width) const {
        uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v = (v << 8) | p_[at + i];
        return v;
    }

    bool object(uint64_t index, Object* o) const {
        if (index >= objects_) return false;
        const uint64_t offset = bigEndian(table_ + index * offsetSize_, offsetSize_);
        if (offset >= size_) return false;
        const unsigned marker = p_[offset];
        o->kind = marker >> 4;
        o->length = marker & 0xF;
        o->start = offset + 1;
        if (o->length == 0xF && o->kind != 0x0 && o->kind != 0x1 && o->kind != 0x2 && o->kind != 0x3) {
            if (o->start >= size_ || (p_[o->start] >> 4) != 0x1) return false;
            const unsigned width = 1u << (p_[o->start] & 0xF);
            if (width > 8 || o->start + 1 + width > size_) return false;
            o->length = bigEndian(o->start + 1, width);
            o->start += 1 + width;
        }
        return true;
    }

    bool stringHoldsNul(uint64_t index) const {
        Object o;
        if (!object(index, &o) || (o.kind != 0x5 && o.kind != 0x6)) return false;
        const uint64_t unit = o.kind == 0x6 ? 2 : 1;
        if (o.start > size_ || o.length > (size_ - o.start) / unit) return false;
        for (uint64_t j = 0; j < o.length; ++j) {
            const uint64_t at = o.start + j * unit;
            if (p_[at] == 0 && (unit == 1 || p_[at + 1] == 0)) return true;
        }
        return false;
    }

    // The references of an array, a set or a dictionary (keys, then values); false for others.
    bool container(uint64_t index, uint64_t* refs, uint64_t* count) const {
        Object o;
        if (!object(index, &o) || (o.kind != 0xA && o.kind != 0xC && o.kind != 0xD)) return false;
        const uint64_t n = o.kind == 0xD ? 2 : 1;
        if (o.start > size_ || o.length > (size_ - o.start) / refSize_ / n) return false;
        *refs = o.start;
        *count = o.length * n;
        return true;
    }

    std::optional<QString> walk(uint64_t top) {
        // Per object: 0 not yet seen, 1 open (on the path being walked), 2 measured.
        std::vector<uint8_t> state(objects_, 0);
        std::vector<uint16_t> height(objects_, 0);
        std::vector<uint32_t> built(objects_, 0);
        const uint64_t cap = std::min<uint64_t>(budget_ + 1, std::numeric_limits<uint32_t>::max());
        std::vector<Frame> stack;
        uint64_t doneBuilt = 0;
        unsigned doneHeight = 0;
        // Either opens a frame for a container met for the first time, or leaves its measure (or
        // a leaf's) in doneBuilt and doneHeight.
        auto visit = [&](uint64_t index) -> std::optional<QString> {
            const size_t depth = stack.size();
            if (index < objects_ && state[index] == 2) {
                doneBuilt = built[index];
                doneHeight = height[index];
            } else if (index < objects_ && state[index] == 1) {
                return host::text("a container holds itself");
            } else {
                uint64_t refs = 0, count = 0;
                if (!container(index, &refs, &count) || count == 0) {
                    doneBuilt = 1;
                    doneHeight = 0;
                } else {
                    if (depth >= size_t(kMaxDepth)) return depthFault();
                    state[index] = 1;
                    stack.push_back({index, refs, count, 0, 1, 0});
                    return std::nullopt;
                }
            }
            if (depth + doneHeight > size_t(kMaxDepth)) return depthFault();
            return std::nullopt;
        };
        if (auto why = visit(top)) return why;
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.next < f.count) {
                const uint64_t child = bigEndian(f.refs + f.next * refSize_, refSize_);
                ++f.next;
                const size_t before = stack.size();
                if (auto why = visit(child)) return why;
                if (stack.size() > before) continue;
            } else {
                state[f.object] = 2;
                built[f.object] = uint32_t(std::min(f.built, cap));
                height[f.object] = uint16_t(f.height);
                doneBuilt = f.built;
                doneHeight = f.height;
                stack.pop_back();
                if (stack.empty()) break;
            }
            Frame& parent = stack.back();
            parent.built = std::min(parent.built + doneBuilt, cap);
            parent.height = std::max(parent.height, doneHeight + 1);
            if (parent.built > budget_)
                return host::text("its shared references would build more than %1 values").arg(budget_);
        }
        return std::nullopt;
    }

    const unsigned char* p_;
    uint64_t size_;
    uint64_t budget_;
    unsigned offsetSize_ = 0, refSize_ = 0;
    uint64_t objects_ = 0, table_ = 0;
};

}  // namespace

std::optional<QString> binaryFault(const QByteArray& bytes) { return BinaryScan(bytes).fault(); }

}  // namespace halverd::plist
