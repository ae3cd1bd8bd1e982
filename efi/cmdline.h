// The load options as the kernel's command line, and the options the stub
// itself reads from it.
#pragma once

#include <stdint.h>

#include "uefi_services.h"

// Option variables; set only by parse_boot_options (flag_novamap also by the
// boot sequence when the firmware cannot set a virtual map).
[[gnu::visibility("hidden")]] extern uint8_t flag_nokaslr;         // 1 at start; no effect here
[[gnu::visibility("hidden")]] extern uint8_t flag_cleared_by_efi;  // cleared by every "efi=" option
[[gnu::visibility("hidden")]] extern uint8_t flag_noinitrd;        // "noinitrd": no initial RAM disk
[[gnu::visibility("hidden")]] extern uint8_t flag_nochunk;         // "efi=nochunk"
[[gnu::visibility("hidden")]] extern uint8_t flag_novamap;         // "efi=novamap": no runtime map
[[gnu::visibility("hidden")]] extern uint8_t flag_pci_dma_off;     // "efi=disable_early_pci_dma"

// Measures the load options into the TPM, then converts them to a
// NUL-terminated UTF-8 command line of at most 1023 bytes in pool memory
// (EfiLoaderData), which the caller owns. *out_size receives the buffer's
// size (the length + 1). NULL when the pool allocation fails.
char* load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t* out_size);

// Applies the options of the command line (its first 1023 bytes) to the
// option variables, the message threshold and the video request. Works in a
// pool copy; the command line itself is not changed. EFI_SUCCESS, or the
// status of the copy's allocation. A NULL command line is EFI_SUCCESS.
EFI_STATUS parse_boot_options(const char* command_line);

// 1 while no "efi=" option has cleared flag_cleared_by_efi, else 0.
uint8_t query_unset_option_flag();
