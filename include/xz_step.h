// The decompression driver's XZ step: builds the CRC-32 table, creates a
// one-shot decoder, runs it once over the payload straight into the output and
// destroys it. Every failure is turned into one of five messages and handed to
// the error handler.
#pragma once

#include <stdint.h>

using decode_error_handler = void (*)(const char* message);

// input/input_len: the XZ stream and whatever follows it (the size word);
// output/output_limit: where the kernel goes and how many bytes it may take.
// The stream must decode to exactly output_limit bytes: more stops the decoder
// (DECODE_STALLED), fewer is reported as corrupt data.
// Result 0 on success, -1 when the handler returned after a failure.
int xz_single_call_decode(const uint8_t* input, uint32_t input_len, uint8_t* output,
                          uint32_t output_limit, decode_error_handler handler);

// The same step without the handler: the decoder status it ends with, where a
// stream that stops short of output_limit counts as DECODE_CORRUPT and a
// decoder that cannot be created as DECODE_NO_MEMORY.
uint32_t xz_single_call_status(const uint8_t* input, uint32_t input_len, uint8_t* output,
                               uint32_t output_limit);

// The message for a decoder status (nullptr for DECODE_DONE).
const char* decode_status_message(uint32_t status);
