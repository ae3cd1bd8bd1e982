// Measurements into the TPM and the copy of the firmware's TPM event log that
// the kernel reads, both through the firmware's TCG2 protocol.
#pragma once

#include <stdint.h>

#include "uefi_services.h"

// Rows of tagged_event_rows: what a measurement logs.
enum tagged_event_row_index : int {
    TAGGED_EVENT_INITRD = 0,        // PCR 9, "Velno initrd"
    TAGGED_EVENT_LOAD_OPTIONS = 1,  // PCR 9, "LOADED_IMAGE::LoadOptions"
};

// Hashes [address, address + size) into the row's PCR and logs the row's
// tagged event. EFI_UNSUPPORTED (silently) without a TCG2 protocol; otherwise
// the status of the event record's allocation or of HashLogExtendEvent, after
// a warning when it is not EFI_SUCCESS. The caller's memory is not changed.
// Kept a routine of its own in the linked image (no inlining or cloning by
// the link-time optimiser): tests/qemu/uefi_icount.py counts from its entry.
[[gnu::noinline, gnu::noclone]] EFI_STATUS tpm_measure_range(uint32_t address, uint32_t size, int row);

// The size of one crypto-agile log entry (TCG_PCR_EVENT2) whose digests are
// described by the log's first entry, the Spec ID event; 0 when the Spec ID
// event is not valid, the entry's digests do not match it, the entry is empty
// (type and event size both 0) or it would reach past the 32-bit address space.
uint32_t crypto_agile_event_size(const uint8_t* entry, const uint8_t* spec_id);

// Copies the firmware's event log into the configuration table for the kernel.
// Never stops the boot: every failure is silent or a message.
void publish_tpm_log_table();
