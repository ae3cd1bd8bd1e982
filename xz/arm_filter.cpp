// The ARM branch filter stage: every little-endian group ending in 0xEB (BL,
// condition always) at a multiple of 4 from the block's start holds an
// absolute word target, which is turned back into the PC-relative offset.
// One-shot: the block is decoded whole, then converted in place in one pass.
// Multi-call: converted as it comes, with up to 16 bytes held back.
#include "xz_internal.h"

// The one-shot conversion with the block check: whole words, loaded once,
// are converted and folded into the CRC-32 in one pass. The hosts run eight
// independent CRC chains (one per eighth of the block, joined at the end)
// and convert without a branch; the image (counted in instructions, not in
// latency) runs one chain and branches to the rare conversion.
#if (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define XZ_FILTER_LANES 8
#else
#define XZ_FILTER_LANES 1
#endif

namespace {

constexpr uint32_t ARM_FILTER_ID = 0x07;
constexpr uint32_t BL_OPCODE = 0xEB;

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

inline uint32_t address_bits(const uint8_t* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline uint32_t bl_converted(uint32_t w, uint32_t position) {
    const uint32_t d = (w << 2) - position;
    return (BL_OPCODE << 24) | ((d >> 2) & 0x00FFFFFFu);
}

inline uint32_t load_word(const uint8_t* p) {
    uint32_t w;
    __builtin_memcpy(&w, __builtin_assume_aligned(p, 4), 4);
    return w;
}

inline uint32_t load_table(const uint8_t* table, uint32_t byte_offset) { return load_word(table + byte_offset); }

// One chain over [p, end), 4-aligned, a multiple of four words: the image's
// loop, kept out of line so that its bases and constants stay in registers,
// four words a round (loaded together). bias turns an address into the
// word's block position + 8, a multiple of 4: the conversion subtracts a
// quarter of it from the word itself (the 24-bit field is a word count). The
// opcode is compared from a register, so the compare takes the shifted word.
__attribute__((always_inline)) inline uint32_t fold_one(const uint8_t* low, const uint8_t* mid, const uint8_t* high, uint32_t raw) {
    return load_table(low, (raw << 21) >> 19) ^ load_table(mid, (raw >> 9) & 0x1FFCu) ^
           load_table(high, (raw >> 22) << 2);
}

__attribute__((always_inline)) inline uint32_t convert_in_place(uint8_t* p, uint32_t w, uint32_t quarter_bias) {
    w = (((w - (address_bits(p) >> 2)) - quarter_bias) & 0x00FFFFFFu) | (BL_OPCODE << 24);
    __builtin_memcpy(__builtin_assume_aligned(p, 4), &w, 4);
    return w;
}

#if defined(__arm__) && !defined(__thumb__)
// The same loop in A32 code, as the compiler does not find it at -Os with
// the registers it needs: r0 low, r4 mid, r5 high, r6 the index mask, r7 the
// opcode, r3 quarter_bias - 4, r1 the words' end after each load-multiple,
// r8-r11 the four words, r12 the CRC state, lr a scratch.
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
#else
__attribute__((noinline)) uint32_t convert_and_fold_chain(const crc32_fold_tables* t, uint8_t* p,
                                                          const uint8_t* end, uint32_t quarter_bias,
                                                          uint32_t raw) {
    const auto* const low = reinterpret_cast<const uint8_t*>(t->low);
    const auto* const mid = reinterpret_cast<const uint8_t*>(t->mid);
    const auto* const high = reinterpret_cast<const uint8_t*>(t->high);
    uint32_t opcode = BL_OPCODE;
    __asm__("" : "+r"(opcode));  // kept in a register
    while (p != end) {
        uint32_t w0 = load_word(p);
        uint32_t w1 = load_word(p + 4);
        uint32_t w2 = load_word(p + 8);
        uint32_t w3 = load_word(p + 12);
        if ((w0 >> 24) == opcode) {
            w0 = convert_in_place(p, w0, quarter_bias);
        }
        if ((w1 >> 24) == opcode) {
            w1 = convert_in_place(p + 4, w1, quarter_bias);
        }
        if ((w2 >> 24) == opcode) {
            w2 = convert_in_place(p + 8, w2, quarter_bias);
        }
        if ((w3 >> 24) == opcode) {
            w3 = convert_in_place(p + 12, w3, quarter_bias);
        }
        p += 16;
        raw = fold_one(low, mid, high, raw ^ w0);
        raw = fold_one(low, mid, high, raw ^ w1);
        raw = fold_one(low, mid, high, raw ^ w2);
        raw = fold_one(low, mid, high, raw ^ w3);
    }
    return raw;
}

#endif

#if XZ_FILTER_LANES > 1
// LANES chains over LANES runs of lane_len bytes from a 4-aligned buf; run k
// starts lane_len * k bytes in with its chain at zero, run 0 continues raw.
// Returns the chains joined.
template <int LANES>
uint32_t convert_and_fold_lanes(const crc32_fold_tables* t, uint8_t* buf, uint32_t lane_len, uint32_t bias,
                                uint32_t raw) {
    uint32_t c[LANES];
    c[0] = raw;
    for (int k = 1; k < LANES; ++k) {
        c[k] = 0;
    }
    uint8_t* const end = buf + lane_len;
    for (uint8_t* p = buf; p != end; p += 4) {
        for (int k = 0; k < LANES; ++k) {
            uint8_t* const q = p + k * lane_len;
            uint32_t w = load_word(q);
            const uint32_t bl = 0u - static_cast<uint32_t>((w >> 24) == BL_OPCODE);
            w ^= (w ^ bl_converted(w, address_bits(q) + bias)) & bl;
            __builtin_memcpy(__builtin_assume_aligned(q, 4), &w, 4);
            c[k] = crc32_fold_word(t, c[k] ^ w);
        }
    }
    for (int k = 1; k < LANES; ++k) {
        c[0] = crc32_raw_skip(c[0], lane_len) ^ c[k];
    }
    return c[0];
}
#endif
#endif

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

uint32_t restore_arm_bl_offsets_crc32(const branch_filter_state* f, uint8_t* buf, uint32_t len,
                                      const crc32_fold_tables* t, uint32_t* crc) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (t != nullptr && (address_bits(buf) & 3) == 0) {
        const uint32_t words = len >> 2;
#if XZ_FILTER_LANES > 1
        // The chain takes the words that do not share out evenly.
        const uint32_t lane_words = words / XZ_FILTER_LANES;  // a shift
        const uint32_t head = 4 * (words - XZ_FILTER_LANES * lane_words);
#else
        const uint32_t head = 4 * words;
#endif
        const uint32_t bias = f->block_offset + 8 - address_bits(buf);
        const uint32_t rounds = head & ~15u;
        uint32_t raw = convert_and_fold_chain(t, buf, buf + rounds, bias >> 2, ~*crc);
        if (rounds != head) {
            // The last one to three words: converted by the plain stage, then
            // folded.
            branch_filter_state rest = *f;
            rest.block_offset += rounds;
            restore_arm_bl_offsets(&rest, buf + rounds, head - rounds);
            for (uint32_t i = rounds; i < head; i += 4) {
                raw = crc32_fold_word(t, raw ^ load_word(buf + i));
            }
        }
#if XZ_FILTER_LANES > 1
        if (lane_words != 0) {
            raw = convert_and_fold_lanes<XZ_FILTER_LANES>(t, buf + head, 4 * lane_words, bias, raw);
        }
#endif
        const uint32_t* table = crc32_table_words();
        for (uint32_t i = 4 * words; i < len; ++i) {
            raw = table[(raw ^ buf[i]) & 0xFF] ^ (raw >> 8);
        }
        *crc = ~raw;
        return 4 * words;
    }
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
