// The XZ decoder's state records and the routines its layers share. The
// records' field order is fixed: the image checks their sizes at compile time
// (see the static_asserts at the end), and the tests look into them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "decoder.h"

constexpr uint64_t SIZE_UNKNOWN = ~static_cast<uint64_t>(0);

// Input bytes that one LZMA symbol, together with the refill made when the
// symbol loop returns, can read at most.
constexpr uint32_t LOOKAHEAD_MIN = 21;

enum stream_step : uint32_t {
    AT_STREAM_HEADER = 0,
    AT_BLOCK_OR_INDEX = 1,
    AT_BLOCK_HEADER = 2,
    AT_BLOCK_DATA = 3,
    AT_BLOCK_PADDING = 4,
    AT_BLOCK_CHECK = 5,
    AT_INDEX_RECORDS = 6,
    AT_INDEX_PADDING = 7,
    AT_INDEX_CRC32 = 8,
    AT_STREAM_FOOTER = 9,
};

enum index_field : uint32_t {
    RECORD_COUNT_FIELD = 0,
    RECORD_UNPADDED_FIELD = 1,
    RECORD_UNCOMPRESSED_FIELD = 2,
};

enum chunk_step : uint32_t {
    CHUNK_CONTROL = 0,
    CHUNK_USIZE_HI = 1,
    CHUNK_USIZE_LO = 2,
    CHUNK_CSIZE_HI = 3,
    CHUNK_CSIZE_LO = 4,
    CHUNK_PROPS = 5,
    CHUNK_RC_PRIME = 6,
    CHUNK_LZMA_DATA = 7,
    CHUNK_STORED_DATA = 8,
};

// Sums and a chained CRC32 over the sizes of every block, built once from the
// blocks and once from the index records; its bytes are hashed, so its byte
// form is fixed (little-endian fields, 4 zero bytes at the end).
struct size_digest {
    uint64_t sum_unpadded;
    uint64_t sum_uncompressed;
    uint32_t chain_crc32;
    uint32_t zero;
};

struct block_limits {
    uint64_t declared_compressed;
    uint64_t declared_uncompressed;
    uint32_t header_len;
};

struct block_tally {
    uint64_t seen_compressed;
    uint64_t seen_uncompressed;
    uint64_t blocks_seen;
    size_digest digest;
};

struct index_tally {
    uint32_t record_field;
    uint64_t index_len;
    uint64_t records_left;
    size_digest digest;
};

struct lzma2_decoder_state;
struct branch_filter_state;

struct stream_decoder_state {
    uint32_t step;
    uint32_t bit_pos;
    uint64_t mbi_value;
    uint32_t input_mark;
    uint32_t output_mark;
    uint32_t running_crc32;
    uint32_t check_id;
    decoder_mode run_mode;
    uint8_t stalled_once;
    block_limits limits;
    block_tally blocks;
    index_tally index;
    uint32_t stage_pos;
    uint32_t stage_len;
    uint8_t stage_buf[1024];
    lzma2_decoder_state* lzma2_decoder;
    branch_filter_state* branch_filter;
    uint8_t filter_on;
    // One-shot mode only (NULL otherwise): the word-folding CRC-32 tables,
    // taken from the arena with the records and filled at the first block
    // that needs them. Both fields lie in what was the record's tail
    // padding, so its size is unchanged.
    uint8_t crc_tables_ready;
    struct crc32_fold_tables* crc_tables;
};

struct range_reader {
    uint32_t rc_range;
    uint32_t rc_code;
    uint32_t rc_prime_left;
    const uint8_t* rc_input;
    uint32_t rc_input_pos;
    uint32_t rc_input_stop;
};

struct output_window {
    uint8_t* win_base;
    uint32_t win_flushed;
    uint32_t win_pos;
    uint32_t win_filled;
    uint32_t win_stop;
    uint32_t win_end;
    uint32_t win_size;
    uint32_t win_size_max;
    uint32_t win_allocated;
    decoder_mode win_mode;
};

struct chunk_parser {
    uint32_t chunk_step;
    uint32_t chunk_step_after_sizes;
    uint32_t chunk_out_left;
    uint32_t chunk_in_left;
    uint8_t window_reset_needed;
    uint8_t props_needed;
};

// Probability cells are 11-bit values (the chance of a 0 bit, in 1/2048).
using prob_cell = uint16_t;

constexpr uint32_t LZ_STATES = 12;
constexpr uint32_t POS_STATES_MAX = 16;
constexpr uint32_t LITERAL_CODERS = 16;
constexpr uint32_t LITERAL_CELLS = 0x300;

struct length_model {
    prob_cell prob_len_not_short;
    prob_cell prob_len_not_mid;
    prob_cell prob_len_short[POS_STATES_MAX][8];
    prob_cell prob_len_mid[POS_STATES_MAX][8];
    prob_cell prob_len_long[256];
};

struct lzma_model {
    uint32_t recent_dist0;
    uint32_t recent_dist1;
    uint32_t recent_dist2;
    uint32_t recent_dist3;
    uint32_t lz_state;
    uint32_t match_left;
    uint32_t lc;
    uint32_t lp_mask;
    uint32_t pb_mask;
    prob_cell prob_match_flag[LZ_STATES][POS_STATES_MAX];
    prob_cell prob_rep_flag[LZ_STATES];
    prob_cell prob_rep0_flag[LZ_STATES];
    prob_cell prob_rep1_flag[LZ_STATES];
    prob_cell prob_rep2_flag[LZ_STATES];
    prob_cell prob_rep0_long_flag[LZ_STATES][POS_STATES_MAX];
    prob_cell prob_dist_slot[4][64];
    prob_cell prob_dist_mid[114];
    prob_cell prob_dist_align[16];
    length_model match_length_model;
    length_model rep_length_model;
    prob_cell prob_literal[LITERAL_CODERS][LITERAL_CELLS];
};

constexpr uint32_t LZMA_PROB_COUNT = 14134;
static_assert(sizeof(length_model) == 514 * sizeof(prob_cell));
static_assert(sizeof(lzma_model) - offsetof(lzma_model, prob_match_flag) ==
              LZMA_PROB_COUNT * sizeof(prob_cell));

struct lzma2_decoder_state {
    range_reader rc;
    output_window window;
    chunk_parser chunk;
    lzma_model model;
    uint32_t ahead_len;
    uint8_t ahead_buf[3 * LOOKAHEAD_MIN];
};

// Aligned to the arena's 8-byte blocks, which is where it always lives.
struct alignas(8) branch_filter_state {
    decode_status last_status;
    uint8_t one_shot;
    uint32_t block_offset;
    uint8_t* saved_output;
    uint32_t saved_output_pos;
    uint32_t saved_output_len;
    uint32_t ready_len;
    uint32_t held_len;
    uint8_t hold_buf[16];
};

#if defined(__arm__)
static_assert(sizeof(void*) == 4);
static_assert(sizeof(stream_decoder_state) == 1208, "stream decoder record size");
static_assert(sizeof(lzma2_decoder_state) == 28456, "LZMA2 decoder record size");
static_assert(sizeof(branch_filter_state) == 48, "branch filter record size");
#endif

// The CRC-32 table, reached through the global table.
const uint32_t* crc32_table_words();

// Whether crc32_accumulate folds long runs with the carry-less multiply (x86-64
// hosts whose processor has it) rather than through the byte table.
bool crc32_carryless_in_use();

// Tables that fold a 32-bit CRC state, with four message bytes exclusive-ored
// into it, past those four bytes with three look-ups (bits 0-10, 11-21 and
// 22-31 of the state) instead of four.
struct crc32_fold_tables {
    uint32_t low[2048];
    uint32_t mid[2048];
    uint32_t high[1024];
};
// The image's A32 loop reaches mid and high at these offsets from low.
static_assert(offsetof(crc32_fold_tables, mid) == 8192 && offsetof(crc32_fold_tables, high) == 16384);

// Whether the decoder reads and copies a word at a time where it can: the
// hosts with cheap unaligned loads and stores do; the image (ARMv5TE, no
// unaligned access) goes byte by byte. XZ_FORCE_BYTEWISE makes a host build
// take the image's byte-wise paths (the byte-wise fuzz target), so that the
// code the image runs is the code that is fuzzed. The CRC-32 word loads also
// need a little-endian host.
#if !defined(XZ_FORCE_BYTEWISE) && (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__))
#define XZ_WORD_ACCESS 1
#else
#define XZ_WORD_ACCESS 0
#endif

// Whether the symbol loop is arranged for the hosts' out-of-order cores, where
// the latency of the chain from one decoded bit to the next decides: the
// matched literal loads the cells of both possible next nodes ahead, and on
// x86-64 the range update and the choice of the next cell are conditional
// moves. The image, whose cost is its instruction count, keeps the shorter
// loop. Off with XZ_FORCE_BYTEWISE too, so the byte-wise fuzz target runs
// the image's loop.
#define XZ_LATENCY_PATHS XZ_WORD_ACCESS
#if XZ_LATENCY_PATHS && defined(__x86_64__)
#define XZ_X86_CMOV 1
#else
#define XZ_X86_CMOV 0
#endif

// Where the one-shot branch filter folds the block check into its own pass:
// the image's processors (A32 code, little-endian), counted in instructions.
// The hosts, where latency and not the instruction count decides, keep the
// conversion and then the eight-lane CRC-32 over the block.
#if defined(__arm__) && !defined(__thumb__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define XZ_FILTER_FOLDS_CHECK 1
#else
#define XZ_FILTER_FOLDS_CHECK 0
#endif

// Fills the fold tables from the CRC-32 table, which must be built.
void build_crc32_fold_tables(crc32_fold_tables* t);

inline uint32_t crc32_fold_word(const crc32_fold_tables* t, uint32_t state) {
    // Byte offsets into the tables, so that the image's code forms each
    // index with one shift or mask in the load itself.
    const auto* low = reinterpret_cast<const uint8_t*>(t->low);
    const auto* mid = reinterpret_cast<const uint8_t*>(t->mid);
    const auto* high = reinterpret_cast<const uint8_t*>(t->high);
    uint32_t a;
    uint32_t b;
    uint32_t c;
    __builtin_memcpy(&a, __builtin_assume_aligned(low + ((state << 21) >> 19), 4), 4);
    __builtin_memcpy(&b, __builtin_assume_aligned(mid + ((state >> 9) & 0x1FFCu), 4), 4);
    __builtin_memcpy(&c, __builtin_assume_aligned(high + ((state >> 22) << 2), 4), 4);
    return a ^ b ^ c;
}


// Container helpers (stream.cpp).
decode_status read_multibyte_int(stream_decoder_state* s, const uint8_t* bytes, uint32_t* pos,
                                 uint32_t end);
bool stage_input_bytes(stream_decoder_state* s, decode_buffers* b);
void account_index_bytes(stream_decoder_state* s, const decode_buffers* b);

// LZMA2 layer (lzma2.cpp).
decode_status prepare_lzma2_for_block(lzma2_decoder_state* s, uint8_t dict_byte);
decode_status decode_lzma2_chunks(lzma2_decoder_state* s, decode_buffers* b);

// LZMA layer (lzma.cpp).
void reset_range_reader(lzma2_decoder_state* s);
bool prime_range_reader(lzma2_decoder_state* s, decode_buffers* b);
bool apply_lzma_properties(lzma2_decoder_state* s, uint8_t props);
void reset_lzma_model(lzma2_decoder_state* s);
bool decode_lzma_symbols(lzma2_decoder_state* s);

// ARM branch filter stage (arm_filter.cpp).
void arm_filter_begin_block(branch_filter_state* f);
decode_status run_branch_filter(branch_filter_state* f, lzma2_decoder_state* lz, decode_buffers* b);
uint32_t restore_arm_bl_offsets(const branch_filter_state* f, uint8_t* buf, uint32_t len);
uint32_t restore_arm_bl_offsets_crc32(const branch_filter_state* f, uint8_t* buf, uint32_t len,
                                      const crc32_fold_tables* t, uint32_t* crc);
decode_status run_branch_filter_crc32(branch_filter_state* f, lzma2_decoder_state* lz, decode_buffers* b,
                                      const crc32_fold_tables* t, uint32_t* crc);
void emit_filtered_bytes(branch_filter_state* f, decode_buffers* b);

// Byte moves that the freestanding image gets from its own library.
// An empty move touches neither pointer (either may be null then).
inline void xz_move(void* dst, const void* src, uint32_t n) {
    if (n != 0) {
        __builtin_memmove(dst, src, n);
    }
}
