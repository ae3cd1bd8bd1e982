// The decoder built for 32-bit ARM (ARMv4, ARM state, no unaligned access)
// and run under qemu-arm: decodes a payload as the boot wrapper does and
// writes the output, so that a test can compare it with xz's.
//
//   xz-arm-decode PAYLOAD OUT      (payload: stream + 32-bit size word)
//
// It also decodes the stream in growing-window mode, in pieces of 1000 input
// and 777 output bytes, and fails (exit 3) unless that gives the same bytes.
//
//   xz-arm-decode --self-check
//
// compares the one-shot branch filter's conversion with the block check in
// one pass (the image's A32 loop) with the plain conversion followed by the
// CRC-32, over lengths around its four-word runs, start alignments, block
// offsets and BL-dense data; exit 4 on the first difference.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decoder.h"
#include "host_arena.h"
#include "image_layout.h"
#include "xz_internal.h"
#include "xz_step.h"

namespace {

int self_check() {
    test_support::host_arena(ARENA_SIZE);
    build_crc32_table();
    static crc32_fold_tables tables;
    build_crc32_fold_tables(&tables);
    // Pseudo-random bytes, every other word a BL, and BL opcodes off the
    // four-byte groups.
    std::vector<uint8_t> data(70000);
    uint32_t x = 7;
    for (size_t i = 0; i < data.size(); ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(x >> 23);
    }
    for (size_t i = 3; i < data.size(); i += 8) {
        data[i] = 0xEB;
    }
    for (size_t i = 1; i < data.size(); i += 29) {
        data[i] = 0xEB;
    }
    std::vector<uint64_t> room(data.size() / 8 + 2);
    uint8_t* const base = reinterpret_cast<uint8_t*>(room.data());
    int cases = 0;
    for (uint32_t len : {0u, 1u, 3u, 4u, 5u, 8u, 12u, 15u, 16u, 17u, 20u, 28u, 31u, 32u, 36u, 47u, 48u, 64u,
                         4095u, 65536u, 65541u, 69999u}) {
        for (uint32_t misalign : {0u, 1u, 2u, 3u}) {
            for (bool with_tables : {true, false}) {
                for (uint32_t block_offset : {0u, 4u, 0x1234u, 0x3FFFFF0u, 0xFFFFFFF0u}) {
                    branch_filter_state f{};
                    arm_filter_begin_block(&f);
                    f.block_offset = block_offset;
                    std::vector<uint8_t> want(data.begin(), data.begin() + len);
                    const uint32_t covered = restore_arm_bl_offsets(&f, want.data(), len);
                    const uint32_t want_crc = crc32_accumulate(0xA5A5F00Du, want.data(), len);
                    uint8_t* const buf = base + misalign;
                    std::copy(data.begin(), data.begin() + len, buf);
                    uint32_t crc = 0xA5A5F00Du;
                    const uint32_t got = restore_arm_bl_offsets_crc32(&f, buf, len, with_tables ? &tables : nullptr, &crc);
                    if (got != covered || crc != want_crc || !std::equal(want.begin(), want.end(), buf)) {
                        fprintf(stderr, "self-check: len %u misalign %u tables %d offset 0x%x: covered %u/%u crc %08x/%08x\n",
                                len, misalign, with_tables, block_offset, got, covered, crc, want_crc);
                        return 4;
                    }
                    ++cases;
                }
            }
        }
    }
    printf("self-check: %d cases agree\n", cases);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--self-check") {
        return self_check();
    }
    if (argc != 3) {
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (f == nullptr) {
        return 2;
    }
    std::vector<uint8_t> in;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        in.insert(in.end(), buf, buf + n);
    }
    fclose(f);
    if (in.size() < 4) {
        return 2;
    }
    const uint8_t* w = in.data() + in.size() - 4;
    const uint32_t size = w[0] | (w[1] << 8) | (w[2] << 16) | (static_cast<uint32_t>(w[3]) << 24);
    std::vector<uint8_t> out(size + 1);
    test_support::host_arena(ARENA_SIZE);
    const uint32_t status = xz_single_call_status(in.data(), static_cast<uint32_t>(in.size()), out.data(), size);
    if (status != DECODE_DONE) {
        fprintf(stderr, "%s\n", decode_status_message(status));
        return static_cast<int>(status);
    }
    // Multi-call mode with a window from a larger arena.
    const uint32_t window_max = 64u << 20;
    test_support::host_arena(ARENA_SIZE + window_max + 32);
    build_crc32_table();
    stream_decoder_state* d = create_stream_decoder(DECODER_MODE_GROWING_WINDOW, window_max);
    if (d == nullptr) {
        return 3;
    }
    std::vector<uint8_t> multi;
    uint8_t room[777];
    decode_buffers b = {in.data(), 0, 0, room, 0, 0};
    uint32_t st;
    do {
        const uint32_t left = static_cast<uint32_t>(in.size()) - b.input_pos;
        b.input_len = b.input_pos + (left < 1000 ? left : 1000);
        b.output_pos = 0;
        b.output_len = sizeof(room);
        st = step_stream_decoder(d, &b);
        multi.insert(multi.end(), room, room + b.output_pos);
    } while (st == DECODE_CONTINUE);
    destroy_stream_decoder(d);
    if (st != DECODE_DONE || multi.size() != size || !std::equal(multi.begin(), multi.end(), out.begin())) {
        fprintf(stderr, "multi-call mode differs (status %u)\n", st);
        return 3;
    }
    FILE* o = fopen(argv[2], "wb");
    if (o == nullptr || fwrite(out.data(), 1, size, o) != size || fclose(o) != 0) {
        return 2;
    }
    return 0;
}
