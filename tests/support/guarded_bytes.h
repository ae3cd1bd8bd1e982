// Bytes between two inaccessible pages: the last byte is directly followed by
// a PROT_NONE page, and the first page is preceded by one, so a read or write
// past either end of the allocation faults at once. Used by the decoder's
// tests (inputs and outputs) and by the fake firmware (the tables and load
// options it hands out); builds natively and for 32-bit ARM user space.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace test_support {

size_t page_size();

class guarded_bytes {
public:
    // size bytes, uninitialised. The alignment (a power of two, at most a
    // page) aligns the start down: a size that is no multiple of it leaves
    // the rest of the last multiple, fewer than alignment bytes, as slack
    // before the guard.
    explicit guarded_bytes(size_t size, size_t alignment = 1);
    // A copy of data[0, size).
    guarded_bytes(const void* data, size_t size, size_t alignment = 1);
    explicit guarded_bytes(const std::vector<uint8_t>& content, size_t alignment = 1)
        : guarded_bytes(content.data(), content.size(), alignment) {}
    ~guarded_bytes();
    guarded_bytes(const guarded_bytes&) = delete;
    guarded_bytes& operator=(const guarded_bytes&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

    // Makes the bytes inaccessible, keeping the address space reserved so
    // that no later mapping reuses it.
    void retire();

private:
    uint8_t* map_ = nullptr;
    size_t map_size_ = 0;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace test_support
