// The arena allocator's edge cases, on the host stand-in of the boot words.
#include <gtest/gtest.h>

#include <cstdint>

#include "arena.h"
#include "host_arena.h"
#include "image_layout.h"

namespace {

class Arena : public ::testing::Test {
protected:
    host_boot_words* w = nullptr;
    // Addresses are only numbers to the allocator: it never touches a block.
    void set_arena(uintptr_t start, uintptr_t end) {
        w = test_support::host_arena_bounds(start, end);
    }
    static uintptr_t addr(void* p) { return reinterpret_cast<uintptr_t>(p); }
};

constexpr uintptr_t START = 0x40651618;  // a stack top: a multiple of 8

TEST_F(Arena, NegativeSizeChangesNothing) {
    set_arena(START, START + ARENA_SIZE);
    ASSERT_EQ(addr(arena_alloc(16)), START);
    const uintptr_t next = w->arena_next;
    EXPECT_EQ(arena_alloc(-1), nullptr);
    EXPECT_EQ(arena_alloc(INT32_MIN), nullptr);
    EXPECT_EQ(w->arena_next, next);
    EXPECT_EQ(w->arena_live_count, 1);
}

TEST_F(Arena, ZeroSizeIsALiveBlockAtTheStart) {
    set_arena(START, START + ARENA_SIZE);
    EXPECT_EQ(addr(arena_alloc(0)), START);
    EXPECT_EQ(w->arena_live_count, 1);
    EXPECT_EQ(addr(arena_alloc(1)), START);
    EXPECT_EQ(w->arena_live_count, 2);
    EXPECT_EQ(addr(arena_alloc(1)), START + 8);
}

TEST_F(Arena, BlockEndingAtTheArenaEndIsRefused) {
    struct row {
        int32_t size;
        bool granted;
    };
    const row rows[] = {{ARENA_SIZE, false}, {ARENA_SIZE - 1, true}, {ARENA_SIZE + 1, false},
                        {INT32_MAX, false}};
    for (const row& r : rows) {
        set_arena(START, START + ARENA_SIZE);
        void* p = arena_alloc(r.size);
        EXPECT_EQ(p != nullptr, r.granted) << "size " << r.size;
        EXPECT_EQ(w->arena_live_count, r.granted ? 1 : 0) << "size " << r.size;
        // The next-free address moves either way.
        EXPECT_EQ(w->arena_next, START + static_cast<uint32_t>(r.size)) << "size " << r.size;
    }
}

TEST_F(Arena, RefusalBlocksLaterRequestsUntilEverythingIsReleased) {
    set_arena(START, START + ARENA_SIZE);
    void* a = arena_alloc(1000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(arena_alloc(ARENA_SIZE), nullptr);
    EXPECT_GE(w->arena_next, w->arena_end);
    EXPECT_EQ(arena_alloc(8), nullptr);  // would have fitted before the refusal
    EXPECT_EQ(w->arena_live_count, 1);
    arena_release(a);
    EXPECT_EQ(w->arena_live_count, 0);
    EXPECT_EQ(w->arena_next, START);
    EXPECT_EQ(addr(arena_alloc(8)), START);
}

TEST_F(Arena, ReleasingTheLastBlockReclaimsTheWholeArena) {
    set_arena(START, START + ARENA_SIZE);
    void* a = arena_alloc(1208);
    void* b = arena_alloc(56);
    void* c = arena_alloc(28456);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(w->arena_live_count, 3);
    arena_release(b);
    arena_release(a);
    EXPECT_EQ(w->arena_live_count, 1);
    EXPECT_NE(w->arena_next, START);  // a single block is not reused on its own
    arena_release(c);
    EXPECT_EQ(w->arena_next, START);
    EXPECT_EQ(addr(arena_alloc(4)), START);
}

TEST_F(Arena, SizesAreRoundedAtTheNextRequest) {
    set_arena(START, START + ARENA_SIZE);
    EXPECT_EQ(addr(arena_alloc(12)), START);
    EXPECT_EQ(addr(arena_alloc(4)), START + 16);
    EXPECT_EQ(addr(arena_alloc(8)), START + 24);
    EXPECT_EQ(addr(arena_alloc(16)), START + 32);
    EXPECT_EQ(addr(arena_alloc(1)), START + 48);
}

TEST_F(Arena, UnalignedStartIsRoundedUp) {
    set_arena(START + 3, START + 3 + ARENA_SIZE);
    EXPECT_EQ(addr(arena_alloc(5)), START + 8);
    EXPECT_EQ(addr(arena_alloc(5)), START + 16);
}

TEST_F(Arena, NoBoundWhenTheEndIsZero) {
    set_arena(START, 0);
    EXPECT_EQ(addr(arena_alloc(INT32_MAX)), START);
    EXPECT_NE(arena_alloc(INT32_MAX), nullptr);
    EXPECT_EQ(w->arena_live_count, 2);
}

// A request whose end passes the top of the address space must be refused,
// not wrap round to a small address that passes the bound test.
TEST_F(Arena, RequestsThatWouldWrapAreRefused) {
    struct row {
        uintptr_t start;
        uintptr_t end;
        int32_t size;
    };
    const uintptr_t top = UINTPTR_MAX - 15;  // a multiple of 8 near the top
    const row rows[] = {
        {top, 0, 16},               // ends exactly past the top
        {top, 0, INT32_MAX},        // far past it, no bound
        {top, top + 8, 64},         // the wrapped end would lie below the bound
        {UINTPTR_MAX - 2, 0, 0},    // rounding up the start itself wraps
    };
    for (const row& r : rows) {
        set_arena(r.start, r.end);
        EXPECT_EQ(arena_alloc(r.size), nullptr) << std::hex << r.start << " +" << r.size;
        EXPECT_EQ(w->arena_live_count, 0);
        // And nothing can be had afterwards either, until a full release.
        EXPECT_EQ(arena_alloc(0), nullptr);
    }
    set_arena(top, 0);
    EXPECT_EQ(addr(arena_alloc(15)), top);  // ends at UINTPTR_MAX: fits
}

}  // namespace
