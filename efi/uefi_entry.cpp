// The PE entry point: what UEFI firmware calls when it starts the image.
#include "boot_sequence.h"

#include "cmdline.h"
#include "console.h"
#include "kernel_region.h"
#include "pages.h"

namespace {

// Parsed when the load options give an empty command line.
const char DEFAULT_COMMAND_LINE[] = "";

}  // namespace

// On success the caller owns the pool buffer in *command_line and must release it with FreePool.
// On failure *command_line is left untouched and nothing remains to be freed.
EFI_STATUS load_and_parse_command_line(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, char** command_line) {
    uint32_t size = 0;
    char* line = load_options_to_utf8(loaded_image, &size);
    if (line == nullptr) {
        console_printf(MSG_ERR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    EFI_STATUS status = EFI_SUCCESS;
    // The default text is parsed first and the line itself still follows, so both go through the
    // same parser and a failure in either ends up in the one error path below.
    if (line[0] == '\0') {
        status = parse_boot_options(DEFAULT_COMMAND_LINE);
    }
    if (status == EFI_SUCCESS) {
        status = parse_boot_options(line);
    }
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Failed to parse options\n");
        system_table_ptr->BootServices->FreePool(line);
        return status;
    }
    *command_line = line;
    return EFI_SUCCESS;
}

extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
    system_table_ptr = system_table;
    // Rejected without a message, since printing would go through the very table that has just
    // failed the check.
    if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) {
        return EFI_INVALID_PARAMETER;
    }
    EFI_BOOT_SERVICES* bs = system_table->BootServices;

    // A local copy, because HandleProtocol takes a pointer to a non-const GUID while the constant
    // is const.
    EFI_GUID guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    void* interface = nullptr;
    EFI_STATUS status = bs->HandleProtocol(image_handle, &guid, &interface);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Failed to get loaded image protocol\n");
        return status;
    }
    const auto* loaded_image = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(interface);

    char* command_line = nullptr;
    status = load_and_parse_command_line(loaded_image, &command_line);
    if (status != EFI_SUCCESS) {
        return status;
    }
    console_printf(MSG_INFO "Booting Velno Kernel...\n");

    uint32_t kernel_address = 0;
    uint32_t image_size = 0;
    uint32_t reserve_address = 0;
    uint32_t reserve_size = 0;
    // Fills in two regions, each an address with its size; both are needed again below to give the
    // pages back.
    status = reserve_kernel_region(&kernel_address, &image_size, &reserve_address, &reserve_size);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Failed to relocate kernel\n");
    } else {
        // Control comes back here only if the boot sequence returns. Both regions are then
        // released whatever the status, and that status is what the firmware receives.
        status = run_boot_sequence(image_handle, loaded_image, kernel_address, command_line);
        free_pages_of_size(image_size, kernel_address);
        free_pages_of_size(reserve_size, reserve_address);
    }
    // Freed last because the boot sequence is handed this buffer; the path where the reservation
    // failed joins here too.
    bs->FreePool(command_line);
    return status;
}
