// Unit tests of the decoder's small routines: CRC-32, multibyte integers,
// LZMA properties, the BL conversion, creation against a small arena and the
// XZ step's results.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "host_arena.h"
#include "host_got.h"
#include "image_layout.h"
#include "reference.h"
#include "stream_builder.h"
#include "xz_internal.h"
#include "xz_step.h"

using namespace xztest;

namespace {


void fresh_arena(size_t size = ARENA_SIZE) {
    test_support::host_arena(size);
    build_crc32_table();
}

}  // namespace

TEST(Crc32, KnownValuesAndContinuation) {
    fresh_arena();
    const uint8_t check[] = "123456789";
    EXPECT_EQ(crc32_accumulate(0, check, 9), 0xCBF43926u);
    EXPECT_EQ(crc32_accumulate(0x12345678u, check, 0), 0x12345678u);
    const uint32_t part = crc32_accumulate(0, check, 4);
    EXPECT_EQ(crc32_accumulate(part, check + 4, 5), 0xCBF43926u);
    // Lengths on both sides of the eight-lane split and of its remainders,
    // from a non-zero running value, against liblzma's CRC32.
    const bytes data = random_payload((1 << 20) + 7, 3);
    for (uint32_t len : {0u, 1u, 255u, 256u, 511u, 512u, 513u, 515u, 519u, 520u, 1000u, 4099u, 65536u, 65543u, (1u << 20) + 7}) {
        EXPECT_EQ(crc32_accumulate(0, data.data(), len), crc32_of(data.data(), len)) << len;
        const uint32_t head = crc32_accumulate(0, data.data(), 3);
        EXPECT_EQ(crc32_accumulate(head, data.data() + 3, len - (len >= 3 ? 3 : len)),
                  crc32_of(data.data(), len >= 3 ? len : 3))
            << len;
    }
}

// Every length up to a few 64-byte rounds past the lane threshold, at every
// alignment of a 16-byte load, from a non-zero running value: the carry-less
// folding (where the processor has it) and its tail and remainder handling
// against liblzma's CRC32.
TEST(Crc32, EveryLengthAndAlignmentAroundTheFoldingSizes) {
    fresh_arena();
#if defined(__x86_64__) && !defined(XZ_FORCE_BYTEWISE)
    EXPECT_EQ(crc32_carryless_in_use(), static_cast<bool>(__builtin_cpu_supports("pclmul")));
#else
    EXPECT_FALSE(crc32_carryless_in_use());
#endif
    const bytes data = random_payload(1024 + 16, 5);
    const uint32_t start = crc32_of(data.data(), 5);
    for (uint32_t offset = 0; offset < 16; ++offset) {
        for (uint32_t len = 500; len <= 1024; ++len) {
            const uint8_t* p = data.data() + offset;
            ASSERT_EQ(crc32_accumulate(start, p, len), lzma_crc32(p, len, start)) << offset << " " << len;
        }
    }
}

struct mbi_case {
    std::vector<uint8_t> in;
    decode_status status;
    uint64_t value;
    uint32_t consumed;
};

TEST(MultibyteInt, Table) {
    const std::vector<mbi_case> cases = {
        {{0x00}, DECODE_DONE, 0, 1},
        {{0x7F}, DECODE_DONE, 127, 1},
        {{0x80, 0x01}, DECODE_DONE, 128, 2},
        {{0xFF, 0x7F, 0x55}, DECODE_DONE, 0x3FFF, 2},
        {{0x80, 0x00}, DECODE_CORRUPT, 0, 2},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, DECODE_CORRUPT, 0, 9},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, DECODE_DONE, 0x7FFFFFFFFFFFFFFFull, 9},
        {{0x81, 0x80, 0x80, 0x80, 0x80, 0x01}, DECODE_DONE, 1 + (1ull << 35), 6},
        {{0x80, 0x80}, DECODE_CONTINUE, 0, 2},
    };
    for (const mbi_case& c : cases) {
        stream_decoder_state s{};
        uint32_t pos = 0;
        const decode_status st = read_multibyte_int(&s, c.in.data(), &pos, static_cast<uint32_t>(c.in.size()));
        EXPECT_EQ(st, c.status) << "case of " << c.in.size() << " bytes, first " << int(c.in[0]);
        EXPECT_EQ(pos, c.consumed);
        if (st == DECODE_DONE) {
            EXPECT_EQ(s.mbi_value, c.value);
            EXPECT_EQ(s.bit_pos, 0u);
        }
    }
}

TEST(MultibyteInt, ResumesAcrossCalls) {
    stream_decoder_state s{};
    const uint8_t bytes1[] = {0xAC, 0x82};
    const uint8_t bytes2[] = {0x03};
    uint32_t pos = 0;
    EXPECT_EQ(read_multibyte_int(&s, bytes1, &pos, 2), DECODE_CONTINUE);
    EXPECT_EQ(s.bit_pos, 14u);
    pos = 0;
    EXPECT_EQ(read_multibyte_int(&s, bytes2, &pos, 1), DECODE_DONE);
    EXPECT_EQ(s.mbi_value, 0x2Cu | (0x02u << 7) | (0x03u << 14));
}

struct props_case {
    uint8_t props;
    bool ok;
    uint32_t lc, lp_mask, pb_mask;
};

TEST(LzmaProperties, Table) {
    const std::vector<props_case> cases = {
        {0, true, 0, 0, 0},      {93, true, 3, 0, 3},   {36, true, 0, 15, 0}, {37, false, 0, 0, 0},
        {4, true, 4, 0, 0},      {5, false, 0, 0, 0},   {180, true, 0, 0, 15}, {216, true, 0, 15, 15},
        {224, false, 0, 0, 0},   {225, false, 0, 0, 0}, {255, false, 0, 0, 0}, {44, false, 0, 0, 0},
    };
    static lzma2_decoder_state s;
    for (const props_case& c : cases) {
        memset(&s, 0x5A, sizeof(s));
        const bool ok = apply_lzma_properties(&s, c.props);
        EXPECT_EQ(ok, c.ok) << "props " << int(c.props);
        if (!ok) {
            continue;
        }
        EXPECT_EQ(s.model.lc, c.lc);
        EXPECT_EQ(s.model.lp_mask, c.lp_mask);
        EXPECT_EQ(s.model.pb_mask, c.pb_mask);
        // Every cell is reset, literal coders beyond lc/lp included, and the
        // range reader with them.
        const prob_cell* cell = &s.model.prob_match_flag[0][0];
        for (uint32_t i = 0; i < LZMA_PROB_COUNT; ++i) {
            ASSERT_EQ(cell[i], 1024) << "cell " << i;
        }
        EXPECT_EQ(s.model.lz_state, 0u);
        EXPECT_EQ(s.model.recent_dist3, 0u);
        EXPECT_EQ(s.rc.rc_range, 0xFFFFFFFFu);
        EXPECT_EQ(s.rc.rc_code, 0u);
        EXPECT_EQ(s.rc.rc_prime_left, 5u);
    }
}

struct bl_case {
    uint32_t block_offset;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    uint32_t covered;
};

TEST(BranchFilter, RestoresOffsets) {
    const std::vector<bl_case> cases = {
        {0x100, {0x42, 0x00, 0x00, 0xEB}, {0x00, 0x00, 0x00, 0xEB}, 4},
        {0, {0x00, 0x00, 0x00, 0xEB}, {0xFE, 0xFF, 0xFF, 0xEB}, 4},
        // A plain branch (0xEA) and a BL that is not on a group boundary stay.
        {0, {0x10, 0x00, 0x00, 0xEA, 0x00, 0x00, 0xEB, 0x00}, {0x10, 0x00, 0x00, 0xEA, 0x00, 0x00, 0xEB, 0x00}, 8},
        // Second group at block position 4 + 8: target word 0x000010 -> 0x40 - 0x0C.
        {0, {0, 0, 0, 0, 0x10, 0x00, 0x00, 0xEB}, {0, 0, 0, 0, 0x0D, 0x00, 0x00, 0xEB}, 8},
        // The 1 to 3 bytes after the last whole group stay as they are.
        {0, {0x00, 0x00, 0x00, 0xEB, 0x00, 0x00, 0xEB}, {0xFE, 0xFF, 0xFF, 0xEB, 0x00, 0x00, 0xEB}, 4},
        {0, {0x00, 0x00, 0xEB}, {0x00, 0x00, 0xEB}, 0},
        // Wrap-around at the top of the 24-bit field.
        {0x20, {0xFF, 0xFF, 0xFF, 0xEB}, {0xF5, 0xFF, 0xFF, 0xEB}, 4},
    };
    for (const bl_case& c : cases) {
        branch_filter_state f{};
        arm_filter_begin_block(&f);
        f.block_offset = c.block_offset;
        bytes buf = c.in;
        EXPECT_EQ(restore_arm_bl_offsets(&f, buf.data(), static_cast<uint32_t>(buf.size())), c.covered);
        EXPECT_EQ(buf, c.out) << "offset " << c.block_offset;
        EXPECT_EQ(f.block_offset, c.block_offset);
    }
}

// The one-shot stage's conversion with the block check in the same pass
// against the plain conversion followed by the CRC-32 of its result: lengths
// around the four-word runs, block offsets near the top, a misaligned start
// and no tables (both the plain road), from a running CRC. Where the stage
// folds the check itself (A32 code) xz-arm-decode --self-check runs the same
// table under qemu-arm.
TEST(BranchFilter, ConversionWithCheckMatchesConversionThenCrc) {
    fresh_arena();
    std::vector<uint64_t> table_words(sizeof(crc32_fold_tables) / 8 + 1);
    auto* tables = reinterpret_cast<crc32_fold_tables*>(table_words.data());
    build_crc32_fold_tables(tables);
    // Random bytes with every other word a BL, and BL opcodes off the groups.
    bytes data = random_payload(70000, 11);
    for (size_t i = 3; i < data.size(); i += 8) {
        data[i] = 0xEB;
    }
    for (size_t i = 1; i < data.size(); i += 29) {
        data[i] = 0xEB;
    }
    std::vector<uint64_t> room(data.size() / 8 + 2);
    auto* base = reinterpret_cast<uint8_t*>(room.data());
    for (uint32_t len : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 12u, 28u, 31u, 32u, 36u, 60u, 64u, 68u, 100u, 4095u,
                         65536u, 65541u, 69999u}) {
        for (uint32_t misalign : {0u, 1u, 2u}) {
            for (bool with_tables : {true, false}) {
                for (uint32_t block_offset : {0u, 0x1234u, 0xFFFFFFF0u}) {
                    branch_filter_state f{};
                    arm_filter_begin_block(&f);
                    f.block_offset = block_offset;
                    bytes want(data.begin(), data.begin() + len);
                    const uint32_t covered = restore_arm_bl_offsets(&f, want.data(), len);
                    const uint32_t start_crc = 0x5A5A1234u;
                    const uint32_t want_crc = crc32_accumulate(start_crc, want.data(), len);
                    uint8_t* buf = base + misalign;
                    memcpy(buf, data.data(), len);
                    uint32_t crc = start_crc;
                    EXPECT_EQ(restore_arm_bl_offsets_crc32(&f, buf, len, with_tables ? tables : nullptr, &crc),
                              covered);
                    const std::string where = "len " + std::to_string(len) + " misalign " + std::to_string(misalign) +
                                              " tables " + std::to_string(with_tables) + " offset " +
                                              std::to_string(block_offset);
                    EXPECT_EQ(crc, want_crc) << where;
                    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf)) << where;
                    EXPECT_EQ(f.block_offset, block_offset) << where;
                }
            }
        }
    }
}

// Every entry of the fold tables is the CRC-32 state of its bits carried
// past four zero bytes, one byte at a time.
TEST(Crc32, FoldTablesMatchFourByteSteps) {
    fresh_arena();
    std::vector<uint64_t> table_words(sizeof(crc32_fold_tables) / 8 + 1);
    auto* tables = reinterpret_cast<crc32_fold_tables*>(table_words.data());
    build_crc32_fold_tables(tables);
    const uint32_t* table = crc32_table_words();
    uint32_t x = 99;
    for (int i = 0; i < 20000; ++i) {
        x = x * 1103515245u + 12345u;
        const uint32_t state = x ^ (x << 13);
        uint32_t c = state;
        for (int k = 0; k < 4; ++k) {
            c = table[c & 0xFF] ^ (c >> 8);
        }
        ASSERT_EQ(crc32_fold_word(tables, state), c) << std::hex << state;
    }
    EXPECT_EQ(crc32_fold_word(tables, 0), 0u);
}

TEST(Creation, SmallArenaGivesNullAndReleasesWhatItTook) {
    // The three records are taken in the order stream, filter, LZMA2, and in
    // the one-shot mode the CRC-32 fold tables after them; an arena that
    // ends inside each of them refuses that one.
    const size_t stream = (sizeof(stream_decoder_state) + 7) & ~size_t{7};
    const size_t filter = (sizeof(branch_filter_state) + 7) & ~size_t{7};
    const size_t lzma2 = (sizeof(lzma2_decoder_state) + 7) & ~size_t{7};
    const size_t tables = sizeof(crc32_fold_tables);
    for (size_t size : {size_t{16}, stream, stream + filter, stream + filter + lzma2,
                        stream + filter + lzma2 + tables}) {
        fresh_arena(size);
        EXPECT_EQ(create_stream_decoder(DECODER_MODE_ONE_SHOT, 0), nullptr) << size;
        EXPECT_EQ(host_boot_words_get()->arena_live_count, 0) << size;
    }
    fresh_arena(stream + filter + lzma2 + tables + 1);
    stream_decoder_state* d = create_stream_decoder(DECODER_MODE_ONE_SHOT, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(host_boot_words_get()->arena_live_count, 4);
    destroy_stream_decoder(d);
    EXPECT_EQ(host_boot_words_get()->arena_live_count, 0);
    EXPECT_EQ(host_boot_words_get()->arena_next, host_boot_words_get()->arena_start);
    // The multi-call mode takes no tables: the three records are enough.
    fresh_arena(stream + filter + lzma2 + 1);
    d = create_stream_decoder(DECODER_MODE_GROWING_WINDOW, 1 << 20);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(host_boot_words_get()->arena_live_count, 3);
    destroy_stream_decoder(d);
    EXPECT_EQ(host_boot_words_get()->arena_live_count, 0);
    // Together they fit the boot wrapper's arena with room to spare.
    EXPECT_LT(stream + filter + lzma2 + tables, size_t{ARENA_SIZE});
    // A mode without a window is refused at creation.
    fresh_arena();
    EXPECT_EQ(create_stream_decoder(static_cast<decoder_mode>(1), 1 << 20), nullptr);
    EXPECT_EQ(host_boot_words_get()->arena_live_count, 0);
}

TEST(Creation, GrowingWindowOutOfArena) {
    // The window comes from the arena at the block header: a 64 KiB arena
    // cannot hold an 8 MiB one.
    block_spec b;
    b.dict_byte = 22;  // 8 MiB
    b.uncompressed = {1, 2, 3};
    b.lzma2 = lzma2_stored_chunk(true, b.uncompressed);
    b.lzma2.push_back(0);
    const bytes xz = build_stream({1, {b}});
    fresh_arena();
    stream_decoder_state* d = create_stream_decoder(DECODER_MODE_GROWING_WINDOW, 64u << 20);
    ASSERT_NE(d, nullptr);
    uint8_t out[16];
    decode_buffers buf = {xz.data(), 0, static_cast<uint32_t>(xz.size()), out, 0, sizeof(out)};
    EXPECT_EQ(step_stream_decoder(d, &buf), DECODE_NO_MEMORY);
    destroy_stream_decoder(d);
    EXPECT_EQ(host_boot_words_get()->arena_live_count, 0);
    // And a dictionary above the limit is refused before any allocation.
    fresh_arena();
    d = create_stream_decoder(DECODER_MODE_GROWING_WINDOW, 4u << 20);
    ASSERT_NE(d, nullptr);
    buf = {xz.data(), 0, static_cast<uint32_t>(xz.size()), out, 0, sizeof(out)};
    EXPECT_EQ(step_stream_decoder(d, &buf), DECODE_WINDOW_LIMIT);
    EXPECT_EQ(host_boot_words_get()->arena_live_count, 3);
    destroy_stream_decoder(d);
}

// decode_status_message, the table from status to message, is tested in
// one place: tests/boot/test_status_message.cpp.

namespace {

std::vector<std::string> g_messages;
void record_message(const char* m) { g_messages.push_back(m); }

}  // namespace

struct step_case {
    const char* name;
    int limit_delta;  // output bound relative to the real size
    bool corrupt_magic;
    int result;
    const char* message;
    uint32_t status;  // what the step ends with, before it becomes a message
};

TEST(XzStep, HonoursTheOutputBound) {
    const bytes data = text_payload(50000);
    const bytes payload = with_size_word(xz_cli_encode(data, "--check=crc32 --arm --lzma2=dict=32MiB"),
                                         static_cast<uint32_t>(data.size()));
    ASSERT_GT(payload.size(), 16u);
    const std::vector<step_case> cases = {
        {"exact", 0, false, 0, nullptr, DECODE_DONE},
        {"bound larger than the stream", 1, false, -1, "XZ-compressed data is corrupt", DECODE_CORRUPT},
        {"bound smaller than the stream", -1, false, -1, "XZ-compressed data is corrupt", DECODE_STALLED},
        {"bound zero", -static_cast<int>(data.size()), false, -1, "XZ-compressed data is corrupt", DECODE_STALLED},
        {"not xz", 0, true, -1, "Input is not in the XZ format (wrong magic bytes)", DECODE_NOT_XZ},
    };
    for (const step_case& c : cases) {
        bytes in = payload;
        if (c.corrupt_magic) {
            in[1] ^= 1;
        }
        const uint32_t limit = static_cast<uint32_t>(static_cast<int64_t>(data.size()) + c.limit_delta);
        guarded_bytes out(limit);
        guarded_bytes input(in);
        fresh_arena();
        g_messages.clear();
        const int r = xz_single_call_decode(input.data(), static_cast<uint32_t>(in.size()), out.data(), limit,
                                            record_message);
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(host_boot_words_get()->arena_live_count, 0) << c.name;
        fresh_arena();
        EXPECT_EQ(xz_single_call_status(input.data(), static_cast<uint32_t>(in.size()), out.data(), limit), c.status)
            << c.name;
        EXPECT_EQ(host_boot_words_get()->arena_live_count, 0) << c.name;
        if (c.message == nullptr) {
            EXPECT_TRUE(g_messages.empty()) << c.name;
            EXPECT_EQ(0, memcmp(out.data(), data.data(), data.size())) << c.name;
        } else {
            ASSERT_EQ(g_messages.size(), 1u) << c.name;
            EXPECT_EQ(g_messages[0], c.message) << c.name;
        }
    }
    // No payload at all is a truncated stream.
    fresh_arena();
    g_messages.clear();
    EXPECT_EQ(xz_single_call_decode(nullptr, 100, nullptr, 0, record_message), -1);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "XZ-compressed data is corrupt");
    // An arena too small for the records.
    fresh_arena(1024);
    g_messages.clear();
    EXPECT_EQ(xz_single_call_decode(payload.data(), static_cast<uint32_t>(payload.size()), nullptr, 0,
                                    record_message),
              -1);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "XZ decompressor ran out of memory");
}
