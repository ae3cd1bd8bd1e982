// The boot wrapper's global table: ten slots of link-time addresses at the
// start of .data, fixed up by the start-up code by the run-minus-link distance
// before any routine that reads them runs. Only the boot wrapper and the XZ
// decoder read it; the EFI stub never does.
#pragma once

#include <stdint.h>

enum startup_got_slot : uint32_t {
    GOT_PAYLOAD_END = 0,          // end of the payload, size word included
    GOT_ARENA_NEXT = 1,           // &arena_next
    GOT_PAYLOAD_START = 2,        // start of the payload
    GOT_ARENA_LIVE_COUNT = 3,     // &arena_live_count
    GOT_CRC32_TABLE = 4,          // &crc32_table
    GOT_ARENA_END = 5,            // &arena_end
    GOT_HALT = 6,                 // halt_with_message
    // The next two are written by the driver and read by nothing in the
    // image: they record the kernel address and machine number where a
    // debugger (and the QEMU tests) find them. They stay, as does the
    // table's fixed layout of ten slots, which the image file lays down.
    GOT_KERNEL_OUTPUT_ADDR = 7,   // &kernel_output_addr
    GOT_BOOT_MACHINE_NUMBER = 8,  // &boot_machine_number
    GOT_ARENA_START = 9,          // &arena_start
    GOT_SLOT_COUNT = 10,
};

// The table's run-time address. On the image it is found relative to the
// program counter; host builds (tools, tests) supply a table of their own.
uintptr_t* startup_got_base();

template <typename T>
inline T* got_pointer(startup_got_slot slot) {
    return reinterpret_cast<T*>(startup_got_base()[slot]);
}
