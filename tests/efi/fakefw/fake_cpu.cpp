/*
 * Answers the stub's register reads from one process-wide set of variables, which tests change
 * through cpu(). Because that state outlives a test, reset_cpu restores the registers, the guard
 * counter and the size word together.
 */
#include "fake_cpu.h"

namespace fakefw {
namespace {
cpu_registers g_cpu;
unsigned g_guard_fixes = 0;
}  // namespace
cpu_registers& cpu() { return g_cpu; }
void reset_cpu() {
    g_cpu = cpu_registers();
    g_guard_fixes = 0;
    set_unpacked_size(0x100000);
}
unsigned stack_guard_fixes() { return g_guard_fixes; }
}  // namespace fakefw

// The payload's size word (1 MiB unless a test says otherwise).
extern "C" uint8_t unpacked_size_word[4];
uint8_t unpacked_size_word[4] = {0x00, 0x00, 0x10, 0x00};

// Stores the low byte first on any host: 0x00100000 becomes 00 00 10 00.
void fakefw::set_unpacked_size(uint32_t size) {
    for (int i = 0; i < 4; ++i) unpacked_size_word[i] = static_cast<uint8_t>(size >> (8 * i));
}

extern "C" {
uint32_t read_cpsr() { return fakefw::g_cpu.cpsr; }
uint32_t read_sctlr() { return fakefw::g_cpu.sctlr; }
uint32_t read_hsctlr() { return fakefw::g_cpu.hsctlr; }
uint32_t read_id_mmfr0() { return fakefw::g_cpu.id_mmfr0; }

void fix_stack_guard_slot() { ++fakefw::g_guard_fixes; }

// Leaves by exception, so it keeps its noreturn promise and the test regains control with the
// arguments.
[[noreturn]] void uefi_handover_entry(uint32_t kernel_address, const void* device_tree, uint32_t device_tree_size) {
    throw fakefw::handover_reached{kernel_address, device_tree, device_tree_size};
}
}
