// PE entry point until the EFI stub's boot sequence takes its place: the UEFI
// road does not boot a kernel yet, so the firmware gets EFI_LOAD_ERROR back
// and goes on to its next boot option.
#include <stdint.h>

namespace {
constexpr uint32_t EFI_LOAD_ERROR = 0x80000001u;
}

extern "C" uint32_t uefi_image_entry(void* image_handle, void* system_table) {
    (void)image_handle;
    (void)system_table;
    return EFI_LOAD_ERROR;
}
