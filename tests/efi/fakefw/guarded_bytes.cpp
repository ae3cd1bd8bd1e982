// Bytes that end in front of an inaccessible page (see fake_firmware.h).
#include "fake_firmware_internal.h"

#include <string.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

namespace fakefw {

// Ends a block of bytes at an inaccessible page, less any alignment slack, so that an overrun
// faults at once. The copying constructor relies on the sizing one; retire() closes the whole
// mapping yet keeps its addresses reserved until the destructor.
guarded_bytes::guarded_bytes(size_t size, size_t alignment) : size_(size) {
    size_t ps = page_size();
    // Leaves room for aligning down: 10 bytes at alignment 8 in a 4096-byte page start at offset
    // 4080.
    size_t data_pages = (size + alignment - 1 + ps - 1) / ps;
    map_size_ = (data_pages + 1) * ps;
    void* m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        perror("guarded_bytes mmap");
        abort();
    }
    map_ = static_cast<uint8_t*>(m);
    uint8_t* guard = map_ + data_pages * ps;
    mprotect(guard, ps, PROT_NONE);
    data_ = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(guard - size) & ~(alignment - 1));
}

guarded_bytes::guarded_bytes(const void* data, size_t size, size_t alignment) : guarded_bytes(size, alignment) {
    if (size != 0) {
        memcpy(data_, data, size);
    }
}

guarded_bytes::~guarded_bytes() { munmap(map_, map_size_); }

void guarded_bytes::retire() { mprotect(map_, map_size_, PROT_NONE); }

}  // namespace fakefw
