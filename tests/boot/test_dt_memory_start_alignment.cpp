// dt_pick_memory_start keeps a tree that is not 8-byte aligned away from
// libfdt: linked here against a recording stand-in for the three libfdt
// look-ups instead of libfdt, every call is counted. The image links an
// ARMv5TE libfdt whose refusal of such a tree returns with BX, which ARMv4
// processors lack, so libfdt must never see one.

#include "dt_memory_start.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct libfdt_calls {
    int count = 0;
    const void* last_tree = nullptr;
};
libfdt_calls calls;

void record(const void* fdt) {
    ++calls.count;
    calls.last_tree = fdt;
}

}  // namespace

// The stand-in answers every look-up with "not found", so that a tree that
// does reach it yields the guess as well: only the calls tell them apart.
extern "C" {
int fdt_path_offset(const void* fdt, const char*) {
    record(fdt);
    return -1;
}
const void* fdt_getprop(const void* fdt, int, const char*, int* lenp) {
    record(fdt);
    if (lenp != nullptr) *lenp = -1;
    return nullptr;
}
int fdt_next_node(const void* fdt, int, int*) {
    record(fdt);
    return -1;
}
}

TEST(PickMemoryStartAlignment, OnlyAnEightByteAlignedTreeReachesLibfdt) {
    // A tree header: the magic, then zeros (enough bytes for any shift).
    std::vector<uint64_t> store(16);
    for (size_t shift = 0; shift <= 16; ++shift) {
        uint8_t* tree = reinterpret_cast<uint8_t*>(store.data()) + shift;
        std::memset(store.data(), 0, store.size() * sizeof(uint64_t));
        const uint8_t magic[] = {0xd0, 0x0d, 0xfe, 0xed};
        std::memcpy(tree, magic, sizeof magic);
        calls = libfdt_calls{};
        EXPECT_EQ(dt_pick_memory_start(0x48000000u, tree), 0x48000000u) << "shift " << shift;
        if (shift % 8 == 0) {
            EXPECT_GT(calls.count, 0) << "an aligned tree at shift " << shift << " was not read";
            EXPECT_EQ(calls.last_tree, tree) << "shift " << shift;
        } else {
            EXPECT_EQ(calls.count, 0) << "libfdt saw a tree at shift " << shift;
        }
    }
}

TEST(PickMemoryStartAlignment, ForeignBootDataNeverReachesLibfdt) {
    // Null, and an aligned tagged boot-data list: neither is read by libfdt.
    alignas(8) const uint8_t atags[] = {5, 0, 0, 0, 1, 0, 0x41, 0x54, 0, 0, 0, 0};
    calls = libfdt_calls{};
    EXPECT_EQ(dt_pick_memory_start(0x10000000u, nullptr), 0x10000000u);
    EXPECT_EQ(dt_pick_memory_start(0x10000000u, atags), 0x10000000u);
    EXPECT_EQ(calls.count, 0);
}
