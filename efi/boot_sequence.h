// The UEFI road from the PE entry point to the hand-over.
#pragma once

#include <stdint.h>

#include "memreserve.h"
#include "uefi_services.h"

#define EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP 0x80u
#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull

struct display_info_table;

// The PE entry point. Returns only on failure.
extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table);

// The load options as the command line (pool memory the caller owns from then
// on), with the options applied.
EFI_STATUS load_and_parse_command_line(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, char** command_line);

// The steps after the kernel region, in their order, after the payload's
// container check (efi/payload_check.h), which refuses a damaged payload
// with EFI_LOAD_ERROR before anything is installed. Returns only on failure.
EFI_STATUS run_boot_sequence(EFI_HANDLE image_handle, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                             uint32_t kernel_address, const char* command_line);

// The framebuffer description for the graphics step: what
// display_info_table_create() gives (a forwarder, efi/boot_sequence.cpp).
display_info_table* get_display_info_table();

// The graphics step (efi/graphics_step.cpp): the installed framebuffer
// description when the firmware has a graphics output whose set-up succeeds,
// else NULL. Never stops the boot.
display_info_table* set_up_graphics_step();
