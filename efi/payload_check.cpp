#include "payload_check.h"

#include "bytes.h"
#include "console.h"
#include "payload.h"
#include "xz_format.h"

namespace {

constexpr uint8_t LZMA2_DICT_BYTE_MAX = 39;
constexpr uint8_t BLOCK_FLAGS_RESERVED = 0x3c;
constexpr uint64_t NO_SIZE = ~static_cast<uint64_t>(0);

// CRC-32 of the .xz format, bit by bit: the stub reads only headers, index and
// footer, a few dozen bytes, and the decoder's table lives in the boot
// wrapper's bss, which is not the stub's.
uint32_t crc32_of(const uint8_t* p, uint32_t n) {
    uint32_t c = 0xffffffffu;
    for (uint32_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) {
            c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
        }
    }
    return ~c;
}

// The CRC32 of n bytes at p matches the one stored behind them.
bool crc32_matches(const uint8_t* p, uint32_t n) { return crc32_of(p, n) == read_le32(p + n); }

// One multibyte integer of the format from p[*pos] up to end: at most nine
// bytes, below 2^63, shortest form. false when it is malformed or runs past
// end.
bool read_varint(const uint8_t* p, uint32_t* pos, uint32_t end, uint64_t* value) {
    uint64_t v = 0;
    for (uint32_t shift = 0; shift < 63; shift += 7) {
        if (*pos >= end) {
            return false;
        }
        const uint8_t c = p[(*pos)++];
        v |= static_cast<uint64_t>(c & 0x7f) << shift;
        if ((c & 0x80) == 0) {
            if (c == 0 && shift != 0) {
                return false;
            }
            *value = v;
            return true;
        }
    }
    return false;
}

bool all_zero(const uint8_t* p, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// A block header of size bytes at h (its CRC32 already checked): flags,
// the optional sizes, a filter chain the decoder takes, zero padding.
bool read_block_header(const uint8_t* h, uint32_t size, uint64_t* compressed, uint64_t* uncompressed) {
    const uint32_t end = size - 4;
    const uint8_t flags = h[1];
    if ((flags & BLOCK_FLAGS_RESERVED) != 0) {
        return false;
    }
    uint32_t pos = 2;
    *compressed = NO_SIZE;
    *uncompressed = NO_SIZE;
    if ((flags & BLOCK_HAS_COMPRESSED_SIZE) != 0 && !read_varint(h, &pos, end, compressed)) {
        return false;
    }
    if ((flags & BLOCK_HAS_UNCOMPRESSED_SIZE) != 0 && !read_varint(h, &pos, end, uncompressed)) {
        return false;
    }
    const uint32_t filters = (flags & 3u) + 1;
    if (filters > 2) {
        return false;
    }
    if (filters == 2) {
        if (end - pos < 2 || h[pos] != FILTER_ARM || h[pos + 1] != 0) {
            return false;
        }
        pos += 2;
    }
    if (end - pos < 3 || h[pos] != FILTER_LZMA2 || h[pos + 1] != 1 || h[pos + 2] > LZMA2_DICT_BYTE_MAX) {
        return false;
    }
    return all_zero(h, pos + 3, end);
}

struct index_reading {
    uint32_t start;     // offset of the index in the stream
    uint32_t records_at;
    uint32_t records_end;
    uint64_t count;
};

payload_fault read_index(const uint8_t* s, uint32_t length, index_reading* ix) {
    const uint8_t* footer = s + length - STREAM_FOOTER_SIZE;
    const uint64_t size = (static_cast<uint64_t>(read_le32(footer + 4)) + 1) * 4;
    if (size > length - STREAM_HEADER_SIZE - STREAM_FOOTER_SIZE) {
        return PAYLOAD_INDEX;
    }
    const uint32_t index_size = static_cast<uint32_t>(size);
    ix->start = length - STREAM_FOOTER_SIZE - index_size;
    const uint8_t* index = s + ix->start;
    const uint32_t body = index_size - 4;
    if (index[0] != 0 || !crc32_matches(index, body)) {
        return PAYLOAD_INDEX;
    }
    uint32_t pos = 1;
    if (!read_varint(index, &pos, body, &ix->count)) {
        return PAYLOAD_INDEX;
    }
    ix->records_at = pos;
    for (uint64_t k = 0; k < ix->count; ++k) {
        uint64_t unpadded = 0;
        uint64_t uncompressed = 0;
        if (!read_varint(index, &pos, body, &unpadded) || !read_varint(index, &pos, body, &uncompressed)) {
            return PAYLOAD_INDEX;
        }
    }
    ix->records_end = pos;
    if (((pos + 3) & ~3u) != body || !all_zero(index, pos, body)) {
        return PAYLOAD_INDEX;
    }
    return PAYLOAD_SOUND;
}

}  // namespace

payload_fault inspect_xz_payload(const uint8_t* s, uint32_t length, uint32_t size_word) {
    if (length < STREAM_HEADER_SIZE + STREAM_FOOTER_SIZE) {
        return PAYLOAD_TRUNCATED;
    }
    for (uint32_t i = 0; i < sizeof(STREAM_HEADER_MAGIC); ++i) {
        if (s[i] != STREAM_HEADER_MAGIC[i]) {
            return PAYLOAD_STREAM_HEADER;
        }
    }
    if (!crc32_matches(s + 6, 2) || s[6] != 0 || (s[7] != CHECK_NONE && s[7] != CHECK_CRC32)) {
        return PAYLOAD_STREAM_HEADER;
    }
    const uint32_t check_size = s[7] == CHECK_CRC32 ? 4 : 0;
    const uint8_t* footer = s + length - STREAM_FOOTER_SIZE;
    if (footer[10] != 'Y' || footer[11] != 'Z' || crc32_of(footer + 4, 6) != read_le32(footer) || footer[8] != s[6] ||
        footer[9] != s[7]) {
        return PAYLOAD_STREAM_FOOTER;
    }
    index_reading ix{};
    const payload_fault index_fault = read_index(s, length, &ix);
    if (index_fault != PAYLOAD_SOUND) {
        return index_fault;
    }

    // The blocks, walked with the index's records: each header where the one
    // before ends, the data and its padding as long as the record says.
    const uint8_t* records = s + ix.start;
    uint32_t rpos = ix.records_at;
    uint32_t pos = STREAM_HEADER_SIZE;
    uint64_t total = 0;
    for (uint64_t k = 0; k < ix.count; ++k) {
        uint64_t unpadded = 0;
        uint64_t uncompressed = 0;
        read_varint(records, &rpos, ix.records_end, &unpadded);
        read_varint(records, &rpos, ix.records_end, &uncompressed);
        if (pos == ix.start) {
            return PAYLOAD_BLOCK_COUNT;  // the index is where a block should be
        }
        const uint32_t header_size = (static_cast<uint32_t>(s[pos]) + 1) * 4;
        if (ix.start - pos < header_size || !crc32_matches(s + pos, header_size - 4)) {
            return PAYLOAD_BLOCK_HEADER;
        }
        uint64_t declared_compressed = 0;
        uint64_t declared_uncompressed = 0;
        if (!read_block_header(s + pos, header_size, &declared_compressed, &declared_uncompressed)) {
            return PAYLOAD_BLOCK_HEADER;
        }
        // At least one byte of data: an LZMA2 block ends in its end marker.
        if (unpadded < static_cast<uint64_t>(header_size) + check_size + 1 ||
            unpadded > static_cast<uint64_t>(ix.start - pos)) {
            return PAYLOAD_BLOCK_SIZES;
        }
        const uint32_t data = static_cast<uint32_t>(unpadded) - header_size - check_size;
        const uint32_t padded = (static_cast<uint32_t>(unpadded) + 3) & ~3u;
        if ((declared_compressed != NO_SIZE && declared_compressed != data) ||
            (declared_uncompressed != NO_SIZE && declared_uncompressed != uncompressed) ||
            padded > ix.start - pos) {
            return PAYLOAD_BLOCK_SIZES;
        }
        const uint32_t data_end = pos + header_size + data;
        if (!all_zero(s, data_end, data_end + ((4 - (data & 3)) & 3))) {
            return PAYLOAD_BLOCK_SIZES;
        }
        pos += padded;
        total += uncompressed;
        if (total > 0xffffffffu) {
            return PAYLOAD_SIZE_WORD;  // no 32-bit size word holds it
        }
    }
    if (pos != ix.start) {
        // A block header where the index should begin: the index counts too
        // few blocks; anything else leaves a gap the records do not cover.
        return s[pos] != 0 ? PAYLOAD_BLOCK_COUNT : PAYLOAD_BLOCK_SIZES;
    }
    return total == size_word ? PAYLOAD_SOUND : PAYLOAD_SIZE_WORD;
}

EFI_STATUS check_image_payload() {
    const uint32_t length = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(unpacked_size_word) -
                                                  reinterpret_cast<uintptr_t>(payload_start));
    const uint32_t size_word = read_size_word(unpacked_size_word);
    switch (inspect_xz_payload(payload_start, length, size_word)) {
        case PAYLOAD_SOUND:
            return EFI_SUCCESS;
        case PAYLOAD_TRUNCATED:
            console_printf(MSG_ERR "ERROR: Kernel payload is truncated\n");
            break;
        case PAYLOAD_STREAM_HEADER:
            console_printf(MSG_ERR "ERROR: Kernel payload stream header not valid!\n");
            break;
        case PAYLOAD_STREAM_FOOTER:
            console_printf(MSG_ERR "ERROR: Kernel payload stream footer not valid!\n");
            break;
        case PAYLOAD_INDEX:
            console_printf(MSG_ERR "ERROR: Kernel payload index not valid!\n");
            break;
        case PAYLOAD_BLOCK_HEADER:
            console_printf(MSG_ERR "ERROR: Kernel payload block header not valid!\n");
            break;
        case PAYLOAD_BLOCK_SIZES:
            console_printf(MSG_ERR "ERROR: Kernel payload blocks do not match its index\n");
            break;
        case PAYLOAD_BLOCK_COUNT:
            console_printf(MSG_ERR "ERROR: Kernel payload index counts other blocks than it holds\n");
            break;
        case PAYLOAD_SIZE_WORD:
            console_printf(MSG_ERR "ERROR: Kernel size word 0x%x does not match the payload index\n", size_word);
            break;
    }
    return EFI_LOAD_ERROR;
}
