// A small test-side encoder for streams that xz never writes: an LZMA symbol
// encoder (literals, matches and repeats chosen by the test), LZMA2 chunk
// framing, and the .xz container around it with every CRC32, size and index
// field computed, so that a test can change one field and keep the rest valid.
#pragma once

#include <stdint.h>

#include <optional>
#include <vector>

#include "payloads.h"

namespace xztest {

uint32_t crc32_of(const uint8_t* p, size_t n);
inline uint32_t crc32_of(const bytes& b) { return crc32_of(b.data(), b.size()); }
// Appends v as four little-endian bytes.
inline void put_le32(bytes* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}
// Appends v in the container's multibyte form (7 bits a byte, low first).
inline void put_multibyte(bytes* out, uint64_t v) {
    while (v >= 0x80) {
        out->push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out->push_back(static_cast<uint8_t>(v));
}

// Encodes LZMA symbols the test picks, with the decoder's model, and keeps
// the output that a correct decoder must produce.
class lzma_symbol_encoder {
public:
    lzma_symbol_encoder(uint32_t lc, uint32_t lp, uint32_t pb);
    uint8_t properties() const;
    // Model and state reset (what a chunk with a state reset does).
    void reset_model();
    // Dictionary reset: history and position start again.
    void reset_dictionary();
    // A new range-coded chunk (the priming byte written is 0, or first_byte).
    void begin_chunk(uint8_t first_byte = 0);
    void literal(uint8_t b);
    // Zero-based distance (0 repeats the byte just written), length 2..273.
    void match(uint32_t dist, uint32_t len);
    // Repeat of recent distance `which` (0..3) with a length 2..273.
    void rep(int which, uint32_t len);
    void short_rep();
    // Bytes that a stored chunk put into the history.
    void stored(const bytes& data);
    // Ends the chunk: the range coder's flush; returns the chunk's bytes and
    // the number of bytes its symbols produced.
    bytes end_chunk(uint32_t* produced);

    const bytes& output() const { return all_output_; }
    uint32_t state() const { return state_; }

private:
    void bit(uint16_t* p, uint32_t b);
    void direct(uint32_t value, uint32_t count);
    void tree(uint16_t* probs, uint32_t bits, uint32_t value);
    void reverse_tree(uint16_t* probs, uint32_t bits, uint32_t value);
    void length(uint16_t* model, uint32_t pos_state, uint32_t len);
    void put(uint8_t b);
    void copy(uint32_t dist, uint32_t len);
    void shift_low();

    uint32_t lc_, lp_, pb_;
    std::vector<uint16_t> probs_;
    uint32_t state_ = 0;
    uint32_t reps_[4] = {0, 0, 0, 0};
    bytes history_;     // since the latest dictionary reset
    bytes all_output_;  // everything
    uint32_t chunk_produced_ = 0;
    // Range encoder.
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFF;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
    bytes rc_out_;
};

// LZMA2 chunks.
bytes lzma2_stored_chunk(bool dict_reset, const bytes& data);
// reset: 0 none (0x80), 1 state (0xA0), 2 state + properties (0xC0),
// 3 dictionary + state + properties (0xE0).
bytes lzma2_lzma_chunk(int reset, uint32_t uncompressed, const bytes& compressed, uint8_t props);

struct block_spec {
    bytes lzma2;          // the block's LZMA2 data, end marker included
    bytes uncompressed;   // what it decodes to (for the check and the index)
    bool arm = false;
    uint8_t dict_byte = 16;
    bool header_csize = false;
    bool header_usize = false;
    uint32_t extra_header_padding = 0;  // words of zero padding beyond the minimum
    // When set: the header's bytes after the size byte (flags, sizes, filters,
    // padding), used as they are; the size byte and CRC32 are filled in.
    std::optional<bytes> header_fields;
};

struct stream_spec {
    uint8_t check = 1;  // 0 none, 1 CRC32
    std::vector<block_spec> blocks;
};

// Byte positions of the parts of a built stream, for tests that change one.
struct stream_layout {
    size_t block_header[8];
    size_t block_data[8];
    size_t block_check[8];
    size_t index;
    size_t footer;
};

bytes block_header_bytes(const block_spec& b, uint64_t compressed_size);
bytes build_stream(const stream_spec& s, stream_layout* layout = nullptr);

// Recomputes the CRC32 of a block header that starts at `at`.
void fix_block_header_crc(bytes* stream, size_t at);
// Recomputes the stream header's CRC32.
void fix_stream_header_crc(bytes* stream);
// Recomputes the footer's CRC32 (footer at `at`).
void fix_footer_crc(bytes* stream, size_t at);
// Recomputes the index CRC32 of an index that runs from `at` to the footer.
void fix_index_crc(bytes* stream, size_t at, size_t footer);

}  // namespace xztest
