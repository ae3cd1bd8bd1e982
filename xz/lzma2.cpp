// LZMA2 chunk parser and output window: chunk headers, stored chunks, LZMA
// chunks fed to the LZMA decoder with a lookahead guarantee, dictionary and
// state resets, and the hand-out of decoded bytes to the caller's output.
#include "arena.h"
#include "word_ops.h"
#include "xz_internal.h"

namespace {

// In this mode the window is the caller's own output buffer, so the code below skips both the wrap
// at win_end and the copy to the output.
inline bool is_one_shot(const lzma2_decoder_state* s) {
    return is_one_shot_mode(s->window.win_mode);
}

// Dictionary reset: the window starts empty at the current output position.
void empty_window(lzma2_decoder_state* s, const decode_buffers* b) {
    s->chunk.window_reset_needed = 0;
    // Makes decode_lzma2_chunks refuse LZMA chunks until one arrives that brings its own
    // properties byte.
    s->chunk.props_needed = 1;
    output_window& w = s->window;
    if (is_one_shot(s)) {
        // The window is laid over what is left of the caller's output, so decoded bytes land in
        // place. Other modes keep the win_base and win_end set by prepare_lzma2_for_block.
        w.win_base = b->output + b->output_pos;
        w.win_end = b->output_len - b->output_pos;
    }
    w.win_flushed = 0;
    w.win_pos = 0;
    w.win_stop = 0;
    w.win_filled = 0;
}

// The symbol loop may stop neither past the chunk's uncompressed size nor past
// the caller's output room nor past the end of the window.
void set_window_stop(lzma2_decoder_state* s, const decode_buffers* b) {
    output_window& w = s->window;
    // With win_end 4096, win_pos 4000, 500 bytes of output room and 300 bytes left in the chunk, m
    // is 300 but only 96 bytes fit, so the stop is 4096; with 50 bytes of room it would be 4050.
    const uint32_t m = min_u32(b->output_len - b->output_pos, s->chunk.chunk_out_left);
    w.win_stop = m < w.win_end - w.win_pos ? w.win_pos + m : w.win_end;
}

// Runs the symbol loop over rc_input[0..] with the given stop and tells how
// many bytes it used, or false on a bad distance.
bool run_symbols(lzma2_decoder_state* s, const uint8_t* input, uint32_t pos, uint32_t stop) {
    s->rc.rc_input = input;
    s->rc.rc_input_pos = pos;
    s->rc.rc_input_stop = stop;
    return decode_lzma_symbols(s);
}

// Pass C: keeps the input's last bytes of the chunk (fewer than
// LOOKAHEAD_MIN) in the lookahead buffer.
void keep_tail(lzma2_decoder_state* s, decode_buffers* b) {
    // The limit of chunk_in_left leaves the next chunk's header in the caller's input.
    // chunk_in_left itself is not lowered here: it goes on counting the held bytes until the
    // symbol loop has used them.
    const uint32_t n = min_u32(b->input_len - b->input_pos, s->chunk.chunk_in_left);
    xz_move(s->ahead_buf, b->input + b->input_pos, n);
    s->ahead_len = n;
    b->input_pos += n;
}

// Pass B: decodes straight from the caller's input while LOOKAHEAD_MIN bytes
// follow every symbol start.
bool decode_in_place(lzma2_decoder_state* s, decode_buffers* b) {
    const uint32_t avail = b->input_len - b->input_pos;
    chunk_parser& c = s->chunk;
    // The stop is the chunk's end if LOOKAHEAD_MIN more bytes follow it in the input, else
    // LOOKAHEAD_MIN bytes before the input's end. feed_lzma_input has checked that avail is at
    // least LOOKAHEAD_MIN, so the subtraction cannot wrap.
    const uint32_t stop = avail >= c.chunk_in_left + LOOKAHEAD_MIN ? b->input_pos + c.chunk_in_left
                                                                   : b->input_len - LOOKAHEAD_MIN;
    if (!run_symbols(s, b->input, b->input_pos, stop)) {
        return false;
    }
    const uint32_t used = s->rc.rc_input_pos - b->input_pos;
    // The last symbol may read on into bytes behind the chunk. That is corruption, and it has to
    // be caught before the subtraction would wrap chunk_in_left.
    if (used > c.chunk_in_left) {
        return false;
    }
    c.chunk_in_left -= used;
    b->input_pos = s->rc.rc_input_pos;
    if (b->input_len - b->input_pos < LOOKAHEAD_MIN) {
        keep_tail(s, b);
    }
    return true;
}

// Gives the LZMA decoder input: from the lookahead buffer while it holds bytes
// (or the chunk has no more), else in place, keeping a short tail aside.
bool feed_lzma_input(lzma2_decoder_state* s, decode_buffers* b) {
    chunk_parser& c = s->chunk;
    // With both counts at zero, pass A still runs: the compressed bytes are used up, but output
    // may be owed, such as the rest of a match cut off by the window stop.
    if (s->ahead_len == 0 && c.chunk_in_left != 0) {
        if (b->input_len - b->input_pos >= LOOKAHEAD_MIN) {
            return decode_in_place(s, b);
        }
        keep_tail(s, b);
        return true;
    }

    // Pass A, from the lookahead buffer.
    const uint32_t held = s->ahead_len;
    const uint32_t avail = b->input_len - b->input_pos;
    // ahead_len stays below LOOKAHEAD_MIN between calls, so there is room here for more than
    // LOOKAHEAD_MIN new bytes. The last limit ends the copy at the chunk's end.
    const uint32_t n = min_u32(min_u32(2 * LOOKAHEAD_MIN - held, avail), c.chunk_in_left - held);
    xz_move(s->ahead_buf + held, b->input + b->input_pos, n);
    const uint32_t total = held + n;
    uint32_t stop;
    if (total == c.chunk_in_left) {
        // The last symbols may look past the chunk's end. Clearing the rest keeps stale bytes out
        // of the decoder, and an overrun shows up as used > total below.
        for (uint32_t i = total; i < sizeof(s->ahead_buf); ++i) {
            s->ahead_buf[i] = 0;
        }
        stop = total;
    } else if (total >= LOOKAHEAD_MIN) {
        stop = total - LOOKAHEAD_MIN;
    } else {
        s->ahead_len = total;
        b->input_pos += n;
        return true;
    }
    if (!run_symbols(s, s->ahead_buf, 0, stop)) {
        return false;
    }
    const uint32_t used = s->rc.rc_input_pos;
    if (used > total) {
        return false;
    }
    c.chunk_in_left -= used;
    if (used < held) {
        // The appended bytes stay unconsumed in the input and come again.
        s->ahead_len = held - used;
        xz_move(s->ahead_buf, s->ahead_buf + used, s->ahead_len);
        return true;
    }
    // Only used bytes that came from the input are charged to it: with 5 bytes held and 12 used,
    // input_pos moves by 7.
    b->input_pos += used - held;
    s->ahead_len = 0;
    if (b->input_len - b->input_pos >= LOOKAHEAD_MIN) {
        return decode_in_place(s, b);
    }
    keep_tail(s, b);
    return true;
}

// Moves the bytes decoded since the last hand-out to the caller's output; in
// the one-shot mode they are already there.
void hand_out_window_bytes(lzma2_decoder_state* s, decode_buffers* b) {
    output_window& w = s->window;
    // Taken before win_pos can wrap to 0, since the difference would be wrong afterwards.
    const uint32_t n = w.win_pos - w.win_flushed;
    if (!is_one_shot(s)) {
        if (w.win_pos == w.win_end) {
            w.win_pos = 0;
        }
        xz_move(b->output + b->output_pos, w.win_base + w.win_flushed, n);
    }
    w.win_flushed = w.win_pos;
    b->output_pos += n;
    s->chunk.chunk_out_left -= n;
}

enum class step_result { next, done, wait, corrupt };

step_result lzma_data_step(lzma2_decoder_state* s, decode_buffers* b) {
    for (;;) {
        set_window_stop(s, b);
        if (!feed_lzma_input(s, b)) {
            return step_result::corrupt;
        }
        hand_out_window_bytes(s, b);
        chunk_parser& c = s->chunk;
        if (c.chunk_out_left == 0) {
            // At its declared size a chunk must have no compressed bytes left over, no match still
            // running and a range coder code of zero.
            if (c.chunk_in_left != 0 || s->model.match_left != 0 || s->rc.rc_code != 0) {
                return step_result::corrupt;
            }
            reset_range_reader(s);
            c.chunk_step = CHUNK_CONTROL;
            return step_result::next;
        }
        if (b->output_pos == b->output_len) {
            return step_result::wait;
        }
        // When ahead_len equals chunk_in_left, the whole rest of the chunk is already buffered, so
        // decoding goes on although the caller's input is empty.
        if (b->input_pos == b->input_len && s->ahead_len < c.chunk_in_left) {
            return step_result::wait;
        }
    }
}

step_result copy_stored_chunk(lzma2_decoder_state* s, decode_buffers* b) {
    chunk_parser& c = s->chunk;
    output_window& w = s->window;
    for (;;) {
        if (c.chunk_in_left == 0) {
            c.chunk_step = CHUNK_CONTROL;
            return step_result::next;
        }
        if (b->output_pos >= b->output_len) {
            return step_result::wait;
        }
        // The least of four limits counts: with 96 bytes to the window's end, 500 of output room,
        // 300 left in the chunk and 1000 of input, 96 bytes are copied, the window wraps, and the
        // next round copies 204.
        uint32_t n = min_u32(w.win_end - w.win_pos, b->output_len - b->output_pos);
        n = min_u32(n, c.chunk_in_left);
        n = min_u32(n, b->input_len - b->input_pos);
        c.chunk_in_left -= n;
        const uint8_t* src = b->input + b->input_pos;
        xz_move(w.win_base + w.win_pos, src, n);
        w.win_pos += n;
        if (w.win_pos > w.win_filled) {
            w.win_filled = w.win_pos;
        }
        if (!is_one_shot(s)) {
            if (w.win_pos == w.win_end) {
                w.win_pos = 0;
            }
            xz_move(b->output + b->output_pos, src, n);
        }
        // These bytes have already reached the output; without this the next LZMA chunk's hand-out
        // would deliver them again.
        w.win_flushed = w.win_pos;
        b->output_pos += n;
        b->input_pos += n;
        if (c.chunk_in_left == 0) {
            c.chunk_step = CHUNK_CONTROL;
            return step_result::next;
        }
        if (b->input_pos == b->input_len) {
            return step_result::wait;
        }
    }
}

}  // namespace

decode_status prepare_lzma2_for_block(lzma2_decoder_state* s, uint8_t dict_byte) {
    if (dict_byte > 39) {
        return DECODE_UNSUPPORTED;
    }
    output_window& w = s->window;
    // The low bit picks a factor of 2 or 3, the other bits the shift: 0 gives 2 << 11 = 4096, 23
    // gives 3 << 22 = 12582912, and 39 gives 3 << 30, which still fits 32 bits.
    const uint32_t size = (2u + (dict_byte & 1u)) << (dict_byte / 2 + 11);
    w.win_size = size;
    if (!is_one_shot_mode(w.win_mode)) {
        if (size > w.win_size_max) {
            return DECODE_WINDOW_LIMIT;
        }
        w.win_end = size;
        // A block with a smaller dictionary reuses the buffer and just gets a lower win_end. Old
        // contents need no copying, as the block must begin with a dictionary reset.
        if (w.win_mode == DECODER_MODE_GROWING_WINDOW && size > w.win_allocated) {
            w.win_allocated = size;
            if (w.win_base != nullptr) {
                arena_release(w.win_base);
            }
            // Sizes the allocator's signed size cannot express are refused.
            w.win_base = size <= 0x7FFFFFFFu ? static_cast<uint8_t*>(arena_alloc(static_cast<int32_t>(size)))
                                            : nullptr;
            if (w.win_base == nullptr) {
                w.win_allocated = 0;
                return DECODE_NO_MEMORY;
            }
        }
    }
    s->chunk.chunk_step = CHUNK_CONTROL;
    s->chunk.window_reset_needed = 1;
    s->ahead_len = 0;
    return DECODE_CONTINUE;
}

// chunk_step remembers where to go on, so input may arrive in pieces of any size. The LZMA data
// step also runs without input, since bytes may wait in the lookahead buffer. DECODE_DONE comes
// only from the 0x00 control byte.
decode_status decode_lzma2_chunks(lzma2_decoder_state* s, decode_buffers* b) {
    chunk_parser& c = s->chunk;
    while (b->input_pos < b->input_len || c.chunk_step == CHUNK_LZMA_DATA) {
        step_result r = step_result::next;
        switch (c.chunk_step) {
            case CHUNK_CONTROL: {
                const uint32_t ctl = b->input[b->input_pos++];
                if (ctl == 0x00) {
                    return DECODE_DONE;
                }
                if (ctl == 0x01 || ctl >= 0xE0) {
                    empty_window(s, b);
                    if (ctl == 0x01) {
                        c.chunk_step_after_sizes = CHUNK_STORED_DATA;
                        c.chunk_step = CHUNK_CSIZE_HI;
                    } else {
                        // The low five bits are bits 16 to 20 of the uncompressed size minus one:
                        // 0xE1 followed by 0x23 and 0x45 gives 0x12345 + 1 = 74566 bytes.
                        c.chunk_out_left = (ctl & 0x1F) << 16;
                        c.chunk_step = CHUNK_USIZE_HI;
                        c.props_needed = 0;
                        c.chunk_step_after_sizes = CHUNK_PROPS;
                    }
                } else if (c.window_reset_needed) {
                    return DECODE_CORRUPT;
                } else if (ctl == 0x02) {
                    c.chunk_step_after_sizes = CHUNK_STORED_DATA;
                    c.chunk_step = CHUNK_CSIZE_HI;
                } else if (ctl < 0x80) {
                    return DECODE_CORRUPT;
                } else {
                    c.chunk_out_left = (ctl & 0x1F) << 16;
                    c.chunk_step = CHUNK_USIZE_HI;
                    if (ctl >= 0xC0) {
                        c.props_needed = 0;
                        c.chunk_step_after_sizes = CHUNK_PROPS;
                    } else {
                        // Chunks from 0x80 to 0xBF reuse the current properties, so some chunk
                        // must have supplied them since the last dictionary reset.
                        if (c.props_needed) {
                            return DECODE_CORRUPT;
                        }
                        c.chunk_step_after_sizes = CHUNK_RC_PRIME;
                        if (ctl >= 0xA0) {
                            reset_lzma_model(s);
                        }
                    }
                }
                break;
            }
            case CHUNK_USIZE_HI:
                c.chunk_out_left += static_cast<uint32_t>(b->input[b->input_pos++]) << 8;
                c.chunk_step = CHUNK_USIZE_LO;
                break;
            case CHUNK_USIZE_LO:
                c.chunk_out_left += static_cast<uint32_t>(b->input[b->input_pos++]) + 1;
                c.chunk_step = CHUNK_CSIZE_HI;
                break;
            case CHUNK_CSIZE_HI:
                c.chunk_in_left = static_cast<uint32_t>(b->input[b->input_pos++]) << 8;
                c.chunk_step = CHUNK_CSIZE_LO;
                break;
            case CHUNK_CSIZE_LO:
                c.chunk_in_left += static_cast<uint32_t>(b->input[b->input_pos++]) + 1;
                c.chunk_step = c.chunk_step_after_sizes;
                break;
            case CHUNK_PROPS:
                if (!apply_lzma_properties(s, b->input[b->input_pos++])) {
                    return DECODE_CORRUPT;
                }
                c.chunk_step = CHUNK_RC_PRIME;
                break;
            case CHUNK_RC_PRIME:
                // Priming takes 5 bytes, so a shorter chunk is refused before the subtraction
                // below could wrap.
                if (c.chunk_in_left <= 4) {
                    return DECODE_CORRUPT;
                }
                if (!prime_range_reader(s, b)) {
                    return DECODE_CONTINUE;
                }
                c.chunk_in_left -= 5;
                c.chunk_step = CHUNK_LZMA_DATA;
                break;
            case CHUNK_LZMA_DATA:
                r = lzma_data_step(s, b);
                break;
            case CHUNK_STORED_DATA:
                r = copy_stored_chunk(s, b);
                break;
            default:
                return DECODE_CORRUPT;
        }
        if (r == step_result::wait) {
            return DECODE_CONTINUE;
        }
        if (r == step_result::corrupt) {
            return DECODE_CORRUPT;
        }
    }
    return DECODE_CONTINUE;
}
