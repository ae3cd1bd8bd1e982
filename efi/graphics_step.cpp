// The graphics step of the boot sequence: a framebuffer description when the
// firmware has a graphics output.
#include "boot_sequence.h"
#include "graphics.h"

// The framebuffer description, when the firmware has a graphics output
// whose set-up succeeds; NULL otherwise. Never stops the boot.
display_info_table* set_up_graphics_step() {
    EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    UINTN size = 0;
    if (system_table_ptr->BootServices->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr) !=
        EFI_BUFFER_TOO_SMALL) {
        return nullptr;
    }
    display_info_table* record = get_display_info_table();
    if (record != nullptr && setup_graphics_output(record, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                   static_cast<uint32_t>(size)) != EFI_SUCCESS) {
        display_info_table_release(record);
        record = nullptr;
    }
    return record;
}
