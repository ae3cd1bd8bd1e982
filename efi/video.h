// The graphics mode that the option "video=efifb:..." asks for, parsed while
// the options are read and applied when graphics output is set up.
#pragma once

#include <stdint.h>

enum video_request_kind : uint32_t {
    VIDEO_REQUEST_NONE = 0,         // keep the firmware's current mode
    VIDEO_REQUEST_MODE_NUMBER = 1,  // mode_or_width is a mode number
    VIDEO_REQUEST_RESOLUTION = 2,   // width, height, pixel format, depth
    VIDEO_REQUEST_AUTO = 3,
    VIDEO_REQUEST_LIST = 4,
};

struct video_request {
    uint32_t kind;
    uint32_t mode_or_width;
    uint32_t height;
    int32_t pixel_format;    // -1 any; 0 RGB reserved 8 bits per colour; 1 BGR
    uint8_t bits_per_pixel;  // 0 any
};

[[gnu::visibility("hidden")]] extern video_request video_mode_request;

// Parses the items of text (the value after "efifb:"), comma-separated; the
// last accepted item wins, items that are not accepted change nothing.
void parse_video_mode_request(const char* text);
