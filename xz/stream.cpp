// The .xz stream container: stream header, block headers, block data (to the
// LZMA2 decoder, below the ARM branch filter when the block has it), block
// padding and check, index and stream footer, with the decoder's interface.
#include "arena.h"
#include "bytes.h"
#include "word_ops.h"
#include "xz_format.h"
#include "xz_internal.h"

namespace {

// A step that waits for more input or output room (turned into the mode's
// status on the way out).
constexpr decode_status STEP_WAIT = DECODE_CONTINUE;

inline void put_le64(uint8_t* p, uint64_t v) {
    const uint32_t lo = static_cast<uint32_t>(v);
    const uint32_t hi = static_cast<uint32_t>(v >> 32);
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(lo >> (8 * i));
        p[4 + i] = static_cast<uint8_t>(hi >> (8 * i));
    }
}

// Adds one block's (or index record's) sizes and chains the CRC32 over the
// digest's 24-byte form as it stood before.
void digest_add(size_digest* d, uint64_t unpadded, uint64_t uncompressed) {
    // Sums alone would not notice records stored in another order. The CRC32 runs over each
    // successive state of the sums, so the digest depends on the order as well.
    d->sum_unpadded += unpadded;
    d->sum_uncompressed += uncompressed;
    uint8_t bytes[24];
    put_le64(bytes, d->sum_unpadded);
    put_le64(bytes + 8, d->sum_uncompressed);
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = static_cast<uint8_t>(d->chain_crc32 >> (8 * i));
        bytes[20 + i] = 0;
    }
    d->chain_crc32 = crc32_accumulate(d->chain_crc32, bytes, sizeof(bytes));
}

bool digests_equal(const size_digest& a, const size_digest& b) {
    return a.sum_unpadded == b.sum_unpadded && a.sum_uncompressed == b.sum_uncompressed &&
           a.chain_crc32 == b.chain_crc32;
}

// Works on a header that stage_input_bytes has collected whole, with stage_len already lowered by
// the 4 bytes of its CRC32. It fills in limits and filter_on, prepares the branch filter and the
// LZMA2 decoder, and returns DECODE_CONTINUE when the block data can follow.
decode_status parse_block_header(stream_decoder_state* s) {
    const uint8_t* h = s->stage_buf;
    const uint32_t end = s->stage_len;
    if (crc32_accumulate(0, h, end) != read_le32(h + end)) {
        return DECODE_CORRUPT;
    }
    const uint8_t flags = h[1];
    s->stage_pos = 2;
    if ((flags & 0x3E) != 0) {
        return DECODE_UNSUPPORTED;
    }
    s->bit_pos = 0;
    // An undeclared size stays SIZE_UNKNOWN, which has to compare above any real count, because
    // AT_BLOCK_DATA tests for excess without looking for it first.
    s->limits.declared_compressed = SIZE_UNKNOWN;
    s->limits.declared_uncompressed = SIZE_UNKNOWN;
    if ((flags & BLOCK_HAS_COMPRESSED_SIZE) != 0) {
        // DECODE_CONTINUE would mean that the number runs past the end of the header. The header
        // is already complete, so no more bytes can come and this counts as corrupt too.
        if (read_multibyte_int(s, h, &s->stage_pos, end) != DECODE_DONE) {
            s->bit_pos = 0;
            return DECODE_CORRUPT;
        }
        s->limits.declared_compressed = s->mbi_value;
    }
    if ((flags & BLOCK_HAS_UNCOMPRESSED_SIZE) != 0) {
        if (read_multibyte_int(s, h, &s->stage_pos, end) != DECODE_DONE) {
            s->bit_pos = 0;
            return DECODE_CORRUPT;
        }
        s->limits.declared_uncompressed = s->mbi_value;
    }
    uint32_t pos = s->stage_pos;
    s->filter_on = flags & 0x01;
    if (s->filter_on) {
        if (end - pos < 2 || h[pos] != FILTER_ARM) {
            return DECODE_UNSUPPORTED;
        }
        arm_filter_begin_block(s->branch_filter);
        if (h[pos + 1] != 0) {
            return DECODE_UNSUPPORTED;
        }
        pos += 2;
    }
    if (end - pos < 2) {
        return DECODE_CORRUPT;
    }
    if (h[pos] != FILTER_LZMA2 || h[pos + 1] != 1) {
        return DECODE_UNSUPPORTED;
    }
    pos += 2;
    if (pos >= end) {
        return DECODE_CORRUPT;
    }
    const decode_status st = prepare_lzma2_for_block(s->lzma2_decoder, h[pos++]);
    if (st != DECODE_CONTINUE) {
        return st;
    }
    // What remains must be zero padding. The CRC32 has matched, so other bytes are reported as
    // unsupported rather than as damage.
    for (; pos < end; ++pos) {
        if (h[pos] != 0) {
            return DECODE_UNSUPPORTED;
        }
    }
    s->stage_pos = 0;
    return DECODE_CONTINUE;
}

// Compares the stored CRC32 in the input with value, byte by byte; bit_pos
// is the shift of the next byte within value (0, 8, 16, 24) and carries the
// progress between calls.
decode_status compare_stored_crc32(stream_decoder_state* s, decode_buffers* b, uint32_t value) {
    // bit_pos is shared with read_multibyte_int and must be 0 on first entry; both functions leave
    // it so on success. A value of 0x11223344 is expected as the bytes 44, 33, 22, 11.
    while (s->bit_pos < 32) {
        if (b->input_pos == b->input_len) {
            return STEP_WAIT;
        }
        if (b->input[b->input_pos++] != ((value >> s->bit_pos) & 0xFF)) {
            return DECODE_CORRUPT;
        }
        s->bit_pos += 8;
    }
    s->bit_pos = 0;
    return DECODE_DONE;
}

// Runs steps until one waits or fails or the footer is accepted. The path is the stream header,
// then header, data, padding and check for each block, then the index and the footer. s->step
// moves on only when a step is complete, so a later call re-enters the unfinished step with its
// saved progress.
decode_status run_stream_machine(stream_decoder_state* s, decode_buffers* b) {
    for (;;) {
        switch (s->step) {
            case AT_STREAM_HEADER: {
                if (!stage_input_bytes(s, b)) {
                    return STEP_WAIT;
                }
                const uint8_t* h = s->stage_buf;
                for (uint32_t i = 0; i < sizeof(STREAM_HEADER_MAGIC); ++i) {
                    if (h[i] != STREAM_HEADER_MAGIC[i]) {
                        return DECODE_NOT_XZ;
                    }
                }
                // The CRC32 is tested before the flags are judged, so damaged flag bytes count as
                // corrupt and intact but unknown ones as unsupported.
                if (crc32_accumulate(0, h + 6, 2) != read_le32(h + 8)) {
                    return DECODE_CORRUPT;
                }
                if (h[6] != 0 || h[7] > 15) {
                    return DECODE_UNSUPPORTED;
                }
                if (h[7] != CHECK_NONE && h[7] != CHECK_CRC32) {
                    return DECODE_UNSUPPORTED;
                }
                s->check_id = h[7];
                s->step = AT_BLOCK_OR_INDEX;
                break;
            }
            case AT_BLOCK_OR_INDEX: {
                if (b->input_pos == b->input_len) {
                    return STEP_WAIT;
                }
                // The byte is only looked at here: a nonzero one is the block header's size field
                // and must stay in the input to be staged with the rest, because the header's
                // CRC32 covers it. A value of 2 gives (2 + 1) * 4 = 12 bytes, CRC32 included.
                const uint32_t c = b->input[b->input_pos];
                if (c == 0) {
                    s->input_mark = b->input_pos;
                    ++b->input_pos;
                    s->step = AT_INDEX_RECORDS;
                } else {
                    s->limits.header_len = (c + 1) * 4;
                    s->stage_len = s->limits.header_len;
                    s->stage_pos = 0;
                    s->step = AT_BLOCK_HEADER;
                }
                break;
            }
            case AT_BLOCK_HEADER: {
                if (!stage_input_bytes(s, b)) {
                    return STEP_WAIT;
                }
                s->stage_len -= 4;
                const decode_status st = parse_block_header(s);
                if (st != DECODE_CONTINUE) {
                    return st;
                }
                s->blocks.seen_compressed = 0;
                s->blocks.seen_uncompressed = 0;
                s->step = AT_BLOCK_DATA;
                break;
            }
            case AT_BLOCK_DATA: {
                s->input_mark = b->input_pos;
                s->output_mark = b->output_pos;
                // One-shot blocks with the branch filter and a CRC32 (in the
                // image): the filter stage converts and checks the block in
                // one pass over its output (point 4 below is then done).
                const bool check_in_filter = XZ_FILTER_FOLDS_CHECK && s->filter_on &&
                                             s->check_id == CHECK_CRC32 && s->crc_tables != nullptr;
                if (check_in_filter && !s->crc_tables_ready) {
                    build_crc32_fold_tables(s->crc_tables);
                    s->crc_tables_ready = 1;
                }
                const decode_status st =
                    check_in_filter ? run_branch_filter_crc32(s->branch_filter, s->lzma2_decoder, b,
                                                              s->crc_tables, &s->running_crc32)
                    : s->filter_on  ? run_branch_filter(s->branch_filter, s->lzma2_decoder, b)
                                    : decode_lzma2_chunks(s->lzma2_decoder, b);
                const uint32_t produced = b->output_pos - s->output_mark;
                s->blocks.seen_compressed += b->input_pos - s->input_mark;
                s->blocks.seen_uncompressed += produced;
                // Tested even while the block is unfinished, so one that runs over its declared
                // sizes is stopped early. Falling short can only be judged at the block's end,
                // further below.
                if (s->blocks.seen_compressed > s->limits.declared_compressed ||
                    s->blocks.seen_uncompressed > s->limits.declared_uncompressed) {
                    return DECODE_CORRUPT;
                }
                if (s->check_id == CHECK_CRC32 && !check_in_filter) {
                    s->running_crc32 =
                        crc32_accumulate(s->running_crc32, b->output + s->output_mark, produced);
                }
                if (st == DECODE_CORRUPT) {
                    return DECODE_CORRUPT;
                }
                if (st != DECODE_DONE) {
                    return STEP_WAIT;
                }
                if ((s->limits.declared_compressed != SIZE_UNKNOWN &&
                     s->limits.declared_compressed != s->blocks.seen_compressed) ||
                    (s->limits.declared_uncompressed != SIZE_UNKNOWN &&
                     s->limits.declared_uncompressed != s->blocks.seen_uncompressed)) {
                    return DECODE_CORRUPT;
                }
                // Header, data and check count, padding does not: a 12-byte header, 101 bytes of
                // data and a CRC32 give 12 + 101 + 4 = 117. This must be worked out before the
                // padding step goes on counting in seen_compressed.
                const uint64_t unpadded = s->limits.header_len + s->blocks.seen_compressed +
                                          (s->check_id == CHECK_CRC32 ? 4 : 0);
                digest_add(&s->blocks.digest, unpadded, s->blocks.seen_uncompressed);
                ++s->blocks.blocks_seen;
                s->step = AT_BLOCK_PADDING;
                break;
            }
            case AT_BLOCK_PADDING:
                // The header's length is a multiple of 4, so the data alone decides the padding:
                // 101 bytes take three zero bytes to reach 104.
                while ((s->blocks.seen_compressed & 3) != 0) {
                    if (b->input_pos == b->input_len) {
                        return STEP_WAIT;
                    }
                    if (b->input[b->input_pos++] != 0) {
                        return DECODE_CORRUPT;
                    }
                    ++s->blocks.seen_compressed;
                }
                s->step = AT_BLOCK_CHECK;
                break;
            case AT_BLOCK_CHECK:
                if (s->check_id == CHECK_CRC32) {
                    const decode_status st = compare_stored_crc32(s, b, s->running_crc32);
                    if (st != DECODE_DONE) {
                        return st;
                    }
                    s->running_crc32 = 0;
                }
                s->step = AT_BLOCK_OR_INDEX;
                break;
            case AT_INDEX_RECORDS: {
                index_tally& ix = s->index;
                for (;;) {
                    // Reads straight from the caller's input; a number cut off at its end is
                    // resumed from mbi_value and bit_pos. The bytes used so far are accounted
                    // before leaving, because the next call moves input_mark.
                    const decode_status st = read_multibyte_int(s, b->input, &b->input_pos, b->input_len);
                    if (st == DECODE_CONTINUE) {
                        account_index_bytes(s, b);
                        return STEP_WAIT;
                    }
                    if (st != DECODE_DONE) {
                        return DECODE_CORRUPT;
                    }
                    const uint64_t v = s->mbi_value;
                    if (ix.record_field == RECORD_COUNT_FIELD) {
                        // The count comes first and has to equal the number of blocks decoded, so
                        // it also bounds this loop. A count of 0 leaves the loop right away.
                        if (v != s->blocks.blocks_seen) {
                            return DECODE_CORRUPT;
                        }
                        ix.records_left = v;
                        ix.record_field = RECORD_UNPADDED_FIELD;
                    } else if (ix.record_field == RECORD_UNPADDED_FIELD) {
                        ix.digest.sum_unpadded += v;
                        ix.record_field = RECORD_UNCOMPRESSED_FIELD;
                        continue;
                    } else {
                        // The unpadded size was added when its own field was read, so 0 is passed
                        // here. The chain waits until both fields are in, to match the one step
                        // taken per block.
                        digest_add(&ix.digest, 0, v);
                        --ix.records_left;
                        ix.record_field = RECORD_UNPADDED_FIELD;
                    }
                    if (ix.records_left == 0) {
                        break;
                    }
                }
                s->step = AT_INDEX_PADDING;
                break;
            }
            case AT_INDEX_PADDING:
                // index_len holds the index bytes of earlier calls and the difference those of
                // this one, so the alignment comes out right however the input was split.
                while (((s->index.index_len + (b->input_pos - s->input_mark)) & 3) != 0) {
                    if (b->input_pos == b->input_len) {
                        account_index_bytes(s, b);
                        return STEP_WAIT;
                    }
                    if (b->input[b->input_pos++] != 0) {
                        return DECODE_CORRUPT;
                    }
                }
                account_index_bytes(s, b);
                if (!digests_equal(s->blocks.digest, s->index.digest)) {
                    return DECODE_CORRUPT;
                }
                s->step = AT_INDEX_CRC32;
                break;
            case AT_INDEX_CRC32: {
                const decode_status st = compare_stored_crc32(s, b, s->running_crc32);
                if (st != DECODE_DONE) {
                    return st;
                }
                s->running_crc32 = 0;
                s->stage_len = STREAM_HEADER_SIZE;
                s->stage_pos = 0;
                s->step = AT_STREAM_FOOTER;
                break;
            }
            case AT_STREAM_FOOTER: {
                if (!stage_input_bytes(s, b)) {
                    return STEP_WAIT;
                }
                const uint8_t* f = s->stage_buf;
                if (f[10] != 'Y' || f[11] != 'Z') {
                    return DECODE_CORRUPT;
                }
                if (crc32_accumulate(0, f + 4, 6) != read_le32(f)) {
                    return DECODE_CORRUPT;
                }
                // The footer stores the index size in units of 4 bytes, minus one. index_len
                // leaves out the index's 4 CRC32 bytes, which makes up for that one: 8 bytes and
                // the CRC32 are 12, stored as 12 / 4 - 1 = 2, and 8 >> 2 is 2.
                if ((s->index.index_len >> 2) != read_le32(f + 4)) {
                    return DECODE_CORRUPT;
                }
                if (f[8] != 0 || f[9] != s->check_id) {
                    return DECODE_CORRUPT;
                }
                return DECODE_DONE;
            }
            default:
                return DECODE_CORRUPT;
        }
    }
}

}  // namespace

// Reads a number stored in 7-bit groups, lowest first, where a set top bit says that more follow.
// DECODE_CONTINUE means the bytes ran out: mbi_value and bit_pos keep the progress for the next
// call, and a bit_pos of 0 marks a fresh start.
decode_status read_multibyte_int(stream_decoder_state* s, const uint8_t* bytes, uint32_t* pos,
                                 uint32_t end) {
    if (s->bit_pos == 0) {
        s->mbi_value = 0;
    }
    while (*pos < end) {
        const uint32_t c = bytes[(*pos)++];
        // For the bytes 0xAC 0x02 the first adds 0x2C = 44 and the second 2 << 7 = 256, together
        // 300.
        s->mbi_value |= shift_left_u64(c & 0x7F, s->bit_pos);
        if ((c & 0x80) == 0) {
            // A last group of zero adds nothing, so the number was not in its shortest form, as
            // with 0x80 0x00 for 0.
            if (c == 0 && s->bit_pos != 0) {
                return DECODE_CORRUPT;
            }
            s->bit_pos = 0;
            return DECODE_DONE;
        }
        s->bit_pos += 7;
        // Nine groups fill 63 bits; a ninth byte that still asks for more is refused.
        if (s->bit_pos == 63) {
            return DECODE_CORRUPT;
        }
    }
    return DECODE_CONTINUE;
}

// Collects stage_len bytes in stage_buf over as many calls as it takes; stage_len and stage_pos
// must be set beforehand. On true, stage_pos is back at 0 for the next user.
bool stage_input_bytes(stream_decoder_state* s, decode_buffers* b) {
    uint32_t n = b->input_len - b->input_pos;
    if (n > s->stage_len - s->stage_pos) {
        n = s->stage_len - s->stage_pos;
    }
    xz_move(s->stage_buf + s->stage_pos, b->input + b->input_pos, n);
    s->stage_pos += n;
    b->input_pos += n;
    if (s->stage_pos == s->stage_len) {
        s->stage_pos = 0;
        return true;
    }
    return false;
}

// Must run just once for the same input_mark, or the bytes would enter the length and the CRC32
// twice.
void account_index_bytes(stream_decoder_state* s, const decode_buffers* b) {
    const uint32_t n = b->input_pos - s->input_mark;
    s->index.index_len += n;
    s->running_crc32 = crc32_accumulate(s->running_crc32, b->input + s->input_mark, n);
}

// Returns null for a mode that is not accepted or when an allocation fails, after releasing what
// was already obtained. On success the caller owns the decoder and ends it with
// destroy_stream_decoder.
stream_decoder_state* create_stream_decoder(decoder_mode mode, uint32_t win_size_max) {
    // Only the modes the decoder has a window for are accepted: the one-shot
    // mode, and the growing window unless this build is one-shot only.
    if (mode != DECODER_MODE_ONE_SHOT && (XZ_ONE_SHOT_ONLY || mode != DECODER_MODE_GROWING_WINDOW)) {
        return nullptr;
    }
    auto* s = static_cast<stream_decoder_state*>(arena_alloc(sizeof(stream_decoder_state)));
    if (s == nullptr) {
        return nullptr;
    }
    s->run_mode = mode;
    auto* f = static_cast<branch_filter_state*>(arena_alloc(sizeof(branch_filter_state)));
    if (f == nullptr) {
        arena_release(s);
        return nullptr;
    }
    f->one_shot = mode == DECODER_MODE_ONE_SHOT;
    auto* lz = static_cast<lzma2_decoder_state*>(arena_alloc(sizeof(lzma2_decoder_state)));
    if (lz == nullptr) {
        arena_release(f);
        arena_release(s);
        return nullptr;
    }
    lz->window.win_size_max = win_size_max;
    lz->window.win_mode = mode;
    // prepare_lzma2_for_block reads both fields to decide whether to release and allocate, so they
    // need values before the first block.
    if (mode == DECODER_MODE_GROWING_WINDOW) {
        lz->window.win_base = nullptr;
        lz->window.win_allocated = 0;
    }
    s->crc_tables = nullptr;
    s->crc_tables_ready = 0;
    if (mode == DECODER_MODE_ONE_SHOT) {
        s->crc_tables = static_cast<crc32_fold_tables*>(arena_alloc(sizeof(crc32_fold_tables)));
        if (s->crc_tables == nullptr) {
            arena_release(lz);
            arena_release(f);
            arena_release(s);
            return nullptr;
        }
    }
    s->branch_filter = f;
    s->lzma2_decoder = lz;
    restart_stream_decoder(s);
    return s;
}

// Prepares for a new stream but keeps the mode, the window buffer and the CRC32 tables. limits and
// check_id are left alone, since the headers set them before they are used.
void restart_stream_decoder(stream_decoder_state* s) {
    s->step = AT_STREAM_HEADER;
    s->bit_pos = 0;
    s->running_crc32 = 0;
    s->stalled_once = 0;
    s->blocks = block_tally{};
    s->index = index_tally{};
    s->index.record_field = RECORD_COUNT_FIELD;
    s->stage_pos = 0;
    s->stage_len = STREAM_HEADER_SIZE;
}

void destroy_stream_decoder(stream_decoder_state* s) {
    lzma2_decoder_state* lz = s->lzma2_decoder;
    // In the one-shot mode win_base, once set, points into the caller's output, which is not the
    // decoder's to release.
    if (!is_one_shot_mode(s->run_mode) && lz->window.win_base != nullptr) {
        arena_release(lz->window.win_base);
    }
    if (s->crc_tables != nullptr) {
        arena_release(s->crc_tables);
    }
    arena_release(lz);
    arena_release(s->branch_filter);
    arena_release(s);
}

decode_status step_stream_decoder(stream_decoder_state* s, decode_buffers* b) {
    // Positions past their buffer's end are refused before anything is read.
    if (b->input_pos > b->input_len || b->output_pos > b->output_len) {
        return DECODE_CORRUPT;
    }
    const bool one_shot = is_one_shot_mode(s->run_mode);
    if (one_shot) {
        restart_stream_decoder(s);
    }
    const uint32_t in_start = b->input_pos;
    const uint32_t out_start = b->output_pos;
    // If the last call ended inside the index, its accounting goes on from this position.
    s->input_mark = b->input_pos;

    // The machine's waits leave through STEP_WAIT; the mode decides what a
    // wait means.
    decode_status st = run_stream_machine(s, b);
    const bool waiting = st == STEP_WAIT;

    if (one_shot) {
        if (st == DECODE_DONE) {
            return st;
        }
        if (waiting) {
            // A one-shot call gets its whole input at once, so waiting with none left means that
            // the stream is cut short, while waiting with some left means that the output is too
            // small.
            st = b->input_pos == b->input_len ? DECODE_CORRUPT : DECODE_STALLED;
        }
        // A failed one-shot call puts both positions back, so the caller sees no partial progress,
        // though output bytes may have been written.
        b->input_pos = in_start;
        b->output_pos = out_start;
        return st;
    }

    // One call without progress is let through, for instance when the caller had no new input yet;
    // a second in a row reports DECODE_STALLED, so a caller looping on DECODE_CONTINUE comes to an
    // end. Progress clears the flag.
    if (waiting && b->input_pos == in_start && b->output_pos == out_start) {
        if (s->stalled_once) {
            return DECODE_STALLED;
        }
        s->stalled_once = 1;
        return DECODE_CONTINUE;
    }
    s->stalled_once = 0;
    return st;
}
