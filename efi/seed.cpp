// The random seed for the kernel: fresh bytes of the firmware's random-number
// protocol, the "RandomSeed" variable an earlier boot left behind (used once:
// it counts only when it could be deleted), and the seed of a table an
// earlier boot stage installed, all in one configuration table. Room for every
// source is reserved before it is asked; what a source fails to deliver stays
// outside the counted bytes.
#include "seed.h"

#include <string.h>

#include "config_table.h"
#include "console.h"
#include "message_level.h"
#include "owners.h"

namespace {

const CHAR16 RANDOM_SEED_VARIABLE[] = u"RandomSeed";

uint32_t saturating_add(uint32_t a, uint32_t b) {
    uint32_t sum = a + b;
    return sum < a ? 0xffffffffu : sum;
}

EFI_STATUS locate_rng(EFI_RNG_PROTOCOL** rng) {
    EFI_GUID guid = EFI_RNG_PROTOCOL_GUID;
    void* interface = nullptr;
    EFI_STATUS status = system_table_ptr->BootServices->LocateProtocol(&guid, nullptr, &interface);
    if (status == EFI_SUCCESS && interface == nullptr) {
        status = EFI_NOT_FOUND;
    }
    *rng = static_cast<EFI_RNG_PROTOCOL*>(interface);
    return status;
}

EFI_STATUS get_random_seed_variable(UINTN* size, void* data) {
    EFI_GUID guid = SEED_TABLE_GUID;
    return system_table_ptr->RuntimeServices->GetVariable(const_cast<CHAR16*>(RANDOM_SEED_VARIABLE), &guid,
                                                          nullptr, size, data);
}

EFI_STATUS delete_random_seed_variable() {
    EFI_GUID guid = SEED_TABLE_GUID;
    return system_table_ptr->RuntimeServices->SetVariable(const_cast<CHAR16*>(RANDOM_SEED_VARIABLE), &guid, 0,
                                                          0, nullptr);
}

// The earlier table stays installed; say so after a failure.
EFI_STATUS give_up(EFI_STATUS status, const seed_table* earlier) {
    if (earlier != nullptr) {
        console_printf(MSG_WARN "WARNING: Retaining bootloader-supplied seed only\n");
    }
    return status;
}

}  // namespace

EFI_STATUS publish_seed_table() {
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;

    EFI_RNG_PROTOCOL* rng = nullptr;
    EFI_STATUS status = locate_rng(&rng);
    bool have_rng = status == EFI_SUCCESS;

    // Only the size is wanted here; whatever the status, the firmware leaves
    // the variable's size (or the 0 it was given) behind.
    UINTN variable_size = 0;
    get_random_seed_variable(&variable_size, nullptr);
    if (!have_rng && variable_size == 0) {
        return status;
    }

    uint32_t rng_room = have_rng ? SEED_RNG_BYTES : 0;
    seed_table* earlier = static_cast<seed_table*>(find_config_table(SEED_TABLE_GUID));
    uint32_t merged = 0;
    if (earlier != nullptr && earlier->size <= SEED_EARLIER_TABLE_LIMIT) {
        merged = earlier->size;
    }

    uint32_t block_size = saturating_add(
        saturating_add(saturating_add(sizeof(seed_table), rng_room), static_cast<uint32_t>(variable_size)),
        merged);
    pool_owner block;
    status = block.allocate(EfiACPIReclaimMemory, block_size);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
        return give_up(status, earlier);
    }
    seed_table* table = block.as<seed_table>();

    uint32_t count = 0;
    if (have_rng) {
        EFI_GUID algorithm = EFI_RNG_ALGORITHM_RAW;
        status = rng->GetRNG(rng, &algorithm, SEED_RNG_BYTES, table->bits);
        if (status == EFI_UNSUPPORTED) {
            status = rng->GetRNG(rng, nullptr, SEED_RNG_BYTES, table->bits);
        }
        if (status == EFI_SUCCESS) {
            count = SEED_RNG_BYTES;
        }
    }

    if (variable_size != 0) {
        // Read straight into the block behind the bytes already there. A seed
        // that cannot be deleted would be handed out again on the next boot:
        // it is not used then.
        UINTN read_size = variable_size;
        EFI_STATUS read = get_random_seed_variable(&read_size, table->bits + count);
        EFI_STATUS deleted = EFI_NOT_STARTED;
        if (read == EFI_SUCCESS) {
            deleted = delete_random_seed_variable();
        }
        if (read == EFI_SUCCESS && deleted == EFI_SUCCESS && read_size <= variable_size) {
            count += static_cast<uint32_t>(read_size);
        } else {
            memset(table->bits + count, 0, variable_size);
            status = read != EFI_SUCCESS ? read : deleted != EFI_SUCCESS ? deleted : EFI_BAD_BUFFER_SIZE;
        }
    }

    if (count != 0) {
        if (merged != 0) {
            memcpy(table->bits + count, earlier->bits, merged);
            count += merged;
        }
        table->size = count;
        EFI_GUID guid = SEED_TABLE_GUID;
        status = bs->InstallConfigurationTable(&guid, table);
        if (status == EFI_SUCCESS) {
            block.release();
            if (merged != 0) {
                // Replaced in the table list; its seed must not linger in
                // memory the kernel may hand out.
                memset(earlier->bits, 0, merged);
                bs->FreePool(earlier);
            }
            return EFI_SUCCESS;
        }
    } else if (status == EFI_SUCCESS) {
        // Every source answered but none delivered a byte.
        status = EFI_NOT_FOUND;
    }

    memset(table, 0, block_size);
    block.reset();
    console_printf(MSG_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    return give_up(status, earlier);
}

EFI_STATUS rng_read_bytes(uint32_t count, void* buffer) {
    EFI_RNG_PROTOCOL* rng = nullptr;
    EFI_STATUS status = locate_rng(&rng);
    if (status != EFI_SUCCESS) {
        return status;
    }
    return rng->GetRNG(rng, nullptr, count, static_cast<UINT8*>(buffer));
}
