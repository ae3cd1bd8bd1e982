// Runs the decoder over buffers whose ends sit against inaccessible guard
// pages, with the boot wrapper's 64 KiB arena, in one-shot or multi-call
// mode.
#pragma once

#include <stdint.h>

#include <vector>

#include "decoder.h"
#include "guarded_bytes.h"
#include "payloads.h"

namespace xztest {

// Inputs and outputs sit between guard pages (tests/support).
using test_support::guarded_bytes;

struct decode_result {
    decode_status status;
    uint32_t input_pos;
    uint32_t output_pos;
    bytes output;  // output[0, output_pos) for DONE; what was written otherwise
    int32_t live_blocks_after;  // arena blocks left after destruction
};

// One create/step/destroy in one-shot mode with output room out_len; input
// and output positions start at in_pos0 / out_pos0 (within the buffers).
decode_result decode_one_shot(const bytes& input, uint32_t out_len, uint32_t in_pos0 = 0, uint32_t out_pos0 = 0);

// Multi-call (growing-window) decoding; the input pieces and output room per
// call come from a generator with the given seed and largest sizes. Stops at
// the first status other than DECODE_CONTINUE. The output is collected.
decode_result decode_multi_call(const bytes& input, uint32_t seed, uint32_t max_in, uint32_t max_out,
                                uint32_t win_size_max = 64u << 20);

// The arena's state after a decode: live count and next pointer.
int32_t arena_live_count_now();

}  // namespace xztest
