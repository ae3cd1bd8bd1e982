// Page routines and the configuration-table lookup against the fake firmware:
// the limit and page-count arithmetic of alloc_pages_below and
// free_pages_of_size, alloc_lowest_fit over maps in the firmware's order
// (served through the fake's GetMemoryMap), and find_config_table.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "config_table.h"
#include "memory_map.h"
#include "pages.h"
#include "fixture.h"

using fakefw::svc;

namespace {

constexpr uint32_t UNTOUCHED = 0x5a5a5a5a;

class Pages : public fake_firmware_test {
protected:
    uint32_t base() { return static_cast<uint32_t>(fw().ram_base()); }

    // The next fetch of the memory map (sizing call and read) sees these
    // descriptors, in this order, at the fake's descriptor size.
    void serve_map(const std::vector<EFI_MEMORY_DESCRIPTOR>& map) {
        unsigned sizing = fw().count(svc::GetMemoryMap) + 1;
        UINTN stride = fw().descriptor_size();
        UINTN bytes = static_cast<UINTN>(map.size() * stride);
        fw().after_call(svc::GetMemoryMap, sizing, [bytes](fakefw::call_context& c) {
            *c.arg_ptr<UINTN>(0) = bytes;
        });
        fw().after_call(svc::GetMemoryMap, sizing + 1, [map, stride, bytes](fakefw::call_context& c) {
            if (c.status != EFI_SUCCESS) return;
            uint8_t* out = c.arg_ptr<uint8_t>(1);
            for (size_t i = 0; i < map.size(); ++i) {
                std::memset(out + i * stride, 0, stride);
                std::memcpy(out + i * stride, &map[i], sizeof(EFI_MEMORY_DESCRIPTOR));
            }
            *c.arg_ptr<UINTN>(0) = bytes;
        });
    }

    static EFI_MEMORY_DESCRIPTOR region(UINT32 type, uint64_t start, uint64_t pages,
                                       uint64_t attribute = EFI_MEMORY_WB) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = type;
        d.PhysicalStart = start;
        d.NumberOfPages = pages;
        d.Attribute = attribute;
        return d;
    }

    // The AllocatePages calls of the search: (address asked for, pages).
    std::vector<std::pair<uint64_t, uint64_t>> placement_attempts() {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const fakefw::call& c : fw().calls_of(svc::AllocatePages)) {
            EXPECT_EQ(c.args[0], static_cast<uint64_t>(AllocateAddress));
            EXPECT_EQ(c.args[1], static_cast<uint64_t>(EfiLoaderData));
            out.emplace_back(recorded_address_[c.nth], c.args[2]);
        }
        return out;
    }

    // Records the address each of the next AllocatePages calls asks for
    // (AllocateAddress leaves it in place).
    void record_addresses(unsigned calls) {
        unsigned first = fw().count(svc::AllocatePages) + 1;
        for (unsigned n = first; n < first + calls; ++n) {
            fw().after_call(svc::AllocatePages, n, [this, n](fakefw::call_context& c) {
                recorded_address_[n] = *c.arg_ptr<uint64_t>(3);
            });
        }
    }

    std::map<unsigned, uint64_t> recorded_address_;
};

// ---------------------------------------------------------------------------
// alloc_pages_below

// What the firmware is asked for: pages rounded up, and the address limit at
// the last byte of the highest whole page at or below the given address. The
// call is failed, so the limit it was given is still in place for the hook.
TEST_F(Pages, AllocPagesBelowAsksForWholePagesUnderThePageAlignedLimit) {
    struct limit_case {
        uint32_t size;
        uint32_t highest;
        uint64_t pages;
        uint64_t limit;
    };
    const limit_case cases[] = {
        {1, 0xffffffffu, 1, 0xffffffffu},
        {4096, 0xffffffffu, 1, 0xffffffffu},
        {4097, 0xffffffffu, 2, 0xffffffffu},
        {0x200000, 0x20000000u, 0x200, 0x1fffffffu},
        {0x200000, 0x1fffffffu, 0x200, 0x1fffffffu},
        {0x1000, 0x20000fffu, 1, 0x20000fffu},
        {0x1000, 0x20000ffeu, 1, 0x1fffffffu},
        {0x1000, 0xfffu, 1, 0xfffu},
        {0xffffffffu, 0xffffffffu, 0x100000, 0xffffffffu},  // no wrap to 0 pages
        {0xfffff001u, 0xffffffffu, 0x100000, 0xffffffffu},
        {0xfffff000u, 0xffffffffu, 0xfffff, 0xffffffffu},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "size 0x" << c.size << " highest 0x" << c.highest);
        start_firmware();
        uint64_t limit_seen = 0;
        fw().fail_call(svc::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
        fw().after_call(svc::AllocatePages, 1, [&limit_seen](fakefw::call_context& ctx) {
            limit_seen = *ctx.arg_ptr<uint64_t>(3);
        });
        uint32_t address = UNTOUCHED;
        EXPECT_EQ(alloc_pages_below(c.size, &address, c.highest), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(address, UNTOUCHED);
        std::vector<fakefw::call> calls = fw().calls_of(svc::AllocatePages);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args[0], static_cast<uint64_t>(AllocateMaxAddress));
        EXPECT_EQ(calls[0].args[1], static_cast<uint64_t>(EfiLoaderData));
        EXPECT_EQ(calls[0].args[2], c.pages);
        EXPECT_EQ(limit_seen, c.limit);
    }
}

// A limit below the end of the first page leaves no page to ask for: the
// rounding would otherwise wrap to 0xffffffff and lift the limit entirely.
TEST_F(Pages, AllocPagesBelowTheFirstPageIsNotFound) {
    for (uint32_t highest : {0u, 1u, 0x800u, 0xffeu}) {
        SCOPED_TRACE(highest);
        uint32_t address = UNTOUCHED;
        EXPECT_EQ(alloc_pages_below(4096, &address, highest), EFI_NOT_FOUND);
        EXPECT_EQ(address, UNTOUCHED);
        EXPECT_EQ(fw().count(svc::AllocatePages), 0u);
    }
}

TEST_F(Pages, AllocPagesBelowHandsOutTheFirmwaresPages) {
    // Under no limit, and under a limit inside RAM that the fake (which
    // allocates from the top) reaches exactly.
    uint32_t address = UNTOUCHED;
    ASSERT_EQ(alloc_pages_below(0x2001, &address, 0xffffffffu), EFI_SUCCESS);
    keep_pages(address, 3);
    EXPECT_EQ(address % EFI_PAGE_SIZE, 0u);
    EXPECT_GE(address, base());
    EXPECT_LE(address + 3 * EFI_PAGE_SIZE, fw().ram_base() + fw().ram_bytes());

    uint32_t low = UNTOUCHED;
    uint32_t highest = base() + 0x107ff;  // last whole page ends at base + 0x10000
    ASSERT_EQ(alloc_pages_below(0x3000, &low, highest), EFI_SUCCESS);
    keep_pages(low, 3);
    EXPECT_EQ(low, base() + 0x10000 - 0x3000);
    for (const fakefw::page_range& r : fw().allocated_pages()) {
        EXPECT_EQ(r.type, EfiLoaderData);
    }
}

// ---------------------------------------------------------------------------
// free_pages_of_size

TEST_F(Pages, FreePagesOfSizeGivesBackWholePages) {
    struct free_case {
        uint32_t size;
        uint64_t pages;
    };
    const free_case cases[] = {{1, 1}, {4095, 1}, {4096, 1}, {4097, 2}, {0x10000, 16}, {0x10001, 17}};
    for (const free_case& c : cases) {
        SCOPED_TRACE(c.size);
        start_firmware();
        EFI_PHYSICAL_ADDRESS a = 0;
        ASSERT_EQ(fw().boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, c.pages, &a),
                  EFI_SUCCESS);
        fw().clear_log();
        free_pages_of_size(c.size, static_cast<uint32_t>(a));
        std::vector<fakefw::call> calls = fw().calls_of(svc::FreePages);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args[0], a);
        EXPECT_EQ(calls[0].args[1], c.pages);
        EXPECT_EQ(calls[0].status, EFI_SUCCESS);
        EXPECT_EQ(fw().allocated_page_count(), 0u);
    }
}

TEST_F(Pages, FreePagesOfSizeZeroCallsNothingAndLargeSizesDoNotWrap) {
    free_pages_of_size(0, base());
    EXPECT_TRUE(fw().calls().empty());

    // 0xffffffff bytes are 0x100000 pages, not 0: the firmware refuses the
    // range, which the routine does not pass on.
    free_pages_of_size(0xffffffffu, base());
    std::vector<fakefw::call> calls = fw().calls_of(svc::FreePages);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], base());
    EXPECT_EQ(calls[0].args[1], 0x100000u);
}

// ---------------------------------------------------------------------------
// alloc_lowest_fit

struct fit_case {
    const char* what;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;  // starts relative to RAM base (see offset_map)
    uint32_t size;
    uint32_t alignment;
    uint32_t lowest;  // relative to RAM base
    int64_t expected; // relative to RAM base; -1: EFI_NOT_FOUND
    unsigned attempts;
};

EFI_MEMORY_DESCRIPTOR rel(UINT32 type, uint64_t start, uint64_t pages, uint64_t attr = EFI_MEMORY_WB) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    d.Attribute = attr;
    return d;
}

constexpr UINT32 CONV = EfiConventionalMemory;
constexpr uint64_t MIB = 0x100000;

TEST_F(Pages, AllocLowestFitTakesTheFirstFittingRegionInMapOrder) {
    const fit_case cases[] = {
        {"lowest address inside the region, rounded up to the page",
         {rel(CONV, 0x1000, 0x800)}, 0x3000, 0x1000, 0x5123, 0x6000, 1},
        {"alignment 0 means 4096", {rel(CONV, 0x1000, 0x800)}, 0x1000, 0, 0x1123, 0x2000, 1},
        {"alignment 1 means 4096", {rel(CONV, 0x1000, 0x800)}, 0x1000, 1, 0x1123, 0x2000, 1},
        {"alignment 0x800 means 4096", {rel(CONV, 0x1000, 0x800)}, 0x1000, 0x800, 0x1123, 0x2000, 1},
        {"2 MiB alignment", {rel(CONV, 0x1000, 0x800)}, 0x1000, 0x200000, 0, 0x200000, 1},
        {"region below the lowest address", {rel(CONV, 0, 0x2000)}, 0x1000, 0x1000, 0x400000, 0x400000, 1},
        {"aligned start leaves too little room: next region",
         {rel(CONV, 0x1000, 0x200), rel(CONV, 0x400000, 0x400)}, 0x100000, 0x200000, 0, 0x400000, 1},
        {"region that ends exactly at the block's end",
         {rel(CONV, 0x3000, 0x3)}, 0x3000, 0x1000, 0, 0x3000, 1},
        {"region one page short", {rel(CONV, 0x3000, 0x2), rel(CONV, 0x10000, 3)}, 0x3000, 0x1000, 0,
         0x10000, 1},
        {"non-conventional and hot-pluggable regions passed over",
         {rel(EfiLoaderData, 0x0, 0x100), rel(EfiBootServicesData, 0x100000, 0x100),
          rel(CONV, 0x200000, 0x100, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE),
          rel(CONV, 0x300000, 0x100)},
         0x1000, 0x1000, 0, 0x300000, 1},
        {"earlier descriptor with the higher address wins",
         {rel(CONV, 0x800000, 0x100), rel(CONV, 0x100000, 0x100)}, 0x1000, 0x1000, 0, 0x800000, 1},
        {"size rounded up to whole pages",
         {rel(CONV, 0x1000, 1), rel(CONV, 0x100000, 2)}, 0x1001, 0x1000, 0, 0x100000, 1},
        {"nothing fits", {rel(CONV, 0x1000, 0x10), rel(EfiLoaderCode, 0x100000, 0x1000)}, 0x20000, 0x1000,
         0, -1, 0},
        {"empty map", {}, 0x1000, 0x1000, 0, -1, 0},
    };
    for (const fit_case& c : cases) {
        SCOPED_TRACE(c.what);
        start_firmware();
        std::vector<EFI_MEMORY_DESCRIPTOR> map = c.map;
        for (EFI_MEMORY_DESCRIPTOR& d : map) d.PhysicalStart += fw().ram_base();
        serve_map(map);
        record_addresses(4);
        uint32_t address = UNTOUCHED;
        EFI_STATUS status = alloc_lowest_fit(c.size, c.alignment, &address, base() + c.lowest);
        std::vector<std::pair<uint64_t, uint64_t>> attempts = placement_attempts();
        EXPECT_EQ(attempts.size(), c.attempts);
        if (c.expected < 0) {
            EXPECT_EQ(status, EFI_NOT_FOUND);
            EXPECT_EQ(address, UNTOUCHED);
        } else {
            ASSERT_EQ(status, EFI_SUCCESS);
            EXPECT_EQ(address, base() + static_cast<uint64_t>(c.expected));
            uint64_t pages = (c.size + 0xfffull) / 0x1000;
            ASSERT_FALSE(attempts.empty());
            EXPECT_EQ(attempts.back().first, address);
            EXPECT_EQ(attempts.back().second, pages);
            keep_pages(address, pages);
        }
        // The private map record is of type EfiLoaderData and freed again.
        std::vector<fakefw::call> pools = fw().calls_of(svc::AllocatePool);
        ASSERT_EQ(pools.size(), 1u);
        EXPECT_EQ(pools[0].args[0], static_cast<uint64_t>(EfiLoaderData));
        EXPECT_EQ(fw().count(svc::FreePool), 1u);
        EXPECT_EQ(fw().count(svc::InstallConfigurationTable), 0u);
    }
}

// The firmware refusing a placement (pages outside its RAM, or already
// taken) moves the search on to the next descriptor.
TEST_F(Pages, AllocLowestFitMovesOnWhenThePlacementIsRefused) {
    EFI_PHYSICAL_ADDRESS taken = 0;
    ASSERT_EQ(fw().boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &taken), EFI_SUCCESS);
    keep_pages(taken, 4);
    fw().clear_log();
    uint64_t outside = fw().ram_base() + fw().ram_bytes() + 16 * MIB;
    serve_map({region(CONV, outside, 0x100), region(CONV, taken, 4),
               region(CONV, fw().ram_base() + 0x10000, 0x10)});
    record_addresses(4);
    uint32_t address = UNTOUCHED;
    ASSERT_EQ(alloc_lowest_fit(0x4000, 0x1000, &address, 0), EFI_SUCCESS);
    keep_pages(address, 4);
    EXPECT_EQ(address, base() + 0x10000);
    std::vector<std::pair<uint64_t, uint64_t>> attempts = placement_attempts();
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_EQ(attempts[0].first, outside);
    EXPECT_EQ(attempts[1].first, taken);
    EXPECT_EQ(attempts[2].first, base() + 0x10000u);
    EXPECT_NE(fw().calls_of(svc::AllocatePages)[0].status, EFI_SUCCESS);
    EXPECT_NE(fw().calls_of(svc::AllocatePages)[1].status, EFI_SUCCESS);

    // Every candidate refused: EFI_NOT_FOUND, nothing kept.
    start_firmware();
    uint64_t outside2 = fw().ram_base() + fw().ram_bytes() + 16 * MIB;
    serve_map({region(CONV, outside2, 0x100), region(CONV, outside2 + 0x200000, 0x100)});
    address = UNTOUCHED;
    EXPECT_EQ(alloc_lowest_fit(0x1000, 0x1000, &address, 0), EFI_NOT_FOUND);
    EXPECT_EQ(address, UNTOUCHED);
    EXPECT_EQ(fw().count(svc::AllocatePages), 2u);
}

// A block that would not lie wholly below 4 GiB cannot be described by the
// 32-bit address the caller gets: such regions are passed over without asking
// the firmware, and the search goes on below 4 GiB.
TEST_F(Pages, AllocLowestFitPassesOverRegionsAbove4GiB) {
    serve_map({region(CONV, 0x100000000ull, 0x10000),
               region(CONV, 0x180000000ull, 0x100),
               region(CONV, 0xffffe000ull, 0x100),  // starts below, block would cross 4 GiB
               region(CONV, 0xfffffffff000ull, 0x1000000),
               region(CONV, 0xfffffffffffff000ull, 4),  // rounding up would wrap past 2^64
               region(CONV, fw().ram_base() + 0x20000, 0x10)});
    record_addresses(4);
    uint32_t address = UNTOUCHED;
    ASSERT_EQ(alloc_lowest_fit(0x3000, 0x1000, &address, 0), EFI_SUCCESS);
    keep_pages(address, 3);
    EXPECT_EQ(address, base() + 0x20000);
    EXPECT_EQ(fw().count(svc::AllocatePages), 1u);

    // Nothing below 4 GiB: not found, and no truncated address handed out.
    start_firmware();
    serve_map({region(CONV, 0x100000000ull, 0x10000), region(CONV, 0x1fffff000ull, 0x10000)});
    address = UNTOUCHED;
    EXPECT_EQ(alloc_lowest_fit(0x1000, 0x1000, &address, 0), EFI_NOT_FOUND);
    EXPECT_EQ(address, UNTOUCHED);
    EXPECT_EQ(fw().count(svc::AllocatePages), 0u);
}

// A start that rounds up to 4 GiB itself is no 32-bit address either, even
// for a block of no pages: the firmware is not asked, and address 0 (the cut
// 2^32) is never handed out as a success. The placement call is made to
// answer success, as a firmware that takes a request for 0 pages would.
TEST_F(Pages, AllocLowestFitNeverHandsOutAStartThatRoundsTo4GiB) {
    struct top_case {
        const char* what;
        uint64_t region_start;
        uint64_t region_pages;
        uint32_t alignment;
        uint32_t lowest;
    };
    const top_case cases[] = {
        {"lowest address in the top page", 0xfffff000ull, 1, 0x1000, 0xfffff001u},
        {"alignment past the region's start", 0xf0001000ull, 0xffff, 0x10000000, 0},
    };
    for (const top_case& c : cases) {
        SCOPED_TRACE(c.what);
        start_firmware();
        serve_map({region(CONV, c.region_start, c.region_pages)});
        fw().rewrite_status(svc::AllocatePages, 1, EFI_SUCCESS);
        uint32_t address = UNTOUCHED;
        EXPECT_EQ(alloc_lowest_fit(0, c.alignment, &address, c.lowest), EFI_NOT_FOUND);
        EXPECT_EQ(address, UNTOUCHED);
        EXPECT_EQ(fw().count(svc::AllocatePages), 0u);
    }
}

// Sizes that would wrap when rounded to pages are not shrunk to nothing.
TEST_F(Pages, AllocLowestFitDoesNotWrapTheSize) {
    for (uint32_t size : {0xffffffffu, 0xfffff001u}) {
        SCOPED_TRACE(size);
        start_firmware();
        uint32_t address = UNTOUCHED;
        EXPECT_EQ(alloc_lowest_fit(size, 0x1000, &address, 0), EFI_NOT_FOUND);
        EXPECT_EQ(address, UNTOUCHED);
        EXPECT_EQ(fw().count(svc::AllocatePages), 0u);
    }
}

// The firmware's descriptor size is the stride, whatever it is; the fake
// writes its own map at that stride. The first region is firmware code, the
// second hot-pluggable: a wrong stride misreads them.
TEST_F(Pages, AllocLowestFitWalksTheMapAtTheFirmwaresStride) {
    for (UINTN stride : {40u, 44u, 48u, 64u, 72u, 136u}) {
        SCOPED_TRACE(stride);
        fakefw::options opts;
        opts.descriptor_size = stride;
        start_firmware(opts);
        fw().set_ram_type(0, 16, EfiRuntimeServicesCode);
        fw().set_ram_type(16 * EFI_PAGE_SIZE, 16, EfiConventionalMemory,
                          EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE);
        uint32_t address = UNTOUCHED;
        ASSERT_EQ(alloc_lowest_fit(0x5000, 0x1000, &address, 0), EFI_SUCCESS);
        keep_pages(address, 5);
        EXPECT_EQ(address, base() + 32 * EFI_PAGE_SIZE);
    }
}

// A stride below the descriptor's size (0 included) is refused before the
// map is divided by it; the division's stop is never reached.
TEST_F(Pages, AllocLowestFitRefusesADescriptorSizeBelowTheMinimum) {
    for (uint32_t stride : {0u, 8u, 39u}) {
        SCOPED_TRACE(stride);
        start_firmware();
        fw().rewrite_out_u32(svc::GetMemoryMap, 2, 3, stride);
        uint32_t address = UNTOUCHED;
        EXPECT_EQ(alloc_lowest_fit(0x1000, 0x1000, &address, 0), EFI_LOAD_ERROR);
        EXPECT_EQ(address, UNTOUCHED);
        EXPECT_EQ(fw().count(svc::AllocatePages), 0u);
        EXPECT_EQ(fw().count(svc::FreePool), 1u);
    }
}

// A read that reports more bytes than the record holds is walked only as far
// as the record goes (the fake's pool block ends at a guard page).
TEST_F(Pages, AllocLowestFitStaysInsideTheRecord) {
    fw().set_ram_type(0, fw().ram_bytes() / EFI_PAGE_SIZE, EfiBootServicesData);
    fw().rewrite_out_u32(svc::GetMemoryMap, 2, 0, 0x7ffffff0u);
    uint32_t address = UNTOUCHED;
    EXPECT_EQ(alloc_lowest_fit(0x1000, 0x1000, &address, 0), EFI_NOT_FOUND);
    EXPECT_EQ(address, UNTOUCHED);
}

TEST_F(Pages, AllocLowestFitPassesOnTheMapFailure) {
    struct map_failure {
        svc service;
        unsigned nth;
        EFI_STATUS injected;
        EFI_STATUS expected;
    };
    const map_failure cases[] = {
        {svc::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
        {svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        {svc::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    };
    for (const map_failure& c : cases) {
        SCOPED_TRACE(fakefw::svc_name(c.service));
        start_firmware();
        fw().fail_call(c.service, c.nth, c.injected);
        uint32_t address = UNTOUCHED;
        EXPECT_EQ(alloc_lowest_fit(0x1000, 0x1000, &address, 0), c.expected);
        EXPECT_EQ(address, UNTOUCHED);
        EXPECT_EQ(fw().count(svc::AllocatePages), 0u);
    }
}

// ---------------------------------------------------------------------------
// find_config_table

class ConfigTable : public fake_firmware_test {
protected:
    void use_tables(std::vector<EFI_CONFIGURATION_TABLE>& tables) {
        saved_count_ = system_table_ptr->NumberOfTableEntries;
        saved_array_ = system_table_ptr->ConfigurationTable;
        system_table_ptr->NumberOfTableEntries = static_cast<UINTN>(tables.size());
        system_table_ptr->ConfigurationTable = tables.empty() ? nullptr : tables.data();
    }
    void TearDown() override {
        if (saved_set_()) {
            system_table_ptr->NumberOfTableEntries = saved_count_;
            system_table_ptr->ConfigurationTable = saved_array_;
        }
        fake_firmware_test::TearDown();
    }
    bool saved_set_() const { return saved_count_ != UINTN(-1); }
    UINTN saved_count_ = UINTN(-1);
    EFI_CONFIGURATION_TABLE* saved_array_ = nullptr;
};

const EFI_GUID GUID_A = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};
const EFI_GUID GUID_B = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01}};
const EFI_GUID GUID_C = {0x11223345, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};

TEST_F(ConfigTable, LooksUpTheFirstEntryWithTheGuid) {
    int a1 = 0, a2 = 0, b = 0, c = 0;
    std::vector<EFI_CONFIGURATION_TABLE> none;
    use_tables(none);
    EXPECT_EQ(find_config_table(GUID_A), nullptr);

    std::vector<EFI_CONFIGURATION_TABLE> tables = {
        {GUID_B, &b}, {GUID_A, &a1}, {GUID_C, &c}, {GUID_A, &a2}};
    use_tables(tables);
    EXPECT_EQ(find_config_table(GUID_A), &a1);
    EXPECT_EQ(find_config_table(GUID_B), &b);
    EXPECT_EQ(find_config_table(GUID_C), &c);
    const EFI_GUID other = {0x11223344, 0x5566, 0x7789, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00}};
    EXPECT_EQ(find_config_table(other), nullptr);

    // Only the count bounds the walk: an entry past it is not looked at.
    system_table_ptr->NumberOfTableEntries = 1;
    EXPECT_EQ(find_config_table(GUID_A), nullptr);
    EXPECT_EQ(find_config_table(GUID_B), &b);
    EXPECT_TRUE(fw().calls().empty());
}

}  // namespace
