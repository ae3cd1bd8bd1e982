/*
 * Turns the comma-separated text of a video option into the single shared request record. The
 * public parser hands the start of each item to parse_item, which chooses a form by the leading
 * characters and passes items that begin with a digit to try_resolution. Items are matched in
 * place, so each matcher must itself check that it stopped at a comma or at the end of the text.
 * The record is written only after that check, which is why a rejected item leaves an earlier
 * accepted one standing.
 */
#include "video.h"

#include "cmdline_tokens.h"
#include "parse_number.h"

[[gnu::section(".data")]] video_request video_mode_request = {VIDEO_REQUEST_NONE, 0, 0, 0, 0};

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool item_ends(const char* p) { return *p == ',' || *p == '\0'; }

// A decimal number; its low 32 bits (unsigned arithmetic wraps).
uint32_t read_decimal(const char** cursor) {
    // Without a digit the result is 0 and the cursor stays put, so callers check for a digit
    // themselves. 4294967297 wraps to 1.
    const char* p = *cursor;
    uint32_t value = 0;
    while (is_digit(*p)) {
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    *cursor = p;
    return value;
}

bool try_resolution(const char* item) {
    const char* p = item;
    uint32_t width = read_decimal(&p);
    // p[1] is read only once *p is known to be 'x', so the look-ahead cannot pass the terminator.
    if (*p != 'x' || !is_digit(p[1])) {
        return false;
    }
    ++p;
    uint32_t height = read_decimal(&p);
    int32_t format = -1;
    uint8_t depth = 0;
    // The suffix sets either format or depth: "1024x768-bgr" gives format 1 and depth 0,
    // "1024x768-32" gives format -1 and depth 32.
    if (*p == '-') {
        ++p;
        if (text_has_prefix(p, "rgb")) {
            format = 0;
            p += 3;
        } else if (text_has_prefix(p, "bgr")) {
            format = 1;
            p += 3;
        } else if (is_digit(*p)) {
            depth = static_cast<uint8_t>(read_decimal(&p));
        } else {
            return false;
        }
    }
    if (!item_ends(p)) {
        return false;
    }
    video_mode_request.kind = VIDEO_REQUEST_RESOLUTION;
    video_mode_request.mode_or_width = width;
    video_mode_request.height = height;
    video_mode_request.pixel_format = format;
    video_mode_request.bits_per_pixel = depth;
    return true;
}

void parse_item(const char* item) {
    if (text_has_prefix(item, "mode=")) {
        const char* end = item + 5;
        uint64_t mode = parse_unsigned_auto(item + 5, &end);
        if (item_ends(end)) {
            video_mode_request.kind = VIDEO_REQUEST_MODE_NUMBER;
            video_mode_request.mode_or_width = static_cast<uint32_t>(mode);
        }
        return;  // nothing else begins with "mode="
    }
    if (is_digit(item[0])) {
        try_resolution(item);
        return;  // no keyword begins with a digit
    }
    if (text_has_prefix(item, "auto") && item_ends(item + 4)) {
        video_mode_request.kind = VIDEO_REQUEST_AUTO;
    } else if (text_has_prefix(item, "list") && item_ends(item + 4)) {
        video_mode_request.kind = VIDEO_REQUEST_LIST;
    }
}

}  // namespace

void parse_video_mode_request(const char* text) {
    const char* p = text;
    while (*p != '\0') {
        parse_item(p);
        // Skips to the next comma whether or not the item was accepted. An empty item, as in
        // "auto,,list", matches nothing and costs just its comma, so the loop still advances.
        while (*p != '\0' && *p != ',') {
            ++p;
        }
        if (*p == ',') {
            ++p;
        }
    }
}
