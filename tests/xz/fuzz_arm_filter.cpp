// Fuzzes the one-shot branch filter's pass with the block check folded in
// (restore_arm_bl_offsets_crc32, which in ARM state runs the hand-written A32
// loop of xz/arm_filter.cpp) against the C++ path: the plain conversion
// (restore_arm_bl_offsets) followed by a CRC-32 computed bit by bit. Built
// for 32-bit ARM with the image's architecture flags and run under qemu-arm.
//
//   xz-arm-filter-fuzz [--seed N] [--cases N]
//
// Each case draws a length (mostly short, often around the loop's 16-byte
// runs, now and then up to 96 KiB), a start that is 4-aligned or not, a
// block offset (near 2^32 too), a starting CRC, data with a drawn density of
// BL opcodes on and off the four-byte groups, and whether fold tables are
// given. The buffer ends within three bytes of an inaccessible page and has
// a filled margin in front, so a read or write outside it shows. The first
// difference ends the run (exit 1) with the case's seed and parameters, which
// --seed SEED --cases 1 repeats.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "guarded_bytes.h"
#include "host_arena.h"
#include "image_layout.h"
#include "xz_internal.h"

static_assert(XZ_FILTER_FOLDS_CHECK, "the fused A32 pass is built only for ARM state: build with -marm");

namespace {

constexpr uint32_t MARGIN = 64;     // filled bytes in front of the buffer
constexpr uint8_t MARGIN_BYTE = 0x5C;
constexpr uint32_t MAX_LEN = 96 * 1024;

// splitmix64: each case's draws come from its own seed.
struct draws {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
    uint32_t word() { return static_cast<uint32_t>(next()); }
};

uint32_t crc32_bitwise(uint32_t crc, const uint8_t* p, uint32_t n) {
    crc = ~crc;
    for (uint32_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

uint32_t draw_length(draws& d) {
    switch (d.below(4)) {
        case 0:
            return d.below(64);
        case 1:
            return 16 * (1 + d.below(64)) + d.below(7) - 3;  // around whole runs
        case 2:
            return d.below(4096);
        default:
            return d.below(MAX_LEN + 1);
    }
}

uint32_t draw_block_offset(draws& d) {
    switch (d.below(3)) {
        case 0:
            return 4 * d.below(1024);
        case 1:
            return 0u - 4 * (1 + d.below(4096));  // the field wraps
        default:
            return d.word() & ~3u;  // block offsets are whole groups
    }
}

struct fuzz_case {
    uint64_t seed;
    uint32_t len;
    uint32_t misalign;
    uint32_t block_offset;
    uint32_t crc;
    bool tables;
};

// The buffers of every case, taken once: a long run stays within a fixed
// amount of memory.
struct case_room {
    test_support::guarded_bytes room{MARGIN + MAX_LEN + 8, 4};  // a multiple of 4: ends at the guard
    std::vector<uint8_t> data;
    std::vector<uint8_t> want;
};

// One case; false (after a report) when the two paths differ.
bool run_case(const fuzz_case& c, draws& d, const crc32_fold_tables* tables, case_room& r) {
    std::vector<uint8_t>& data = r.data;
    data.resize(c.len);
    const uint32_t bl_per_256 = d.below(257);  // share of groups that are BLs
    for (uint32_t i = 0; i < c.len; ++i) {
        data[i] = static_cast<uint8_t>(d.word());
        if (d.below(256) < bl_per_256 / 4) {
            data[i] = 0xEB;  // off the groups as well
        }
    }
    for (uint32_t i = 3; i < c.len; i += 4) {
        if (d.below(256) < bl_per_256) {
            data[i] = 0xEB;
        }
    }
    branch_filter_state f{};
    arm_filter_begin_block(&f);
    f.block_offset = c.block_offset;

    std::vector<uint8_t>& want = r.want;
    want = data;
    const uint32_t want_covered = restore_arm_bl_offsets(&f, want.data(), c.len);
    const uint32_t want_crc = crc32_bitwise(c.crc, want.data(), c.len);

    // The buffer starts misalign bytes past a 4-byte boundary and ends within
    // three bytes of the guard page; the margin lies right in front of it.
    uint8_t* const end = r.room.data() + r.room.size();
    uint8_t* const buf = end - ((c.misalign + c.len + 3) & ~3u) + c.misalign;
    uint8_t* const margin = buf - MARGIN - c.misalign;
    memset(margin, MARGIN_BYTE, MARGIN + c.misalign);
    std::copy(data.begin(), data.end(), buf);
    uint32_t crc = c.crc;
    const uint32_t covered = restore_arm_bl_offsets_crc32(&f, buf, c.len, c.tables ? tables : nullptr, &crc);

    bool margin_kept = true;
    for (uint32_t i = 0; i < MARGIN + c.misalign; ++i) {
        margin_kept = margin_kept && margin[i] == MARGIN_BYTE;
    }
    uint32_t first_diff = c.len;
    for (uint32_t i = 0; i < c.len && first_diff == c.len; ++i) {
        if (buf[i] != want[i]) {
            first_diff = i;
        }
    }
    if (covered == want_covered && crc == want_crc && first_diff == c.len && margin_kept) {
        return true;
    }
    fprintf(stderr,
            "FAIL: seed %llu: len %u, start %u past a 4-byte boundary, block offset 0x%08x, crc 0x%08x, "
            "tables %d: covered %u (want %u), crc 0x%08x (want 0x%08x), first differing byte %u%s\n",
            static_cast<unsigned long long>(c.seed), c.len, c.misalign, c.block_offset, c.crc, c.tables,
            covered, want_covered, crc, want_crc, first_diff,
            margin_kept ? "" : ", the bytes in front of the buffer changed");
    return false;
}

bool read_number(const char* text, uint64_t* out) {
    char* end = nullptr;
    const unsigned long long v = strtoull(text, &end, 0);
    if (end == text || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t seed = 1;
    uint64_t cases = 1000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--seed" || arg == "--cases") && i + 1 < argc &&
            read_number(argv[i + 1], arg == "--seed" ? &seed : &cases)) {
            ++i;
            continue;
        }
        fprintf(stderr, "usage: xz-arm-filter-fuzz [--seed N] [--cases N]\n");
        return 2;
    }
    test_support::host_arena(ARENA_SIZE);
    build_crc32_table();
    static crc32_fold_tables tables;
    build_crc32_fold_tables(&tables);

    static case_room room;
    uint64_t fused = 0;
    uint64_t bytes = 0;
    for (uint64_t k = 0; k < cases; ++k) {
        fuzz_case c{};
        c.seed = seed + k;
        draws d{c.seed};
        c.len = draw_length(d);
        c.misalign = d.below(8) == 0 ? 1 + d.below(3) : 0;
        c.block_offset = draw_block_offset(d);
        c.crc = d.below(4) == 0 ? 0 : d.word();
        c.tables = d.below(8) != 0;
        if (!run_case(c, d, &tables, room)) {
            return 1;
        }
        fused += c.tables && c.misalign == 0 && c.len >= 16;
        bytes += c.len;
    }
    printf("xz-arm-filter-fuzz: seeds %llu to %llu: %llu cases (%llu through the A32 loop), %llu bytes agree\n",
           static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed + cases - 1),
           static_cast<unsigned long long>(cases), static_cast<unsigned long long>(fused),
           static_cast<unsigned long long>(bytes));
    return 0;
}
