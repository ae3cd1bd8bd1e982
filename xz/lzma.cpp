// The LZMA decoder used inside LZMA2 chunks: a range decoder with 11-bit
// adaptive probabilities, literals with previous-byte and position context,
// matches and repeats of the four latest distances, and the 12-state machine.
// It never tests input bounds: the LZMA2 layer chooses rc_input_stop so that
// LOOKAHEAD_MIN readable bytes follow every position where a symbol begins.
#include "xz_internal.h"

namespace {

// The adapted probability after a bit, without a branch: zero is all ones for
// a 0 bit. For a 0 bit, p + ((2048 - p) >> 5) equals p - ((p - 2017) >> 5)
// with an arithmetic shift of the negative difference; for a 1 bit it is
// p - (p >> 5).
inline prob_cell adapt(uint32_t prob, uint32_t zero) {
    const int32_t lowered = static_cast<int32_t>(prob + (zero & (31u - 2048u)));
    return static_cast<prob_cell>(prob - static_cast<uint32_t>(lowered >> 5));
}

// if_zero where zero is all ones, otherwise where it is zero.
inline uint32_t pick(uint32_t zero, uint32_t if_zero, uint32_t otherwise) {
#if XZ_X86_CMOV
    __asm__("testl %[z], %[z]\n\tcmovnel %[a], %[r]" : [r] "+r"(otherwise) : [z] "r"(zero), [a] "r"(if_zero) : "cc");
    return otherwise;
#else
    return (if_zero & zero) | (otherwise & ~zero);
#endif
}

constexpr uint32_t PROB_INIT = 1024;
constexpr uint32_t TOP = 1u << 24;
constexpr uint32_t LITERAL_STATES = 7;

// Next state after a literal, by the current state.
constexpr uint8_t STATE_AFTER_LITERAL[LZ_STATES] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

}  // namespace

void reset_range_reader(lzma2_decoder_state* s) {
    s->rc.rc_range = 0xFFFFFFFFu;
    s->rc.rc_code = 0;
    s->rc.rc_prime_left = 5;
}

bool prime_range_reader(lzma2_decoder_state* s, decode_buffers* b) {
    while (s->rc.rc_prime_left > 0) {
        if (b->input_pos >= b->input_len) {
            return false;
        }
        s->rc.rc_code = (s->rc.rc_code << 8) | b->input[b->input_pos++];
        --s->rc.rc_prime_left;
    }
    return true;
}

void reset_lzma_model(lzma2_decoder_state* s) {
    lzma_model& m = s->model;
    m.lz_state = 0;
    m.recent_dist0 = 0;
    m.recent_dist1 = 0;
    m.recent_dist2 = 0;
    m.recent_dist3 = 0;
    m.match_left = 0;
    prob_cell* cell = &m.prob_match_flag[0][0];
    for (uint32_t i = 0; i < LZMA_PROB_COUNT; ++i) {
        cell[i] = PROB_INIT;
    }
    reset_range_reader(s);
}

bool apply_lzma_properties(lzma2_decoder_state* s, uint8_t props) {
    if (props > 224) {
        return false;
    }
    // Division by 45 and 9 by subtraction: the image links no division helper.
    uint32_t r = props;
    uint32_t pb = 0;
    while (r >= 45) {
        r -= 45;
        ++pb;
    }
    uint32_t lp = 0;
    while (r >= 9) {
        r -= 9;
        ++lp;
    }
    const uint32_t lc = r;
    if (lc + lp > 4) {
        return false;
    }
    s->model.lc = lc;
    s->model.lp_mask = (1u << lp) - 1;
    s->model.pb_mask = (1u << pb) - 1;
    reset_lzma_model(s);
    return true;
}

// The range decoder, expanded in place. range, code and ip are locals of the
// symbol loop; RC_NORM is the refill made before every bit.
#define RC_NORM()                                 \
    do {                                          \
        if (range < TOP) {                        \
            range <<= 8;                          \
            code = (code << 8) | *ip++;           \
        }                                         \
    } while (0)

// The branch-free decision after bound = (range >> 11) * prob: keeps the
// bit's part of the range, takes bound off code for a 1 bit and sets ZERO to
// all ones for a 0 bit (to zero for a 1 bit). On x86-64 the two choices are
// conditional moves; left to itself the compiler either branches on the bit,
// which is close to random, or builds masks, which lengthen the chain from
// one bit to the next.
#if XZ_X86_CMOV
#define RC_SPLIT(BOUND, ZERO)                                  \
    do {                                                       \
        uint32_t range_ = range - (BOUND);                     \
        uint32_t code_ = code - (BOUND);                       \
        __asm__("cmpl %[b], %[c]\n\t"                          \
                "cmovbl %[b], %[r]\n\t"                        \
                "cmovbl %[c], %[cn]\n\t"                       \
                "sbbl %[z], %[z]"                              \
                : [r] "+&r"(range_), [cn] "+&r"(code_),        \
                  [z] "=&r"(ZERO)                              \
                : [b] "r"(BOUND), [c] "r"(code)                \
                : "cc");                                       \
        range = range_;                                        \
        code = code_;                                          \
    } while (0)
#else
#define RC_SPLIT(BOUND, ZERO)                                     \
    do {                                                          \
        ZERO = 0u - static_cast<uint32_t>(code < (BOUND));        \
        range = ((BOUND) & ZERO) | ((range - (BOUND)) & ~ZERO);   \
        code -= (BOUND) & ~ZERO;                                  \
    } while (0)
#endif

// One bit of a literal's tree without a branch on it, after RC_NORM: PROB
// holds the value of cell CELL, loaded ahead; the bit is appended to SYM, and
// ZERO (declared by the caller) is all ones for a 0 bit.
#define RC_LITERAL_BIT(CELL, PROB, SYM, ZERO)   \
    do {                                        \
        bound = (range >> 11) * (PROB);         \
        RC_SPLIT(bound, ZERO);                  \
        (CELL) = adapt((PROB), ZERO);           \
        SYM = (SYM << 1) + 1 + ZERO;            \
    } while (0)

// One bit with probability cell *P; the bit is appended to SYM.
#define RC_BIT_SYM(P, SYM)                                      \
    do {                                                        \
        prob_cell* p_ = (P);                                    \
        RC_NORM();                                              \
        const uint32_t bound_ = (range >> 11) * *p_;            \
        if (code < bound_) {                                    \
            range = bound_;                                     \
            *p_ = static_cast<prob_cell>(*p_ + ((2048 - *p_) >> 5)); \
            SYM <<= 1;                                          \
        } else {                                                \
            range -= bound_;                                    \
            code -= bound_;                                     \
            *p_ = static_cast<prob_cell>(*p_ - (*p_ >> 5));     \
            SYM = (SYM << 1) + 1;                               \
        }                                                       \
    } while (0)

// The opening of a branch on one bit: RC_IF0(cell) { RC_ZERO(cell); ... }
// else { RC_ONE(cell); ... }
#define RC_IF0(P)  \
    RC_NORM();     \
    bound = (range >> 11) * (P); \
    if (code < bound)
#define RC_ZERO(P)                                               \
    do {                                                         \
        range = bound;                                           \
        (P) = static_cast<prob_cell>((P) + ((2048 - (P)) >> 5)); \
    } while (0)
#define RC_ONE(P)                                        \
    do {                                                 \
        range -= bound;                                  \
        code -= bound;                                   \
        (P) = static_cast<prob_cell>((P) - ((P) >> 5));  \
    } while (0)

namespace {

// A length of 2 to 273, into LEN.
#define DECODE_LENGTH(LM, POS_STATE, LEN)                                   \
    do {                                                                    \
        length_model& lm_ = (LM);                                           \
        uint32_t sym_ = 1;                                                  \
        RC_IF0(lm_.prob_len_not_short) {                                    \
            RC_ZERO(lm_.prob_len_not_short);                                \
            prob_cell* t_ = lm_.prob_len_short[POS_STATE];                  \
            RC_BIT_SYM(t_ + sym_, sym_);                                    \
            RC_BIT_SYM(t_ + sym_, sym_);                                    \
            RC_BIT_SYM(t_ + sym_, sym_);                                    \
            LEN = sym_ - 8 + 2;                                             \
        } else {                                                            \
            RC_ONE(lm_.prob_len_not_short);                                 \
            RC_IF0(lm_.prob_len_not_mid) {                                  \
                RC_ZERO(lm_.prob_len_not_mid);                              \
                prob_cell* t_ = lm_.prob_len_mid[POS_STATE];                \
                RC_BIT_SYM(t_ + sym_, sym_);                                \
                RC_BIT_SYM(t_ + sym_, sym_);                                \
                RC_BIT_SYM(t_ + sym_, sym_);                                \
                LEN = sym_ - 8 + 10;                                        \
            } else {                                                        \
                RC_ONE(lm_.prob_len_not_mid);                               \
                prob_cell* t_ = lm_.prob_len_long;                          \
                do {                                                        \
                    RC_BIT_SYM(t_ + sym_, sym_);                            \
                } while (sym_ < 256);                                       \
                LEN = sym_ - 256 + 18;                                      \
            }                                                               \
        }                                                                   \
    } while (0)

// The symbol loop. CIRCULAR selects the multi-call window, a ring buffer that
// wraps at win_end; the one-shot window is the output itself, never wraps and
// holds history exactly up to win_pos (win_filled == win_pos).
template <bool CIRCULAR>
bool decode_symbols(lzma2_decoder_state* s) {
    lzma_model& m = s->model;
    output_window& w = s->window;

    uint32_t range = s->rc.rc_range;
    uint32_t code = s->rc.rc_code;
    const uint8_t* const in = s->rc.rc_input;
    const uint8_t* ip = in + s->rc.rc_input_pos;
    const uint8_t* const in_stop = in + s->rc.rc_input_stop;

    uint8_t* const base = w.win_base;
    uint32_t pos = w.win_pos;
    const uint32_t stop = w.win_stop;
    uint32_t filled = CIRCULAR ? w.win_filled : w.win_pos;
    const uint32_t end = w.win_end;
    const uint32_t dict_size = w.win_size;

    uint32_t state = m.lz_state;
    uint32_t rep1 = m.recent_dist1;
    uint32_t rep2 = m.recent_dist2;
    uint32_t rep3 = m.recent_dist3;
    const uint32_t lc = m.lc;
    const uint32_t lp_mask = m.lp_mask;
    uint32_t rep0 = m.recent_dist0;
    uint32_t len = m.match_left;
    const uint32_t pb_mask = m.pb_mask;
    uint32_t bound;
    bool ok = true;

    // Copies as much of the match (len bytes at zero-based distance rep0) as
    // the window stop allows.
    auto copy_match = [&]() {
        uint32_t n = stop - pos;
        if (n > len) {
            n = len;
        }
        len -= n;
        if (!CIRCULAR) {
            uint8_t* dst = base + pos;
            const uint8_t* src = dst - rep0 - 1;
            const uint32_t room = stop - pos;  // room before the copy
            pos += n;
#if XZ_WORD_ACCESS
            // Where XZ_WORD_ACCESS allows (xz_internal.h), with source and
            // destination at least 16 (or 8) bytes apart: 16-byte (8-byte)
            // pieces copy what the byte order would. The last piece may run
            // up to 15 (7) bytes past the match, never past the window stop;
            // symbols still to come overwrite those bytes before they are
            // handed out.
            if (rep0 >= 15 && room >= ((n + 15) & ~15u)) {
                uint32_t i = 0;
                do {
                    uint64_t piece[2];
                    __builtin_memcpy(piece, src + i, 16);
                    __builtin_memcpy(dst + i, piece, 16);
                    i += 16;
                } while (i < n);
                return;
            }
            if (rep0 >= 7 && room >= ((n + 7) & ~7u)) {
                uint32_t i = 0;
                do {
                    uint64_t piece;
                    __builtin_memcpy(&piece, src + i, 8);
                    __builtin_memcpy(dst + i, &piece, 8);
                    i += 8;
                } while (i < n);
                return;
            }
#else
            (void)room;
#endif
            for (uint32_t i = 0; i < n; ++i) {
                dst[i] = src[i];
            }
        } else {
            uint32_t src = pos - rep0 - 1;
            if (rep0 >= pos) {
                src += end;
            }
            do {
                base[pos++] = base[src++];
                if (src == end) {
                    src = 0;
                }
            } while (--n != 0);
            if (pos > filled) {
                filled = pos;
            }
        }
    };

    if (pos >= stop) {
        goto out;
    }
    if (len > 0) {
        if (rep0 < (CIRCULAR ? filled : pos) && rep0 < dict_size) {
            copy_match();
        }
        if (pos >= stop) {
            goto out;
        }
    }

    while (ip <= in_stop) {
        const uint32_t pos_state = pos & pb_mask;
        RC_IF0(m.prob_match_flag[state][pos_state]) {
            RC_ZERO(m.prob_match_flag[state][pos_state]);
            uint32_t prev = 0;
            if (!CIRCULAR) {
                if (pos != 0) {
                    prev = base[pos - 1];
                }
            } else if (filled != 0) {
                prev = base[pos != 0 ? pos - 1 : end - 1];
            }
            prob_cell* t = m.prob_literal[(prev >> (8 - lc)) + ((pos & lp_mask) << lc)];
            uint32_t sym = 1;
            if (state < LITERAL_STATES) {
                // Both children of the node are loaded while its bit is
                // decoded and the right one is picked afterwards, so the
                // look-up is off the chain from one bit to the next.
                uint32_t prob = t[1];
                for (int i = 0; i < 8; ++i) {
                    RC_NORM();
                    const uint32_t p0 = t[2 * sym];
                    const uint32_t p1 = t[2 * sym + 1];
                    uint32_t zero;
                    RC_LITERAL_BIT(t[sym], prob, sym, zero);
                    prob = pick(zero, p0, p1);
                }
            } else {
                // Matched literal: the byte at distance rep0 steers the tree
                // until the first bit that differs from it.
                uint32_t mpos = pos - rep0 - 1;
                if (CIRCULAR && rep0 >= pos) {
                    mpos += end;
                }
                uint32_t mb = static_cast<uint32_t>(base[mpos]) << 1;
                if (CIRCULAR && filled == 0) {
                    mb = 0;
                }
                uint32_t offset = 0x100;
#if XZ_LATENCY_PATHS
                // As in the plain literal, the cells of both nodes the bit
                // can lead to are loaded while it is decoded. The eighth bit
                // has no next node.
                uint32_t match_bit = mb & offset;
                mb <<= 1;
                uint32_t node = offset + match_bit + sym;
                uint32_t prob = t[node];
                for (int i = 0; i < 7; ++i) {
                    // After a 0 bit the match byte steers on while its bit
                    // was 0 too; after a 1 bit while its bit was 1.
                    const uint32_t offset0 = offset & ~match_bit;
                    const uint32_t offset1 = match_bit;
                    const uint32_t match_bit0 = mb & offset0;
                    const uint32_t match_bit1 = mb & offset1;
                    mb <<= 1;
                    const uint32_t node0 = offset0 + match_bit0 + (sym << 1);
                    const uint32_t node1 = offset1 + match_bit1 + (sym << 1) + 1;
                    const uint32_t p0 = t[node0];
                    const uint32_t p1 = t[node1];
                    RC_NORM();
                    uint32_t zero;
                    RC_LITERAL_BIT(t[node], prob, sym, zero);
                    offset = (offset0 & zero) | (offset1 & ~zero);
                    match_bit = (match_bit0 & zero) | (match_bit1 & ~zero);
                    node = (node0 & zero) | (node1 & ~zero);
                    prob = pick(zero, p0, p1);
                }
                RC_NORM();
                uint32_t zero;
                RC_LITERAL_BIT(t[node], prob, sym, zero);
#else
                do {
                    const uint32_t match_bit = mb & offset;
                    mb <<= 1;
                    prob_cell* p = t + offset + match_bit + sym;
                    RC_NORM();
                    const uint32_t prob = *p;
                    uint32_t zero;
                    RC_LITERAL_BIT(*p, prob, sym, zero);
                    // A 0 bit keeps following the match byte's bits only while
                    // they agree; a 1 bit likewise.
                    offset = ((offset & ~match_bit) & zero) | (match_bit & ~zero);
                } while (sym < 0x100);
#endif
            }
            base[pos++] = static_cast<uint8_t>(sym);
            if (CIRCULAR && pos > filled) {
                filled = pos;
            }
            state = STATE_AFTER_LITERAL[state];
        } else {
            RC_ONE(m.prob_match_flag[state][pos_state]);
            RC_IF0(m.prob_rep_flag[state]) {
                RC_ZERO(m.prob_rep_flag[state]);
                // A new match.
                state = state < LITERAL_STATES ? 7 : 10;
                rep3 = rep2;
                rep2 = rep1;
                rep1 = rep0;
                DECODE_LENGTH(m.match_length_model, pos_state, len);
                const uint32_t len_class = (len < 6 ? len : 5) - 2;
                prob_cell* t = m.prob_dist_slot[len_class];
                uint32_t slot = 1;
                RC_BIT_SYM(t + slot, slot);
                RC_BIT_SYM(t + slot, slot);
                RC_BIT_SYM(t + slot, slot);
                RC_BIT_SYM(t + slot, slot);
                RC_BIT_SYM(t + slot, slot);
                RC_BIT_SYM(t + slot, slot);
                slot -= 64;
                if (slot < 4) {
                    rep0 = slot;
                } else {
                    const uint32_t k = (slot >> 1) - 1;
                    uint32_t dist = (2 | (slot & 1)) << k;
                    if (slot < 14) {
                        // Node m of this slot's tree is cell base - slot - 1 + m
                        // (the sum wraps only in its intermediate form).
                        const uint32_t first = dist - slot - 1;
                        uint32_t node = 1;
                        for (uint32_t i = 0; i < k; ++i) {
                            const uint32_t before = node;
                            RC_BIT_SYM(&m.prob_dist_mid[first + node], node);
                            dist += (node - 2 * before) << i;
                        }
                    } else {
                        uint32_t v = 2 | (slot & 1);
                        for (uint32_t i = k - 4; i != 0; --i) {
                            RC_NORM();
                            range >>= 1;
                            const uint32_t one = 0u - static_cast<uint32_t>(code >= range);
                            code -= range & one;
                            v = (v << 1) + (one & 1);
                        }
                        v <<= 4;
                        uint32_t node = 1;
                        for (uint32_t i = 0; i < 4; ++i) {
                            const uint32_t before = node;
                            RC_BIT_SYM(m.prob_dist_align + node, node);
                            v += (node - 2 * before) << i;
                        }
                        dist = v;
                    }
                    rep0 = dist;
                }
            } else {
                RC_ONE(m.prob_rep_flag[state]);
                RC_IF0(m.prob_rep0_flag[state]) {
                    RC_ZERO(m.prob_rep0_flag[state]);
                    RC_IF0(m.prob_rep0_long_flag[state][pos_state]) {
                        RC_ZERO(m.prob_rep0_long_flag[state][pos_state]);
                        state = state < LITERAL_STATES ? 9 : 11;
                        len = 1;
                    } else {
                        RC_ONE(m.prob_rep0_long_flag[state][pos_state]);
                        state = state < LITERAL_STATES ? 8 : 11;
                        DECODE_LENGTH(m.rep_length_model, pos_state, len);
                    }
                } else {
                    RC_ONE(m.prob_rep0_flag[state]);
                    uint32_t dist;
                    RC_IF0(m.prob_rep1_flag[state]) {
                        RC_ZERO(m.prob_rep1_flag[state]);
                        dist = rep1;
                    } else {
                        RC_ONE(m.prob_rep1_flag[state]);
                        RC_IF0(m.prob_rep2_flag[state]) {
                            RC_ZERO(m.prob_rep2_flag[state]);
                            dist = rep2;
                        } else {
                            RC_ONE(m.prob_rep2_flag[state]);
                            dist = rep3;
                            rep3 = rep2;
                        }
                        rep2 = rep1;
                    }
                    rep1 = rep0;
                    rep0 = dist;
                    state = state < LITERAL_STATES ? 8 : 11;
                    DECODE_LENGTH(m.rep_length_model, pos_state, len);
                }
            }
            // No match may reach before the latest dictionary reset or
            // beyond the declared dictionary size; the end-marker distance
            // (all ones) fails here too.
            if (rep0 >= (CIRCULAR ? filled : pos) || rep0 >= dict_size) {
                ok = false;
                break;
            }
            copy_match();
        }
        if (pos >= stop) {
            break;
        }
    }

out:
    if (ok) {
        RC_NORM();
    }
    s->rc.rc_range = range;
    s->rc.rc_code = code;
    s->rc.rc_input_pos = static_cast<uint32_t>(ip - in);
    w.win_pos = pos;
    if (CIRCULAR || pos > w.win_filled) {
        w.win_filled = CIRCULAR ? filled : pos;
    }
    m.lz_state = state;
    m.recent_dist0 = rep0;
    m.recent_dist1 = rep1;
    m.recent_dist2 = rep2;
    m.recent_dist3 = rep3;
    m.match_left = len;
    return ok;
}

#undef DECODE_LENGTH

}  // namespace

bool decode_lzma_symbols(lzma2_decoder_state* s) {
#if XZ_ONE_SHOT_ONLY
    return decode_symbols<false>(s);
#else
    if (s->window.win_mode == DECODER_MODE_ONE_SHOT) {
        return decode_symbols<false>(s);
    }
    return decode_symbols<true>(s);
#endif
}
