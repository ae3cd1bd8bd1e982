// The graphics mode the request asks for: a mode number, a resolution, the
// largest mode, or the mode list with a wait for a key.
#include "console.h"
#include "graphics.h"
#include "message_level.h"
#include "video.h"

namespace {

// One QueryMode answer; the record the firmware allocated for it is given
// back as soon as the caller is done with its fields.
class queried_mode {
public:
    queried_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t number) {
        UINTN size = 0;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
        if (gop->QueryMode(gop, number, &size, &info) != EFI_SUCCESS || info == nullptr) {
            return;
        }
        // A record shorter than its fields, as SizeOfInfo gives it, counts
        // as no answer: its fields would be read past its end.
        if (size < sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)) {
            system_table_ptr->BootServices->FreePool(info);
            return;
        }
        info_ = info;
    }
    ~queried_mode() {
        if (info_ != nullptr) {
            system_table_ptr->BootServices->FreePool(info_);
        }
    }
    queried_mode(const queried_mode&) = delete;
    queried_mode& operator=(const queried_mode&) = delete;

    // The answer, or NULL when QueryMode failed.
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info() const { return info_; }
    // False for a failed query as well as for a format the kernel cannot address; a caller that
    // needs to tell the two apart looks at info() first, as mode_by_number does for its messages.
    bool usable() const { return info_ != nullptr && pixel_format_usable(info_->PixelFormat); }

private:
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info_ = nullptr;
};

// Each refusal prints its message and returns the current number. setup_graphics_output compares
// the result with the mode in effect, so a refused request leads to no SetMode call.
uint32_t mode_by_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t number) {
    const uint32_t current = gop->Mode->Mode;
    // The current mode needs no query: choose_graphics_output has already passed over instances
    // whose current format is unusable.
    if (number == current) {
        return current;
    }
    // Valid numbers end at MaxMode - 1: with a MaxMode of 5, mode 4 is still queried and 5 is
    // refused here.
    if (number >= gop->Mode->MaxMode) {
        console_printf(MSG_ERR "ERROR: Requested mode is invalid\n");
        return current;
    }
    queried_mode mode(gop, number);
    if (mode.info() == nullptr) {
        console_printf(MSG_ERR "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!mode.usable()) {
        console_printf(MSG_ERR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return number;
}

// Width and height must match exactly, while a negative pixel_format and a bits_per_pixel of 0
// match anything. A request for 1024x768 with format -1 and depth 32 takes an RGB or a BGR mode,
// and also a bit mask mode whose masks span 32 bits. The sign test comes before the cast, which
// would turn -1 into a huge format number.
bool matches_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, const video_request& request) {
    return info->HorizontalResolution == request.mode_or_width && info->VerticalResolution == request.height &&
           (request.pixel_format < 0 || info->PixelFormat == static_cast<uint32_t>(request.pixel_format)) &&
           (request.bits_per_pixel == 0 || request.bits_per_pixel == mode_bits_per_pixel(info));
}

uint32_t mode_by_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, const video_request& request) {
    const uint32_t current = gop->Mode->Mode;
    // Testing the current mode first avoids a switch when it already fits, even if a
    // lower-numbered mode would match too.
    if (matches_resolution(gop->Mode->Info, request)) {
        return current;
    }
    const uint32_t max_mode = gop->Mode->MaxMode;
    for (uint32_t number = 0; number < max_mode; ++number) {
        if (number == current) {
            continue;
        }
        // The record lives for one pass of the loop and is freed on the return below as well; only
        // the number outlives it.
        queried_mode mode(gop, number);
        // usable() has to come first, since matches_resolution follows the pointer, which is NULL
        // after a failed query.
        if (mode.usable() && matches_resolution(mode.info(), request)) {
            return number;
        }
    }
    console_printf(MSG_ERR "ERROR: Couldn't find requested mode\n");
    return current;
}

// The largest area, then the most bits per pixel; a tie keeps the earlier
// mode, the current one first of all.
uint32_t largest_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
    const uint32_t current = gop->Mode->Mode;
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = gop->Mode->Info;
    // Starting from the current mode means another one must beat it, not just equal it, to cause a
    // switch.
    uint32_t best = current;
    uint32_t best_area = info->HorizontalResolution * info->VerticalResolution;
    uint32_t best_depth = mode_bits_per_pixel(info);
    const uint32_t max_mode = gop->Mode->MaxMode;
    for (uint32_t number = 0; number < max_mode; ++number) {
        if (number == current) {
            continue;
        }
        queried_mode mode(gop, number);
        if (!mode.usable()) {
            continue;
        }
        const uint32_t area = mode.info()->HorizontalResolution * mode.info()->VerticalResolution;
        const uint32_t depth = mode_bits_per_pixel(mode.info());
        // Depth counts only between equal areas. From 1024x768 (786432 pixels) at 32 bits, a
        // 1280x720 mode (921600) at 24 bits wins on area; a later 1280x720 mode at 32 bits then
        // replaces it on depth, and a further one like that changes nothing.
        if (area > best_area || (area == best_area && depth > best_depth)) {
            best = number;
            best_area = area;
            best_depth = depth;
        }
    }
    return best;
}

}  // namespace

// Shows unusable modes too, with their mark, whereas the choosers skip or refuse them. A mode
// whose query fails is left out, so the printed numbers can have gaps.
void list_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
    const uint32_t max_mode = gop->Mode->MaxMode;
    const uint32_t current = gop->Mode->Mode;
    console_printf("Available graphics modes are 0-%u\n", max_mode - 1);
    console_write_utf8("  * = current mode\n  - = unusable mode\n");
    for (uint32_t number = 0; number < max_mode; ++number) {
        queried_mode mode(gop, number);
        const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = mode.info();
        if (info == nullptr) {
            continue;
        }
        char unusable = ' ';
        const char* name = "";
        uint32_t depth = 0;  // printed only when not 0
        switch (info->PixelFormat) {
        case PixelRedGreenBlueReserved8BitPerColor:
            name = "rgb";
            break;
        case PixelBlueGreenRedReserved8BitPerColor:
            name = "bgr";
            break;
        case PixelBitMask:
            // A bit mask mode has no name and shows its depth instead: masks spanning 16 bits end
            // the line in "-16", where an RGB mode ends it in "-rgb".
            depth = mode_bits_per_pixel(info);
            break;
        case PixelBltOnly:
            unusable = '-';
            name = "blt";
            break;
        default:
            unusable = '-';
            name = "xxx";
            break;
        }
        console_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", number, number == current ? '*' : ' ',
                       unusable, info->HorizontalResolution, info->VerticalResolution, name, depth);
    }
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    const EFI_STATUS status = wait_for_key_timeout(MODE_LIST_WAIT_US, &key);
    // A key and a timeout both end the pause normally, and the key itself is not looked at. Other
    // results, such as EFI_UNSUPPORTED without console input, may come back at once, so the fixed
    // delay below keeps the list on the screen.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        console_printf(MSG_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
        system_table_ptr->BootServices->Stall(MODE_LIST_WAIT_US);
    }
}

// Only picks a number; the caller does the switch. After the list the current mode is kept.
uint32_t choose_graphics_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
    const video_request& request = video_mode_request;
    switch (request.kind) {
    case VIDEO_REQUEST_MODE_NUMBER:
        return mode_by_number(gop, request.mode_or_width);
    case VIDEO_REQUEST_RESOLUTION:
        return mode_by_resolution(gop, request);
    case VIDEO_REQUEST_AUTO:
        return largest_mode(gop);
    case VIDEO_REQUEST_LIST:
        list_graphics_modes(gop);
        return gop->Mode->Mode;
    default:
        return gop->Mode->Mode;
    }
}

EFI_STATUS wait_for_key_timeout(uint32_t microseconds, EFI_INPUT_KEY* key) {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* input = system_table_ptr->ConIn;
    // Checked before the event exists, so this return has nothing to close.
    if (input == nullptr) {
        return EFI_UNSUPPORTED;
    }
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    EFI_EVENT timer = nullptr;
    EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS) {
        return status;
    }
    // The timer counts in units of 100 ns.
    status = bs->SetTimer(timer, TimerRelative, static_cast<uint64_t>(microseconds) * 10);
    if (status == EFI_SUCCESS) {
        // The order fixes the meaning of index: 0 is the key, 1 the timer. WaitForEvent tests the
        // events from the first on, so a key wins when both are signalled.
        EFI_EVENT events[2] = {input->WaitForKey, timer};
        UINTN index = 0;
        status = bs->WaitForEvent(2, events, &index);
        if (status == EFI_SUCCESS) {
            // *key is written only on the key path, and the status of ReadKeyStroke becomes the
            // result, so a caller must not use *key without EFI_SUCCESS.
            status = index == 0 ? input->ReadKeyStroke(input, key) : EFI_TIMEOUT;
        }
    }
    // Failures of SetTimer, WaitForEvent and ReadKeyStroke fall through to here with their status
    // kept.
    bs->CloseEvent(timer);
    return status;
}
