// The ARM branch filter stage: every little-endian group ending in 0xEB (BL,
// condition always) at a multiple of 4 from the block's start holds an
// absolute word target, which is turned back into the PC-relative offset.
// One-shot: the block is decoded whole, then converted in place in one pass.
// Multi-call: converted as it comes, with up to 16 bytes held back.
#include "xz_internal.h"

namespace {

constexpr uint32_t ARM_FILTER_ID = 0x07;

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

void arm_filter_begin_block(branch_filter_state* f) {
    f->filter_id = ARM_FILTER_ID;
    f->last_status = DECODE_CONTINUE;
    f->block_offset = 0;
    f->ready_len = 0;
    f->held_len = 0;
}

uint32_t restore_arm_bl_offsets(const branch_filter_state* f, uint8_t* buf, uint32_t len) {
    const uint32_t covered = len & ~3u;
    const uint32_t at = f->block_offset + 8;
    for (uint32_t i = 0; i < covered; i += 4) {
        if (buf[i + 3] == 0xEB) {
            const uint32_t v = buf[i] | (static_cast<uint32_t>(buf[i + 1]) << 8) |
                               (static_cast<uint32_t>(buf[i + 2]) << 16);
            const uint32_t d = (v << 2) - (at + i);
            buf[i] = static_cast<uint8_t>(d >> 2);
            buf[i + 1] = static_cast<uint8_t>(d >> 10);
            buf[i + 2] = static_cast<uint8_t>(d >> 18);
        }
    }
    return covered;
}

void emit_filtered_bytes(branch_filter_state* f, decode_buffers* b) {
    const uint32_t n = min_u32(b->output_len - b->output_pos, f->ready_len);
    xz_move(b->output + b->output_pos, f->hold_buf, n);
    b->output_pos += n;
    f->held_len -= n;
    f->ready_len -= n;
    xz_move(f->hold_buf, f->hold_buf + n, f->held_len);
}

decode_status run_branch_filter(branch_filter_state* f, lzma2_decoder_state* lz, decode_buffers* b) {
    if (f->one_shot) {
        const uint32_t start = b->output_pos;
        const decode_status status = decode_lzma2_chunks(lz, b);
        f->last_status = status;
        if (status == DECODE_DONE) {
            f->block_offset += restore_arm_bl_offsets(f, b->output + start, b->output_pos - start);
        }
        return status;
    }

    if (f->ready_len > 0) {
        emit_filtered_bytes(f, b);
        if (f->ready_len > 0) {
            return DECODE_CONTINUE;
        }
        if (f->last_status == DECODE_DONE) {
            return DECODE_DONE;
        }
    }

    if (f->held_len == 0 || f->held_len < b->output_len - b->output_pos) {
        // Enough room: the held (unconverted) bytes go first, the LZMA2 data
        // is decoded behind them and converted in place.
        const uint32_t start = b->output_pos;
        xz_move(b->output + b->output_pos, f->hold_buf, f->held_len);
        b->output_pos += f->held_len;
        const decode_status status = decode_lzma2_chunks(lz, b);
        f->last_status = status;
        if (status == DECODE_CORRUPT) {
            return status;
        }
        const uint32_t n = restore_arm_bl_offsets(f, b->output + start, b->output_pos - start);
        f->block_offset += n;
        if (status == DECODE_DONE) {
            f->held_len = 0;
            return status;
        }
        // Up to 3 bytes that need their group's rest are taken back.
        f->held_len = b->output_pos - (start + n);
        b->output_pos -= f->held_len;
        xz_move(f->hold_buf, b->output + b->output_pos, f->held_len);
        if (b->output_pos + f->held_len < b->output_len) {
            return DECODE_CONTINUE;
        }
    }

    if (b->output_pos < b->output_len) {
        // Too little room: decode into the hold buffer and hand out from there.
        f->saved_output = b->output;
        f->saved_output_pos = b->output_pos;
        f->saved_output_len = b->output_len;
        b->output = f->hold_buf;
        b->output_pos = f->held_len;
        b->output_len = sizeof(f->hold_buf);
        const decode_status status = decode_lzma2_chunks(lz, b);
        f->last_status = status;
        f->held_len = b->output_pos;
        b->output = f->saved_output;
        b->output_pos = f->saved_output_pos;
        b->output_len = f->saved_output_len;
        if (status == DECODE_CORRUPT) {
            return status;
        }
        const uint32_t n = restore_arm_bl_offsets(f, f->hold_buf + f->ready_len, f->held_len - f->ready_len);
        f->ready_len += n;
        f->block_offset += n;
        if (status == DECODE_DONE) {
            f->ready_len = f->held_len;
        }
        emit_filtered_bytes(f, b);
        if (f->ready_len > 0) {
            return DECODE_CONTINUE;
        }
    }
    return f->last_status;
}
