// The global table and bss words of the boot wrapper for host builds of the
// decoder, the tools and the tests: the same slots, pointing at ordinary
// variables, so the allocator and the decoder run unchanged on the host.
#include "host_got.h"

#include "startup_got.h"

namespace {

host_boot_words g_words;
uintptr_t g_got[GOT_SLOT_COUNT];

}  // namespace

uintptr_t* startup_got_base() { return g_got; }

host_boot_words* host_boot_words_reset(uintptr_t payload_start, uintptr_t payload_end) {
    g_words = host_boot_words{};
    g_got[GOT_PAYLOAD_END] = payload_end;
    g_got[GOT_ARENA_NEXT] = reinterpret_cast<uintptr_t>(&g_words.arena_next);
    g_got[GOT_PAYLOAD_START] = payload_start;
    g_got[GOT_ARENA_LIVE_COUNT] = reinterpret_cast<uintptr_t>(&g_words.arena_live_count);
    g_got[GOT_CRC32_TABLE] = reinterpret_cast<uintptr_t>(g_words.crc32_table);
    g_got[GOT_ARENA_END] = reinterpret_cast<uintptr_t>(&g_words.arena_end);
    g_got[GOT_HALT] = 0;
    g_got[GOT_KERNEL_OUTPUT_ADDR] = reinterpret_cast<uintptr_t>(&g_words.kernel_output_addr);
    g_got[GOT_BOOT_MACHINE_NUMBER] = reinterpret_cast<uintptr_t>(&g_words.boot_machine_number);
    g_got[GOT_ARENA_START] = reinterpret_cast<uintptr_t>(&g_words.arena_start);
    return &g_words;
}

host_boot_words* host_boot_words_get() { return &g_words; }
