// Measurements through TCG2 and the copy of the firmware's event log.
#include "tpm.h"

#include "bytes.h"
#include "config_table.h"
#include "console.h"
#include "message_level.h"
#include "tpm_layout.h"

namespace {

// What each measurement logs, by tagged_event_row_index (tpm.h).
const tagged_event_row tagged_event_rows[2] = {
    {TPM_PCR_KERNEL_DATA, TAGGED_EVENT_ID_INITRD, 13, "Velno initrd"},
    {TPM_PCR_KERNEL_DATA, TAGGED_EVENT_ID_LOAD_OPTIONS, 26, "LOADED_IMAGE::LoadOptions"},
};

EFI_TCG2_PROTOCOL* locate_tcg2() {
    EFI_GUID guid = EFI_TCG2_PROTOCOL_GUID;
    void* interface = nullptr;
    system_table_ptr->BootServices->LocateProtocol(&guid, nullptr, &interface);
    return static_cast<EFI_TCG2_PROTOCOL*>(interface);
}

const uint8_t* as_bytes(uint32_t address) {
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

}  // namespace

uint32_t crypto_agile_event_size(const uint8_t* entry, const uint8_t* spec_id) {
    static const char SPEC_ID_SIGNATURE_TEXT[SPEC_ID_SIGNATURE_SIZE] = "Spec ID Event03";
    if (read_le32(spec_id + TCG_PCR_EVENT_PCR_INDEX) != 0 ||
        read_le32(spec_id + TCG_PCR_EVENT_EVENT_TYPE) != EV_NO_ACTION) {
        return 0;
    }
    for (int k = 0; k < TCG_PCR_EVENT_DIGEST_SIZE; ++k) {
        if (spec_id[TCG_PCR_EVENT_DIGEST + k] != 0) {
            return 0;
        }
    }
    for (int k = 0; k < SPEC_ID_SIGNATURE_SIZE; ++k) {
        if (spec_id[SPEC_ID_SIGNATURE + k] != static_cast<uint8_t>(SPEC_ID_SIGNATURE_TEXT[k])) {
            return 0;
        }
    }
    uint32_t algorithms = read_le32(spec_id + SPEC_ID_ALGORITHM_COUNT);
    if (algorithms == 0) {
        return 0;
    }
    // The algorithm pairs must lie inside the Spec ID event's own data; this
    // also bounds both walks below by what the firmware really logged.
    uint64_t spec_data = read_le32(spec_id + TCG_PCR_EVENT_EVENT_SIZE);
    if ((SPEC_ID_ALGORITHMS - SPEC_ID_SIGNATURE) + 4ull * algorithms > spec_data) {
        return 0;
    }
    if (read_le32(entry + TCG_PCR_EVENT2_DIGEST_COUNT) != algorithms) {
        return 0;
    }
    uint64_t offset = TCG_PCR_EVENT2_DIGESTS;
    for (uint32_t d = 0; d < algorithms; ++d) {
        uint16_t id = read_le16(entry + offset);
        uint32_t k = 0;
        while (k < algorithms && read_le16(spec_id + SPEC_ID_ALGORITHMS + 4 * k) != id) {
            ++k;
        }
        if (k == algorithms) {
            return 0;
        }
        offset += 2 + read_le16(spec_id + SPEC_ID_ALGORITHMS + 4 * k + 2);
    }
    uint32_t event_size = read_le32(entry + offset);
    if (read_le32(entry + TCG_PCR_EVENT2_EVENT_TYPE) == 0 && event_size == 0) {
        return 0;
    }
    // An entry whose size does not fit in 32 bits, or that would run past
    // the end of the address space, is no entry.
    uint64_t size = offset + 4 + event_size;
    if (size > 0xffffffffu - reinterpret_cast<uintptr_t>(entry)) {
        return 0;
    }
    return static_cast<uint32_t>(size);
}

EFI_STATUS tpm_measure_range(uint32_t address, uint32_t size, int row) {
    EFI_TCG2_PROTOCOL* tcg2 = locate_tcg2();
    if (tcg2 == nullptr) {
        return EFI_UNSUPPORTED;
    }
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    EFI_STATUS status;
    if (row != TAGGED_EVENT_INITRD && row != TAGGED_EVENT_LOAD_OPTIONS) {
        status = EFI_INVALID_PARAMETER;
    } else {
        const tagged_event_row& r = tagged_event_rows[row];
        void* block = nullptr;
        status = bs->AllocatePool(EfiLoaderData, sizeof(tcg2_tagged_event) + r.event_data_length,
                                  &block);
        if (status == EFI_SUCCESS) {
            tcg2_tagged_event* event = static_cast<tcg2_tagged_event*>(block);
            event->size = sizeof(tcg2_tagged_event) + r.event_data_length;
            event->header_size = TCG2_EVENT_HEADER_SIZE;
            event->header_version = TCG2_EVENT_HEADER_VERSION;
            event->pcr_index = r.pcr_index;
            event->event_type = EV_EVENT_TAG;
            event->tagged_event_id = r.event_id;
            event->tagged_event_data_size = r.event_data_length;
            __builtin_memcpy(static_cast<uint8_t*>(block) + sizeof(tcg2_tagged_event),
                             r.event_data, r.event_data_length);
            status = tcg2->HashLogExtendEvent(tcg2, 0, address, size, event);
            bs->FreePool(block);
        }
    }
    if (status != EFI_SUCCESS) {
        console_printf(MSG_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n", row,
                       static_cast<unsigned long>(status));
    }
    return status;
}

namespace {

// Bytes of final events the firmware has logged so far (crypto-agile logs).
uint32_t final_events_size(const uint8_t* spec_id) {
    const uint8_t* table = static_cast<const uint8_t*>(find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    if (table == nullptr) {
        return 0;
    }
    uint32_t count_lo = read_le32(table + FINAL_EVENTS_COUNT);
    uint32_t count_hi = read_le32(table + FINAL_EVENTS_COUNT + 4);
    if (count_lo == 0 && count_hi == 0) {
        return 0;
    }
    int32_t count = static_cast<int32_t>(count_lo);
    uint32_t total = 0;
    const uint8_t* entry = table + FINAL_EVENTS_FIRST;
    for (int32_t n = 0; n < count; ++n) {
        // crypto_agile_event_size keeps each entry inside the 32-bit address
        // space, so neither the next entry's address nor the sum can wrap.
        uint32_t size = crypto_agile_event_size(entry, spec_id);
        if (size == 0) {
            break;
        }
        total += size;
        entry += size;
    }
    return total;
}

}  // namespace

void publish_tpm_log_table() {
    EFI_TCG2_PROTOCOL* tcg2 = locate_tcg2();
    if (tcg2 == nullptr) {
        return;
    }
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;

    // A location above 4 GiB cannot be read through a 32-bit address: it
    // counts as no log in that format.
    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last = 0;
    BOOLEAN truncated = 0;
    uint8_t format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last,
                                          &truncated);
    if (status != EFI_SUCCESS || location == 0 || (location >> 32) != 0) {
        location = 0;
        last = 0;
        format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last,
                                   &truncated);
        if (status != EFI_SUCCESS || location == 0 || (location >> 32) != 0) {
            return;
        }
    }
    // A last entry that a 32-bit address cannot reach, or that lies before
    // the log's start, leaves nothing the stub can copy.
    if ((last >> 32) != 0 || (last != 0 && last < location)) {
        return;
    }
    const uint8_t* log = as_bytes(static_cast<uint32_t>(location));
    uint64_t log_size = 0;
    if (last != 0) {
        const uint8_t* last_entry = as_bytes(static_cast<uint32_t>(last));
        uint64_t before_last = last - location;
        if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
            log_size = before_last + TCG_PCR_EVENT_HEADER +
                       read_le32(last_entry + TCG_PCR_EVENT_EVENT_SIZE);
        } else {
            log_size = before_last + crypto_agile_event_size(last_entry, log);
        }
    }

    // 12 + log size must fit the 32-bit allocation size; a log that large
    // cannot be had either.
    void* block = nullptr;
    if (log_size > 0xffffffffu - TPM_LOG_TABLE_EXTRA ||
        bs->AllocatePool(EfiACPIReclaimMemory, static_cast<UINTN>(log_size) + TPM_LOG_TABLE_EXTRA,
                         &block) != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Unable to allocate memory for event log\n");
        return;
    }
    uint32_t size = static_cast<uint32_t>(log_size);
    uint32_t final_size =
        format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? final_events_size(log) : 0;

    __builtin_memset(block, 0, size + TPM_LOG_TABLE_EXTRA);
    tpm_log_table* header = static_cast<tpm_log_table*>(block);
    header->log_size = size;
    header->final_events_size = final_size;
    header->log_format = format;
    __builtin_memcpy(static_cast<uint8_t*>(block) + sizeof(tpm_log_table), log, size);

    EFI_GUID guid = TPM_LOG_TABLE_GUID;
    if (bs->InstallConfigurationTable(&guid, block) != EFI_SUCCESS) {
        bs->FreePool(block);
    }
}
