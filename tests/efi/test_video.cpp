// The video request: every item form, the last accepted item winning, and
// items that are not accepted changing nothing.
#include <string.h>

#include <gtest/gtest.h>

#include "video.h"

namespace {

// Each field starts at a value that no case writes to it, so a field an item leaves alone still
// reads 77, 66, 5 or 9 afterwards and a stray write shows.
constexpr video_request START_REQUEST = {VIDEO_REQUEST_NONE, 77, 66, 5, 9};

TEST(VideoModeRequest, ItemForms) {
    struct video_case {
        const char* text;
        video_request expect;
    };
    // A resolution item sets all five fields, with -1 for the pixel format and 0 for the depth
    // when no suffix names them. A mode item sets only the kind and mode_or_width; auto and list
    // set only the kind. So "1920x1080-rgb,mode=2" ends with mode 2 but keeps height 1080 and
    // format 0. Oversized numbers wrap: 99999999999 modulo 2^32 is 1215752191, and depth 280
    // modulo 256 is 24. Resolution digits are decimal even with leading zeros (0800 is 800), while
    // mode=010 is octal 8.
    const video_case cases[] = {
        {"1920x1080", {VIDEO_REQUEST_RESOLUTION, 1920, 1080, -1, 0}},
        {"1920x1080-rgb", {VIDEO_REQUEST_RESOLUTION, 1920, 1080, 0, 0}},
        {"1920x1080-bgr", {VIDEO_REQUEST_RESOLUTION, 1920, 1080, 1, 0}},
        {"1920x1080-24", {VIDEO_REQUEST_RESOLUTION, 1920, 1080, -1, 24}},
        {"1920x1080-280", {VIDEO_REQUEST_RESOLUTION, 1920, 1080, -1, 24}},
        {"1920x1080-256", {VIDEO_REQUEST_RESOLUTION, 1920, 1080, -1, 0}},
        {"0800x0600", {VIDEO_REQUEST_RESOLUTION, 800, 600, -1, 0}},
        {"99999999999x1", {VIDEO_REQUEST_RESOLUTION, 1215752191u, 1, -1, 0}},
        {"mode=0x1f", {VIDEO_REQUEST_MODE_NUMBER, 31, 66, 5, 9}},
        {"mode=0X1F", {VIDEO_REQUEST_MODE_NUMBER, 31, 66, 5, 9}},
        {"mode=010", {VIDEO_REQUEST_MODE_NUMBER, 8, 66, 5, 9}},
        {"mode=12", {VIDEO_REQUEST_MODE_NUMBER, 12, 66, 5, 9}},
        {"mode=", {VIDEO_REQUEST_MODE_NUMBER, 0, 66, 5, 9}},
        {"mode=4294967301", {VIDEO_REQUEST_MODE_NUMBER, 5, 66, 5, 9}},
        {"auto", {VIDEO_REQUEST_AUTO, 77, 66, 5, 9}},
        {"list", {VIDEO_REQUEST_LIST, 77, 66, 5, 9}},
        {"auto,list", {VIDEO_REQUEST_LIST, 77, 66, 5, 9}},
        {"list,bogus", {VIDEO_REQUEST_LIST, 77, 66, 5, 9}},
        {",,auto,,", {VIDEO_REQUEST_AUTO, 77, 66, 5, 9}},
        {"1920x1080-rgb,mode=2", {VIDEO_REQUEST_MODE_NUMBER, 2, 1080, 0, 0}},
        {"800x600,auto", {VIDEO_REQUEST_AUTO, 800, 600, -1, 0}},
        {"auto,1024x768-bgr", {VIDEO_REQUEST_RESOLUTION, 1024, 768, 1, 0}},
        {"auto,mode=0x", {VIDEO_REQUEST_AUTO, 77, 66, 5, 9}},
        {"mode=7,autox", {VIDEO_REQUEST_MODE_NUMBER, 7, 66, 5, 9}},
    };
    for (const video_case& c : cases) {
        // The parser updates this global in place, so without the reset a case would inherit
        // fields from the one before.
        video_mode_request = START_REQUEST;
        parse_video_mode_request(c.text);
        EXPECT_EQ(video_mode_request.kind, c.expect.kind) << c.text;
        EXPECT_EQ(video_mode_request.mode_or_width, c.expect.mode_or_width) << c.text;
        EXPECT_EQ(video_mode_request.height, c.expect.height) << c.text;
        EXPECT_EQ(video_mode_request.pixel_format, c.expect.pixel_format) << c.text;
        EXPECT_EQ(video_mode_request.bits_per_pixel, c.expect.bits_per_pixel) << c.text;
    }
}

TEST(VideoModeRequest, ItemsThatAreNotAcceptedChangeNothing) {
    // Near misses of the accepted forms: wrong letter case, stray blanks, a missing side or
    // trailing characters. "mode=08" fails because 8 is no octal digit.
    const char* rejected[] = {
        "",       "mode=0x",    "mode=3x",    "mode =3",    "mode=08",  "mode=0x1g", "Auto",
        "autox",  "auto x",     "listx",      "LIST",       "1920x",    "x1080",     "1920X1080",
        "1920x1080-", "1920x1080-rgbx", "1920x1080-RGB", "1920x1080x", "1920x1080-24x", "1920",
        "1920x-1",  "1920x1080 ", "-1920x1080", "efifb:auto",
    };
    for (const char* text : rejected) {
        video_mode_request = START_REQUEST;
        parse_video_mode_request(text);
        // Comparing the whole record also catches an item such as "1920x1080-rgbx" whose valid
        // beginning was stored before its end was refused.
        EXPECT_EQ(memcmp(&video_mode_request, &START_REQUEST, sizeof START_REQUEST), 0) << text;
    }
}

// There is deliberately no reset between the calls here: width 1280 and depth 16 from the first
// must survive "auto", which replaces only the kind.
TEST(VideoModeRequest, LaterCallsWorkOnTheRecordEarlierOnesLeft) {
    video_mode_request = START_REQUEST;
    parse_video_mode_request("1280x720-16");
    parse_video_mode_request("auto");
    EXPECT_EQ(video_mode_request.kind, VIDEO_REQUEST_AUTO);
    EXPECT_EQ(video_mode_request.mode_or_width, 1280u);
    EXPECT_EQ(video_mode_request.bits_per_pixel, 16);
    parse_video_mode_request("list");
    EXPECT_EQ(video_mode_request.kind, VIDEO_REQUEST_LIST);
}

}  // namespace
