#include "cpu_state.h"

#include "console.h"
#include "cpu_registers.h"
#include "owners.h"

[[gnu::section(".data")]] cpu_state_block* cpu_state_block_ptr = nullptr;

namespace {

uint32_t control_register_for(uint32_t cpsr) {
    // HSCTLR can be read only in HYP mode, so the mode bits pick the register.
    return (cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP ? read_hsctlr() : read_sctlr();
}

// Long descriptors (LPAE) are VMSA support 5 (VMSAv7 with them) and the later
// values 6 and 7; 8 and above are not defined for this field.
bool has_lpae(uint32_t id_mmfr0) {
    const uint32_t v = id_mmfr0 & ID_MMFR0_VMSA_MASK;
    return (v & 8u) == 0 && v > 4;
}

}  // namespace

EFI_STATUS cpu_state_table_setup() {
    const uint32_t cpsr = read_cpsr();
    const bool hyp = (cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP;
    const uint32_t control = control_register_for(cpsr);
    console_printf(MSG_INFO "Entering in %s mode with MMU %sabled\n", hyp ? "HYP" : "SVC",
                   (control & SCTLR_MMU_ON) != 0 ? "en" : "dis");

    pool_owner record;
    EFI_STATUS status = record.allocate(EfiLoaderData, sizeof(cpu_state_block));
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: allocate_pool() failed\n");
        return status;
    }
    cpu_state_block* block = record.as<cpu_state_block>();
    block->entry_cpsr = cpsr;
    block->entry_control = control;

    table_owner table(CPU_STATE_BLOCK_GUID);
    status = table.install(block);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: install_configuration_table() failed\n");
        return status;
    }
    if (!has_lpae(read_id_mmfr0())) {
        console_printf(MSG_ERR "ERROR: This LPAE kernel is not supported by your CPU\n");
        return EFI_UNSUPPORTED;  // the table is removed and the record freed
    }
    table.release();
    cpu_state_block_ptr = static_cast<cpu_state_block*>(record.release());
    return EFI_SUCCESS;
}

void cpu_state_record_exit() {
    // Read anew, since mode and MMU state may differ from those at entry; the control register is
    // chosen by the mode of this moment.
    const uint32_t cpsr = read_cpsr();
    cpu_state_block_ptr->handover_cpsr = cpsr;
    cpu_state_block_ptr->handover_control = control_register_for(cpsr);
}
