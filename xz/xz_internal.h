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
    uint64_t sum_unpadded;      // sum of the unpadded sizes (header, data, check)
    uint64_t sum_uncompressed;  // sum of the uncompressed sizes
    uint32_t chain_crc32;       // CRC32 chained over this record's bytes, one link per block or record
    uint32_t zero;              // always 0: the last 4 of the 24 hashed bytes
};

// The current block's sizes as its header gives them.
struct block_limits {
    uint64_t declared_compressed;    // compressed size, SIZE_UNKNOWN when the header has none
    uint64_t declared_uncompressed;  // uncompressed size, SIZE_UNKNOWN when the header has none
    uint32_t header_len;             // the block header's size in bytes
};

// What the blocks decoded so far amount to, for the check against the index.
struct block_tally {
    uint64_t seen_compressed;    // input bytes of the current block so far (its padding added later)
    uint64_t seen_uncompressed;  // output bytes of the current block so far
    uint64_t blocks_seen;        // blocks completed
    size_digest digest;          // built from the completed blocks
};

// Progress through the index.
struct index_tally {
    uint32_t record_field;  // the index_field read next
    uint64_t index_len;     // index bytes so far, indicator byte through padding (not its CRC32)
    uint64_t records_left;  // records still to be read
    size_digest digest;     // built from the index records read so far
};

struct lzma2_decoder_state;
struct branch_filter_state;

struct stream_decoder_state {
    uint32_t step;  // the stream_step the container is at
    // A bit position that two readers share, one at a time, so that a read
    // can wait for input between bytes: the shift of the next 7-bit group of
    // a multibyte integer (0, 7, 14, ...; mbi_value holds the groups read so
    // far), or the shift of the next stored CRC32 byte compared against
    // running_crc32 (0, 8, 16, 24). Both set it back to 0 when they finish,
    // so it is 0 whenever either read begins.
    uint32_t bit_pos;
    uint64_t mbi_value;      // the multibyte integer being read
    uint32_t input_mark;     // input_pos at the start of the call, the data step or the index
    uint32_t output_mark;    // output_pos at the start of the data step
    uint32_t running_crc32;  // CRC32 of the current block's output (check type 1) or of the index bytes
    uint32_t check_id;       // the stream's check type: 0 none, 1 CRC32
    decoder_mode run_mode;   // the mode given at creation
    uint8_t stalled_once;    // the previous multi-call step made no progress
    block_limits limits;     // the current block header's sizes
    block_tally blocks;      // the blocks so far
    index_tally index;       // the index so far
    uint32_t stage_pos;      // bytes staged so far; while a block header is parsed, the parse position
    // Bytes to stage: 12 for the stream header and footer, the header size
    // for a block header (lowered by 4 once it is staged, to the end of its
    // fields, in front of its CRC32).
    uint32_t stage_len;
    uint8_t stage_buf[1024];              // staging buffer; the largest block header fills it exactly
    lzma2_decoder_state* lzma2_decoder;   // this decoder's LZMA2 state
    branch_filter_state* branch_filter;   // this decoder's branch-filter state
    uint8_t filter_on;                    // the current block's chain starts with the ARM branch filter
    // One-shot mode only (NULL otherwise): the word-folding CRC-32 tables,
    // taken from the arena with the records and filled at the first block
    // that needs them. Both fields lie in what was the record's tail
    // padding, so its size is unchanged.
    uint8_t crc_tables_ready;
    struct crc32_fold_tables* crc_tables;
};

// The range decoder.
struct range_reader {
    uint32_t rc_range;        // the range; all ones after a reset
    uint32_t rc_code;         // the code value; 0 after a reset and at the end of a good LZMA chunk
    uint32_t rc_prime_left;   // priming bytes still to be read at the start of an LZMA chunk (5 after a reset)
    const uint8_t* rc_input;  // the bytes the symbol loop reads: the caller's input or ahead_buf
    uint32_t rc_input_pos;    // next read position in rc_input
    uint32_t rc_input_stop;   // a new symbol begins only while rc_input_pos is at most this
};

// The dictionary: in one-shot mode the caller's output buffer itself.
struct output_window {
    uint8_t* win_base;       // address of window position 0
    uint32_t win_flushed;    // position up to which window bytes have been handed to the output
    uint32_t win_pos;        // next position to write
    uint32_t win_filled;     // positions holding history since the latest dictionary reset
    uint32_t win_stop;       // the symbol loop ends when win_pos reaches it (never above win_end)
    uint32_t win_end;        // capacity: positions run from 0 to win_end - 1
    uint32_t win_size;       // dictionary size declared by the block header; no match reaches further back
    uint32_t win_size_max;   // largest dictionary accepted in the multi-call modes
    uint32_t win_allocated;  // size of the window buffer held in the growing-window mode
    decoder_mode win_mode;   // the decoder's mode
};

// Progress through the LZMA2 chunks of a block.
struct chunk_parser {
    uint32_t chunk_step;              // the chunk_step the parser is at
    uint32_t chunk_step_after_sizes;  // the step after CHUNK_CSIZE_LO: props, range-coder priming or stored data
    uint32_t chunk_out_left;          // uncompressed bytes of the current LZMA chunk not yet handed out
    uint32_t chunk_in_left;           // bytes of the current chunk not yet consumed
    uint8_t window_reset_needed;      // set at every block start; cleared by a dictionary reset
    uint8_t props_needed;             // set by every dictionary reset; cleared by a chunk with a properties byte
};

// Probability cells are 11-bit values (the chance of a 0 bit, in 1/2048).
using prob_cell = uint16_t;

constexpr uint32_t LZ_STATES = 12;
constexpr uint32_t POS_STATES_MAX = 16;
constexpr uint32_t LITERAL_CODERS = 16;
constexpr uint32_t LITERAL_CELLS = 0x300;

// Probabilities of one length coder (match lengths or repeat lengths).
struct length_model {
    prob_cell prob_len_not_short;                // the length is not in the short class (2-9)
    prob_cell prob_len_not_mid;                  // the length is not in the middle class (10-17)
    prob_cell prob_len_short[POS_STATES_MAX][8]; // short-class tree, by position state
    prob_cell prob_len_mid[POS_STATES_MAX][8];   // middle-class tree, by position state
    prob_cell prob_len_long[256];                // long-class tree (18-273)
};

// The LZMA decoder's state and probabilities. Distances are zero-based: d
// copies from d + 1 bytes back.
struct lzma_model {
    uint32_t recent_dist0;  // distance of the latest match
    uint32_t recent_dist1;  // ... of the one before it
    uint32_t recent_dist2;  // ... of the third latest
    uint32_t recent_dist3;  // ... of the fourth latest
    uint32_t lz_state;      // 0-11: 0-6 after a literal, 7-11 after a match or repeat
    uint32_t match_left;    // bytes of the current match not yet copied
    uint32_t lc;            // literal context bits, 0-4
    uint32_t lp_mask;       // 2^lp - 1 (lp: literal position bits, 0-4)
    uint32_t pb_mask;       // 2^pb - 1 (pb: position bits, 0-4)
    // The probabilities, each selected as its indices say.
    prob_cell prob_match_flag[LZ_STATES][POS_STATES_MAX];      // match or literal; lz_state, position state
    prob_cell prob_rep_flag[LZ_STATES];                        // repeat or new match; lz_state
    prob_cell prob_rep0_flag[LZ_STATES];                       // repeat of recent_dist0 or older; lz_state
    prob_cell prob_rep1_flag[LZ_STATES];                       // repeat of recent_dist1 or older; lz_state
    prob_cell prob_rep2_flag[LZ_STATES];                       // repeat of recent_dist2 or 3; lz_state
    prob_cell prob_rep0_long_flag[LZ_STATES][POS_STATES_MAX];  // recent_dist0 repeat longer than 1 byte
    prob_cell prob_dist_slot[4][64];                           // distance slot tree; length class
    prob_cell prob_dist_mid[114];                              // reverse trees of the middle distance slots
    prob_cell prob_dist_align[16];                             // reverse tree of the low 4 distance bits
    length_model match_length_model;                           // lengths of new matches
    length_model rep_length_model;                             // lengths of repeats
    prob_cell prob_literal[LITERAL_CODERS][LITERAL_CELLS];     // literal trees; literal coder
};

constexpr uint32_t LZMA_PROB_COUNT = 14134;
static_assert(sizeof(length_model) == 514 * sizeof(prob_cell));
static_assert(sizeof(lzma_model) - offsetof(lzma_model, prob_match_flag) ==
              LZMA_PROB_COUNT * sizeof(prob_cell));

struct lzma2_decoder_state {
    range_reader rc;                       // the range decoder
    output_window window;                  // the dictionary and output position
    chunk_parser chunk;                    // where in the block's chunks the decoder is
    lzma_model model;                      // LZMA state and probabilities
    uint32_t ahead_len;                    // bytes held in ahead_buf
    uint8_t ahead_buf[3 * LOOKAHEAD_MIN];  // lookahead buffer for input that arrives in short pieces
};

// Aligned to the arena's 8-byte blocks, which is where it always lives.
struct alignas(8) branch_filter_state {
    decode_status last_status;  // result of the latest decode_lzma2_chunks call
    uint8_t one_shot;           // 1 when the decoder was created in one-shot mode
    uint32_t block_offset;      // block position of the next byte the conversion is given
    uint8_t* saved_output;      // the caller's output, kept while the LZMA2 decoder writes into hold_buf
    uint32_t saved_output_pos;  // the caller's output_pos, kept likewise
    uint32_t saved_output_len;  // the caller's output_len, kept likewise
    uint32_t ready_len;         // converted bytes at the front of hold_buf that wait for output room
    uint32_t held_len;          // bytes in hold_buf: the ready_len converted ones, then unconverted ones
    uint8_t hold_buf[16];       // multi-call modes only: bytes between the LZMA2 decoder and the output
};

#if defined(__arm__)
static_assert(sizeof(void*) == 4);
static_assert(sizeof(stream_decoder_state) == 1208, "stream decoder record size");
static_assert(sizeof(lzma2_decoder_state) == 28456, "LZMA2 decoder record size");
static_assert(sizeof(branch_filter_state) == 48, "branch filter record size");
#endif

// XZ_ONE_SHOT_ONLY=1 builds the decoder for the one-shot mode alone, as the
// image uses it (cmake/arm_image_flags.cmake): create_stream_decoder refuses
// the growing-window mode and every mode test is a constant, so the
// multi-call code (the circular-window symbol loop, the branch filter's hold
// buffer, the window allocation) is left out. The host tools and tests build
// without it and keep both modes.
#if !defined(XZ_ONE_SHOT_ONLY)
#define XZ_ONE_SHOT_ONLY 0
#endif
inline bool is_one_shot_mode(decoder_mode mode) {
    return XZ_ONE_SHOT_ONLY || mode == DECODER_MODE_ONE_SHOT;
}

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
// hosts with cheap unaligned loads and stores do; the image (ARMv4, no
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
