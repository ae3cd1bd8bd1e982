/*
 * Takes the stream decoder through create, step and destroy and reports its status, positions,
 * output and leftover arena blocks. One path hands over the whole input in a single call; the
 * other feeds pieces of pseudo-random size and gathers output until the status is no longer
 * DECODE_CONTINUE. Both set up the arena and the CRC32 table before creating the decoder, and read
 * the live count only after destroying it.
 */
#include "harness.h"

#include <string.h>

#include <algorithm>

#include "host_arena.h"
#include "image_layout.h"

namespace xztest {

namespace {

void set_up_arena(size_t size) { test_support::host_arena(size); }

}  // namespace

int32_t arena_live_count_now() { return host_boot_words_get()->arena_live_count; }

decode_result decode_one_shot(const bytes& input, uint32_t out_len, uint32_t in_pos0, uint32_t out_pos0) {
    guarded_bytes in(input);
    guarded_bytes out(out_len);
    // The fill makes bytes that the decoder never wrote recognisable in a failed decode's output.
    memset(out.data(), 0xA5, out_len);
    set_up_arena(ARENA_SIZE);
    build_crc32_table();
    decode_result r{};
    stream_decoder_state* d = create_stream_decoder(DECODER_MODE_ONE_SHOT, 0);
    if (d == nullptr) {
        r.status = DECODE_NO_MEMORY;
        return r;
    }
    decode_buffers b = {in.data(), in_pos0, static_cast<uint32_t>(input.size()), out.data(), out_pos0, out_len};
    r.status = step_stream_decoder(d, &b);
    destroy_stream_decoder(d);
    r.live_blocks_after = arena_live_count_now();
    r.input_pos = b.input_pos;
    r.output_pos = b.output_pos;
    // After any status but DECODE_DONE the copy runs to the end of the room, so bytes written past
    // the reported position show up too.
    r.output.assign(out.data() + out_pos0, out.data() + (r.status == DECODE_DONE ? b.output_pos : out_len));
    return r;
}

decode_result decode_multi_call(const bytes& input, uint32_t seed, uint32_t max_in, uint32_t max_out,
                                uint32_t win_size_max) {
    set_up_arena(ARENA_SIZE + static_cast<size_t>(win_size_max) + 64);
    build_crc32_table();
    decode_result r{};
    stream_decoder_state* d = create_stream_decoder(DECODER_MODE_GROWING_WINDOW, win_size_max);
    if (d == nullptr) {
        r.status = DECODE_NO_MEMORY;
        return r;
    }
    // The added 1 keeps seed 0 from giving a zero state, which the shifts and XORs below could
    // never leave.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&x](uint32_t max) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Mostly small pieces, now and then the largest one.
        const uint32_t pick = static_cast<uint32_t>(x >> 40);
        if ((pick & 7) == 0) {
            return max;
        }
        // Gives 1 to max, so max must not be 0. With max 10, a pick of 35 yields 1 + 4 % 10 = 5.
        return 1 + (pick >> 3) % max;
    };
    // Every piece of input lives in its own guarded buffer, so a read past the
    // piece faults.
    uint32_t in_done = 0;
    for (;;) {
        // Once the input is used up this is 0, and the decoder is still called so that it can
        // deliver pending output or report its final status.
        const uint32_t in_n = std::min<uint32_t>(next(max_in), static_cast<uint32_t>(input.size()) - in_done);
        const uint32_t out_n = next(max_out);
        guarded_bytes in(bytes(input.begin() + in_done, input.begin() + in_done + in_n));
        guarded_bytes out(out_n);
        decode_buffers b = {in.data(), 0, in_n, out.data(), 0, out_n};
        r.status = step_stream_decoder(d, &b);
        // Each piece starts at position 0, so input_pos is the number of bytes consumed; the rest
        // is offered again in the next piece.
        in_done += b.input_pos;
        r.output.insert(r.output.end(), out.data(), out.data() + b.output_pos);
        if (r.status != DECODE_CONTINUE) {
            break;
        }
    }
    destroy_stream_decoder(d);
    r.live_blocks_after = arena_live_count_now();
    r.input_pos = in_done;
    r.output_pos = static_cast<uint32_t>(r.output.size());
    return r;
}

}  // namespace xztest
