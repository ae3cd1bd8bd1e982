/*
 * Builds .xz streams by hand, from single LZMA symbols up to the footer, with the caller choosing
 * symbols, chunk resets and header fields. The symbol encoder holds the probabilities, state,
 * recent distances and history that successive chunks share; a chunk is begin_chunk, then symbol
 * calls, then end_chunk. The lzma2 functions put chunk headers before such bytes, and build_stream
 * joins the blocks with their checks, index and footer. The fix functions recompute a CRC32 after
 * bytes of a finished stream were changed.
 */
#include "stream_builder.h"

#include <lzma.h>

namespace xztest {

namespace {

// Cell offsets in the encoder's model, the same layout as the decoder's.
constexpr uint32_t IS_MATCH = 0;
// Tables indexed by state and position take 12 * 16 = 192 cells, those indexed by state alone take
// 12.
constexpr uint32_t IS_REP = IS_MATCH + 192;
constexpr uint32_t IS_REP0 = IS_REP + 12;
constexpr uint32_t IS_REP1 = IS_REP0 + 12;
constexpr uint32_t IS_REP2 = IS_REP1 + 12;
constexpr uint32_t IS_REP0_LONG = IS_REP2 + 12;
constexpr uint32_t DIST_SLOT = IS_REP0_LONG + 192;
constexpr uint32_t DIST_MID = DIST_SLOT + 256;
constexpr uint32_t DIST_ALIGN = DIST_MID + 114;
constexpr uint32_t MATCH_LEN = DIST_ALIGN + 16;
// A length model is 2 choice bits, two groups of 16 * 8 cells and one tree of 256, together 514.
constexpr uint32_t REP_LEN = MATCH_LEN + 514;
constexpr uint32_t LITERAL = REP_LEN + 514;
// Room for 16 literal contexts, so lc + lp may be at most 4.
constexpr uint32_t PROB_COUNT = LITERAL + 16 * 0x300;
static_assert(PROB_COUNT == 14134);

// States below 7 mean that the last symbol was a literal, and the result always is one: 2 becomes
// 0, 8 becomes 5, 11 becomes 5.
uint32_t after_literal(uint32_t s) { return s < 4 ? 0 : s < 10 ? s - 3 : s - 6; }

}  // namespace

uint32_t crc32_of(const uint8_t* p, size_t n) { return lzma_crc32(p, n, 0); }

lzma_symbol_encoder::lzma_symbol_encoder(uint32_t lc, uint32_t lp, uint32_t pb)
    : lc_(lc), lp_(lp), pb_(pb), probs_(PROB_COUNT, 1024) {}

// With lc 3, lp 0 and pb 2 this is (2 * 5 + 0) * 9 + 3 = 93, or 0x5D.
uint8_t lzma_symbol_encoder::properties() const { return static_cast<uint8_t>((pb_ * 5 + lp_) * 9 + lc_); }

// Leaves the history alone, so a chunk may reset the model and still copy from earlier data. 1024
// of 2048 makes both bit values equally likely.
void lzma_symbol_encoder::reset_model() {
    probs_.assign(PROB_COUNT, 1024);
    state_ = 0;
    for (uint32_t& r : reps_) {
        r = 0;
    }
}

// Positions count from here again, since they come from the history's size. all_output_ is kept
// and spans the reset.
void lzma_symbol_encoder::reset_dictionary() { history_.clear(); }

// Restarts only the range coder; probabilities, state and distances carry over. first_byte comes
// out as the chunk's first compressed byte, which is 0 in regular LZMA data.
void lzma_symbol_encoder::begin_chunk(uint8_t first_byte) {
    low_ = 0;
    range_ = 0xFFFFFFFF;
    cache_ = first_byte;
    cache_size_ = 1;
    rc_out_.clear();
    chunk_produced_ = 0;
}

// Moves the top byte of low_ towards the output. A later addition may still carry into bytes
// already moved, so one byte waits in cache_, followed by cache_size_ - 1 bytes of 0xFF. With
// cache_ 0x12, cache_size_ 3 and a carry, 13 00 00 comes out.
void lzma_symbol_encoder::shift_low() {
    // A top byte of 0xFF without a carry could still overflow later, so it is only counted.
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
        uint8_t temp = cache_;
        do {
            rc_out_.push_back(static_cast<uint8_t>(temp + carry));
            temp = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFF) << 8;
}

// Codes one bit and adapts its probability, which is the chance of a 0 out of 2048. From 1024, a 0
// moves it to 1056 and a 1 to 992. The shift by 5 holds it within 31 to 2017, so neither value
// ever loses its share of the range.
void lzma_symbol_encoder::bit(uint16_t* p, uint32_t b) {
    const uint32_t bound = (range_ >> 11) * *p;
    if (b == 0) {
        range_ = bound;
        *p = static_cast<uint16_t>(*p + ((2048 - *p) >> 5));
    } else {
        low_ += bound;
        range_ -= bound;
        *p = static_cast<uint16_t>(*p - (*p >> 5));
    }
    // Keeps range_ at 2^24 or more, so that range_ >> 11 in the next call has enough precision.
    while (range_ < (1u << 24)) {
        range_ <<= 8;
        shift_low();
    }
}

// Codes bits at even odds, highest first, without touching the model.
void lzma_symbol_encoder::direct(uint32_t value, uint32_t count) {
    while (count-- > 0) {
        range_ >>= 1;
        if ((value >> count) & 1) {
            low_ += range_;
        }
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            shift_low();
        }
    }
}

// Highest bit first; m is the node reached so far, starting at 1, so cell 0 is unused. Value 5 in
// 3 bits uses nodes 1, 3 and 6.
void lzma_symbol_encoder::tree(uint16_t* probs, uint32_t bits, uint32_t value) {
    uint32_t m = 1;
    for (uint32_t i = bits; i-- > 0;) {
        const uint32_t b = (value >> i) & 1;
        bit(probs + m, b);
        m = 2 * m + b;
    }
}

// The same walk with the lowest bit first: value 6 in 3 bits uses nodes 1, 2 and 5.
void lzma_symbol_encoder::reverse_tree(uint16_t* probs, uint32_t bits, uint32_t value) {
    uint32_t m = 1;
    for (uint32_t i = 0; i < bits; ++i) {
        const uint32_t b = (value >> i) & 1;
        bit(probs + m, b);
        m = 2 * m + b;
    }
}

// Takes lengths 2 to 273: 2 to 9 in the first group, 10 to 17 in the second, the rest in the
// shared tree. Length 20 becomes 18 and is coded there as 2. A length below 2 would wrap around.
void lzma_symbol_encoder::length(uint16_t* model, uint32_t pos_state, uint32_t len) {
    len -= 2;
    if (len < 8) {
        bit(model + 0, 0);
        tree(model + 2 + pos_state * 8, 3, len);
    } else if (len < 16) {
        bit(model + 0, 1);
        bit(model + 1, 0);
        tree(model + 2 + 128 + pos_state * 8, 3, len - 8);
    } else {
        bit(model + 0, 1);
        bit(model + 1, 1);
        tree(model + 2 + 256, 8, len - 16);
    }
}

void lzma_symbol_encoder::put(uint8_t b) {
    history_.push_back(b);
    all_output_.push_back(b);
    ++chunk_produced_;
}

// Goes byte by byte because the source may overlap the bytes being written: after "ab", distance 1
// and length 4 append "abab". Distance 0 is the last byte.
void lzma_symbol_encoder::copy(uint32_t dist, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i) {
        // An invalid distance is encoded all the same; the output then holds
        // zeros, which no test compares against.
        const bool valid = dist < history_.size();
        put(valid ? history_[history_.size() - dist - 1] : 0);
    }
}

void lzma_symbol_encoder::literal(uint8_t b) {
    const uint32_t pos = static_cast<uint32_t>(history_.size());
    const uint32_t pos_state = pos & ((1u << pb_) - 1);
    bit(&probs_[IS_MATCH + state_ * 16 + pos_state], 0);
    const uint32_t prev = history_.empty() ? 0 : history_.back();
    // The context joins the top lc bits of the previous byte with the low lp bits of the position.
    // With lc 3 and lp 0, a previous byte 0x61 selects set 3.
    uint16_t* t = &probs_[LITERAL + 0x300 * ((prev >> (8 - lc_)) + ((pos & ((1u << lp_) - 1)) << lc_))];
    if (state_ < 7) {
        tree(t, 8, b);
    } else {
        // After a match, the byte at the latest distance serves as a prediction that selects the
        // probabilities.
        uint32_t mb = history_.empty() ? 0 : history_[pos - reps_[0] - 1];
        uint32_t offset = 0x100;
        uint32_t m = 1;
        for (int i = 7; i >= 0; --i) {
            mb <<= 1;
            const uint32_t match_bit = mb & offset;
            const uint32_t bb = (b >> i) & 1;
            bit(t + offset + match_bit + m, bb);
            m = 2 * m + bb;
            // offset stays 0x100 while the coded bits agree with the predicted byte. The first
            // difference makes it 0, and the remaining bits use the plain tree cells.
            offset = bb ? match_bit : offset & ~match_bit;
        }
    }
    put(b);
    state_ = after_literal(state_);
}

// Codes a match with a new distance, counted from 0. Distance 100 has top bit 6 and the next bit
// set, so its slot is 13, base 96 and footer 4.
void lzma_symbol_encoder::match(uint32_t dist, uint32_t len) {
    const uint32_t pos_state = static_cast<uint32_t>(history_.size()) & ((1u << pb_) - 1);
    bit(&probs_[IS_MATCH + state_ * 16 + pos_state], 1);
    bit(&probs_[IS_REP + state_], 0);
    state_ = state_ < 7 ? 7 : 10;
    length(&probs_[MATCH_LEN], pos_state, len);
    // Lengths 2, 3 and 4 have their own slot trees; 5 and above share the fourth.
    const uint32_t len_class = (len < 6 ? len : 5) - 2;
    uint32_t slot;
    if (dist < 4) {
        slot = dist;
    } else {
        uint32_t top = 31;
        while (((dist >> top) & 1) == 0) {
            --top;
        }
        slot = 2 * top + ((dist >> (top - 1)) & 1);
    }
    tree(&probs_[DIST_SLOT + len_class * 64], 6, slot);
    if (slot >= 4) {
        const uint32_t k = (slot >> 1) - 1;
        const uint32_t base = (2 | (slot & 1)) << k;
        const uint32_t footer = dist - base;
        if (slot < 14) {
            // The subtraction packs the trees without gaps: slot 4 starts at cell 0, as its nodes
            // count from 1, and slot 13 ends at cell 113, the last.
            reverse_tree(&probs_[DIST_MID + base - slot - 1], k, footer);
        } else {
            // Only the low 4 footer bits are modelled. Distance 1000 has slot 19 and footer 232,
            // so 14 goes out in 4 direct bits and 8 through the align tree.
            direct(footer >> 4, k - 4);
            reverse_tree(&probs_[DIST_ALIGN], 4, footer & 15);
        }
    }
    reps_[3] = reps_[2];
    reps_[2] = reps_[1];
    reps_[1] = reps_[0];
    reps_[0] = dist;
    copy(dist, len);
}

// Repeats one of the four recent distances, which 0 to 3, and moves it to the front: {a, b, c, d}
// with which 2 becomes {c, a, b, d}.
void lzma_symbol_encoder::rep(int which, uint32_t len) {
    const uint32_t pos_state = static_cast<uint32_t>(history_.size()) & ((1u << pb_) - 1);
    bit(&probs_[IS_MATCH + state_ * 16 + pos_state], 1);
    bit(&probs_[IS_REP + state_], 1);
    if (which == 0) {
        bit(&probs_[IS_REP0 + state_], 0);
        bit(&probs_[IS_REP0_LONG + state_ * 16 + pos_state], 1);
    } else {
        bit(&probs_[IS_REP0 + state_], 1);
        if (which == 1) {
            bit(&probs_[IS_REP1 + state_], 0);
        } else {
            bit(&probs_[IS_REP1 + state_], 1);
            bit(&probs_[IS_REP2 + state_], which == 2 ? 0 : 1);
        }
        const uint32_t d = reps_[which];
        for (int i = which; i > 0; --i) {
            reps_[i] = reps_[i - 1];
        }
        reps_[0] = d;
    }
    state_ = state_ < 7 ? 8 : 11;
    length(&probs_[REP_LEN], pos_state, len);
    copy(reps_[0], len);
}

// A one-byte copy from the latest distance; the final 0 bit tells it from rep(0, len), and no
// length follows.
void lzma_symbol_encoder::short_rep() {
    const uint32_t pos_state = static_cast<uint32_t>(history_.size()) & ((1u << pb_) - 1);
    bit(&probs_[IS_MATCH + state_ * 16 + pos_state], 1);
    bit(&probs_[IS_REP + state_], 1);
    bit(&probs_[IS_REP0 + state_], 0);
    bit(&probs_[IS_REP0_LONG + state_ * 16 + pos_state], 0);
    state_ = state_ < 7 ? 9 : 11;
    copy(reps_[0], 1);
}

// Puts the bytes of a stored chunk into the history, so that later matches can reach them. Model,
// state and chunk count stay as they are.
void lzma_symbol_encoder::stored(const bytes& data) {
    history_.insert(history_.end(), data.begin(), data.end());
    all_output_.insert(all_output_.end(), data.begin(), data.end());
}

bytes lzma_symbol_encoder::end_chunk(uint32_t* produced) {
    // Five shifts push out the waiting byte and the four bytes of low_; with fewer, the decoder
    // would lack the end of the code.
    for (int i = 0; i < 5; ++i) {
        shift_low();
    }
    *produced = chunk_produced_;
    return rc_out_;
}

// The size is stored minus one, high byte first, so data must hold 1 to 65536 bytes. 300 bytes
// give 01 2B.
bytes lzma2_stored_chunk(bool dict_reset, const bytes& data) {
    bytes c = {static_cast<uint8_t>(dict_reset ? 0x01 : 0x02), static_cast<uint8_t>((data.size() - 1) >> 8),
               static_cast<uint8_t>(data.size() - 1)};
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

// The control byte carries the reset mode, 0 to 3, and the top 5 bits of the size minus one: reset
// 3 with 100000 bytes (99999 = 0x1869F) gives E1 86 9F. Only modes 2 and 3 carry a properties
// byte. Up to 2 MiB uncompressed and 64 KiB compressed fit.
bytes lzma2_lzma_chunk(int reset, uint32_t uncompressed, const bytes& compressed, uint8_t props) {
    const uint32_t u = uncompressed - 1;
    const uint32_t k = static_cast<uint32_t>(compressed.size()) - 1;
    bytes c = {static_cast<uint8_t>(0x80 | (reset << 5) | (u >> 16)), static_cast<uint8_t>(u >> 8),
               static_cast<uint8_t>(u), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
    if (reset >= 2) {
        c.push_back(props);
    }
    c.insert(c.end(), compressed.begin(), compressed.end());
    return c;
}

bytes block_header_bytes(const block_spec& b, uint64_t compressed_size) {
    // Given fields replace everything between the size byte and the padding, and are written
    // unchecked.
    if (b.header_fields) {
        bytes h = {0};
        h.insert(h.end(), b.header_fields->begin(), b.header_fields->end());
        while (h.size() % 4 != 0) {
            h.push_back(0);
        }
        h[0] = static_cast<uint8_t>((h.size() + 4) / 4 - 1);
        put_le32(&h, crc32_of(h));
        return h;
    }
    bytes h = {0, static_cast<uint8_t>((b.arm ? 0x01 : 0x00) | (b.header_csize ? 0x40 : 0) |
                                       (b.header_usize ? 0x80 : 0))};
    if (b.header_csize) {
        put_multibyte(&h, compressed_size);
    }
    if (b.header_usize) {
        put_multibyte(&h, b.uncompressed.size());
    }
    // The ARM filter has no properties, and it must precede LZMA2, which has to be last in a
    // chain.
    if (b.arm) {
        h.push_back(0x07);
        h.push_back(0x00);
    }
    h.push_back(0x21);
    h.push_back(0x01);
    h.push_back(b.dict_byte);
    while (h.size() % 4 != 0) {
        h.push_back(0);
    }
    for (uint32_t i = 0; i < 4 * b.extra_header_padding; ++i) {
        h.push_back(0);
    }
    // The size counts the CRC32 and must be set before the CRC32 is taken. 8 bytes plus 4 give 12
    // / 4 - 1 = 2.
    h[0] = static_cast<uint8_t>((h.size() + 4) / 4 - 1);
    put_le32(&h, crc32_of(h));
    return h;
}

bytes build_stream(const stream_spec& s, stream_layout* layout) {
    bytes out = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00, s.check};
    // Covers the two flags bytes only, not the magic before them.
    put_le32(&out, crc32_of(out.data() + 6, 2));
    std::vector<std::pair<uint64_t, uint64_t>> records;
    for (size_t i = 0; i < s.blocks.size(); ++i) {
        const block_spec& b = s.blocks[i];
        const bytes h = block_header_bytes(b, b.lzma2.size());
        // The layout records offsets for the first eight blocks only; later ones are still
        // written.
        if (layout != nullptr && i < 8) {
            layout->block_header[i] = out.size();
            layout->block_data[i] = out.size() + h.size();
        }
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), b.lzma2.begin(), b.lzma2.end());
        while ((out.size() % 4) != 0) {
            out.push_back(0);
        }
        if (layout != nullptr && i < 8) {
            layout->block_check[i] = out.size();
        }
        if (s.check == 1) {
            put_le32(&out, crc32_of(b.uncompressed));
        }
        // The index wants the size without block padding: a 12-byte header, 21 data bytes and a
        // CRC32 give 37, though the block takes up 40.
        records.push_back({h.size() + b.lzma2.size() + (s.check == 1 ? 4 : 0), b.uncompressed.size()});
    }
    const size_t index_at = out.size();
    if (layout != nullptr) {
        layout->index = index_at;
    }
    out.push_back(0);
    put_multibyte(&out, records.size());
    for (const auto& r : records) {
        put_multibyte(&out, r.first);
        put_multibyte(&out, r.second);
    }
    while ((out.size() % 4) != 0) {
        out.push_back(0);
    }
    const uint32_t index_size = static_cast<uint32_t>(out.size() - index_at);
    put_le32(&out, crc32_of(out.data() + index_at, index_size));
    if (layout != nullptr) {
        layout->footer = out.size();
    }
    // The footer's CRC32 stands before the fields it covers, so they are built apart first.
    bytes footer_fields;
    put_le32(&footer_fields, index_size / 4);  // (size with CRC32) / 4 - 1
    footer_fields.push_back(0);
    footer_fields.push_back(s.check);
    put_le32(&out, crc32_of(footer_fields));
    out.insert(out.end(), footer_fields.begin(), footer_fields.end());
    out.push_back('Y');
    out.push_back('Z');
    return out;
}

// The length comes from the size byte at the given offset, so a changed size byte also moves where
// the CRC32 goes: 2 means 8 bytes covered.
void fix_block_header_crc(bytes* stream, size_t at) {
    const size_t len = ((*stream)[at] + 1) * 4u - 4;
    const uint32_t crc = crc32_of(stream->data() + at, len);
    for (int i = 0; i < 4; ++i) {
        (*stream)[at + len + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
}

void fix_stream_header_crc(bytes* stream) {
    const uint32_t crc = crc32_of(stream->data() + 6, 2);
    for (int i = 0; i < 4; ++i) {
        (*stream)[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
}

void fix_footer_crc(bytes* stream, size_t at) {
    // Covers the 4-byte index size and 2 flags bytes; the closing YZ is left out.
    const uint32_t crc = crc32_of(stream->data() + at + 4, 6);
    for (int i = 0; i < 4; ++i) {
        (*stream)[at + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
}

void fix_index_crc(bytes* stream, size_t at, size_t footer) {
    // The index CRC32 is the 4 bytes right before the footer, so both offsets must match the
    // stream as it now stands. Index padding is covered too.
    const uint32_t crc = crc32_of(stream->data() + at, footer - 4 - at);
    for (int i = 0; i < 4; ++i) {
        (*stream)[footer - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
}

}  // namespace xztest
