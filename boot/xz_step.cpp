// The decompression driver's XZ step: one one-shot decoder, one step over the
// whole payload straight into the kernel's destination, then teardown. The
// decoded stream must fill the output bound exactly.
#include "xz_step.h"

#include "decoder.h"

const char* decode_status_message(uint32_t status) {
    // A switch and not a table of pointers: the image holds no absolute
    // addresses in its data.
    switch (status) {
        case DECODE_DONE:
            return nullptr;
        case DECODE_NO_MEMORY:
            return "XZ decompressor ran out of memory";
        case DECODE_NOT_XZ:
            return "Input is not in the XZ format (wrong magic bytes)";
        case DECODE_UNSUPPORTED:
            return "Input was encoded with settings that are not supported by this XZ decoder";
        case DECODE_CORRUPT:
        case DECODE_STALLED:
            return "XZ-compressed data is corrupt";
        default:
            return "Bug in the XZ decompressor";
    }
}

uint32_t xz_single_call_status(const uint8_t* input, uint32_t input_len, uint8_t* output,
                               uint32_t output_limit) {
    build_crc32_table();
    stream_decoder_state* decoder = create_stream_decoder(DECODER_MODE_ONE_SHOT, 0);
    if (decoder == nullptr) {
        return DECODE_NO_MEMORY;
    }
    // A missing payload is decoded as an empty one, which is a truncated
    // stream: nothing is read and the data is reported corrupt.
    decode_buffers buffers = {input, 0, input == nullptr ? 0 : input_len, output, 0, output_limit};
    uint32_t status = step_stream_decoder(decoder, &buffers);
    destroy_stream_decoder(decoder);
    // A stream that ends before it fills the bound is not the kernel the size
    // word announced.
    if (status == DECODE_DONE && buffers.output_pos != output_limit) {
        status = DECODE_CORRUPT;
    }
    return status;
}

int xz_single_call_decode(const uint8_t* input, uint32_t input_len, uint8_t* output,
                          uint32_t output_limit, decode_error_handler handler) {
    const char* message = decode_status_message(xz_single_call_status(input, input_len, output, output_limit));
    if (message == nullptr) {
        return 0;
    }
    handler(message);
    return -1;
}
