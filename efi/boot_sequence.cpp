// The boot sequence: the steps between the kernel region and the device
// tree, in their order. It calls the firmware only through the steps.
#include "boot_sequence.h"

#include "bytes.h"
#include "cmdline.h"
#include "config_table.h"
#include "cpu_state.h"
#include "device_tree.h"
#include "graphics.h"
#include "initrd.h"
#include "memreserve.h"
#include "payload_check.h"
#include "seed.h"
#include "tpm.h"

namespace {

constexpr uint32_t ALL_RUNTIME_SERVICES = 0x3fffu;
constexpr uint32_t NO_LIMIT = 0xffffffffu;
constexpr uint32_t INITRD_WINDOW = 0x20000000u;  // 512 MiB from the kernel's 4 MiB block
constexpr uint32_t ALIGN_4M = 0x400000u;

// Firmware that cannot set a virtual map says so in its runtime-properties
// table; then the kernel gets the runtime services at their physical
// addresses.
void apply_runtime_properties() {
    const auto* table = static_cast<const uint8_t*>(find_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
    uint32_t supported = ALL_RUNTIME_SERVICES;
    if (table != nullptr) {
        supported = read_le32(table + 4) & ALL_RUNTIME_SERVICES;  // RuntimeServicesSupported
    }
    if ((supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) {
        flag_novamap = 1;
    }
}

// The RAM disk's hard limit: 512 MiB above the kernel's 4 MiB block, at most
// the top of the 32-bit address space (a kernel at or above 0xe0000000 would
// wrap the sum to a limit below the kernel).
uint32_t initrd_hard_limit(uint32_t kernel_address) {
    const uint32_t block = kernel_address & ~(ALIGN_4M - 1);
    return block > NO_LIMIT - INITRD_WINDOW ? NO_LIMIT : block + INITRD_WINDOW;
}

}  // namespace

display_info_table* get_display_info_table() { return display_info_table_create(); }

EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                             uint32_t kernel_address, const char* command_line) {
    // A payload found damaged now goes back to the firmware; after the exit
    // the decoder could only halt.
    EFI_STATUS status = check_image_payload();
    if (status != EFI_SUCCESS) {
        return status;
    }
    status = cpu_state_table_setup();
    if (status != EFI_SUCCESS) {
        return status;
    }
    display_info_table* framebuffer = set_up_graphics_step();
    publish_tpm_log_table();
    initrd_table* ramdisk = nullptr;
    uint32_t ramdisk_run_bytes = 0;
    load_initial_ramdisk(loaded_image, NO_LIMIT, initrd_hard_limit(kernel_address), &ramdisk, &ramdisk_run_bytes);
    publish_seed_table();
    apply_runtime_properties();
    publish_memreserve_table();
    status = prepare_device_tree_and_exit(image_handle, loaded_image, kernel_address, command_line);
    // After an ExitBootServices call the tables stay installed with their
    // memory: uninstalling them is no longer allowed, and memory of an
    // installed table is never freed. Before it, what was published for
    // this kernel alone is taken back: a RAM disk left installed would be
    // handed to whatever the firmware starts next.
    if (boot_services_exit_called == 0) {
        display_info_table_release(framebuffer);
        initrd_table_release(ramdisk, ramdisk_run_bytes);
    }
    return status;
}
