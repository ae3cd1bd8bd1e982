// The boot sequence: the steps between the kernel region and the device
// tree, in their order. It calls the firmware only through the steps.
#include "boot_sequence.h"

#include "cmdline.h"
#include "config_table.h"
#include "console.h"
#include "cpu_state.h"
#include "device_tree.h"
#include "graphics.h"
#include "initrd.h"
#include "owners.h"
#include "seed.h"
#include "tpm.h"

namespace {

const EFI_GUID kRtPropertiesTableGuid = EFI_RT_PROPERTIES_TABLE_GUID;
const EFI_GUID kMemreserveTableGuid = MEMRESERVE_CONFIG_TABLE_GUID;
const EFI_GUID kGraphicsOutputProtocolGuid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;

constexpr uint32_t kAllRuntimeServices = 0x3fffu;
constexpr uint32_t kNoLimit = 0xffffffffu;
constexpr uint32_t kInitrdWindow = 0x20000000u;  // 512 MiB from the kernel's 4 MiB block
constexpr uint32_t kAlign4M = 0x400000u;

// The framebuffer description, when the firmware has a graphics output
// whose set-up succeeds; NULL otherwise. Never stops the boot.
display_info_table* set_up_graphics() {
    EFI_GUID guid = kGraphicsOutputProtocolGuid;
    UINTN size = 0;
    if (system_table_ptr->BootServices->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr) !=
        EFI_BUFFER_TOO_SMALL) {
        return nullptr;
    }
    display_info_table* record = get_display_info_table();
    if (record != nullptr && setup_graphics_output(record, kGraphicsOutputProtocolGuid,
                                                   static_cast<uint32_t>(size)) != EFI_SUCCESS) {
        display_info_table_release(record);
        record = nullptr;
    }
    return record;
}

// Firmware that cannot set a virtual map says so in its runtime-properties
// table; then the kernel gets the runtime services at their physical
// addresses.
void apply_runtime_properties() {
    const auto* table = static_cast<const uint8_t*>(find_config_table(kRtPropertiesTableGuid));
    uint32_t supported = kAllRuntimeServices;
    if (table != nullptr) {
        const uint8_t* p = table + 4;  // RuntimeServicesSupported
        supported = (static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24)) &
                    kAllRuntimeServices;
    }
    if ((supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) {
        flag_novamap = 1;
    }
}

// An empty memory-reservation record; the boot goes on without it when it
// cannot be had.
void publish_memreserve_table() {
    pool_owner record;
    if (system_table_ptr->BootServices->AllocatePool(EfiLoaderData, sizeof(memreserve_table), record.out()) !=
        EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    memreserve_table* table = record.as<memreserve_table>();
    table->size = 0;
    table->count = 0;
    table->next = 0;
    table_owner entry(kMemreserveTableGuid);
    if (entry.install(table) != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Failed to install memreserve config table!\n");
        return;
    }
    entry.release();
    record.release();
}

}  // namespace

display_info_table* get_display_info_table() { return display_info_table_create(); }

EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                             uint32_t kernel_address, const char* command_line) {
    EFI_STATUS status = cpu_state_table_setup();
    if (status != EFI_SUCCESS) {
        return status;
    }
    display_info_table* framebuffer = set_up_graphics();
    publish_tpm_log_table();
    load_initial_ramdisk(loaded_image, kNoLimit, (kernel_address & ~(kAlign4M - 1)) + kInitrdWindow, nullptr);
    publish_seed_table();
    apply_runtime_properties();
    publish_memreserve_table();
    status = prepare_device_tree_and_exit(image_handle, loaded_image, kernel_address, command_line);
    // After an ExitBootServices call the table stays installed with its
    // memory: uninstalling it is no longer allowed, and memory of an
    // installed table is never freed.
    if (boot_services_exit_called == 0) {
        display_info_table_release(framebuffer);
    }
    return status;
}
