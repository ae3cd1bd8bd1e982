// A small read-only walker over a flattened device tree, for the test
// kernel: it runs with the MMU off and without a library, so it reads the
// big-endian tree byte by byte and checks every offset against the tree's
// own sizes (a damaged tree yields "not found", never a fault or a hang).
#pragma once

#include <stdint.h>

#include "tk_bytes.h"

namespace tk {

struct fdt_prop {
    const volatile uint8_t* value = nullptr;
    uint32_t length = 0;
    bool found = false;
};

class fdt {
public:
    static constexpr uint32_t MAGIC = 0xd00dfeed;
    // Trees beyond this size are taken as damaged.
    static constexpr uint32_t MAX_SIZE = 0x1000000;

    // Takes the tree at `address` (0 or a misaligned address: no tree).
    explicit fdt(uint32_t address);

    bool valid() const { return valid_; }
    uint32_t total_size() const { return total_; }
    uint32_t version() const { return version_; }
    // Entries of the memory-reservation block before its (0, 0) end.
    // Returns 0xffffffff when the block has no end inside the tree.
    uint32_t reservation_count() const;

    // Nodes are named by their struct-block offset (of their FDT_BEGIN_NODE
    // token); a negative value means "none".
    int32_t root() const { return valid_ ? first_node_ : -1; }
    // The child of `node` whose name is `name`; a name without '@' also
    // matches a child named "name@unit".
    int32_t child(int32_t node, const char* name) const;
    // Children in order: first_child(node), then next_sibling(child).
    int32_t first_child(int32_t node) const;
    int32_t next_sibling(int32_t node) const;
    // Copies the node's name (cut to size - 1 bytes) into out.
    void node_name(int32_t node, char* out, uint32_t size) const;
    fdt_prop property(int32_t node, const char* name) const;
    // A property of one 32-bit cell; `fallback` when absent or of another size.
    uint32_t cell(int32_t node, const char* name, uint32_t fallback) const;

private:
    bool in_struct(uint32_t offset, uint32_t count) const;
    uint32_t token(uint32_t offset) const;
    // Offset just after the node's name (aligned to 4), or 0 when broken.
    uint32_t after_name(uint32_t node) const;
    // Offset of the token after the node's FDT_END_NODE, or 0 when broken.
    uint32_t skip_node(uint32_t node) const;
    // Offset of the next non-NOP token at or after `offset`, or 0xffffffff.
    uint32_t next_token(uint32_t offset) const;
    bool name_matches(uint32_t node, const char* name) const;
    bool string_equals(uint32_t string_offset, const char* name) const;

    const volatile uint8_t* base_;
    bool valid_ = false;
    uint32_t total_ = 0;
    uint32_t version_ = 0;
    uint32_t struct_off_ = 0;
    uint32_t struct_size_ = 0;
    uint32_t strings_off_ = 0;
    uint32_t strings_size_ = 0;
    uint32_t rsv_off_ = 0;
    int32_t first_node_ = -1;
};

}  // namespace tk
