// Measurements into the TPM and the copy of the firmware's TPM event log that
// the kernel reads, both through the firmware's TCG2 protocol.
#pragma once

#include <stdint.h>

// Rows of tagged_event_rows: what a measurement logs.
enum tagged_event_row_index : int {
    TAGGED_EVENT_INITRD = 0,        // PCR 9, "Velno initrd"
    TAGGED_EVENT_LOAD_OPTIONS = 1,  // PCR 9, "LOADED_IMAGE::LoadOptions"
};

// Hashes [address, address + size) into the row's PCR and logs the row's
// tagged event. EFI_UNSUPPORTED (silently) without a TCG2 protocol; otherwise
// the status of the event record's allocation or of HashLogExtendEvent, after
// a warning when it is not EFI_SUCCESS. The caller's memory is not changed.
// (The status type is the binding's EFI_STATUS: 32 bits wide on this target.)
uintptr_t tpm_measure_range(uint32_t address, uint32_t size, int row);

// Copies the firmware's event log into the configuration table for the kernel.
// Never stops the boot: every failure is silent or a message.
void publish_tpm_log_table();
