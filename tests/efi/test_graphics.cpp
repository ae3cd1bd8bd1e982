// Graphics output against the fake firmware and fake graphics output
// instances: the framebuffer table byte by byte, the choice of the instance,
// the mode choice for every request kind with its messages, the mode list and
// its wait, the key wait itself, and every allocation and firmware call that
// can fail (the ledger check catches what a failure leaks, also the mode
// records QueryMode hands out).
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console.h"
#include "fake_gop.h"
#include "graphics.h"
#include "fixture.h"
#include "video.h"

using fakefw::fake_gop;
using fakefw::gop_mode;
using fakefw::svc;

namespace {

const EFI_GUID DISPLAY_INFO_GUID = {0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
const EFI_GUID GOP_GUID = {0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};

// Virtual time is counted in units of 100 ns, so 10 s is 10 * 10,000,000 = 100,000,000 units.
constexpr uint64_t TEN_SECONDS_100NS = 100000000ull;

gop_mode bgr(uint32_t w, uint32_t h, uint32_t ppsl = 0) {
    return gop_mode{w, h, PixelBlueGreenRedReserved8BitPerColor, {}, ppsl};
}
gop_mode rgb(uint32_t w, uint32_t h, uint32_t ppsl = 0) {
    return gop_mode{w, h, PixelRedGreenBlueReserved8BitPerColor, {}, ppsl};
}
gop_mode masks(uint32_t w, uint32_t h, uint32_t r, uint32_t g, uint32_t b, uint32_t x, uint32_t ppsl = 0) {
    return gop_mode{w, h, PixelBitMask, {r, g, b, x}, ppsl};
}
gop_mode blt(uint32_t w, uint32_t h) {
    return gop_mode{w, h, PixelBltOnly, {}, 0};
}
// Takes the format as a plain number so that a test can hand out values the enumeration does not
// name, such as 9, which has to be treated as unusable.
gop_mode with_format(uint32_t w, uint32_t h, uint32_t format) {
    return gop_mode{w, h, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(format), {}, 0};
}

video_request request_none() { return video_request{VIDEO_REQUEST_NONE, 0, 0, 0, 0}; }
video_request request_mode(uint32_t n) { return video_request{VIDEO_REQUEST_MODE_NUMBER, n, 0, 0, 0}; }
// The defaults leave format and depth open: -1 accepts either colour order and 0 accepts each
// depth. A format that is given uses the firmware's own numbering, 0 for RGB and 1 for BGR.
video_request request_resolution(uint32_t w, uint32_t h, int32_t format = -1, uint8_t bpp = 0) {
    return video_request{VIDEO_REQUEST_RESOLUTION, w, h, format, bpp};
}
video_request request_auto() { return video_request{VIDEO_REQUEST_AUTO, 0, 0, 0, 0}; }
video_request request_list() { return video_request{VIDEO_REQUEST_LIST, 0, 0, 0, 0}; }

// The 64 bytes as the kernel reads them, little-endian at fixed offsets.
struct table_bytes {
    // Stays empty when no table was installed. The readers go through at(), so a read from an
    // empty copy throws and fails the test instead of running past the end.
    std::vector<uint8_t> b;
    uint8_t u8(size_t o) const { return b.at(o); }
    // The shift binds tighter than the OR, so the second byte becomes the high one: bytes 0x00
    // 0x04 read as 0x0400 = 1024.
    uint16_t u16(size_t o) const { return static_cast<uint16_t>(b.at(o) | b.at(o + 1) << 8); }
    // Each byte is widened to unsigned 32 bits before its shift. Without the cast the top byte
    // would be shifted as a signed int, and a value of 0x80 or more would reach the sign bit, as
    // it does for the framebuffer base 0x80000000.
    uint32_t u32(size_t o) const {
        return static_cast<uint32_t>(b.at(o)) | static_cast<uint32_t>(b.at(o + 1)) << 8 |
               static_cast<uint32_t>(b.at(o + 2)) << 16 | static_cast<uint32_t>(b.at(o + 3)) << 24;
    }
};

// The tests compare the whole console text with these strings, including prefix and CRLF, so a
// reworded message or an additional line fails them.
const char ERR_INVALID[] = "EFI stub: ERROR: Requested mode is invalid\r\n";
const char ERR_NO_INFO[] = "EFI stub: ERROR: Couldn't get mode information\r\n";
const char ERR_FORMAT[] = "EFI stub: ERROR: Invalid PixelFormat\r\n";
const char ERR_NOT_FOUND[] = "EFI stub: ERROR: Couldn't find requested mode\r\n";
const char ERR_SET_MODE[] = "EFI stub: ERROR: Failed to set requested mode\r\n";
const char ERR_KEY[] = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";

// Fixture for the tests that need firmware. It owns the fake graphics instances and the table of
// the latest run, and it restores the two globals the tests change, the video request and the log
// threshold, so that no test sees the settings of another.
class Graphics : public fake_firmware_test {
protected:
    void SetUp() override {
        fake_firmware_test::SetUp();
        saved_request_ = video_mode_request;
        saved_threshold_ = log_threshold;
        video_mode_request = request_none();
    }
    void TearDown() override {
        // The instances were built on fw(), so they are destroyed before the base class takes its
        // turn at tearing down.
        gops_.clear();
        video_mode_request = saved_request_;
        log_threshold = saved_threshold_;
        fake_firmware_test::TearDown();
    }

    // The returned reference stays valid while further instances are added, because the vector
    // moves only the owning pointers and not the objects. It dangles after gops_.clear(), which
    // the table-driven tests call at the start of each row.
    fake_gop& add_gop(std::vector<gop_mode> modes, uint32_t current, uint64_t base = 0x80000000u) {
        gops_.push_back(std::make_unique<fake_gop>(fw(), std::move(modes), current, base));
        return *gops_.back();
    }

    // What the boot sequence does: the sizing call, the table, the setup,
    // and the release of the table when the setup fails.
    EFI_STATUS run(const video_request& request) {
        // Needs at least one instance, since the sizing call is expected to answer "buffer too
        // small" and not "not found". That call is also LocateHandle number 1, so a test that
        // wants to fail the lookup made by the setup has to name number 2.
        video_mode_request = request;
        UINTN size = 0;
        EFI_GUID guid = GOP_GUID;
        EXPECT_EQ(fw().boot_services()->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr),
                  EFI_BUFFER_TOO_SMALL);
        return run_sized(static_cast<uint32_t>(size));
    }

    // Split from run() so that a test can change the set of handles between the sizing call and
    // the setup, and so pass a size that no longer fits.
    EFI_STATUS run_sized(uint32_t size) {
        table_ = display_info_table_create();
        EXPECT_NE(table_, nullptr);
        if (table_ == nullptr) return EFI_OUT_OF_RESOURCES;
        // Cleared after the table is created and before the setup starts, so console() holds only
        // what the setup printed. This also lets one test call run() twice and compare each output
        // by itself.
        fw().clear_console();
        EFI_STATUS status = setup_graphics_output(table_, GOP_GUID, size);
        // On failure the table is released and table_ reset, which is why the failure tests can
        // expect no installed table. On success the table has to outlive the call, so it is handed
        // to keep_pool() to be left out of the leak check.
        if (status != EFI_SUCCESS) {
            display_info_table_release(table_);
            table_ = nullptr;
        } else {
            keep_pool(table_);
        }
        return status;
    }

    // The installed table; its allocation checked (64 bytes of ACPI
    // reclaim pool).
    table_bytes installed() {
        table_bytes t;
        void* p = fw().find_config_table(DISPLAY_INFO_GUID);
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(p, table_);
        // The expectations above have already failed the test at this point. The early return only
        // avoids copying 64 bytes from a null pointer.
        if (p == nullptr) return t;
        const fakefw::pool_block* block = fw().find_pool_block(p);
        EXPECT_NE(block, nullptr);
        if (block != nullptr) {
            EXPECT_EQ(block->type, EfiACPIReclaimMemory);
            EXPECT_EQ(block->size, 64u);
        }
        const uint8_t* b = static_cast<const uint8_t*>(p);
        t.b.assign(b, b + 64);
        return t;
    }

    // Holds the text since the last clear_console(), which run_sized() calls just before the
    // setup.
    std::string console() const { return fw().console_ascii(); }

    std::vector<std::unique_ptr<fake_gop>> gops_;
    display_info_table* table_ = nullptr;
    video_request saved_request_{};
    int32_t saved_threshold_ = 7;
};

// ---------------------------------------------------------------------------
// Masks and bits per pixel

TEST(GraphicsMasks, PositionAndWidth) {
    // Position is the lowest set bit and size is the distance from the lowest to the highest set
    // bit, both included. For 0x00810000 these are bits 16 and 23, so the size is 23 - 16 + 1 = 8
    // although only two bits are set. A mask of 0 has to give 0 and 0.
    struct row {
        uint32_t mask;
        uint8_t position;
        uint8_t size;
    };
    const row rows[] = {
        {0, 0, 0},          {0xf800, 11, 5},       {0x07e0, 5, 6},       {0x001f, 0, 5},
        {0x1, 0, 1},        {0x80000000u, 31, 1},  {0xffffffffu, 0, 32}, {0x00ff0000, 16, 8},
        {0x00810000, 16, 8},  // a mask with holes counts them
        {0xff000000u, 24, 8},
    };
    for (const row& r : rows) {
        // Filled with a value no row expects, so a function that returns early for a zero mask
        // without writing its outputs is caught.
        uint8_t position = 0xaa;
        uint8_t size = 0xaa;
        mask_position_and_width(r.mask, &position, &size);
        EXPECT_EQ(position, r.position) << std::hex << r.mask;
        EXPECT_EQ(size, r.size) << std::hex << r.mask;
    }
}

// Only the bit-mask format looks at the masks; the other formats, even unknown ones, count as 32.
// For bit masks the result is the span over all four together: 0x3f0 and 0xf0 cover bits 4 to 9,
// which gives 6, and not 6 + 4.
TEST(GraphicsMasks, BitsPerPixel) {
    struct row {
        uint32_t format, r, g, b, x;
        uint8_t bpp;
    };
    const row rows[] = {
        {PixelRedGreenBlueReserved8BitPerColor, 0, 0, 0, 0, 32},
        {PixelBlueGreenRedReserved8BitPerColor, 0xf800, 0, 0, 0, 32},  // masks ignored
        {PixelBltOnly, 0, 0, 0, 0, 32},
        {7, 0, 0, 0, 0, 32},
        {PixelBitMask, 0xf800, 0x07e0, 0x001f, 0, 16},
        {PixelBitMask, 0, 0, 0, 0, 0},
        {PixelBitMask, 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000u, 32},
        {PixelBitMask, 0x00ff0000, 0x0000ff00, 0x000000ff, 0, 24},
        {PixelBitMask, 0x00ff0000, 0, 0x000000ff, 0, 24},      // a gap is counted
        {PixelBitMask, 0x000003f0, 0x000000f0, 0, 0, 6},       // overlapping masks
        {PixelBitMask, 0, 0, 0, 0x00000300, 2},                // span starts at bit 8
    };
    for (const row& r : rows) {
        EXPECT_EQ(bits_per_pixel_of_format(r.format, r.r, r.g, r.b, r.x), r.bpp)
            << r.format << " " << std::hex << r.r << " " << r.g << " " << r.b << " " << r.x;
    }
}

// ---------------------------------------------------------------------------
// The table

TEST_F(Graphics, CreateInstallsZeroedAcpiPoolAndReleaseRemovesIt) {
    display_info_table* t = display_info_table_create();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(fw().find_config_table(DISPLAY_INFO_GUID), t);
    const fakefw::pool_block* block = fw().find_pool_block(t);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->type, EfiACPIReclaimMemory);
    EXPECT_EQ(block->size, 64u);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(t);
    // Pool memory comes with undefined content, so the zeros have to be written by the create
    // function. The setup relies on this for the bytes it does not fill.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;

    fw().clear_log();
    display_info_table_release(t);
    EXPECT_EQ(fw().find_config_table(DISPLAY_INFO_GUID), nullptr);
    // (The log starts afresh; the per-service counts do not.)
    ASSERT_EQ(fw().calls_of(svc::InstallConfigurationTable).size(), 1u);
    // Installing a null pointer under a GUID is how UEFI removes a configuration table entry.
    EXPECT_EQ(fw().calls_of(svc::InstallConfigurationTable)[0].args[1], 0u);
    ASSERT_EQ(fw().calls_of(svc::FreePool).size(), 1u);
    EXPECT_EQ(fw().calls_of(svc::FreePool)[0].args[0], reinterpret_cast<uintptr_t>(t));
    EXPECT_EQ(fw().find_pool_block(t), nullptr);
    // Uninstalled before it was freed: the kernel never sees a freed block.
    EXPECT_LT(call_index(svc::InstallConfigurationTable, 2), call_index(svc::FreePool, 1));
}

TEST_F(Graphics, ReleaseOfNullCallsNothing) {
    fw().clear_log();
    display_info_table_release(nullptr);
    EXPECT_TRUE(fw().calls().empty());
}

// The refused call is still logged, which is how the requested memory type can be checked although
// no block exists. Without a block nothing may be installed either.
TEST_F(Graphics, CreateFailsSilentlyWhenPoolIsRefused) {
    fw().fail_call(svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(display_info_table_create(), nullptr);
    EXPECT_EQ(fw().count(svc::InstallConfigurationTable), 0u);
    EXPECT_EQ(fw().calls_of(svc::AllocatePool)[0].args[0], EfiACPIReclaimMemory);
    EXPECT_EQ(console(), "");
}

// The block is already allocated when the install is refused, so the create function has to free
// it itself: the caller gets only null and has nothing to release.
TEST_F(Graphics, CreateGivesTheBlockBackWhenInstallFails) {
    fw().fail_call(svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(display_info_table_create(), nullptr);
    EXPECT_EQ(fw().count(svc::FreePool), 1u);
    EXPECT_EQ(fw().find_config_table(DISPLAY_INFO_GUID), nullptr);
    EXPECT_EQ(console(), "");
    // The ledger check at the end finds no block left.
}

// The expected numbers follow from mode 1: 1024 pixels per scan line * 4 bytes = 4096 per line,
// and 4096 * 768 = 3145728 for the size. Neither a mode query nor a mode switch is allowed, so the
// values have to come from the mode record of the instance.
TEST_F(Graphics, NoRequestDescribesTheCurrentModeByteForByte) {
    fake_gop& gop = add_gop({rgb(640, 480), bgr(1024, 768, 1024)}, 1, 0x80000000u);
    ASSERT_EQ(run(request_none()), EFI_SUCCESS);
    EXPECT_TRUE(gop.set_calls.empty());
    EXPECT_TRUE(gop.queried.empty());
    table_bytes t = installed();
    ASSERT_EQ(t.b.size(), 64u);
    EXPECT_EQ(t.u8(0x0f), 0x70);
    EXPECT_EQ(t.u16(0x12), 1024);
    EXPECT_EQ(t.u16(0x14), 768);
    EXPECT_EQ(t.u16(0x16), 32);
    EXPECT_EQ(t.u32(0x18), 0x80000000u);
    EXPECT_EQ(t.u32(0x1c), 3145728u);
    EXPECT_EQ(t.u16(0x24), 4096);
    EXPECT_EQ(t.u8(0x26), 8);   // red size
    EXPECT_EQ(t.u8(0x27), 16);  // red position
    EXPECT_EQ(t.u8(0x28), 8);
    EXPECT_EQ(t.u8(0x29), 8);
    EXPECT_EQ(t.u8(0x2a), 8);
    EXPECT_EQ(t.u8(0x2b), 0);
    EXPECT_EQ(t.u8(0x2c), 8);
    EXPECT_EQ(t.u8(0x2d), 24);
    EXPECT_EQ(t.u16(0x32), 1);
    EXPECT_EQ(t.u32(0x36), 1u);
    EXPECT_EQ(t.u32(0x3a), 0u);
    // Every byte the layout does not name stays 0.
    const size_t named[][2] = {{0x0f, 1}, {0x12, 6}, {0x18, 8}, {0x24, 10}, {0x32, 2}, {0x36, 8}};
    // The named ranges add up to 1 + 6 + 8 + 10 + 2 + 8 = 35 bytes, which leaves 29 that have to
    // be 0. A field added to the table needs its offset and length in this list, or its bytes are
    // reported here.
    for (size_t i = 0; i < 64; ++i) {
        bool is_named = false;
        for (const auto& n : named) is_named = is_named || (i >= n[0] && i < n[0] + n[1]);
        if (!is_named) {
            EXPECT_EQ(t.u8(i), 0) << "offset 0x" << std::hex << i;
        }
    }
    EXPECT_EQ(console(), "");
    // The handle buffer was EfiLoaderData of the size the sizing call gave.
    bool found = false;
    // The buffer is gone by the time the setup returns, so it is looked for among the freed
    // blocks. One instance means one handle, hence the size of a single EFI_HANDLE.
    for (const fakefw::pool_block& b : fw().freed_pool_blocks()) {
        found = found || (b.type == EfiLoaderData && b.size == sizeof(EFI_HANDLE));
    }
    EXPECT_TRUE(found);
}

// The line length has to come from the stride and not from the width: 832 * 4 = 3328 bytes, where
// 800 would give 3200. In RGB order red sits at bit 0 and blue at bit 16, the reverse of BGR,
// while the reserved byte stays at bit 24.
TEST_F(Graphics, RgbColoursAndAStrideWiderThanTheWidth) {
    add_gop({rgb(800, 600, 832)}, 0);
    ASSERT_EQ(run(request_none()), EFI_SUCCESS);
    table_bytes t = installed();
    EXPECT_EQ(t.u8(0x26), 8);
    EXPECT_EQ(t.u8(0x27), 0);
    EXPECT_EQ(t.u8(0x29), 8);
    EXPECT_EQ(t.u8(0x2b), 16);
    EXPECT_EQ(t.u8(0x2d), 24);
    EXPECT_EQ(t.u16(0x24), 832 * 4);
    EXPECT_EQ(t.u32(0x1c), 832u * 4 * 600);
}

// The base 0x123456000 is split into 0x23456000 at offset 0x18 and 1 at offset 0x3a. The value at
// 0x36 then changes from 1 to 3; a reader that ignored the second bit would lose the upper half of
// the address.
TEST_F(Graphics, FramebufferAbove4GiBSetsTheHighWordAndCapabilityBit) {
    add_gop({bgr(1024, 768)}, 0, 0x0000000123456000ull);
    ASSERT_EQ(run(request_none()), EFI_SUCCESS);
    table_bytes t = installed();
    EXPECT_EQ(t.u32(0x18), 0x23456000u);
    EXPECT_EQ(t.u32(0x3a), 1u);
    EXPECT_EQ(t.u32(0x36), 3u);
}

// The eight bytes from 0x26 are pairs of size and position for red, green, blue and reserved. The
// sizes give 5 + 6 + 5 + 0 = 16 bits, so a line is 800 * 16 / 8 = 1600 bytes.
TEST_F(Graphics, BitMaskModeTakesItsColoursFromTheMasks) {
    add_gop({masks(800, 600, 0xf800, 0x07e0, 0x001f, 0, 800)}, 0);
    ASSERT_EQ(run(request_none()), EFI_SUCCESS);
    table_bytes t = installed();
    const uint8_t expect[8] = {5, 11, 6, 5, 5, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(t.u8(0x26 + i), expect[i]) << i;
    EXPECT_EQ(t.u16(0x16), 16);
    EXPECT_EQ(t.u16(0x24), 1600);
    EXPECT_EQ(t.u32(0x1c), 1600u * 600);
}

// The table uses another rule than bits_per_pixel_of_format(), which returns 24 for these same
// masks. Using that function here would turn the line length from 1280 into 1920 bytes.
TEST_F(Graphics, BitMaskDepthIsTheSumOfSizesNotTheSpan) {
    // Red and blue with a gap between: span 24, sizes 8 + 8.
    add_gop({masks(640, 480, 0x00ff0000, 0, 0x000000ff, 0, 640)}, 0);
    ASSERT_EQ(run(request_none()), EFI_SUCCESS);
    table_bytes t = installed();
    EXPECT_EQ(t.u16(0x16), 16);
    EXPECT_EQ(t.u16(0x24), 640 * 16 / 8);
    EXPECT_EQ(t.u8(0x28), 0);  // green size
    EXPECT_EQ(t.u8(0x29), 0);  // green position
}

// Width 0x12345 becomes 0x2345 and height 0x10002 becomes 2. The size is then 0x45c0 * 2 = 35712,
// computed from the shortened values and not from the full mode.
TEST_F(Graphics, StoredFieldsKeepTheirLow16Bits) {
    // Line length 70000 * 4 = 280000 = 0x445c0 -> 0x45c0; the size uses the
    // stored line length and height.
    add_gop({bgr(0x12345, 0x10002, 70000)}, 0);
    ASSERT_EQ(run(request_none()), EFI_SUCCESS);
    table_bytes t = installed();
    EXPECT_EQ(t.u16(0x12), 0x2345);
    EXPECT_EQ(t.u16(0x14), 0x0002);
    EXPECT_EQ(t.u16(0x24), 0x45c0);
    EXPECT_EQ(t.u32(0x1c), 0x45c0u * 2);
}

// ---------------------------------------------------------------------------
// Which instance

TEST_F(Graphics, InstanceChoice) {
    // The walk goes through the handles in the order they were added. A usable marked instance
    // ends it at once; otherwise the first usable one is remembered and taken at the end. The mark
    // never makes an unusable mode acceptable, and if nothing usable is found the setup returns
    // EFI_NOT_FOUND.
    struct gop_setup {
        gop_mode mode;
        bool marked;
    };
    struct row {
        const char* name;
        std::vector<gop_setup> gops;
        int chosen;  // index, or -1 for none
    };
    const std::vector<row> rows = {
        {"second marked wins", {{bgr(100, 10), false}, {bgr(200, 20), true}}, 1},
        {"none marked: the first", {{bgr(100, 10), false}, {bgr(200, 20), false}}, 0},
        {"marked but blt-only is passed over", {{blt(100, 10), true}, {bgr(200, 20), false}}, 1},
        {"first that passes is remembered",
         {{with_format(100, 10, 9), true}, {rgb(200, 20), false}, {bgr(300, 30), false}},
         1},
        {"marked third after two plain", {{bgr(100, 10), false}, {bgr(200, 20), false}, {rgb(300, 30), true}}, 2},
        {"the first marked stops the walk", {{bgr(100, 10), true}, {bgr(200, 20), true}}, 0},
        {"none usable", {{blt(100, 10), true}, {with_format(200, 20, 4), false}}, -1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The old instances belong to the previous row's firmware, so they are dropped before it
        // is replaced. The fresh firmware also restarts the call counts, which the rows of the
        // other tables need for their "nth call" failures.
        gops_.clear();
        start_firmware();
        for (const gop_setup& g : r.gops) {
            fake_gop& gop = add_gop({g.mode}, 0);
            if (g.marked) gop.mark_console();
        }
        EFI_STATUS status = run(request_none());
        if (r.chosen < 0) {
            EXPECT_EQ(status, EFI_NOT_FOUND);
            EXPECT_EQ(fw().find_config_table(DISPLAY_INFO_GUID), nullptr);
            continue;
        }
        ASSERT_EQ(status, EFI_SUCCESS);
        // No row uses a width twice, so the stored width tells which instance was described.
        EXPECT_EQ(installed().u16(0x12), r.gops[r.chosen].mode.width);
    }
}

TEST_F(Graphics, HandleWhoseProtocolCannotBeOpenedIsPassedOver) {
    add_gop({bgr(100, 10)}, 0).mark_console();
    add_gop({bgr(200, 20)}, 0);
    // HandleProtocol number 1 is the request for the graphics protocol on the first handle. That
    // instance is marked and would win, so the width of 200 shows that the error skipped it
    // without ending the walk.
    fw().fail_call(svc::HandleProtocol, 1, EFI_UNSUPPORTED);
    ASSERT_EQ(run(request_none()), EFI_SUCCESS);
    EXPECT_EQ(installed().u16(0x12), 200);
}

// Asking for the marker costs a firmware call, and the answer does not matter for an instance that
// cannot be used. The marked blt-only instance therefore accounts for one call and the plain one
// for two.
TEST_F(Graphics, MarkerIsAskedOnlyOfUsableInstances) {
    add_gop({blt(100, 10)}, 0).mark_console();
    fake_gop& plain = add_gop({bgr(200, 20)}, 0);
    ASSERT_EQ(run(request_none()), EFI_SUCCESS);
    std::vector<fakefw::call> hp = fw().calls_of(svc::HandleProtocol);
    // Handle 1: the protocol only; handle 2: the protocol and the marker.
    ASSERT_EQ(hp.size(), 3u);
    EXPECT_EQ(hp[1].args[0], reinterpret_cast<uintptr_t>(plain.handle()));
    EXPECT_EQ(hp[2].args[0], reinterpret_cast<uintptr_t>(plain.handle()));
}

TEST_F(Graphics, MoreHandlesThanTheSizingCallReportedFailSilently) {
    add_gop({bgr(100, 10)}, 0);
    add_gop({bgr(200, 20)}, 0);
    UINTN size = 0;
    EFI_GUID guid = GOP_GUID;
    ASSERT_EQ(fw().boot_services()->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    ASSERT_EQ(size, 2 * sizeof(EFI_HANDLE));
    // Added after the sizing call, so three handles meet a buffer for two. The setup passes the
    // firmware's status on and does not try again with a larger buffer.
    add_gop({bgr(300, 30)}, 0);
    EXPECT_EQ(run_sized(static_cast<uint32_t>(size)), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fw().find_config_table(DISPLAY_INFO_GUID), nullptr);
    EXPECT_EQ(fw().count(svc::HandleProtocol), 0u);
}

// The buffer has two slots but LocateHandle fills only one, and the second holds no valid handle.
// The loop has to count from the size LocateHandle wrote back. The two HandleProtocol calls are
// the protocol and the marker, both on the first handle.
TEST_F(Graphics, FewerHandlesThanTheSizingCallReportedWalkOnlyTheWrittenOnes) {
    fake_gop& first = add_gop({bgr(100, 10)}, 0);
    fake_gop& second = add_gop({bgr(200, 20)}, 0);
    UINTN size = 0;
    EFI_GUID guid = GOP_GUID;
    ASSERT_EQ(fw().boot_services()->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    fw().uninstall_protocol(second.handle(), GOP_GUID);
    ASSERT_EQ(run_sized(static_cast<uint32_t>(size)), EFI_SUCCESS);
    std::vector<fakefw::call> hp = fw().calls_of(svc::HandleProtocol);
    for (const fakefw::call& c : hp) EXPECT_EQ(c.args[0], reinterpret_cast<uintptr_t>(first.handle()));
    EXPECT_EQ(hp.size(), 2u);
    EXPECT_EQ(installed().u16(0x12), 100);
}

// The Mode pointer has to be checked before the pixel format is read through it. A null there
// counts as an unusable instance and does not end the walk.
TEST_F(Graphics, InstanceWithoutModeRecordIsPassedOver) {
    fake_gop& broken = add_gop({bgr(100, 10)}, 0);
    broken.protocol()->Mode = nullptr;
    fake_gop& good = add_gop({bgr(200, 20)}, 0);
    ASSERT_EQ(run(request_none()), EFI_SUCCESS);
    EXPECT_EQ(installed().u16(0x12), 200);
    EXPECT_TRUE(good.set_calls.empty());
}

TEST_F(Graphics, SilentFailuresOfTheHandleSteps) {
    struct row {
        const char* name;
        svc service;
        unsigned nth;
        EFI_STATUS status;
    };
    // AllocatePool 1 is the table, 2 the handle buffer.
    const row rows[] = {
        {"handle buffer refused", svc::AllocatePool, 2, EFI_OUT_OF_RESOURCES},
        {"LocateHandle fails", svc::LocateHandle, 2, EFI_DEVICE_ERROR},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        gops_.clear();
        start_firmware();
        fake_gop& gop = add_gop({bgr(100, 10), bgr(200, 20)}, 0);
        fw().fail_call(r.service, r.nth, r.status);
        // The automatic request would switch to the larger mode 1 if the setup got that far, so
        // the empty set_calls shows that it stopped at the handle step.
        EXPECT_EQ(run(request_auto()), r.status);
        EXPECT_EQ(console(), "");
        EXPECT_TRUE(gop.set_calls.empty());
        EXPECT_EQ(fw().find_config_table(DISPLAY_INFO_GUID), nullptr);
    }
}

// Mode 0 is current and is not queried, so allocation 3 is the record of mode 1 and allocation 4
// that of mode 2. The steps of run() are spelled out here because run() expects the table to be
// created, which does not happen for the first value.
TEST_F(Graphics, EveryPoolAllocationFailingLeaksNothing) {
    // Allocations: the table, the handle buffer, then one record per
    // QueryMode of the automatic choice (modes 1 and 2).
    for (unsigned nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE(nth);
        gops_.clear();
        start_firmware();
        fake_gop& gop = add_gop({bgr(100, 10), bgr(200, 20), bgr(300, 30)}, 0);
        fw().fail_call(svc::AllocatePool, nth, EFI_OUT_OF_RESOURCES);
        video_mode_request = request_auto();
        UINTN size = 0;
        EFI_GUID guid = GOP_GUID;
        fw().boot_services()->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr);
        display_info_table* t = display_info_table_create();
        if (nth == 1) {
            EXPECT_EQ(t, nullptr);
            continue;
        }
        ASSERT_NE(t, nullptr);
        EFI_STATUS status = setup_graphics_output(t, GOP_GUID, static_cast<uint32_t>(size));
        if (nth == 2) {
            EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
            // Each path that got a table releases it by hand, since keep_pool() was not called for
            // it and it would count as a leak.
            display_info_table_release(t);
            continue;
        }
        // A refused mode record passes that mode over: with mode 1 lost,
        // mode 2 still wins; with mode 2 lost, mode 1 does.
        EXPECT_EQ(status, EFI_SUCCESS);
        ASSERT_EQ(gop.set_calls.size(), 1u);
        EXPECT_EQ(gop.set_calls[0], nth == 3 ? 2u : 1u);
        display_info_table_release(t);
    }
}

// ---------------------------------------------------------------------------
// Mode number

TEST_F(Graphics, ModeNumberRequests) {
    // The number is tested in steps: the current mode needs nothing, a number of MaxMode or more
    // is refused before any query, then the record has to be complete and its format usable. Each
    // refusal prints its own message and leaves the current mode in place.
    struct row {
        const char* name;
        uint32_t number;
        std::set<uint32_t> query_fails;
        uint32_t mode_after;
        bool queried;
        const char* message;
        std::map<uint32_t, UINTN> info_sizes;  // short records QueryMode hands out
    };
    // Modes: 0 bgr 640x480, 1 rgb 800x600 (current), 2 blt, 3 bgr 1024x768.
    const UINTN whole = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
    const row rows[] = {
        {"the current mode", 1, {}, 1, false, "", {}},
        {"another usable mode", 3, {}, 3, true, "", {}},
        {"mode zero", 0, {}, 0, true, "", {}},
        {"equal to MaxMode", 4, {}, 1, false, ERR_INVALID, {}},
        {"far out of range", 0xffffffffu, {}, 1, false, ERR_INVALID, {}},
        {"no information", 3, {3}, 1, true, ERR_NO_INFO, {}},
        {"information of no bytes", 3, {}, 1, true, ERR_NO_INFO, {{3, 0}}},
        {"information short of PixelsPerScanLine", 3, {}, 1, true, ERR_NO_INFO, {{3, whole - 4}}},
        {"information short of the format", 3, {}, 1, true, ERR_NO_INFO, {{3, 12}}},
        {"information longer than the record", 3, {}, 3, true, "", {{3, whole + 8}}},
        {"blt only", 2, {}, 1, true, ERR_FORMAT, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        gops_.clear();
        start_firmware();
        fake_gop& gop = add_gop({bgr(640, 480), rgb(800, 600), blt(320, 200), bgr(1024, 768)}, 1);
        gop.query_fails = r.query_fails;
        gop.info_sizes = r.info_sizes;
        // A request that cannot be met is not a failure of the setup: the status stays EFI_SUCCESS
        // and the table describes the mode that is still active.
        ASSERT_EQ(run(request_mode(r.number)), EFI_SUCCESS);
        EXPECT_EQ(gop.current_mode(), r.mode_after);
        if (r.mode_after != 1) {
            EXPECT_EQ(gop.set_calls, std::vector<uint32_t>{r.mode_after});
        } else {
            EXPECT_TRUE(gop.set_calls.empty());
        }
        EXPECT_EQ(gop.queried.empty(), !r.queried);
        EXPECT_EQ(console(), r.message);
        const uint32_t widths[] = {640, 800, 320, 1024};
        EXPECT_EQ(installed().u16(0x12), widths[r.mode_after]);
    }
}

// The queried information of mode 1 is already at hand when SetMode fails, but the table may not
// be filled from it. The expected 640x480 in BGR order can only come from the mode record of the
// instance.
TEST_F(Graphics, FailedSetModeDescribesTheModeTheFirmwareReports) {
    fake_gop& gop = add_gop({bgr(640, 480), rgb(1920, 1080)}, 0);
    gop.set_mode_status = EFI_DEVICE_ERROR;
    ASSERT_EQ(run(request_mode(1)), EFI_SUCCESS);
    EXPECT_EQ(gop.set_calls, std::vector<uint32_t>{1});
    EXPECT_EQ(console(), ERR_SET_MODE);
    table_bytes t = installed();
    EXPECT_EQ(t.u16(0x12), 640);
    EXPECT_EQ(t.u16(0x14), 480);
    EXPECT_EQ(t.u8(0x27), 16);  // still BGR
}

// The modes differ in size and in depth, so values read before the switch would show up: the new
// line length is 1280 * 16 / 8 = 2560, while the old mode has 32 bits per pixel.
TEST_F(Graphics, SuccessfulSwitchIsDescribedAfterTheSwitch) {
    fake_gop& gop = add_gop({bgr(640, 480), masks(1280, 1024, 0xf800, 0x07e0, 0x001f, 0, 1280)}, 0);
    ASSERT_EQ(run(request_mode(1)), EFI_SUCCESS);
    EXPECT_EQ(gop.current_mode(), 1u);
    table_bytes t = installed();
    EXPECT_EQ(t.u16(0x12), 1280);
    EXPECT_EQ(t.u16(0x16), 16);
    EXPECT_EQ(t.u16(0x24), 2560);
    EXPECT_EQ(console(), "");
}

// ---------------------------------------------------------------------------
// Resolution

TEST_F(Graphics, ResolutionRequests) {
    // The current mode is tested first, then the others by rising number until one matches in
    // width, height and, where given, format and depth. For 1024x768 mode 1 is blt-only and
    // skipped, so mode 2 wins; with depth 24 mode 2 has 32 bits and mode 3 is taken. A failed
    // query skips its mode without a message.
    struct row {
        const char* name;
        video_request request;
        std::set<uint32_t> query_fails;
        uint32_t mode_after;
        const char* message;
    };
    // 0 bgr 800x600 (current), 1 blt 1024x768, 2 rgb 1024x768,
    // 3 bitmask-24 1024x768, 4 bgr 1024x768, 5 bgr 1280x1024.
    const row rows[] = {
        {"current matches", request_resolution(800, 600), {}, 0, ""},
        {"lowest usable match", request_resolution(1024, 768), {}, 2, ""},
        {"format bgr", request_resolution(1024, 768, 1), {}, 4, ""},
        {"format rgb", request_resolution(1024, 768, 0), {}, 2, ""},
        {"depth 24 needs the bit-mask mode", request_resolution(1024, 768, -1, 24), {}, 3, ""},
        {"depth 32", request_resolution(1024, 768, -1, 32), {}, 2, ""},
        {"query failure passes a mode over", request_resolution(1024, 768), {2}, 3, ""},
        {"no such resolution", request_resolution(1920, 1080), {}, 0, ERR_NOT_FOUND},
        {"width only matches", request_resolution(1024, 600), {}, 0, ERR_NOT_FOUND},
        {"no mode of that depth", request_resolution(1280, 1024, -1, 16), {}, 0, ERR_NOT_FOUND},
        {"current has the wrong format", request_resolution(800, 600, 0), {}, 0, ERR_NOT_FOUND},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        gops_.clear();
        start_firmware();
        fake_gop& gop = add_gop({bgr(800, 600), blt(1024, 768), rgb(1024, 768),
                                 masks(1024, 768, 0xff0000, 0xff00, 0xff, 0), bgr(1024, 768), bgr(1280, 1024)},
                                0);
        gop.query_fails = r.query_fails;
        ASSERT_EQ(run(r.request), EFI_SUCCESS);
        EXPECT_EQ(gop.current_mode(), r.mode_after);
        EXPECT_EQ(console(), r.message);
        if (r.mode_after == 0) {
            EXPECT_TRUE(gop.set_calls.empty());
        }
        for (uint32_t q : gop.queried) EXPECT_NE(q, 0u) << "the current mode is never queried";
        // The walk stops at the first match.
        if (r.mode_after != 0) {
            ASSERT_FALSE(gop.queried.empty());
            EXPECT_EQ(gop.queried.back(), r.mode_after);
        }
    }
}

TEST_F(Graphics, MatchingCurrentModeAsksNoOtherMode) {
    fake_gop& gop = add_gop({bgr(1024, 768), bgr(800, 600)}, 1);
    ASSERT_EQ(run(request_resolution(800, 600)), EFI_SUCCESS);
    EXPECT_TRUE(gop.queried.empty());
    EXPECT_TRUE(gop.set_calls.empty());
}

// ---------------------------------------------------------------------------
// Automatic choice

TEST_F(Graphics, AutomaticChoice) {
    // The area decides first, then the depth, and only a strictly better mode replaces the best so
    // far, which starts as the current one. With a current 1920x1080 at 24 bits (2,073,600
    // pixels), 1920x1000 at 32 bits loses with 1,920,000 and 1920x1200 wins with 2,304,000.
    struct row {
        const char* name;
        std::vector<gop_mode> modes;
        uint32_t current;
        std::set<uint32_t> query_fails;
        uint32_t mode_after;
    };
    const gop_mode hd32 = bgr(1920, 1080);
    const gop_mode hd24 = masks(1920, 1080, 0xff0000, 0xff00, 0xff, 0);
    const gop_mode xga = bgr(1024, 768);
    const std::vector<row> rows = {
        {"32 bits beat 24 after it", {xga, hd24, hd32}, 0, {}, 2},
        {"32 bits beat 24 before it", {xga, hd32, hd24}, 0, {}, 1},
        {"equal modes: the lower number", {xga, hd32, hd32}, 0, {}, 1},
        {"equal to current never replaces it", {hd32, xga, hd32}, 2, {}, 2},
        {"current already the largest", {xga, hd32, bgr(800, 600)}, 1, {}, 1},
        {"larger but unusable", {xga, blt(3840, 2160)}, 0, {}, 0},
        {"larger but no information", {xga, hd32, bgr(1280, 1024)}, 0, {1}, 2},
        {"area before depth", {hd24, bgr(1920, 1000), bgr(1920, 1200)}, 0, {}, 2},
        {"a smaller mode loses whatever its depth", {hd24, xga}, 0, {}, 0},
        {"more depth at equal area over current", {hd24, hd32}, 0, {}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        gops_.clear();
        start_firmware();
        fake_gop& gop = add_gop(r.modes, r.current);
        gop.query_fails = r.query_fails;
        ASSERT_EQ(run(request_auto()), EFI_SUCCESS);
        EXPECT_EQ(gop.current_mode(), r.mode_after);
        if (r.mode_after == r.current) {
            EXPECT_TRUE(gop.set_calls.empty());
        } else {
            EXPECT_EQ(gop.set_calls, std::vector<uint32_t>{r.mode_after});
        }
        EXPECT_EQ(console(), "");
        for (uint32_t q : gop.queried) EXPECT_NE(q, r.current);
        // There is no early stop as in the resolution search: each mode except the current one is
        // queried once, and those whose query fails are counted too.
        EXPECT_EQ(gop.queried.size(), r.modes.size() - 1);
        EXPECT_EQ(installed().u16(0x12), r.modes[r.mode_after].width);
    }
}

// ---------------------------------------------------------------------------
// The mode list

class GraphicsList : public Graphics {
protected:
    // One mode for each ending the list can print: the two colour orders, a depth in bits for bit
    // masks, blt, and xxx for an unknown format. The last two are the unusable ones, which get the
    // "-" flag.
    fake_gop& list_gop() {
        return add_gop({bgr(1024, 768), rgb(800, 600), masks(640, 480, 0xf800, 0x07e0, 0x001f, 0), blt(320, 200),
                        with_format(1920, 1080, 9), bgr(1280, 1024)},
                       0);
    }
    static std::string expected_list() {
        return "Available graphics modes are 0-5\r\n"
               "  * = current mode\r\n"
               "  - = unusable mode\r\n"
               "Mode   0 * : Resolution 1024x768-bgr\r\n"
               "Mode   1   : Resolution 800x600-rgb\r\n"
               "Mode   2   : Resolution 640x480-16\r\n"
               "Mode   3  -: Resolution 320x200-blt\r\n"
               "Mode   4  -: Resolution 1920x1080-xxx\r\n"
               "Mode   5   : Resolution 1280x1024-bgr\r\n"
               "\r\n"
               "Press any key to continue (or wait 10 seconds)\r\n";
    }
};

// The key is waiting before the list is printed, so the wait ends without virtual time passing.
// Listing is only informative: the current mode is kept and described as without a request.
TEST_F(GraphicsList, KeyPressedEndsTheWait) {
    fake_gop& gop = list_gop();
    fw().push_key(0, u'x');
    ASSERT_EQ(run(request_list()), EFI_SUCCESS);
    EXPECT_EQ(console(), expected_list());
    EXPECT_EQ(fw().virtual_time_100ns(), 0u);
    EXPECT_EQ(fw().count(svc::ReadKeyStroke), 1u);
    EXPECT_TRUE(gop.set_calls.empty());
    EXPECT_EQ(installed().u16(0x12), 1024);
}

// The ten seconds have to come from the timer event, so no Stall may appear, and no key is read
// since none was signalled. A timeout is a normal end and prints no error, but the event still has
// to be closed.
TEST_F(GraphicsList, TimeoutAfterTenSeconds) {
    fake_gop& gop = list_gop();
    const size_t events_before = fw().open_event_count();
    ASSERT_EQ(run(request_list()), EFI_SUCCESS);
    EXPECT_EQ(console(), expected_list());
    EXPECT_EQ(fw().virtual_time_100ns(), TEN_SECONDS_100NS);
    EXPECT_EQ(fw().count(svc::ReadKeyStroke), 0u);
    EXPECT_EQ(fw().count(svc::Stall), 0u);
    EXPECT_TRUE(gop.set_calls.empty());
    EXPECT_EQ(fw().count(svc::CloseEvent), 1u);
    EXPECT_EQ(fw().open_event_count(), events_before);
}

// Without console input the key wait gives up before it creates an event. The list should still
// stay readable, so the setup falls back to Stall, which counts in microseconds: 10,000,000 are 10
// s.
TEST_F(GraphicsList, MissingConsoleInputStallsWithTheError) {
    fake_gop& gop = list_gop();
    fw().system_table()->ConIn = nullptr;
    ASSERT_EQ(run(request_list()), EFI_SUCCESS);
    EXPECT_EQ(console(), expected_list() + ERR_KEY);
    ASSERT_EQ(fw().count(svc::Stall), 1u);
    EXPECT_EQ(fw().calls_of(svc::Stall)[0].args[0], 10000000u);
    EXPECT_EQ(fw().count(svc::CreateEvent), 0u);
    EXPECT_TRUE(gop.set_calls.empty());
}

// The same fallback after a failure later in the wait. By then the timer event exists, so it has
// to be closed before the stall.
TEST_F(GraphicsList, FailingWaitStallsWithTheError) {
    list_gop();
    fw().fail_call(svc::WaitForEvent, 1, EFI_DEVICE_ERROR);
    ASSERT_EQ(run(request_list()), EFI_SUCCESS);
    EXPECT_EQ(console(), expected_list() + ERR_KEY);
    EXPECT_EQ(fw().count(svc::Stall), 1u);
    EXPECT_EQ(fw().count(svc::CloseEvent), 1u);
}

TEST_F(GraphicsList, PrintedAlsoWhenQuiet) {
    list_gop();
    fw().system_table()->ConIn = nullptr;
    // "quiet" keeps errors only; 0 drops every message with a level. The
    // list and its prompt carry none and appear either way.
    log_threshold = 4;
    ASSERT_EQ(run(request_list()), EFI_SUCCESS);
    EXPECT_EQ(console(), expected_list() + ERR_KEY);
    // The second run overwrites table_, and the first table was passed to keep_pool(), so it is
    // released and forgotten here while its pointer is still known.
    display_info_table_release(table_);
    forget_pool(table_);
    log_threshold = 0;
    ASSERT_EQ(run(request_list()), EFI_SUCCESS);
    EXPECT_EQ(console(), expected_list());
    // One stall for each run: the second one prints no error at threshold 0 but still waits.
    EXPECT_EQ(fw().count(svc::Stall), 2u);
}

// The list queries every mode, the current one included, unlike the resolution and automatic
// requests. Mode 1 fails its query and is left out without a message, while the first line still
// counts it in the range 0-2.
TEST_F(GraphicsList, ModeWithoutInformationHasNoLine) {
    fake_gop& gop = add_gop({bgr(1024, 768), rgb(800, 600), bgr(640, 480)}, 2);
    gop.query_fails = {1};
    fw().push_key(0, u' ');
    ASSERT_EQ(run(request_list()), EFI_SUCCESS);
    EXPECT_EQ(console(),
              "Available graphics modes are 0-2\r\n"
              "  * = current mode\r\n"
              "  - = unusable mode\r\n"
              "Mode   0   : Resolution 1024x768-bgr\r\n"
              "Mode   2 * : Resolution 640x480-bgr\r\n"
              "\r\n"
              "Press any key to continue (or wait 10 seconds)\r\n");
    EXPECT_EQ(gop.queried, (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(GraphicsList, ModeNumbersBeyondThreeDigitsAndBitMaskDepths) {
    std::vector<gop_mode> modes(1000, bgr(8, 8));
    modes[999] = masks(16, 16, 0x3f, 0, 0, 0);
    fake_gop& gop = add_gop(modes, 0);
    // Modes 1 to 998 have no information and so print no line, which keeps the output short. Mode
    // 999 has a single mask of bits 0 to 5, hence the depth 6 in its line.
    for (uint32_t i = 1; i < 999; ++i) gop.query_fails.insert(i);
    fw().push_key(0, u' ');
    ASSERT_EQ(run(request_list()), EFI_SUCCESS);
    EXPECT_NE(console().find("Mode   0 * : Resolution 8x8-bgr\r\n"), std::string::npos);
    EXPECT_NE(console().find("Mode 999   : Resolution 16x16-6\r\n"), std::string::npos);
    EXPECT_NE(console().find("are 0-999\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The key wait

TEST_F(Graphics, WaitForKeyReadsTheKey) {
    fw().push_key(0x17, u'q');
    size_t events_before = fw().open_event_count();
    std::vector<EFI_EVENT> waited;
    // The event array belongs to the caller and may be gone when the wait returns, so it is copied
    // by a hook that runs at the WaitForEvent call itself.
    fw().after_call(svc::WaitForEvent, 1, [&](fakefw::call_context& c) {
        EFI_EVENT* evs = c.arg_ptr<EFI_EVENT>(1);
        waited.assign(evs, evs + c.args[0]);
    });
    EFI_INPUT_KEY key{0, 0};
    EXPECT_EQ(wait_for_key_timeout(2500000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.ScanCode, 0x17);
    EXPECT_EQ(key.UnicodeChar, u'q');
    ASSERT_EQ(fw().count(svc::CreateEvent), 1u);
    fakefw::call create = fw().calls_of(svc::CreateEvent)[0];
    // A plain timer event: no notify level, function or context, because it is only waited on and
    // never calls back.
    EXPECT_EQ(create.args[0], EVT_TIMER);
    EXPECT_EQ(create.args[1], 0u);
    EXPECT_EQ(create.args[2], 0u);
    EXPECT_EQ(create.args[3], 0u);
    ASSERT_EQ(fw().count(svc::SetTimer), 1u);
    fakefw::call timer = fw().calls_of(svc::SetTimer)[0];
    EXPECT_EQ(timer.args[1], TimerRelative);
    // The timeout is given in microseconds and the timer counts 100 ns units: 2,500,000 * 10 =
    // 25,000,000.
    EXPECT_EQ(timer.args[2], 25000000u);
    ASSERT_EQ(waited.size(), 2u);
    // The key event comes first. WaitForEvent checks the events in order, so a key that is ready
    // together with the timer is reported as a key and not as a timeout.
    EXPECT_EQ(waited[0], fw().system_table()->ConIn->WaitForKey);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(waited[1]), timer.args[0]);
    ASSERT_EQ(fw().count(svc::CloseEvent), 1u);
    EXPECT_EQ(fw().calls_of(svc::CloseEvent)[0].args[0], timer.args[0]);
    EXPECT_EQ(fw().open_event_count(), events_before);
}

TEST_F(Graphics, WaitForKeyTimesOutInVirtualTime) {
    EFI_INPUT_KEY key{0, 0};
    EXPECT_EQ(wait_for_key_timeout(10000000, &key), EFI_TIMEOUT);
    EXPECT_EQ(fw().virtual_time_100ns(), TEN_SECONDS_100NS);
    EXPECT_EQ(fw().count(svc::ReadKeyStroke), 0u);
    EXPECT_EQ(fw().count(svc::CloseEvent), 1u);
}

// The product has to be formed in 64 bits: 0xffffffff * 10 is 42,949,672,950. In 32 bits it would
// wrap to 4,294,967,286 and the wait would end after a tenth of the time.
TEST_F(Graphics, WaitForKeyLongTimeoutKeeps64Bits) {
    EFI_INPUT_KEY key{0, 0};
    EXPECT_EQ(wait_for_key_timeout(0xffffffffu, &key), EFI_TIMEOUT);
    EXPECT_EQ(fw().calls_of(svc::SetTimer)[0].args[2], 0xffffffffull * 10);
}

// Each firmware error is returned unchanged, and the event is closed exactly when it was created.
// After a failed SetTimer there may be no wait, because an unarmed timer would never end it if no
// key came.
TEST_F(Graphics, WaitForKeyFailures) {
    struct row {
        const char* name;
        svc service;
        EFI_STATUS status;
        unsigned closes;
    };
    const row rows[] = {
        {"CreateEvent", svc::CreateEvent, EFI_OUT_OF_RESOURCES, 0},
        {"SetTimer", svc::SetTimer, EFI_INVALID_PARAMETER, 1},
        {"WaitForEvent", svc::WaitForEvent, EFI_UNSUPPORTED, 1},
        {"ReadKeyStroke", svc::ReadKeyStroke, EFI_DEVICE_ERROR, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        start_firmware();
        // The pending key lets WaitForEvent succeed, so the ReadKeyStroke row reaches the read it
        // wants to fail.
        fw().push_key(0, u'k');
        size_t events_before = fw().open_event_count();
        fw().fail_call(r.service, 1, r.status);
        EFI_INPUT_KEY key{0, 0};
        EXPECT_EQ(wait_for_key_timeout(1000, &key), r.status);
        EXPECT_EQ(fw().count(svc::CloseEvent), r.closes);
        EXPECT_EQ(fw().open_event_count(), events_before);
        if (r.service == svc::SetTimer) {
            EXPECT_EQ(fw().count(svc::WaitForEvent), 0u);
        }
    }
}

// The missing console input has to be noticed before the first firmware call, since the event to
// wait on is itself a field of ConIn. The log is cleared so that calls made while setting up do
// not count.
TEST_F(Graphics, WaitForKeyWithoutConsoleInput) {
    fw().system_table()->ConIn = nullptr;
    fw().clear_log();
    EFI_INPUT_KEY key{0, 0};
    EXPECT_EQ(wait_for_key_timeout(1000, &key), EFI_UNSUPPORTED);
    EXPECT_TRUE(fw().calls().empty());
}

}  // namespace
