// The arena as the decoder uses it: its peak use, the smallest arena that
// holds the decoder, and a whole decode through the XZ step inside a real
// 64 KiB arena, checked against liblzma's encoder.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdio>
#include <string>
#include <vector>

#include "arena.h"
#include "decoder.h"
#include "host_arena.h"
#include "image_layout.h"
#include "xz_step.h"

namespace {

// Encodes with the ARM filter in front of LZMA2 and a 32 MiB dictionary. That dictionary is far
// larger than the arena, so a decode that succeeds cannot have taken it from there.
std::vector<uint8_t> xz_compress(const std::vector<uint8_t>& data) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    opt.dict_size = 32u << 20;
    lzma_filter filters[] = {{LZMA_FILTER_ARM, nullptr}, {LZMA_FILTER_LZMA2, &opt},
                             {LZMA_VLI_UNKNOWN, nullptr}};
    // Half as much again plus 4096 bytes leaves room for data that does not compress: 454096 bytes
    // for the 300000 of the test.
    std::vector<uint8_t> out(data.size() + data.size() / 2 + 4096);
    size_t pos = 0;
    EXPECT_EQ(lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, data.data(), data.size(),
                                        out.data(), &pos, out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

std::vector<std::string> g_messages;
void record(const char* m) { g_messages.emplace_back(m); }

class ArenaDecoder : public ::testing::Test {
protected:
    // Aligned to 8, so rounding up the start costs no bytes and the peak does not depend on where
    // the fixture lies.
    alignas(8) uint8_t arena[ARENA_SIZE];
    host_boot_words* w = nullptr;
    void use_arena(uint32_t size) {
        w = test_support::host_arena_at(arena, size);
        g_messages.clear();
    }
    // Reads arena_next before the decoder is destroyed, because releasing the last block sets it
    // back to the start. Blocks are not reused singly, so the distance covers all that creation
    // took. The full arena stays set up, so a caller wanting another size calls use_arena
    // afterwards.
    uint32_t peak() {
        use_arena(ARENA_SIZE);
        stream_decoder_state* d = create_stream_decoder(DECODER_MODE_ONE_SHOT, 0);
        EXPECT_NE(d, nullptr);
        const uint32_t used = static_cast<uint32_t>(w->arena_next - w->arena_start);
        destroy_stream_decoder(d);
        return used;
    }
};

TEST_F(ArenaDecoder, PeakUseFitsTheArenaAndIsGivenBack) {
    const uint32_t used = peak();
    std::printf("arena peak use of the one-shot decoder: %u bytes of %u\n", used, ARENA_SIZE);
    EXPECT_GT(used, 0u);
    EXPECT_LT(used, static_cast<uint32_t>(ARENA_SIZE));
    EXPECT_EQ(w->arena_live_count, 0);
    EXPECT_EQ(w->arena_next, w->arena_start);
}

TEST_F(ArenaDecoder, SmallestArenaIsOneByteMoreThanThePeak) {
    const uint32_t used = peak();
    use_arena(used);  // the last block would end exactly at the end: refused
    EXPECT_EQ(create_stream_decoder(DECODER_MODE_ONE_SHOT, 0), nullptr);
    // A creation that fails part way has to release the blocks it already got.
    EXPECT_EQ(w->arena_live_count, 0);
    use_arena(used + 1);
    stream_decoder_state* d = create_stream_decoder(DECODER_MODE_ONE_SHOT, 0);
    EXPECT_NE(d, nullptr);
    destroy_stream_decoder(d);
    EXPECT_EQ(w->arena_live_count, 0);
}

TEST_F(ArenaDecoder, WholeDecodeInsideTheArena) {
    std::vector<uint8_t> kernel(300000);
    uint32_t x = 12345;
    // Pseudo-random bytes fill one 4 KiB block in three and the others repeat 8 bytes, so the
    // stream has both poorly and well compressible parts. The fixed start value makes each run the
    // same.
    for (size_t i = 0; i < kernel.size(); ++i) {
        x = x * 1103515245u + 12345u;
        kernel[i] = (i / 4096) % 3 == 0 ? static_cast<uint8_t>(x >> 24)
                                         : static_cast<uint8_t>("\x01\x00\x00\xeb\x04\x30\x93\xe5"[i % 8]);
    }
    const std::vector<uint8_t> stream = xz_compress(kernel);
    std::vector<uint8_t> out(kernel.size());

    use_arena(ARENA_SIZE);
    EXPECT_EQ(xz_single_call_decode(stream.data(), static_cast<uint32_t>(stream.size()), out.data(),
                                    static_cast<uint32_t>(out.size()), record),
              0);
    EXPECT_TRUE(g_messages.empty());
    EXPECT_EQ(out, kernel);
    EXPECT_EQ(w->arena_live_count, 0);
    EXPECT_EQ(w->arena_next, w->arena_start);

    // The same stream with an arena one byte short of the decoder's needs.
    const uint32_t used = peak();
    use_arena(used);
    EXPECT_EQ(xz_single_call_decode(stream.data(), static_cast<uint32_t>(stream.size()), out.data(),
                                    static_cast<uint32_t>(out.size()), record),
              -1);
    // use_arena cleared the list, so exactly one message must come from this decode.
    EXPECT_EQ(g_messages, std::vector<std::string>{"XZ decompressor ran out of memory"});
    EXPECT_EQ(w->arena_live_count, 0);
}

}  // namespace
