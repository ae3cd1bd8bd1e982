#include "guarded_bytes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace test_support {

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

namespace {

[[noreturn]] void fail(const char* what) {
    perror(what);
    abort();
}

}  // namespace

guarded_bytes::guarded_bytes(size_t size, size_t alignment) : size_(size) {
    // The size rounded up to the alignment ends at the guard: its start is
    // aligned, and the first page it touches follows the leading guard.
    const size_t ps = page_size();
    const size_t room = (size + alignment - 1) / alignment * alignment;
    const size_t data_pages = (room + ps - 1) / ps;
    map_size_ = (data_pages + 2) * ps;
    void* m = mmap(nullptr, map_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) fail("guarded_bytes: mmap");
    map_ = static_cast<uint8_t*>(m);
    uint8_t* const first = map_ + ps;
    if (data_pages > 0 && mprotect(first, data_pages * ps, PROT_READ | PROT_WRITE) != 0) {
        fail("guarded_bytes: mprotect");
    }
    uint8_t* const guard = first + data_pages * ps;
    data_ = guard - room;
}

guarded_bytes::guarded_bytes(const void* data, size_t size, size_t alignment) : guarded_bytes(size, alignment) {
    if (size != 0) memcpy(data_, data, size);
}

guarded_bytes::~guarded_bytes() { munmap(map_, map_size_); }

void guarded_bytes::retire() { mprotect(map_, map_size_, PROT_NONE); }

}  // namespace test_support
