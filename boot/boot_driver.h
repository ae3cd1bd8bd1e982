// The boot wrapper's decompression driver, halt and character output, as the
// start-up code and the tests see them.
#pragma once

#include <stdint.h>

// Decompresses the payload to kernel_address; the arena is
// [arena_start, arena_end). Returns 0; on a failure it does not return.
extern "C" int unpack_kernel_image(uint32_t kernel_address, uintptr_t arena_start,
                                   uintptr_t arena_end, uint32_t machine_number);

// The character output: reads text up to its NUL; emits nothing.
extern "C" void boot_char_output(const char* text);

extern "C" [[noreturn]] void halt_with_message(const char* message);
extern "C" [[noreturn]] void report_divide_by_zero();
extern "C" [[noreturn]] void report_buffer_overflow(const char* routine);
