// Byte layouts of the TPM records the EFI stub writes (the tagged measurement
// event and the event-log table for the kernel) and the offsets it reads in
// the firmware's event logs. All little-endian; the packed records are written
// member by member, which the compiler turns into byte stores where a field is
// not aligned.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define TPM_PCR_KERNEL_DATA 9
#define EV_NO_ACTION 3
#define EV_EVENT_TAG 6
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 1
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 2
#define TAGGED_EVENT_ID_INITRD 0x8F3B22ECu
#define TAGGED_EVENT_ID_LOAD_OPTIONS 0x8F3B22EDu
#define TAGGED_EVENT_TEXT_ROOM 52

// One constant row describing what a measurement logs. The text lives in the
// row itself, so the table of rows holds no pointers.
struct tagged_event_row {
    uint32_t pcr_index;
    uint32_t event_id;
    uint32_t event_data_length;  // the text's NUL included
    char event_data[TAGGED_EVENT_TEXT_ROOM];
};
static_assert(offsetof(tagged_event_row, pcr_index) == 0);
static_assert(offsetof(tagged_event_row, event_id) == 4);
static_assert(offsetof(tagged_event_row, event_data_length) == 8);
static_assert(offsetof(tagged_event_row, event_data) == 12);
static_assert(sizeof(tagged_event_row) == 64);

// The event record handed to HashLogExtendEvent: an EFI_TCG2_EVENT (its header
// of 14 bytes after the size word) whose event data is a tagged event; the
// tagged event's data follows directly, event_data_size bytes.
struct [[gnu::packed]] tcg2_tagged_event {
    uint32_t size;             // the whole record: header, tagged event, data
    uint32_t header_size;      // 14
    uint16_t header_version;   // 1
    uint32_t pcr_index;
    uint32_t event_type;       // EV_EVENT_TAG
    uint32_t tagged_event_id;
    uint32_t tagged_event_data_size;
};
static_assert(offsetof(tcg2_tagged_event, size) == 0);
static_assert(offsetof(tcg2_tagged_event, header_size) == 4);
static_assert(offsetof(tcg2_tagged_event, header_version) == 8);
static_assert(offsetof(tcg2_tagged_event, pcr_index) == 10);
static_assert(offsetof(tcg2_tagged_event, event_type) == 14);
static_assert(offsetof(tcg2_tagged_event, tagged_event_id) == 18);
static_assert(offsetof(tcg2_tagged_event, tagged_event_data_size) == 22);
static_assert(sizeof(tcg2_tagged_event) == 26);
#define TCG2_EVENT_HEADER_SIZE 14
#define TCG2_EVENT_HEADER_VERSION 1

// The event-log record installed for the kernel: this header, log_size bytes
// of log, then three zero bytes (the allocation is 12 + log_size bytes).
struct [[gnu::packed]] tpm_log_table {
    uint32_t log_size;
    uint32_t final_events_size;
    uint8_t log_format;
};
static_assert(offsetof(tpm_log_table, log_size) == 0);
static_assert(offsetof(tpm_log_table, final_events_size) == 4);
static_assert(offsetof(tpm_log_table, log_format) == 8);
static_assert(sizeof(tpm_log_table) == 9);
#define TPM_LOG_TABLE_EXTRA 12

// Offsets read in the firmware's logs.
// TCG_PCR_EVENT: every entry of a 1.2 log, the first of a crypto-agile log.
#define TCG_PCR_EVENT_PCR_INDEX 0
#define TCG_PCR_EVENT_EVENT_TYPE 4
#define TCG_PCR_EVENT_DIGEST 8
#define TCG_PCR_EVENT_DIGEST_SIZE 20
#define TCG_PCR_EVENT_EVENT_SIZE 28
#define TCG_PCR_EVENT_HEADER 32
// The Spec ID event's data inside that first entry.
#define SPEC_ID_SIGNATURE 0x20
#define SPEC_ID_SIGNATURE_SIZE 16
#define SPEC_ID_ALGORITHM_COUNT 0x38
#define SPEC_ID_ALGORITHMS 0x3c
// TCG_PCR_EVENT2: the other entries of a crypto-agile log.
#define TCG_PCR_EVENT2_PCR_INDEX 0
#define TCG_PCR_EVENT2_EVENT_TYPE 4
#define TCG_PCR_EVENT2_DIGEST_COUNT 8
#define TCG_PCR_EVENT2_DIGESTS 12
// EFI_TCG2_FINAL_EVENTS_TABLE.
#define FINAL_EVENTS_VERSION 0
#define FINAL_EVENTS_COUNT 8
#define FINAL_EVENTS_FIRST 16
