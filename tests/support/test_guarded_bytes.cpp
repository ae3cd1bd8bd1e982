// The shared guarded buffer: every byte asked for is there and usable, the
// byte after the end (past the alignment slack) and the page before the
// first one fault, a copy holds its source, and retired bytes fault.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "guarded_bytes.h"
#include "memory_probe.h"

namespace {

using test_support::guarded_bytes;
using test_support::page_size;
using test_support::readable;
using test_support::writable;

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// Where the buffer's inaccessible neighbours are: the end of the data
// rounded up to the alignment is the guard after it; the page in front of
// the data's first page is the guard before it.
void expect_guarded(const guarded_bytes& g, size_t size, size_t alignment) {
    const uintptr_t start = addr(g.data());
    EXPECT_EQ(start % alignment, 0u);
    EXPECT_EQ(g.size(), size);
    const uintptr_t after = (start + size + alignment - 1) / alignment * alignment;
    EXPECT_EQ(after % page_size(), 0u) << "the slack after the data is less than the alignment";
    EXPECT_FALSE(readable(reinterpret_cast<const uint8_t*>(after))) << "byte after the end";
    const uintptr_t first_page = start / page_size() * page_size();
    EXPECT_FALSE(readable(reinterpret_cast<const uint8_t*>(first_page - 1))) << "byte before the first page";
    if (size != 0) {
        EXPECT_TRUE(writable(g.data()));
        EXPECT_TRUE(writable(g.data() + size - 1));
    }
}

TEST(GuardedBytes, EverySizeAndAlignmentEndsAtAGuard) {
    const size_t ps = page_size();
    for (size_t size : {size_t{0}, size_t{1}, size_t{7}, ps - 1, ps, ps + 1, 3 * ps + 5}) {
        for (size_t alignment : {size_t{1}, size_t{2}, size_t{8}}) {
            SCOPED_TRACE(::testing::Message() << "size " << size << ", alignment " << alignment);
            guarded_bytes g(size, alignment);
            expect_guarded(g, size, alignment);
            memset(g.data(), 0x5a, size);
        }
    }
}

TEST(GuardedBytes, CopiesHoldTheirSource) {
    const std::vector<uint8_t> src = pattern(page_size() + 3);
    guarded_bytes from_pointer(src.data(), src.size(), 2);
    expect_guarded(from_pointer, src.size(), 2);
    EXPECT_EQ(memcmp(from_pointer.data(), src.data(), src.size()), 0);
    guarded_bytes from_vector(src);
    expect_guarded(from_vector, src.size(), 1);
    EXPECT_EQ(memcmp(from_vector.data(), src.data(), src.size()), 0);
    guarded_bytes empty(std::vector<uint8_t>{});
    expect_guarded(empty, 0, 1);
}

TEST(GuardedBytes, RetiredBytesFault) {
    guarded_bytes g(100);
    ASSERT_TRUE(readable(g.data()));
    g.retire();
    EXPECT_FALSE(readable(g.data()));
    EXPECT_FALSE(readable(g.data() + 99));
}

}  // namespace
