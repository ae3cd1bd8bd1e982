// dt_pick_memory_start over device trees compiled by dtc at build time and
// read through the host's libfdt.

#include "dt_memory_start.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> load_blob(const std::string& name) {
    const std::string path = std::string(DT_BLOB_DIR) + "/" + name + ".dtb";
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::vector<uint8_t> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_GE(blob.size(), 40u) << path;
    return blob;
}

struct pick_case {
    const char* tree;
    uint32_t guess;
    uint32_t expected;
};

class PickMemoryStart : public ::testing::TestWithParam<pick_case> {};

TEST_P(PickMemoryStart, ChoosesExpectedStart) {
    const pick_case& c = GetParam();
    std::vector<uint8_t> blob = load_blob(c.tree);
    ASSERT_EQ(fdt_check_header(blob.data()), 0);
    const std::vector<uint8_t> before = blob;
    EXPECT_EQ(dt_pick_memory_start(c.guess, blob.data()), c.expected)
        << c.tree << " guess 0x" << std::hex << c.guess;
    EXPECT_EQ(blob, before) << "the tree must not be written";
    // A tree that is not 8-byte aligned is refused by libfdt (its alignment
    // error), so the guess stands; the magic is still read byte by byte, which
    // UBSan would report as a misaligned word read otherwise.
    for (size_t shift : {1u, 2u, 4u}) {
        std::vector<uint64_t> store(blob.size() / 8 + 2);
        uint8_t* moved = reinterpret_cast<uint8_t*>(store.data()) + shift;
        std::memcpy(moved, blob.data(), blob.size());
        EXPECT_EQ(dt_pick_memory_start(c.guess, moved), c.guess) << c.tree << " at offset " << shift;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Trees, PickMemoryStart,
    ::testing::Values(
        // The guess inside a region is returned at once; both region bounds.
        pick_case{"one_region", 0x60000000, 0x60000000}, pick_case{"one_region", 0x78000000, 0x78000000},
        pick_case{"one_region", 0x58000000, 0x60000000}, pick_case{"one_region", 0x80000000, 0x60000000},
        // Rounded up to 2 MiB; 0 stays 0.
        pick_case{"unaligned_start", 0x00000000, 0x40200000}, pick_case{"zero_start", 0x10000000, 0x00000000},
        // Two address cells: a first cell other than 0 puts the entry above 4 GiB.
        pick_case{"above_4g", 0x00000000, 0x48000000}, pick_case{"range_high", 0x08000000, 0x08000000},
        // Usable range: clips (first entry only), even when the guess is inside a
        // region; no overlap, size 0 keep the guess; a short one is no range.
        pick_case{"range_clips", 0x48000000, 0x80000000}, pick_case{"range_disjoint", 0x08000000, 0x08000000},
        pick_case{"range_empty", 0x08000000, 0x08000000}, pick_case{"range_short", 0x08000000, 0x40000000},
        // "velno,usable-memory" replaces "reg", also when it is too short.
        pick_case{"usable_short", 0x08000000, 0x70000000}, pick_case{"usable_first", 0x08000000, 0x30000000},
        // Cell counts: 0 and 3 make the tree unusable; missing or short count as 1.
        pick_case{"size_cells_0", 0x08000000, 0x08000000}, pick_case{"size_cells_3", 0x08000000, 0x08000000},
        pick_case{"address_cells_3", 0x08000000, 0x08000000}, pick_case{"cells_missing", 0x08000000, 0x20000000},
        pick_case{"cells_short", 0x08000000, 0x20000000},
        // Only nodes whose "device_type" is exactly the string "memory" count; a
        // value without its terminating NUL is not read past its end.
        pick_case{"not_memory", 0x08000000, 0x60000000}, pick_case{"type_unterminated", 0x08000000, 0x70000000},
        // A region holding the guess wins over lower regions before and after it;
        // zero-size entries are skipped; the lowest start of all nodes is taken.
        pick_case{"guess_wins", 0x88000000, 0x88000000}, pick_case{"lowest_of_many", 0x08000000, 0x50200000},
        // Trailing partial entries and trailing bytes short of a cell are ignored.
        pick_case{"partial_entry", 0x08000000, 0x20000000},
        // No memory node with regions: the guess stands.
        pick_case{"no_memory", 0x08000000, 0x08000000},
        // A start in the topmost 2 MiB would round up to 0: the guess stands.
        pick_case{"top_2m", 0x08000000, 0x08000000},
        // A size reaching past 2^64 ends at the top instead of wrapping round.
        pick_case{"huge_size", 0x08000000, 0x08000000}, pick_case{"huge_range", 0x08000000, 0x40000000}),
    [](const ::testing::TestParamInfo<pick_case>& info) {
        char name[64];
        std::snprintf(name, sizeof name, "%s_%08x", info.param.tree, info.param.guess);
        return std::string(name);
    });

TEST(PickMemoryStartInput, NullOrForeignBootDataKeepsGuess) {
    EXPECT_EQ(dt_pick_memory_start(0x60000000, nullptr), 0x60000000u);
    std::vector<uint8_t> blob = load_blob("one_region");
    ASSERT_EQ(dt_pick_memory_start(0x58000000, blob.data()), 0x60000000u);
    // A tagged boot-data list (core tag: size 5 words, tag 0x54410001).
    const uint8_t atags[] = {5, 0, 0, 0, 1, 0, 0x41, 0x54, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(dt_pick_memory_start(0x58000000, atags), 0x58000000u);
    // The magic is read as a big-endian word: a byte-swapped one is foreign.
    std::swap(blob[0], blob[3]);
    std::swap(blob[1], blob[2]);
    EXPECT_EQ(dt_pick_memory_start(0x58000000, blob.data()), 0x58000000u);
}

TEST(PickMemoryStartInput, UnwalkableTreeKeepsGuess) {
    std::vector<uint8_t> blob = load_blob("one_region");
    // Structure block placed past the end of the blob.
    fdt_set_off_dt_struct(blob.data(), static_cast<uint32_t>(blob.size()) + 64);
    EXPECT_EQ(dt_pick_memory_start(0x58000000, blob.data()), 0x58000000u);
    // A version libfdt does not read.
    blob = load_blob("one_region");
    fdt_set_version(blob.data(), 1);
    fdt_set_last_comp_version(blob.data(), 1);
    EXPECT_EQ(dt_pick_memory_start(0x58000000, blob.data()), 0x58000000u);
}

TEST(RootCellCount, ValueOrOne) {
    struct row {
        const char* tree;
        const char* name;
        uint32_t expected;
    };
    const row rows[] = {
        {"above_4g", "#address-cells", 2}, {"above_4g", "#size-cells", 2},    {"size_cells_3", "#size-cells", 3},
        {"size_cells_0", "#size-cells", 0}, {"cells_missing", "#size-cells", 1}, {"cells_short", "#address-cells", 1},
    };
    for (const row& r : rows) {
        const std::vector<uint8_t> blob = load_blob(r.tree);
        EXPECT_EQ(dt_root_cell_count(blob.data(), r.name), r.expected) << r.tree << " " << r.name;
    }
}

TEST(ReadCellsU64, OneOrTwoBigEndianCells) {
    const uint8_t cells[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(dt_read_cells_u64(cells, 1), 0x12345678u);
    EXPECT_EQ(dt_read_cells_u64(cells, 2), 0x123456789abcdef0u);
    EXPECT_EQ(dt_read_cells_u64(cells, 3), 0x123456789abcdef0u);
    EXPECT_EQ(dt_read_cells_u64(cells + 1, 2), 0x3456789abcdef0ffu);
    EXPECT_EQ(dt_read_cells_u64(cells + 8, 1), 0xffffffffu);
}

}  // namespace
