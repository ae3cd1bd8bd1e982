// CRC-32 of the .xz format (IEEE 802.3, reflected polynomial 0xEDB88320),
// table-driven with the boot wrapper's 1 KiB table.
#include "startup_got.h"
#include "xz_internal.h"

const uint32_t* crc32_table_words() { return got_pointer<uint32_t>(GOT_CRC32_TABLE); }

void build_crc32_table() {
    uint32_t* table = got_pointer<uint32_t>(GOT_CRC32_TABLE);
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        table[n] = c;
    }
}

uint32_t crc32_accumulate(uint32_t crc, const uint8_t* bytes, uint32_t count) {
    const uint32_t* table = crc32_table_words();
    uint32_t c = ~crc;
    const uint8_t* const end = bytes + count;
    while (bytes != end) {
        c = table[(c ^ *bytes++) & 0xFF] ^ (c >> 8);
    }
    return ~c;
}
