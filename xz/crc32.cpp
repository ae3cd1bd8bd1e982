// CRC-32 of the .xz format (IEEE 802.3, reflected polynomial 0xEDB88320),
// table-driven with the boot wrapper's 1 KiB table: one look-up per byte.
//
// Long runs are split into eight lanes whose table chains run side by side
// (a single chain is bound by the latency of its look-ups); the lane CRCs are
// joined with a multiplication by x^(8n) modulo the polynomial. Only 32-bit
// shifts and exclusive-ors: no division and no 64-bit helper.
#include "startup_got.h"
#include "xz_internal.h"

// Little-endian word loads of the lanes where XZ_WORD_ACCESS allows them
// (xz_internal.h); the image reads the lanes byte by byte.
#if XZ_WORD_ACCESS && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define XZ_CRC_WORD_LOADS 1
#else
#define XZ_CRC_WORD_LOADS 0
#endif

// x86-64 hosts with the carry-less multiply fold 64 bytes at a time instead.
#if XZ_WORD_ACCESS && defined(__x86_64__)
#define XZ_CRC_CARRYLESS 1
#include <wmmintrin.h>
#else
#define XZ_CRC_CARRYLESS 0
#endif

namespace {

#if XZ_CRC_WORD_LOADS
inline uint32_t load_word(const uint8_t* p) {
    uint32_t w;
    __builtin_memcpy(&w, p, 4);
    return w;
}
#endif

constexpr uint32_t POLY = 0xEDB88320u;
constexpr uint32_t LANES_MIN = 512;  // shorter runs go byte by byte

// a * b modulo the polynomial, both in the reflected form (bit 31 is x^0).
constexpr uint32_t multiply_mod_poly(uint32_t a, uint32_t b) {
    uint32_t m = 1u << 31;
    uint32_t p = 0;
    for (;;) {
        if ((a & m) != 0) {
            p ^= b;
            if ((a & (m - 1)) == 0) {
                break;
            }
        }
        m >>= 1;
        b = (b & 1) != 0 ? (b >> 1) ^ POLY : b >> 1;
    }
    return p;
}

// x^n modulo the polynomial.
constexpr uint32_t x_pow_n(uint32_t n) {
    uint32_t result = 1u << 31;   // x^0
    uint32_t power = 1u << 30;    // x^1
    while (n != 0) {
        if ((n & 1) != 0) {
            result = multiply_mod_poly(power, result);
        }
        power = multiply_mod_poly(power, power);
        n >>= 1;
    }
    return result;
}

// x^(8n) modulo the polynomial: the factor that moves a CRC state past n
// zero bytes.
constexpr uint32_t x_pow_8n(uint32_t n) { return x_pow_n(8 * n); }

inline uint32_t run_bytes(const uint32_t* table, uint32_t c, const uint8_t* p, uint32_t n) {
    const uint8_t* const end = p + n;
    while (p != end) {
        c = table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    }
    return c;
}

#if XZ_CRC_CARRYLESS
// Carry-less folding. A 16-byte little-endian load is a polynomial of degree
// 127 in the reflected order (bit 0 is x^127). Carried d bits further on, its
// low half H (x^127..x^64) and high half L (x^63..x^0) become
// H * x^(d+64) + L * x^d, which modulo the polynomial is the carry-less
// product of each half with a 32-bit constant: x^(e-1) modulo the polynomial,
// placed in bits 32-63 so that the product lands in the 128-bit register's
// own order (the one missing factor of x is the shift of the product).
constexpr uint64_t fold_constant(uint32_t e) { return static_cast<uint64_t>(x_pow_n(e - 1)) << 32; }

// The constants that carry a register D bits on: H's in the low half, L's in
// the high half.
template <uint32_t D>
__attribute__((target("sse2"))) inline __m128i fold_constants() {
    constexpr uint64_t for_high_terms = fold_constant(D + 64);
    constexpr uint64_t for_low_terms = fold_constant(D);
    return _mm_set_epi64x(static_cast<long long>(for_low_terms), static_cast<long long>(for_high_terms));
}

__attribute__((target("pclmul,sse2"))) inline __m128i fold_on(__m128i r, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(r, k, 0x00), _mm_clmulepi64_si128(r, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i load_block(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The raw CRC state c carried over n >= 64 bytes: four registers take 64
// bytes a round, then fold into one, which takes the remaining 16-byte
// blocks. The register is congruent to the message with c in its first four
// bytes, so the byte table run over it from state 0 gives the CRC state;
// the last bytes follow through the table.
__attribute__((target("pclmul,sse2"))) uint32_t run_carryless(const uint32_t* table, uint32_t c, const uint8_t* p,
                                                             uint32_t n) {
    const uint8_t* const end = p + n;
    __m128i r0 = _mm_xor_si128(load_block(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i r1 = load_block(p + 16);
    __m128i r2 = load_block(p + 32);
    __m128i r3 = load_block(p + 48);
    p += 64;
    const __m128i by512 = fold_constants<512>();
    while (end - p >= 64) {
        r0 = _mm_xor_si128(fold_on(r0, by512), load_block(p));
        r1 = _mm_xor_si128(fold_on(r1, by512), load_block(p + 16));
        r2 = _mm_xor_si128(fold_on(r2, by512), load_block(p + 32));
        r3 = _mm_xor_si128(fold_on(r3, by512), load_block(p + 48));
        p += 64;
    }
    const __m128i by128 = fold_constants<128>();
    __m128i r = _mm_xor_si128(_mm_xor_si128(fold_on(r0, fold_constants<384>()), fold_on(r1, fold_constants<256>())),
                              _mm_xor_si128(fold_on(r2, by128), r3));
    while (end - p >= 16) {
        r = _mm_xor_si128(fold_on(r, by128), load_block(p));
        p += 16;
    }
    uint8_t folded[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), r);
    return run_bytes(table, run_bytes(table, 0, folded, 16), p, static_cast<uint32_t>(end - p));
}
#endif

}  // namespace

#if XZ_CRC_CARRYLESS
bool crc32_carryless_in_use() { return __builtin_cpu_supports("pclmul"); }
#else
bool crc32_carryless_in_use() { return false; }
#endif

const uint32_t* crc32_table_words() { return got_pointer<uint32_t>(GOT_CRC32_TABLE); }

void build_crc32_fold_tables(crc32_fold_tables* t) {
    const uint32_t* table = crc32_table_words();
    // The fold is linear in the state: each table holds the state's part
    // from its bits alone, carried past four zero bytes.
    auto past_four_bytes = [table](uint32_t c) {
        for (int k = 0; k < 4; ++k) {
            c = table[c & 0xFF] ^ (c >> 8);
        }
        return c;
    };
    for (uint32_t v = 0; v < 2048; ++v) {
        t->low[v] = past_four_bytes(v);
        t->mid[v] = past_four_bytes(v << 11);
        if (v < 1024) {
            t->high[v] = past_four_bytes(v << 22);
        }
    }
}

void build_crc32_table() {
    uint32_t* table = got_pointer<uint32_t>(GOT_CRC32_TABLE);
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? (c >> 1) ^ POLY : c >> 1;
        }
        table[n] = c;
    }
}

uint32_t crc32_accumulate(uint32_t crc, const uint8_t* bytes, uint32_t count) {
    const uint32_t* table = crc32_table_words();
    uint32_t c = ~crc;
    if (count < LANES_MIN) {
        return ~run_bytes(table, c, bytes, count);
    }
#if XZ_CRC_CARRYLESS
    if (crc32_carryless_in_use()) {
        return ~run_carryless(table, c, bytes, count);
    }
#endif
    // Eight lanes of `lane` bytes; the first also takes the remainder first.
#if XZ_CRC_WORD_LOADS
    const uint32_t lane = (count >> 5) << 2;  // a multiple of four
#else
    const uint32_t lane = count >> 3;
#endif
    const uint32_t head = count - 8 * lane;
    c = run_bytes(table, c, bytes, head);
    const uint8_t* p = bytes + head;
    uint32_t c1 = 0, c2 = 0, c3 = 0, c4 = 0, c5 = 0, c6 = 0, c7 = 0;
#if XZ_CRC_WORD_LOADS
    // Four bytes of a lane are folded into its state with one load and one
    // exclusive-or, then shifted out through the table one byte at a time.
    for (uint32_t i = 0; i < lane; i += 4, p += 4) {
        c ^= load_word(p);
        c1 ^= load_word(p + lane);
        c2 ^= load_word(p + 2 * lane);
        c3 ^= load_word(p + 3 * lane);
        c4 ^= load_word(p + 4 * lane);
        c5 ^= load_word(p + 5 * lane);
        c6 ^= load_word(p + 6 * lane);
        c7 ^= load_word(p + 7 * lane);
        for (int k = 0; k < 4; ++k) {
            c = table[c & 0xFF] ^ (c >> 8);
            c1 = table[c1 & 0xFF] ^ (c1 >> 8);
            c2 = table[c2 & 0xFF] ^ (c2 >> 8);
            c3 = table[c3 & 0xFF] ^ (c3 >> 8);
            c4 = table[c4 & 0xFF] ^ (c4 >> 8);
            c5 = table[c5 & 0xFF] ^ (c5 >> 8);
            c6 = table[c6 & 0xFF] ^ (c6 >> 8);
            c7 = table[c7 & 0xFF] ^ (c7 >> 8);
        }
    }
#else
    for (uint32_t i = 0; i < lane; ++i, ++p) {
        c = table[(c ^ p[0]) & 0xFF] ^ (c >> 8);
        c1 = table[(c1 ^ p[lane]) & 0xFF] ^ (c1 >> 8);
        c2 = table[(c2 ^ p[2 * lane]) & 0xFF] ^ (c2 >> 8);
        c3 = table[(c3 ^ p[3 * lane]) & 0xFF] ^ (c3 >> 8);
        c4 = table[(c4 ^ p[4 * lane]) & 0xFF] ^ (c4 >> 8);
        c5 = table[(c5 ^ p[5 * lane]) & 0xFF] ^ (c5 >> 8);
        c6 = table[(c6 ^ p[6 * lane]) & 0xFF] ^ (c6 >> 8);
        c7 = table[(c7 ^ p[7 * lane]) & 0xFF] ^ (c7 >> 8);
    }
#endif
    // The raw (uninverted) CRC is linear: a state carried past n bytes is the
    // state times x^(8n), plus the CRC of those bytes from state 0.
    const uint32_t shift = x_pow_8n(lane);
    c = multiply_mod_poly(shift, c) ^ c1;
    c = multiply_mod_poly(shift, c) ^ c2;
    c = multiply_mod_poly(shift, c) ^ c3;
    c = multiply_mod_poly(shift, c) ^ c4;
    c = multiply_mod_poly(shift, c) ^ c5;
    c = multiply_mod_poly(shift, c) ^ c6;
    c = multiply_mod_poly(shift, c) ^ c7;
    return ~c;
}
