/*
 * Formats the stub's messages and sends them to the firmware's console as UTF-16. console_printf
 * checks the level against log_threshold, formats into a stack buffer and passes that to
 * console_write_utf8, which converts it in chunks for console_write_utf16. The last step drops all
 * output once boot_services_exit_called is set, so later failure paths may still call
 * console_printf.
 */
#include "console.h"

#include <stdarg.h>

#include "format.h"
#include "utf.h"

[[gnu::section(".data")]] int32_t log_threshold = 7;

namespace {

constexpr uint32_t FORMAT_BUFFER = 256;
constexpr uint32_t UNIT_BUFFER = 130;
// A character starts with at most 125 units in the buffer and adds at most two, so 127 units and
// the NUL stay within UNIT_BUFFER.
constexpr uint32_t FLUSH_AFTER = 125;  // units; at most two join per character

// The level of a message, or -1 when it has none.
int32_t message_level(const char* format) {
    if (format[0] == LEVEL_PREFIX_BYTE && format[1] >= '0' && format[1] <= '7') {
        return format[1] - '0';
    }
    return -1;
}

}  // namespace

EFI_STATUS console_write_utf16(const CHAR16* text) {
    // Once ExitBootServices has been called the console may be gone, also
    // when the call failed: nothing is printed from then on.
    if (boot_services_exit_called != 0) {
        return EFI_NOT_READY;
    }
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = system_table_ptr->ConOut;
    return out->OutputString(out, const_cast<CHAR16*>(text));
}

void console_write_utf8(const char* text) {
    CHAR16 units[UNIT_BUFFER];
    uint32_t i = 0;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    while (*p != 0) {
        uint32_t b = *p;
        if (b == '\n') {
            units[i++] = 0x000d;
        }
        uint32_t length = 0;
        if (b >= 0xc0 && b <= 0xdf) {
            length = 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            length = 3;
        } else if (b >= 0xf0 && b <= 0xf7) {
            length = 4;
        }
        bool valid = false;
        uint32_t cp = 0;
        if (length != 0) {
            // Keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for length 2, 3 or 4. For e2
            // 82 ac, cp goes 0x2, 0x82, 0x20ac.
            cp = b & (0x7fu >> length);
            uint32_t k = 1;
            // Stops at the first byte that is no continuation byte, the
            // terminating NUL included: nothing past the text is read.
            for (; k < length; ++k) {
                uint32_t c = p[k];
                if ((c & 0xc0) != 0x80) {
                    break;
                }
                cp = (cp << 6) | (c & 0x3f);
            }
            if (k == length) {
                valid = cp >= utf8_lowest_code_point(length) && cp < 0x110000 && !is_surrogate(cp);
            }
        }
        if (valid) {
            if (cp < 0x10000) {
                units[i++] = static_cast<CHAR16>(cp);
            } else {
                units[i++] = high_surrogate_of(cp);
                units[i++] = low_surrogate_of(cp);
            }
            p += length;
        } else {
            // Consumes one byte only, so the bytes after a broken lead byte are tried afresh; a
            // lone 0xe9 is sent as U+00E9.
            units[i++] = static_cast<CHAR16>(b);
            p += 1;
        }
        if (i > FLUSH_AFTER || *p == 0) {
            units[i] = 0;
            console_write_utf16(units);
            i = 0;
        }
    }
}

int console_printf(const char* format, ...) {
    int32_t level = message_level(format);
    // At the starting threshold of 7, level 7 is dropped and level 6 printed. A message without a
    // level counts as -1 and stays below the thresholds in use.
    if (log_threshold <= level) {
        return 0;
    }
    if (level != -1) {
        console_write_utf8("EFI stub: ");
    }
    const char* text = format;
    // LEVEL_PLAIN is stripped like a level, but message_level gives -1 for it, so such text gets
    // no "EFI stub: ".
    if (text[0] == LEVEL_PREFIX_BYTE && ((text[1] >= '0' && text[1] <= '7') || text[1] == LEVEL_PLAIN)) {
        text += 2;
    }
    char buffer[FORMAT_BUFFER];
    va_list args;
    va_start(args, format);
    int n = format_text_va(buffer, FORMAT_BUFFER, text, args);
    va_end(args);
    console_write_utf8(buffer);
    if (n > static_cast<int>(FORMAT_BUFFER - 1)) {
        console_write_utf8("[Message truncated]\n");
        return -1;
    }
    return n;
}
