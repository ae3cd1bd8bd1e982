// The bump allocator over the boot wrapper's 64 KiB arena. Its words live in
// bss and are reached through the global table, so it runs only after the
// start-up code has fixed that table up.
#include "arena.h"

#include "startup_got.h"

namespace {

constexpr uintptr_t ARENA_ALIGN = 8;

}  // namespace

void* arena_alloc(int32_t size) {
    if (size < 0) {
        return nullptr;
    }
    uintptr_t* next = got_pointer<uintptr_t>(GOT_ARENA_NEXT);
    const uintptr_t start = *got_pointer<uintptr_t>(GOT_ARENA_START);
    const uintptr_t end = *got_pointer<uintptr_t>(GOT_ARENA_END);
    const uintptr_t base = *next != 0 ? *next : start;
    const uintptr_t block = (base + (ARENA_ALIGN - 1)) & ~(ARENA_ALIGN - 1);
    const uintptr_t len = static_cast<uintptr_t>(size);
    // A block whose rounding or end passes the top of the address space is
    // refused, and the next-free address stays at the top so that no later
    // request can wrap round to low memory either.
    const bool wraps = block < base || len > UINTPTR_MAX - block;
    *next = wraps ? UINTPTR_MAX : block + len;
    if (wraps) {
        return nullptr;
    }
    // The block must end strictly before the arena's end (0: no bound).
    if (end != 0 && (block >= end || len >= end - block)) {
        return nullptr;
    }
    ++*got_pointer<int32_t>(GOT_ARENA_LIVE_COUNT);
    return reinterpret_cast<void*>(block);
}

void arena_release(void*) {
    int32_t* live = got_pointer<int32_t>(GOT_ARENA_LIVE_COUNT);
    if (--*live == 0) {
        *got_pointer<uintptr_t>(GOT_ARENA_NEXT) = *got_pointer<uintptr_t>(GOT_ARENA_START);
    }
}
