// Read-only flattened-device-tree walker of the test kernel (see tk_fdt.h).
#include "tk_fdt.h"

namespace tk {

namespace {

constexpr uint32_t FDT_BEGIN_NODE = 1;
constexpr uint32_t FDT_END_NODE = 2;
constexpr uint32_t FDT_PROP = 3;
constexpr uint32_t FDT_NOP = 4;
constexpr uint32_t FDT_END = 9;
// Deeper nesting than this is taken as a damaged tree.
constexpr uint32_t MAX_DEPTH = 64;
// Offset 0 can be the root node, so "no token" needs a value that is no usable offset.
constexpr uint32_t NONE = 0xffffffff;

uint32_t align4(uint32_t v) {
    // Rounds up to the next multiple of 4: 5 gives 8, and 8 stays 8.
    return (v + 3) & ~3u;
}

}  // namespace

// Reads the header and sets valid_ only once every check has passed. The public queries test
// valid_ first, so a rejected tree yields no nodes or properties.
fdt::fdt(uint32_t address) : base_(reinterpret_cast<const volatile uint8_t*>(address)) {
    if (address == 0 || (address & 3) != 0) return;
    if (be32(base_) != MAGIC) return;
    total_ = be32(base_ + 4);
    struct_off_ = be32(base_ + 8);
    strings_off_ = be32(base_ + 12);
    rsv_off_ = be32(base_ + 16);
    version_ = be32(base_ + 20);
    if (total_ < 40 || total_ > MAX_SIZE) return;
    if (version_ >= 17) {
        strings_size_ = be32(base_ + 32);
        struct_size_ = be32(base_ + 36);
    } else {
        // Older trees give no sizes: take everything up to the end.
        strings_size_ = strings_off_ < total_ ? total_ - strings_off_ : 0;
        struct_size_ = struct_off_ < total_ ? total_ - struct_off_ : 0;
    }
    // Comparing the offset first keeps the subtraction from wrapping, where a sum of offset and
    // size could overflow. With a total of 0x1000 and an offset of 0x38, the size may be at most
    // 0xfc8.
    if (struct_off_ > total_ || struct_size_ > total_ - struct_off_) return;
    if (strings_off_ > total_ || strings_size_ > total_ - strings_off_) return;
    if (rsv_off_ > total_ || (rsv_off_ & 7) != 0 || (struct_off_ & 3) != 0) return;
    valid_ = true;
    // The root node is the struct block's first token (NOPs aside).
    const uint32_t first = next_token(0);
    if (first != NONE && token(first) == FDT_BEGIN_NODE) first_node_ = static_cast<int32_t>(first);
}

// Counts 16-byte address and size pairs up to the one that is all zero. A list that reaches the
// end of the tree without that pair gives 0xffffffff, while an invalid tree gives 0.
uint32_t fdt::reservation_count() const {
    if (!valid_) return 0;
    uint32_t n = 0;
    for (uint32_t o = rsv_off_; o + 16 <= total_; o += 16) {
        if (be64(base_ + o) == 0 && be64(base_ + o + 8) == 0) return n;
        ++n;
    }
    return 0xffffffff;
}

bool fdt::in_struct(uint32_t offset, uint32_t count) const {
    return offset <= struct_size_ && count <= struct_size_ - offset;
}

uint32_t fdt::token(uint32_t offset) const {
    // A read outside the struct block looks like FDT_END, which makes the walkers stop.
    return in_struct(offset, 4) ? be32(base_ + struct_off_ + offset) : FDT_END;
}

uint32_t fdt::next_token(uint32_t offset) const {
    while (in_struct(offset, 4)) {
        if (token(offset) != FDT_NOP) return offset;
        offset += 4;
    }
    return NONE;
}

// Returns the offset of the first token behind a node's name, or 0 if the name has no NUL inside
// the block. A real result is never 0, as it lies at least 8 past the node. For "cpus" at node 0
// the NUL is at 8, so the result is 12.
uint32_t fdt::after_name(uint32_t node) const {
    uint32_t o = node + 4;
    while (in_struct(o, 1)) {
        if (base_[struct_off_ + o] == 0) return align4(o + 1);
        ++o;
    }
    return 0;
}

// Returns the offset just behind the node's end token, or 0 for a damaged tree.
uint32_t fdt::skip_node(uint32_t node) const {
    // Walks tokens from the node's start, counting nesting, until the
    // matching FDT_END_NODE. Every step moves forward, so it ends.
    uint32_t depth = 0;
    uint32_t o = node;
    while (in_struct(o, 4)) {
        switch (token(o)) {
        case FDT_BEGIN_NODE: {
            if (++depth > MAX_DEPTH) return 0;
            const uint32_t a = after_name(o);
            if (a == 0) return 0;
            o = a;
            break;
        }
        case FDT_END_NODE:
            o += 4;
            if (--depth == 0) return o;
            break;
        case FDT_PROP: {
            if (!in_struct(o, 12)) return 0;
            const uint32_t len = token(o + 4);
            // Without this bound a length near 2^32 would wrap the sum below and move o backwards,
            // and the walk might not end.
            if (len > struct_size_) return 0;
            // Values are padded to 4 bytes: a property at 8 with 5 bytes of value ends at 25, so
            // the next token is at 28.
            o = align4(o + 12 + len);
            break;
        }
        case FDT_NOP:
            o += 4;
            break;
        default:
            return 0;
        }
    }
    return 0;
}

// Steps over the node's own properties, which come before its children, to the first nested begin
// token.
int32_t fdt::first_child(int32_t node) const {
    if (!valid_ || node < 0) return -1;
    uint32_t o = after_name(static_cast<uint32_t>(node));
    while (o != 0 && in_struct(o, 4)) {
        const uint32_t t = token(o);
        if (t == FDT_BEGIN_NODE) return static_cast<int32_t>(o);
        if (t == FDT_NOP) {
            o += 4;
        } else if (t == FDT_PROP) {
            if (!in_struct(o, 12)) return -1;
            const uint32_t len = token(o + 4);
            if (len > struct_size_) return -1;
            o = align4(o + 12 + len);
        } else {
            return -1;  // FDT_END_NODE: no children; anything else: broken
        }
    }
    return -1;
}

int32_t fdt::next_sibling(int32_t node) const {
    if (!valid_ || node < 0) return -1;
    const uint32_t o = skip_node(static_cast<uint32_t>(node));
    if (o == 0) return -1;
    // Behind the last child comes the parent's end token, so the search ends with -1 there.
    const uint32_t n = next_token(o);
    if (n != NONE && token(n) == FDT_BEGIN_NODE) return static_cast<int32_t>(n);
    return -1;
}

bool fdt::name_matches(uint32_t node, const char* name) const {
    uint32_t i = 0;
    const uint32_t at = struct_off_ + node + 4;
    for (;; ++i) {
        if (!in_struct(node + 4 + i, 1)) return false;
        const uint8_t c = base_[at + i];
        // A name without a unit address also matches a node that has one: "memory" matches
        // "memory@80000000", but not "memory2".
        if (name[i] == 0) return c == 0 || c == '@';
        if (c != static_cast<uint8_t>(name[i])) return false;
    }
}

int32_t fdt::child(int32_t node, const char* name) const {
    for (int32_t c = first_child(node); c >= 0; c = next_sibling(c)) {
        if (name_matches(static_cast<uint32_t>(c), name)) return c;
    }
    return -1;
}

// Copies the name with its unit address, cut to size - 1 characters. An invalid node gives an
// empty string, and a size of 0 writes nothing.
void fdt::node_name(int32_t node, char* out, uint32_t size) const {
    uint32_t n = 0;
    if (valid_ && node >= 0) {
        const uint32_t o = static_cast<uint32_t>(node) + 4;
        while (n + 1 < size && in_struct(o + n, 1) && base_[struct_off_ + o + n] != 0) {
            out[n] = static_cast<char>(base_[struct_off_ + o + n]);
            ++n;
        }
    }
    if (size > 0) out[n] = 0;
}

bool fdt::string_equals(uint32_t string_offset, const char* name) const {
    for (uint32_t i = 0;; ++i) {
        // The offset comes from the tree, so it is checked before the subtraction, which would
        // otherwise wrap.
        if (string_offset >= strings_size_ || i >= strings_size_ - string_offset) return false;
        const uint8_t c = base_[strings_off_ + string_offset + i];
        if (c != static_cast<uint8_t>(name[i])) return false;
        // Both strings end here, so a mere prefix does not count as equal.
        if (c == 0) return true;
    }
}

fdt_prop fdt::property(int32_t node, const char* name) const {
    fdt_prop p;
    if (!valid_ || node < 0) return p;
    uint32_t o = after_name(static_cast<uint32_t>(node));
    while (o != 0 && in_struct(o, 4)) {
        const uint32_t t = token(o);
        if (t == FDT_NOP) {
            o += 4;
            continue;
        }
        // Any other token, such as a child's begin, ends this node's properties, so a child's
        // property is never returned for its parent.
        if (t != FDT_PROP || !in_struct(o, 12)) break;
        const uint32_t len = token(o + 4);
        // The whole value must lie in the block, so a caller may read length bytes from value. An
        // empty property is still found, with length 0.
        if (!in_struct(o + 12, len)) break;
        if (string_equals(token(o + 8), name)) {
            p.value = base_ + struct_off_ + o + 12;
            p.length = len;
            p.found = true;
            return p;
        }
        o = align4(o + 12 + len);
    }
    return p;
}

uint32_t fdt::cell(int32_t node, const char* name, uint32_t fallback) const {
    const fdt_prop p = property(node, name);
    // A property of any length but 4 gives the fallback, just like a missing one.
    return p.found && p.length == 4 ? be32(p.value) : fallback;
}

}  // namespace tk
