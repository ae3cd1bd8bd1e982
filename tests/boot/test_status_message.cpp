// Every decoder status and its message (decode_status_message in
// boot/xz_step.cpp), the unknown values included: the one test of that table.
#include <gtest/gtest.h>

#include <string>

#include "decoder.h"
#include "xz_step.h"

namespace {

TEST(StatusMessage, EveryStatusMapsToItsMessage) {
    const char* const bug = "Bug in the XZ decompressor";
    const char* const corrupt = "XZ-compressed data is corrupt";
    struct row {
        uint32_t status;
        const char* message;  // nullptr: success, no message
    };
    // The bare numbers must fall to the bug message too. 0x100 has a zero low byte, so a lookup
    // that narrowed the status to 8 bits would take it for 0; 0x80000000 and 0xffffffff turn
    // negative as signed values and would slip under an upper bound tested that way.
    const row rows[] = {
        {DECODE_CONTINUE, bug},
        {DECODE_DONE, nullptr},
        {2, bug},
        {DECODE_NO_MEMORY, "XZ decompressor ran out of memory"},
        {DECODE_WINDOW_LIMIT, bug},
        {DECODE_NOT_XZ, "Input is not in the XZ format (wrong magic bytes)"},
        {DECODE_UNSUPPORTED,
         "Input was encoded with settings that are not supported by this XZ decoder"},
        {DECODE_CORRUPT, corrupt},
        {DECODE_STALLED, corrupt},
        {9, bug},
        {0x100, bug},
        {0x80000000u, bug},
        {0xffffffffu, bug},
    };
    for (const row& r : rows) {
        const char* got = decode_status_message(r.status);
        // Success is a null pointer, not an empty string, and must not reach the std::string
        // below.
        if (r.message == nullptr) {
            EXPECT_EQ(got, nullptr) << "status " << r.status;
        } else {
            // ASSERT leaves the test here, skipping the remaining rows, because building a
            // std::string from null is undefined.
            ASSERT_NE(got, nullptr) << "status " << r.status;
            // Compared as std::string for the text; two plain pointers would compare addresses.
            EXPECT_EQ(std::string(got), r.message) << "status " << r.status;
        }
    }
}

}  // namespace
