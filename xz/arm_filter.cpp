// The ARM branch filter stage: every little-endian group ending in 0xEB (BL,
// condition always) at a multiple of 4 from the block's start holds an
// absolute word target, which is turned back into the PC-relative offset.
// One-shot: the block is decoded whole, then converted in place in one pass
// (in the image that pass also computes the block's CRC32 check).
// Multi-call: converted as it comes, with up to 16 bytes held back.
#include "word_ops.h"
#include "xz_internal.h"

namespace {

#if XZ_FILTER_FOLDS_CHECK
inline uint32_t address_bits(const uint8_t* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

inline uint32_t load_word(const uint8_t* p) {
    uint32_t w;
    __builtin_memcpy(&w, __builtin_assume_aligned(p, 4), 4);
    return w;
}

// The one-shot conversion with the block check in one pass (the image):
// runs of four whole words, taken with one load-multiple, are converted and
// folded into the raw CRC state with the fold tables, over [p, end) from a
// 4-aligned p, a multiple of 16 bytes. quarter_bias is a quarter of what
// turns an address into the word's block position + 8 (a multiple of 4): the
// 24-bit field counts words, so the conversion subtracts the word's quarter
// position from the word itself. In A32 code, as the compiler does not keep
// the loop's values in registers at -Os: r0 low, r4 mid, r5 high, r6 the
// index mask, r7 the opcode, r3 quarter_bias - 4, r1 the run's end after the
// load-multiple, r8-r11 the four words, r12 the CRC state, lr a scratch.
__attribute__((naked, noinline)) uint32_t convert_and_fold_chain(const crc32_fold_tables*, uint8_t*,
                                                                 const uint8_t*, uint32_t, uint32_t) {
#define XZ_CONVERT(W, K, OFF)                          \
    "cmp   r7, " W ", lsr #24\n"                       \
    "bne   1" K "f\n"                                  \
    "sub   " W ", " W ", r3\n"                          \
    "sub   " W ", " W ", r1, lsr #2\n"                  \
    "sub   " W ", " W ", #" K "\n"                      \
    "bic   " W ", " W ", #0xff000000\n"                 \
    "orr   " W ", " W ", #0xeb000000\n"                 \
    "str   " W ", [r1, #-" OFF "]\n"                    \
    "1" K ":\n"
#define XZ_FOLD(W)                                     \
    "eor   r12, r12, " W "\n"                          \
    "and   " W ", r6, r12, lsr #9\n"                   \
    "ldr   " W ", [r4, " W "]\n"                        \
    "mov   lr, r12, lsl #21\n"                         \
    "ldr   lr, [r0, lr, lsr #19]\n"                    \
    "eor   " W ", " W ", lr\n"                          \
    "mov   r12, r12, lsr #22\n"                        \
    "ldr   r12, [r5, r12, lsl #2]\n"                   \
    "eor   r12, r12, " W "\n"
    __asm__(
        "push  {r4-r11, lr}\n"
        "ldr   r12, [sp, #36]\n"
        "add   r4, r0, #8192\n"
        "add   r5, r0, #16384\n"
        "mov   r6, #0x1f00\n"
        "orr   r6, r6, #0xfc\n"
        "mov   r7, #0xeb\n"
        "sub   r3, r3, #4\n"
        "cmp   r1, r2\n"
        "beq   2f\n"
        "1:\n"
        "ldmia r1!, {r8-r11}\n"
        XZ_CONVERT("r8", "0", "16")
        XZ_CONVERT("r9", "1", "12")
        XZ_CONVERT("r10", "2", "8")
        XZ_CONVERT("r11", "3", "4")
        XZ_FOLD("r8")
        XZ_FOLD("r9")
        XZ_FOLD("r10")
        XZ_FOLD("r11")
        "cmp   r1, r2\n"
        "bne   1b\n"
        "2:\n"
        "mov   r0, r12\n"
        "pop   {r4-r11, pc}\n");
#undef XZ_CONVERT
#undef XZ_FOLD
}
#endif
}  // namespace

void arm_filter_begin_block(branch_filter_state* f) {
    f->last_status = DECODE_CONTINUE;
    f->block_offset = 0;
    f->ready_len = 0;
    f->held_len = 0;
}

uint32_t restore_arm_bl_offsets(const branch_filter_state* f, uint8_t* buf, uint32_t len) {
    const uint32_t covered = len & ~3u;
    const uint32_t at = f->block_offset + 8;
    uint32_t i = 0;
#if XZ_WORD_ACCESS && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Where words load cheaply (xz_internal.h): four words at a time, each
    // converted, and its opcode byte picks the converted or the original
    // word, without a branch on what the code happens to hold. The bits that
    // (w << 2) leaves above bit 25 are masked off with the opcode.
    typedef uint32_t four_words __attribute__((vector_size(16)));
    four_words where = {at, at + 4, at + 8, at + 12};
    for (; i + 16 <= covered; i += 16) {
        four_words w;
        __builtin_memcpy(&w, buf + i, 16);
        const four_words converted = ((((w << 2) - where) >> 2) & 0x00FFFFFFu) | 0xEB000000u;
        const four_words is_bl = (w >> 24) == 0xEB;
        w = (converted & is_bl) | (w & ~is_bl);
        __builtin_memcpy(buf + i, &w, 16);
        where += 16;
    }
#endif
    for (; i < covered; i += 4) {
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

uint32_t restore_arm_bl_offsets_crc32(const branch_filter_state* f, uint8_t* buf, uint32_t len,
                                      const crc32_fold_tables* t, uint32_t* crc) {
#if XZ_FILTER_FOLDS_CHECK
    if (t != nullptr && (address_bits(buf) & 3) == 0) {
        const uint32_t covered = len & ~3u;
        const uint32_t rounds = len & ~15u;
        const uint32_t bias = f->block_offset + 8 - address_bits(buf);
        uint32_t raw = convert_and_fold_chain(t, buf, buf + rounds, bias >> 2, ~*crc);
        // The last one to three words: converted by the plain stage, then
        // folded; the last one to three bytes go through the byte table.
        branch_filter_state rest = *f;
        rest.block_offset += rounds;
        restore_arm_bl_offsets(&rest, buf + rounds, covered - rounds);
        for (uint32_t i = rounds; i < covered; i += 4) {
            raw = crc32_fold_word(t, raw ^ load_word(buf + i));
        }
        const uint32_t* table = crc32_table_words();
        for (uint32_t i = covered; i < len; ++i) {
            raw = table[(raw ^ buf[i]) & 0xFF] ^ (raw >> 8);
        }
        *crc = ~raw;
        return covered;
    }
#else
    (void)t;
#endif
    const uint32_t covered = restore_arm_bl_offsets(f, buf, len);
    *crc = crc32_accumulate(*crc, buf, len);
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

decode_status run_branch_filter_crc32(branch_filter_state* f, lzma2_decoder_state* lz, decode_buffers* b,
                                      const crc32_fold_tables* t, uint32_t* crc) {
    const uint32_t start = b->output_pos;
    const decode_status status = decode_lzma2_chunks(lz, b);
    f->last_status = status;
    uint8_t* const out = b->output + start;
    const uint32_t len = b->output_pos - start;
    if (status == DECODE_DONE) {
        f->block_offset += restore_arm_bl_offsets_crc32(f, out, len, t, crc);
    } else {
        // Not converted, as in the plain one-shot stage; the check continues
        // over the bytes as they stand.
        *crc = crc32_accumulate(*crc, out, len);
    }
    return status;
}

decode_status run_branch_filter(branch_filter_state* f, lzma2_decoder_state* lz, decode_buffers* b) {
    if (XZ_ONE_SHOT_ONLY || f->one_shot) {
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
