// Console output of the EFI stub: one formatted print with message levels,
// and the UTF-8 to UTF-16 conversion in front of the firmware's ConOut.
#pragma once

#include <stdint.h>

#include "message_level.h"
#include "uefi_services.h"

// Messages with a level at or above the threshold are dropped. 7 at start;
// the options set it to 4 ("quiet") or 10 ("efi=debug").
[[gnu::visibility("hidden")]] extern int32_t log_threshold;

// Formats a message (which may begin with a level prefix) and writes it.
// Levelled text gets "EFI stub: " in front; text without a level is never
// dropped. The formatted text is limited to 255 bytes; longer output is cut
// there and followed by "[Message truncated]\n". Returns 0 when the message
// was dropped, -1 when it was cut, else the bytes of the formatted message.
// (No printf format attribute, as for format_text: "%ls" takes 16-bit text
// here, such as a file name from the load options, which the compiler's
// checker would refuse as no wchar_t text.)
int console_printf(const char* format, ...);

// Writes NUL-terminated 8-bit text to ConOut as UTF-16, "\r" before every
// "\n"; bytes that begin no valid UTF-8 sequence are sent as the characters
// of the same value. Chunks of at most 127 units, one OutputString each.
void console_write_utf8(const char* text);

// OutputString of ConOut; its status, which callers ignore.
EFI_STATUS console_write_utf16(const CHAR16* text);
