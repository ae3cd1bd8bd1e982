// The display_info_table, the choice of the graphics output instance and the
// framebuffer description of the mode in effect.
#include "graphics.h"

#include <string.h>

#include "console.h"
#include "message_level.h"
#include "owners.h"

namespace {

// In the initialised data: the table is installed and removed under it.
[[gnu::section(".data")]] EFI_GUID display_info_table_guid = DISPLAY_INFO_TABLE_GUID;

// The instance's current mode can be described to the kernel. An instance
// without a mode record is passed over rather than followed into NULL.
bool current_mode_usable(const EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = gop->Mode;
    return mode != nullptr && mode->Info != nullptr && pixel_format_usable(mode->Info->PixelFormat);
}

// Walks the handles in the firmware's order: the first usable instance on a
// console output handle wins, else the first usable instance at all.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_graphics_output(const EFI_GUID& protocol, const EFI_HANDLE* handles,
                                                     UINTN count) {
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    EFI_GRAPHICS_OUTPUT_PROTOCOL* first = nullptr;
    for (UINTN i = 0; i < count; ++i) {
        EFI_GUID guid = protocol;
        void* interface = nullptr;
        if (bs->HandleProtocol(handles[i], &guid, &interface) != EFI_SUCCESS || interface == nullptr) {
            continue;
        }
        EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
        if (!current_mode_usable(gop)) {
            continue;
        }
        EFI_GUID marker = CONSOLE_OUTPUT_HANDLE_GUID;
        void* console = nullptr;
        if (bs->HandleProtocol(handles[i], &marker, &console) == EFI_SUCCESS) {
            return gop;
        }
        if (first == nullptr) {
            first = gop;
        }
    }
    return first;
}

void set_colours(display_info_table* table, uint8_t red_position, uint8_t blue_position) {
    table->red_size = 8;
    table->red_position = red_position;
    table->green_size = 8;
    table->green_position = 8;
    table->blue_size = 8;
    table->blue_position = blue_position;
    table->reserved_size = 8;
    table->reserved_position = 24;
}

// Describes the mode the firmware reports as in effect. A format without a
// pixel layout (only possible when the firmware fell back to one after a
// failed switch) leaves colours, depth and line length 0.
void fill_display_info(display_info_table* table, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode) {
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = mode->Info;
    uint32_t depth = 0;
    uint32_t line_length = 0;
    switch (info->PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
        set_colours(table, 0, 16);
        depth = 32;
        line_length = info->PixelsPerScanLine * 4;
        break;
    case PixelBlueGreenRedReserved8BitPerColor:
        set_colours(table, 16, 0);
        depth = 32;
        line_length = info->PixelsPerScanLine * 4;
        break;
    case PixelBitMask: {
        const EFI_PIXEL_BITMASK& m = info->PixelInformation;
        mask_position_and_width(m.RedMask, &table->red_position, &table->red_size);
        mask_position_and_width(m.GreenMask, &table->green_position, &table->green_size);
        mask_position_and_width(m.BlueMask, &table->blue_position, &table->blue_size);
        mask_position_and_width(m.ReservedMask, &table->reserved_position, &table->reserved_size);
        depth = static_cast<uint32_t>(table->red_size) + table->green_size + table->blue_size + table->reserved_size;
        line_length = (info->PixelsPerScanLine * depth) >> 3;
        break;
    }
    default:
        break;
    }
    table->display_type = DISPLAY_TYPE_EFI_FRAMEBUFFER;
    table->width = static_cast<uint16_t>(info->HorizontalResolution);
    table->height = static_cast<uint16_t>(info->VerticalResolution);
    table->depth = static_cast<uint16_t>(depth);
    table->line_length = static_cast<uint16_t>(line_length);
    table->size = static_cast<uint32_t>(table->line_length) * table->height;
    const uint64_t base = mode->FrameBufferBase;
    table->base_low = static_cast<uint32_t>(base);
    table->base_high = static_cast<uint32_t>(base >> 32);
    table->pages = 1;
    table->capabilities = DISPLAY_CAPABILITY_ALWAYS | (table->base_high != 0 ? DISPLAY_CAPABILITY_64BIT_BASE : 0);
}

}  // namespace

bool pixel_format_usable(uint32_t format) {
    return format <= PixelBitMask;
}

void mask_position_and_width(uint32_t mask, uint8_t* position, uint8_t* size) {
    if (mask == 0) {
        *position = 0;
        *size = 0;
        return;
    }
    uint32_t low = 0;
    while (((mask >> low) & 1) == 0) {
        ++low;
    }
    uint32_t high = 31;
    while (((mask >> high) & 1) == 0) {
        --high;
    }
    *position = static_cast<uint8_t>(low);
    *size = static_cast<uint8_t>(high + 1 - low);
}

uint8_t bits_per_pixel_of_format(uint32_t format, uint32_t red_mask, uint32_t green_mask, uint32_t blue_mask,
                                 uint32_t reserved_mask) {
    if (format != PixelBitMask) {
        return 32;
    }
    uint8_t position = 0;
    uint8_t span = 0;
    mask_position_and_width(red_mask | green_mask | blue_mask | reserved_mask, &position, &span);
    return span;
}

uint8_t mode_bits_per_pixel(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
    const EFI_PIXEL_BITMASK& m = info->PixelInformation;
    return bits_per_pixel_of_format(info->PixelFormat, m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask);
}

display_info_table* display_info_table_create() {
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    pool_owner block;
    if (block.allocate(EfiACPIReclaimMemory, sizeof(display_info_table)) != EFI_SUCCESS) {
        return nullptr;
    }
    memset(block.get(), 0, sizeof(display_info_table));
    EFI_GUID guid = display_info_table_guid;
    if (bs->InstallConfigurationTable(&guid, block.get()) != EFI_SUCCESS) {
        return nullptr;
    }
    return static_cast<display_info_table*>(block.release());
}

void display_info_table_release(display_info_table* table) {
    if (table == nullptr) {
        return;
    }
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    EFI_GUID guid = display_info_table_guid;
    bs->InstallConfigurationTable(&guid, nullptr);
    bs->FreePool(table);
}

EFI_STATUS setup_graphics_output(display_info_table* table, EFI_GUID protocol, uint32_t handle_buffer_size) {
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    pool_owner buffer;
    EFI_STATUS status = buffer.allocate(EfiLoaderData, handle_buffer_size);
    if (status != EFI_SUCCESS) {
        return status;
    }
    UINTN size = handle_buffer_size;
    EFI_GUID guid = protocol;
    status = bs->LocateHandle(ByProtocol, &guid, nullptr, &size, buffer.as<EFI_HANDLE>());
    if (status != EFI_SUCCESS) {
        return status;
    }
    // Only the handles the firmware wrote, and never more than the buffer
    // holds, whatever size it reports back.
    if (size > handle_buffer_size) {
        size = handle_buffer_size;
    }
    EFI_GRAPHICS_OUTPUT_PROTOCOL* gop =
        choose_graphics_output(protocol, buffer.as<EFI_HANDLE>(), size / sizeof(EFI_HANDLE));
    if (gop == nullptr) {
        return EFI_NOT_FOUND;
    }
    const uint32_t chosen = choose_graphics_mode(gop);
    if (chosen != gop->Mode->Mode && gop->SetMode(gop, chosen) != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Failed to set requested mode\n");
    }
    fill_display_info(table, gop->Mode);
    return EFI_SUCCESS;
}
