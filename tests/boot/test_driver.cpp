// The decompression driver, with the XZ step and the character output
// replaced by recorders: what it stores, what it passes to the step (the size
// word as the output bound) and how it stops.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_driver.h"
#include "host_got.h"
#include "startup_got.h"
#include "xz_step.h"

namespace {

// One call as the step received it. The pointers are only compared, not followed, because the
// tests pass output addresses such as 0x40008000 that are plain numbers here.
struct step_call {
    const uint8_t* input;
    uint32_t input_len;
    uint8_t* output;
    uint32_t output_limit;
    decode_error_handler handler;
};
std::vector<step_call> g_calls;
// Returned whether or not the handler ran, so a failing case sets this and g_step_failure
// separately.
int g_step_result = 0;
const char* g_step_failure = nullptr;  // message the fake step reports
std::vector<std::string> g_output;
std::vector<std::string> g_halts;

// Returns to its caller, which lets a test see what the driver does after a handler that comes
// back.
void record_halt(const char* message) { g_halts.emplace_back(message); }

}  // namespace

// Takes the place of the real step at link time. It records the call first, then reports through
// the handler, then returns, so a call is seen even when it fails.
int xz_single_call_decode(const uint8_t* input, uint32_t input_len, uint8_t* output,
                          uint32_t output_limit, decode_error_handler handler) {
    g_calls.push_back({input, input_len, output, output_limit, handler});
    if (g_step_failure != nullptr) {
        handler(g_step_failure);
    }
    return g_step_result;
}

extern "C" void boot_char_output(const char* text) { g_output.emplace_back(text); }

namespace {

class Driver : public ::testing::Test {
protected:
    // A payload whose size word lies at an odd offset.
    uint8_t payload[23] = {0xfd, '7', 'z', 'X', 'Z', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                           0x5c, 0xaa, 0x89, 0x01};
    host_boot_words* w = nullptr;
    void SetUp() override {
        w = host_boot_words_reset(reinterpret_cast<uintptr_t>(payload),
                                  reinterpret_cast<uintptr_t>(payload + sizeof payload));
        // The driver finds its halt routine in this slot and is expected to pass the same pointer
        // to the step as its error handler.
        startup_got_base()[GOT_HALT] = reinterpret_cast<uintptr_t>(&record_halt);
        g_calls.clear();
        g_output.clear();
        g_halts.clear();
        g_step_result = 0;
        g_step_failure = nullptr;
    }
};

TEST_F(Driver, PassesThePayloadAndTheSizeWordAsTheOutputBound) {
    EXPECT_EQ(unpack_kernel_image(0x40008000, 0x40651618, 0x40661618, 0x8e0), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].input, payload);
    EXPECT_EQ(g_calls[0].input_len, sizeof payload);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g_calls[0].output), 0x40008000u);
    // The last four payload bytes, 5c aa 89 01 at offset 19, read low byte first. They stay
    // counted in input_len, which is all 23 bytes.
    EXPECT_EQ(g_calls[0].output_limit, 0x0189aa5cu);
    EXPECT_EQ(g_calls[0].handler, &record_halt);
    EXPECT_EQ(w->kernel_output_addr, 0x40008000u);
    EXPECT_EQ(w->arena_start, 0x40651618u);
    EXPECT_EQ(w->arena_end, 0x40661618u);
    EXPECT_EQ(w->boot_machine_number, 0x8e0u);
    EXPECT_EQ(w->arena_next, 0u);
    EXPECT_EQ(w->arena_live_count, 0);
    EXPECT_TRUE(g_halts.empty());
    EXPECT_EQ(g_output, (std::vector<std::string>{"Uncompressing Velno...",
                                                  " done, booting the kernel.\n"}));
}

// Five successive end positions put the word at every alignment modulo 4. With tail 4 it begins at
// buf, one byte before the input start, so it must be located from the end address alone.
TEST_F(Driver, SizeWordIsReadBytewiseAtAnyOffset) {
    const uint32_t sizes[] = {0, 1, 0x100000, 0xffffffff, 0x80000001};
    for (uint32_t size : sizes) {
        for (size_t tail = 4; tail <= 8; ++tail) {
            // Empties g_calls so that each pass sees exactly one call. The words are then reset
            // again for buf, and the halt slot is filled once more after that.
            SetUp();
            uint8_t buf[16] = {};
            std::memcpy(buf + tail - 4, &size, 4);  // little-endian host
            host_boot_words_reset(reinterpret_cast<uintptr_t>(buf + 1),
                                  reinterpret_cast<uintptr_t>(buf + tail));
            startup_got_base()[GOT_HALT] = reinterpret_cast<uintptr_t>(&record_halt);
            unpack_kernel_image(0x8000, 0, 0, 0);
            ASSERT_EQ(g_calls.size(), 1u);
            EXPECT_EQ(g_calls[0].output_limit, size) << "end at " << tail;
            EXPECT_EQ(g_calls[0].input_len, tail - 1);
        }
    }
}

// The step's message comes first, then the driver's own because the result is not 0. The closing "
// done" text must not appear, as it would announce a kernel that was not unpacked.
TEST_F(Driver, HandlerThatReturnsEndsInTheDriversOwnHalt) {
    g_step_failure = "XZ-compressed data is corrupt";
    g_step_result = -1;
    unpack_kernel_image(0x40008000, 0, 0, 0);
    EXPECT_EQ(g_halts, (std::vector<std::string>{"XZ-compressed data is corrupt",
                                                 "decompressor returned an error"}));
    EXPECT_EQ(g_output, (std::vector<std::string>{"Uncompressing Velno..."}));
}

}  // namespace
