// The boot wrapper's bump allocator over its 64 KiB arena. The XZ decoder takes
// all of its working memory from here.
#pragma once

#include <stdint.h>

// A block of size bytes, 8-byte aligned, or NULL. A refused request still
// moves the next-free address; the arena comes back whole only when every
// live block has been released.
void* arena_alloc(int32_t size);
// Releases one block (its address is not looked at).
void arena_release(void* block);
