// The runtime-map walks of the exit step over a crafted final map: the
// virtual map's build and the all-ones fallback after a refused
// SetVirtualAddressMap read and write descriptors at the firmware's stride,
// aligned or not, and never past the record's room, whatever size the
// firmware reported; a stride too short for a descriptor ends the walk at
// once.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "cmdline.h"
#include "exit_boot.h"
#include "fixture.h"
#include "memory_map.h"

using fakefw::svc;

namespace {

struct descriptor {
    uint32_t type;
    uint64_t physical;
    uint64_t pages;
    uint64_t attribute;
};

constexpr uint64_t RUNTIME = 0x8000000000000000ull;
constexpr uint64_t UNTOUCHED = 0x5555555555555555ull;

// A record whose room holds `room` descriptors at the stride, followed in
// the same allocation by `beyond` more that the firmware's size may claim.
class crafted_map {
public:
    crafted_map(uint32_t stride, const std::vector<descriptor>& in_room, const std::vector<descriptor>& beyond)
        : stride_(stride), words_((BOOT_MEMORY_MAP_HEADER + stride * (in_room.size() + beyond.size()) + 7) / 8) {
        map()->descriptor_size = stride;
        map()->map_buffer_size = static_cast<uint32_t>(stride * in_room.size());
        map()->memory_map_size = map()->map_buffer_size;
        size_t k = 0;
        for (const std::vector<descriptor>* part : {&in_room, &beyond}) {
            for (const descriptor& d : *part) {
                EFI_MEMORY_DESCRIPTOR e{};
                e.Type = d.type;
                e.PhysicalStart = d.physical;
                e.VirtualStart = UNTOUCHED;
                e.NumberOfPages = d.pages;
                e.Attribute = d.attribute;
                memcpy(bytes() + k * stride, &e, sizeof e);
                ++k;
            }
        }
    }
    boot_memory_map* map() { return reinterpret_cast<boot_memory_map*>(words_.data()); }
    uint8_t* bytes() { return map_descriptors(map()); }
    uint64_t virtual_start(size_t k) {
        uint64_t v;
        memcpy(&v, bytes() + k * stride_ + 16, 8);
        return v;
    }

private:
    uint32_t stride_;
    std::vector<uint64_t> words_;
};

const std::vector<descriptor> ROOM = {
    {7, 0x40000000, 0x100, 0},                 // conventional memory
    {5, 0x7c210000, 3, RUNTIME},               // 3 pages at a 64 KiB boundary
    {6, 0x7c400000, 0x200, RUNTIME | 0xf},     // 2 MiB at a 2 MiB boundary
};
const std::vector<descriptor> BEYOND = {{5, 0x7d000000, 1, RUNTIME}, {6, 0x7e000000, 1, RUNTIME}};

class exit_boot_walks : public fake_firmware_test {
protected:
    void SetUp() override {
        fake_firmware_test::SetUp();
        flag_novamap = 0;
    }
    void TearDown() override {
        flag_novamap = 0;
        fake_firmware_test::TearDown();
    }
};

TEST_F(exit_boot_walks, VirtualMapStaysWithinTheRoomAtAnyStride) {
    struct row {
        const char* name;
        uint32_t stride;
        uint32_t claimed_extra;  // bytes the firmware's size claims past the room
    };
    const row rows[] = {
        {"aligned stride, exact size", 48, 0},
        {"unaligned stride", 44, 0},
        {"smallest stride", 40, 0},
        {"size past the room", 48, 2 * 48},
        {"unaligned stride, size far past the room", 44, 0x10000},
        {"size one byte short of a descriptor past the room", 48, 47},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        crafted_map m(c.stride, ROOM, BEYOND);
        m.map()->memory_map_size += c.claimed_extra;
        std::vector<uint8_t> out(8 * c.stride, 0xee);
        int32_t count = -1;
        EXPECT_TRUE(build_runtime_virtual_map(m.map(), out.data(), static_cast<uint32_t>(out.size()), &count));
        EXPECT_EQ(count, 2);
        EXPECT_EQ(m.virtual_start(0), UNTOUCHED);
        EXPECT_EQ(m.virtual_start(1), 0x20000000u);
        EXPECT_EQ(m.virtual_start(2), 0x20200000u);
        // the firmware's claim past the room reaches nothing there
        EXPECT_EQ(m.virtual_start(3), UNTOUCHED);
        EXPECT_EQ(m.virtual_start(4), UNTOUCHED);
        // the copies are the two runtime descriptors, stride bytes each
        EXPECT_EQ(memcmp(out.data(), m.bytes() + c.stride, 2 * c.stride), 0);
        EXPECT_EQ(out[2 * c.stride], 0xee);
    }
}

TEST_F(exit_boot_walks, StrideShorterThanADescriptorCopiesNothing) {
    for (uint32_t stride : {0u, 8u, 39u}) {
        SCOPED_TRACE(stride);
        crafted_map m(48, ROOM, {});
        m.map()->descriptor_size = stride;
        std::vector<uint8_t> out(4 * 48, 0xee);
        int32_t count = -1;
        EXPECT_FALSE(build_runtime_virtual_map(m.map(), out.data(), static_cast<uint32_t>(out.size()), &count));
        EXPECT_EQ(count, 0);
        EXPECT_EQ(m.virtual_start(1), UNTOUCHED);
    }
}

TEST_F(exit_boot_walks, RefusedVirtualMapMarksOnlyRuntimeDescriptorsWithinTheRoom) {
    struct row {
        const char* name;
        uint32_t stride;
        uint32_t claimed_extra;
        bool marks;  // false: the stride holds no descriptor, nothing is walked
    };
    const row rows[] = {
        {"aligned stride", 48, 0, true},
        {"unaligned stride, size past the room", 44, 3 * 44, true},
        {"size far past the room", 48, 0x100000, true},
        {"stride 0", 0, 0, false},
        {"stride short of a descriptor", 24, 0, false},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        const uint32_t stride = c.stride >= MEMORY_DESCRIPTOR_MIN_SIZE ? c.stride : 48;
        crafted_map m(stride, ROOM, BEYOND);
        m.map()->memory_map_size += c.claimed_extra;
        m.map()->descriptor_size = c.stride;
        std::vector<uint8_t> runtime_map(4 * 48);
        exit_context context{};
        context.current_map = m.map();
        context.runtime_map_buffer = runtime_map.data();
        context.runtime_descriptor_count = 2;
        fw().fail_call(svc::SetVirtualAddressMap, fw().count(svc::SetVirtualAddressMap) + 1, EFI_UNSUPPORTED);
        set_runtime_virtual_map(&context);
        EXPECT_EQ(m.virtual_start(0), UNTOUCHED);
        EXPECT_EQ(m.virtual_start(1), c.marks ? ~0ull : UNTOUCHED);
        EXPECT_EQ(m.virtual_start(2), c.marks ? ~0ull : UNTOUCHED);
        EXPECT_EQ(m.virtual_start(3), UNTOUCHED);
        EXPECT_EQ(m.virtual_start(4), UNTOUCHED);
    }
}

}  // namespace
