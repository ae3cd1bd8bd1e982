// libFuzzer target for the formatter. The input builds a format out of
// literal text and conversion directives (random flags, widths and
// precisions as digits or '*', modifiers, known and unknown conversions),
// the arguments those need (numbers, 8-bit and UTF-16 texts from the input,
// NULL), and a buffer size from 0 to 300. Checked on every input: nothing is
// written past the size (the buffer is a heap block of exactly that size),
// the buffer is terminated, the result is the length of the whole output
// (as formatted into a large buffer; at most INT32_MAX), and the stored text is that output's
// prefix, shortened only where a UTF-8 sequence did not fit whole.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "format.h"

namespace {

struct reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (n == 0) {
            return 0;
        }
        --n;
        return *p++;
    }
    uint32_t word() { return byte() | byte() << 8 | byte() << 16 | static_cast<uint32_t>(byte()) << 24; }
};

constexpr int SLOT_COUNT = 24;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "formatter check failed: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in{data, size};
    uint32_t buffer_size = (in.byte() | in.byte() << 8) % 301;

    // Texts the '%s' and '%ls' conversions point to, NUL-terminated.
    std::string text8;
    for (int i = in.byte() % 40; i > 0; --i) {
        char c = static_cast<char>(in.byte());
        text8.push_back(c == 0 ? 'a' : c);
    }
    std::u16string text16;
    for (int i = in.byte() % 40; i > 0; --i) {
        char16_t u = static_cast<char16_t>(in.byte() | in.byte() << 8);
        text16.push_back(u == 0 ? u'b' : u);
    }

    // Every argument is passed in a 64-bit slot: on x86-64 an int-sized
    // va_arg reads the low half of its slot, so one call fits all formats.
    uint64_t slots[SLOT_COUNT] = {};
    int used = 0;
    std::string format;
    static const char conversions[] = "cdiuoxXps%qzLjn";
    static const char* const modifiers[] = {"", "h", "hh", "l", "ll", "L", "z"};
    while (in.n > 0 && used < SLOT_COUNT - 3 && format.size() < 200) {
        uint8_t kind = in.byte();
        if (kind < 96) {
            char c = static_cast<char>(in.byte());
            if (c == '%' || c == 0) {
                c = 'x';
            }
            format.push_back(c);
            continue;
        }
        format.push_back('%');
        for (int f = in.byte() % 4; f > 0; --f) {
            format.push_back("-+ #0"[in.byte() % 5]);
        }
        uint8_t w = in.byte();
        if (w % 4 == 1) {
            format += std::to_string(in.byte() % 300);
        } else if (w % 4 == 2) {
            format.push_back('*');
            slots[used++] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(in.word()) % 301));
        } else if (w % 4 == 3 && in.byte() < 8) {
            format.push_back('*');
            slots[used++] = static_cast<uint64_t>(static_cast<int64_t>(INT32_MIN));
        }
        uint8_t pr = in.byte();
        if (pr % 4 == 1) {
            format += "." + std::to_string(in.byte() % 300);
        } else if (pr % 4 == 2) {
            format += ".*";
            slots[used++] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(in.word()) % 301));
        } else if (pr % 4 == 3) {
            format.push_back('.');
        }
        const char* mod = modifiers[in.byte() % 7];
        format += mod;
        char conv = conversions[in.byte() % (sizeof conversions - 1)];
        format.push_back(conv);
        uint64_t value = in.word() | static_cast<uint64_t>(in.word()) << 32;
        switch (conv) {
        case 's': {
            uint8_t which = in.byte() % 3;
            bool wide = strcmp(mod, "l") == 0;
            const void* ptr = which == 0 ? nullptr : wide ? static_cast<const void*>(text16.c_str())
                                                          : static_cast<const void*>(text8.c_str());
            slots[used++] = reinterpret_cast<uintptr_t>(ptr);
            break;
        }
        case 'c':
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
        case 'p':
            slots[used++] = value;
            break;
        default:
            // '%' after flags or a modifier and unknown conversions end the
            // output; nothing more is read.
            break;
        }
    }

    std::vector<char> whole(1 << 16, '\x5a');
#define SLOTS                                                                                                         \
    slots[0], slots[1], slots[2], slots[3], slots[4], slots[5], slots[6], slots[7], slots[8], slots[9], slots[10],   \
        slots[11], slots[12], slots[13], slots[14], slots[15], slots[16], slots[17], slots[18], slots[19],           \
        slots[20], slots[21], slots[22], slots[23]
    int full = format_text(whole.data(), static_cast<uint32_t>(whole.size()), format.c_str(), SLOTS);
    // Widths from '*' arguments may make the output far larger than the
    // buffer (up to the saturated INT32_MAX); the large buffer then holds
    // its first 65535 bytes.
    size_t whole_last = static_cast<size_t>(full) < whole.size() - 1 ? static_cast<size_t>(full) : whole.size() - 1;
    if (full < 0 || whole[whole_last] != '\0') {
        fail("large buffer not terminated");
    }
    char* small = static_cast<char*>(malloc(buffer_size == 0 ? 1 : buffer_size));
    memset(small, 0x5a, buffer_size == 0 ? 1 : buffer_size);
    int n = format_text(buffer_size == 0 ? nullptr : small, buffer_size, format.c_str(), SLOTS);
    if (n != full) {
        fail("result differs from the unbounded length");
    }
    if (buffer_size != 0) {
        size_t last = static_cast<size_t>(n) < buffer_size - 1 ? static_cast<size_t>(n) : buffer_size - 1;
        if (small[last] != '\0') {
            fail("not terminated");
        }
        size_t k = 0;
        while (k < last && small[k] == whole[k]) {
            ++k;
        }
        if (k < last) {
            if (small[k] != '\0' || (static_cast<unsigned char>(whole[k]) < 0xc0)) {
                fail("stored text is not a prefix of the output");
            }
        }
    }
    free(small);
    return 0;
}
