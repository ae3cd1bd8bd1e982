// The boot wrapper's arena on the host: the stand-in for its table
// (boot/host/host_got.h) cleared and pointed at an arena, as the image's
// start-up code sets it up before the decoder runs. Header-only, so that the
// fuzz targets and the 32-bit ARM programs built outside CMake's targets
// need only the include directory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "host_got.h"

namespace test_support {

// A fresh table whose arena is [start, end).
inline host_boot_words* host_arena_bounds(uintptr_t start, uintptr_t end) {
    host_boot_words* w = host_boot_words_reset();
    w->arena_start = start;
    w->arena_end = end;
    return w;
}

// A fresh table whose arena is the size bytes at start.
inline host_boot_words* host_arena_at(void* start, size_t size) {
    const uintptr_t s = reinterpret_cast<uintptr_t>(start);
    return host_arena_bounds(s, s + size);
}

// A fresh table whose arena is size bytes of one 8-byte aligned store that
// lives as long as the program (grown, and then zeroed, when a larger arena
// is asked for; otherwise it holds what the last user left).
inline host_boot_words* host_arena(size_t size) {
    static std::vector<uint64_t> store;
    if (store.size() * 8 < size + 8) store.assign(size / 8 + 2, 0);
    return host_arena_at(store.data(), size);
}

}  // namespace test_support
