// Stand-ins for what the EFI stub reads from the processor and for the boot
// wrapper's side of the hand-over, so that the whole UEFI road runs against
// the fake firmware up to the point where the kernel would start.
#pragma once

#include <stdint.h>

namespace fakefw {

// What read_cpsr, read_sctlr, read_hsctlr and read_id_mmfr0 answer. The
// defaults are an ARMv7 processor with LPAE in SVC mode, MMU on.
struct cpu_registers {
    uint32_t cpsr = 0x600001d3;
    uint32_t sctlr = 0x30c5187d;
    uint32_t hsctlr = 0x30c50838;
    uint32_t id_mmfr0 = 0x10201105;
};
cpu_registers& cpu();
// Also sets the size word back to 1 MiB.
void reset_cpu();

// A payload of size bytes: a stream whose container is sound, its index
// recording size, and the size word size.
void set_unpacked_size(uint32_t size);
// Only the size word, the stream as it is.
void set_size_word(uint32_t size);
// The payload's stream (without the size word), for cases that damage it.
uint8_t* payload_stream();
uint32_t payload_stream_size();

// Thrown by the stand-in uefi_handover_entry with its arguments: the stub
// reached the hand-over.
struct handover_reached {
    uint32_t kernel_address;
    const void* device_tree;
    uint32_t device_tree_size;
};
// How often fix_stack_guard_slot was called.
unsigned stack_guard_fixes();

}  // namespace fakefw
