// Graphics output: the mode the options ask for, and the framebuffer
// description (display_info_table) for the kernel.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "uefi_services.h"

#define DISPLAY_TYPE_EFI_FRAMEBUFFER 0x70
#define DISPLAY_CAPABILITY_ALWAYS 0x1u       // bit 0, always set
#define DISPLAY_CAPABILITY_64BIT_BASE 0x2u   // the base has bits above 31

// How long the mode list waits for a key, in microseconds.
#define MODE_LIST_WAIT_US 10000000u

// The framebuffer description the kernel reads: 64 bytes, little-endian,
// fields at fixed offsets without alignment (the words at 0x36 and 0x3a are
// not 4-byte aligned, hence packed). Every byte not named here stays 0.
struct [[gnu::packed]] display_info_table {
    uint8_t zero_00[15];
    uint8_t display_type;        // DISPLAY_TYPE_EFI_FRAMEBUFFER
    uint16_t zero_10;
    uint16_t width;              // pixels
    uint16_t height;             // pixels
    uint16_t depth;              // bits per pixel
    uint32_t base_low;           // framebuffer base, bits 0 to 31
    uint32_t size;               // line_length * height bytes
    uint8_t zero_20[4];
    uint16_t line_length;        // bytes per scan line
    uint8_t red_size;
    uint8_t red_position;
    uint8_t green_size;
    uint8_t green_position;
    uint8_t blue_size;
    uint8_t blue_position;
    uint8_t reserved_size;
    uint8_t reserved_position;
    uint8_t zero_2e[4];
    uint16_t pages;              // always 1
    uint16_t zero_34;
    uint32_t capabilities;       // DISPLAY_CAPABILITY_*
    uint32_t base_high;          // framebuffer base, bits 32 to 63
    uint8_t zero_3e[2];
};
static_assert(sizeof(display_info_table) == 64);
static_assert(offsetof(display_info_table, display_type) == 0x0f);
static_assert(offsetof(display_info_table, width) == 0x12);
static_assert(offsetof(display_info_table, height) == 0x14);
static_assert(offsetof(display_info_table, depth) == 0x16);
static_assert(offsetof(display_info_table, base_low) == 0x18);
static_assert(offsetof(display_info_table, size) == 0x1c);
static_assert(offsetof(display_info_table, line_length) == 0x24);
static_assert(offsetof(display_info_table, red_size) == 0x26);
static_assert(offsetof(display_info_table, reserved_position) == 0x2d);
static_assert(offsetof(display_info_table, pages) == 0x32);
static_assert(offsetof(display_info_table, capabilities) == 0x36);
static_assert(offsetof(display_info_table, base_high) == 0x3a);

// A zeroed table in EfiACPIReclaimMemory pool, installed; NULL on failure.
display_info_table* display_info_table_create();
// Fills the table from the graphics output chosen among the handles of
// protocol (handle_buffer_size bytes of handles, as the sizing LocateHandle
// reported).
EFI_STATUS setup_graphics_output(display_info_table* table, EFI_GUID protocol, uint32_t handle_buffer_size);
// Uninstalls and frees the table; nothing for NULL.
void display_info_table_release(display_info_table* table);

// Position of the lowest set bit of mask, and the span up to its highest set
// bit (holes counted); 0 and 0 for an empty mask.
void mask_position_and_width(uint32_t mask, uint8_t* position, uint8_t* size);
// Bits per pixel of a pixel format: 32 for all but PixelBitMask, whose
// depth is the span of the four masks together (0 when all are 0).
uint8_t bits_per_pixel_of_format(uint32_t format, uint32_t red_mask, uint32_t green_mask, uint32_t blue_mask,
                                 uint32_t reserved_mask);

// Waits for a key stroke or for the time to run out. EFI_SUCCESS with *key
// read, EFI_TIMEOUT, EFI_UNSUPPORTED without console input, or the status of
// the firmware call that failed. The timer event is always closed again.
EFI_STATUS wait_for_key_timeout(uint32_t microseconds, EFI_INPUT_KEY* key);

// --- internals shared by the graphics sources ---------------------------------

// A mode whose pixels the kernel can address: RGB, BGR or bit masks.
bool pixel_format_usable(uint32_t format);
// bits_per_pixel_of_format of a mode information record.
uint8_t mode_bits_per_pixel(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info);
// The mode number the request asks for (the current one when it asks for
// nothing, fails or lists the modes); prints its messages and the list.
uint32_t choose_graphics_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop);
// The mode list with its prompt, then the wait for a key or 10 seconds.
void list_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop);
