// libFuzzer target for the integer-list and size readers. The first two bytes
// choose the slot count (0 to 47) and the rest is the text, copied so that it
// ends exactly at its NUL and the array has exactly count slots (one when
// count is 0): ASan sees any read past the text or write past the array.
// Properties: the reported stop lies inside the text; with a count, ints[0]
// stays within 0..count-1; the size reader agrees with strtoull wherever
// strtoull reads the same thing (a leading digit, no overflow).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "number_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int32_t count = static_cast<int32_t>((data[0] | data[1] << 8) % 48);
    size_t len = size - 2;
    std::unique_ptr<char[]> text(new char[len + 1]);
    std::memcpy(text.get(), data + 2, len);
    text[len] = '\0';
    len = std::strlen(text.get());
    const char* begin = text.get();
    const char* end_of_text = begin + len;

    std::unique_ptr<int32_t[]> ints(new int32_t[count == 0 ? 1 : count]);
    const char* stop = scan_int_list(begin, count, ints.get());
    if (stop < begin || stop > end_of_text) std::abort();
    if (ints[0] < 0) std::abort();
    if (count != 0 && ints[0] > count - 1) std::abort();

    const char* cursor = begin;
    int32_t value = 0;
    int kind = scan_int_token(&cursor, &value);
    if (kind < 0 || kind > 3 || cursor < begin || cursor > end_of_text) std::abort();
    if (kind == INT_TOKEN_NONE && cursor != begin) std::abort();

    const char* size_end = nullptr;
    uint64_t v = parse_size_with_suffix(begin, &size_end);
    if (size_end < begin || size_end > end_of_text) std::abort();
    if (begin[0] >= '0' && begin[0] <= '9') {
        errno = 0;
        char* ref_end = nullptr;
        unsigned long long ref = std::strtoull(begin, &ref_end, 0);
        if (errno == 0) {
            unsigned shift = 0;
            switch (*ref_end) {
                case 'K': case 'k': shift = 10; break;
                case 'M': case 'm': shift = 20; break;
                case 'G': case 'g': shift = 30; break;
                case 'T': case 't': shift = 40; break;
                case 'P': case 'p': shift = 50; break;
                case 'E': case 'e': shift = 60; break;
                default: break;
            }
            uint64_t expected = static_cast<uint64_t>(ref) << shift;
            const char* expected_end = ref_end + (shift != 0 ? 1 : 0);
            if (v != expected || size_end != expected_end) std::abort();
        }
    } else if (v != 0 || size_end != begin) {
        std::abort();
    }
    return 0;
}
