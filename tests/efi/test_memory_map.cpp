// fetch_memory_map against the fake firmware: the sizing call, the record's
// room and fields, publishing (pool type, installation before the read, the
// table taken back when the read fails) and every failure path, with the
// ledger checked after each case.
#include <cstring>

#include <gtest/gtest.h>

#include "memory_map.h"
#include "fixture.h"

using fakefw::svc;

namespace {

const uint8_t FINAL_MEMORY_MAP_GUID_BYTES[16] = {0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42,
                                                 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4};

boot_memory_map* const UNTOUCHED = reinterpret_cast<boot_memory_map*>(uintptr_t{0x5a5a5a58});

class MemoryMap : public fake_firmware_test {
protected:
    const EFI_CONFIGURATION_TABLE* installed_map_table() {
        for (const fakefw::installed_table& t : fw().config_tables()) {
            if (std::memcmp(&t.guid, FINAL_MEMORY_MAP_GUID_BYTES, 16) == 0) {
                static EFI_CONFIGURATION_TABLE found;
                found = EFI_CONFIGURATION_TABLE{t.guid, t.table};
                return &found;
            }
        }
        return nullptr;
    }
};

TEST_F(MemoryMap, ReadsTheMapIntoARecordWithThirtyTwoDescriptorsOfSlack) {
    const UINTN strides[] = {40, 48, 64, 44};
    for (UINTN stride : strides) {
        for (bool publish : {false, true}) {
            SCOPED_TRACE(testing::Message() << "descriptor size " << stride << " publish " << publish);
            fakefw::options opts;
            opts.descriptor_size = stride;
            start_firmware(opts);
            // A few regions of different types, so the map has several entries.
            fw().set_ram_type(0, 4, EfiRuntimeServicesData);
            fw().set_ram_type(64 * EFI_PAGE_SIZE, 8, EfiACPIReclaimMemory);
            fw().add_map_entry(EfiMemoryMappedIO, 0x09000000, 16, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
            std::vector<EFI_MEMORY_DESCRIPTOR> expected = fw().memory_map();
            uint32_t needed = static_cast<uint32_t>(expected.size() * stride);

            boot_memory_map* map = UNTOUCHED;
            ASSERT_EQ(fetch_memory_map(&map, publish), EFI_SUCCESS);
            ASSERT_NE(map, UNTOUCHED);
            keep_pool(map);

            // Sizing call with no buffer, then the read into the record.
            std::vector<fakefw::call> reads = fw().calls_of(svc::GetMemoryMap);
            ASSERT_EQ(reads.size(), 2u);
            EXPECT_EQ(reads[0].args[1], 0u);
            EXPECT_EQ(reads[0].status, EFI_BUFFER_TOO_SMALL);
            EXPECT_EQ(reads[1].args[1], reinterpret_cast<uintptr_t>(map) + 24);

            std::vector<fakefw::call> pools = fw().calls_of(svc::AllocatePool);
            ASSERT_EQ(pools.size(), 1u);
            EXPECT_EQ(pools[0].args[0], publish ? 9u : 2u);
            EXPECT_EQ(pools[0].args[1], 24 + needed + 32 * stride);
            const fakefw::pool_block* block = fw().find_pool_block(map);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block->type, publish ? EfiACPIReclaimMemory : EfiLoaderData);

            EXPECT_EQ(map->map_buffer_size, needed + 32 * stride);
            EXPECT_EQ(map->memory_map_size, needed);
            EXPECT_EQ(map->descriptor_size, stride);
            EXPECT_EQ(map->descriptor_version, EFI_MEMORY_DESCRIPTOR_VERSION);
            // The key of the read itself: the installation before it changed
            // the map, so a key from before would be stale.
            EXPECT_EQ(map->memory_map_key, fw().map_key());
            const uint8_t* p = map_descriptors(map);
            for (size_t i = 0; i < expected.size(); ++i, p += stride) {
                EFI_MEMORY_DESCRIPTOR d;
                std::memcpy(&d, p, sizeof d);
                EXPECT_EQ(d.Type, expected[i].Type) << "descriptor " << i;
                EXPECT_EQ(d.PhysicalStart, expected[i].PhysicalStart) << "descriptor " << i;
                EXPECT_EQ(d.NumberOfPages, expected[i].NumberOfPages) << "descriptor " << i;
                EXPECT_EQ(d.Attribute, expected[i].Attribute) << "descriptor " << i;
            }

            if (publish) {
                int install = call_index(svc::InstallConfigurationTable, 1);
                ASSERT_GE(install, 0);
                EXPECT_LT(install, call_index(svc::GetMemoryMap, 2));
                EXPECT_GT(install, call_index(svc::AllocatePool, 1));
                const EFI_CONFIGURATION_TABLE* t = installed_map_table();
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(t->VendorTable, map);
                EXPECT_EQ(fw().count(svc::InstallConfigurationTable), 1u);
            } else {
                EXPECT_EQ(fw().count(svc::InstallConfigurationTable), 0u);
                EXPECT_EQ(installed_map_table(), nullptr);
            }
        }
    }
}

std::vector<UINTN>* g_sizes_in = nullptr;
EFI_GET_MEMORY_MAP g_firmware_get_memory_map = nullptr;

// Notes the size each GetMemoryMap call brings in, then lets the fake answer.
EFI_STATUS EFIAPI watching_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                          UINTN* descriptor_size, UINT32* version) {
    g_sizes_in->push_back(size != nullptr ? *size : UINTN(-1));
    return g_firmware_get_memory_map(size, map, key, descriptor_size, version);
}

// The read is handed exactly the room of the record: the reported size plus
// 32 descriptors. A map that grows by 32 descriptors after the sizing call
// still fits; one that grows by 33 is too large for the room, the read fails
// and everything is given back (the pool fences show any write past it).
TEST_F(MemoryMap, ReadIsGivenTheRoomOfThirtyTwoMoreDescriptors) {
    for (UINTN stride : {UINTN{40}, UINTN{48}}) {
        for (unsigned growth : {32u, 33u}) {
            SCOPED_TRACE(testing::Message() << "stride " << stride << " growth " << growth);
            fakefw::options opts;
            opts.descriptor_size = stride;
            start_firmware(opts);
            UINTN needed = static_cast<UINTN>(fw().memory_map().size() * stride);
            fw().after_call(svc::GetMemoryMap, 1, [this, growth](fakefw::call_context&) {
                for (unsigned k = 0; k < growth; ++k) {
                    fw().add_map_entry(EfiMemoryMappedIO, 0x10000000ull + 0x100000ull * k, 1,
                                       EFI_MEMORY_UC);
                }
            });
            std::vector<UINTN> sizes_in;
            g_sizes_in = &sizes_in;
            g_firmware_get_memory_map = fw().boot_services()->GetMemoryMap;
            fw().boot_services()->GetMemoryMap = watching_get_memory_map;

            boot_memory_map* map = UNTOUCHED;
            EFI_STATUS status = fetch_memory_map(&map, true);
            fw().boot_services()->GetMemoryMap = g_firmware_get_memory_map;
            ASSERT_EQ(sizes_in.size(), 2u);
            EXPECT_EQ(sizes_in[0], 0u);
            EXPECT_EQ(sizes_in[1], needed + 32 * stride);
            if (growth == 32) {
                ASSERT_EQ(status, EFI_SUCCESS);
                keep_pool(map);
                EXPECT_EQ(map->memory_map_size, needed + 32 * stride);
                EXPECT_EQ(map->map_buffer_size, needed + 32 * stride);
            } else {
                EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
                EXPECT_EQ(map, UNTOUCHED);
                EXPECT_EQ(installed_map_table(), nullptr);
                EXPECT_EQ(fw().count(svc::FreePool), 1u);
            }
        }
    }
}

// Whatever the sizing call answers other than EFI_BUFFER_TOO_SMALL (an empty
// map answering EFI_SUCCESS included) is EFI_LOAD_ERROR, before any memory is
// taken.
TEST_F(MemoryMap, SizingCallThatDoesNotAskForMoreRoomIsALoadError) {
    const EFI_STATUS answers[] = {EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR,
                                  EFI_OUT_OF_RESOURCES};
    for (EFI_STATUS answer : answers) {
        for (bool publish : {false, true}) {
            SCOPED_TRACE(testing::Message() << fakefw::status_name(answer) << " publish " << publish);
            start_firmware();
            fw().rewrite_status(svc::GetMemoryMap, 1, answer);
            boot_memory_map* map = UNTOUCHED;
            EXPECT_EQ(fetch_memory_map(&map, publish), EFI_LOAD_ERROR);
            EXPECT_EQ(map, UNTOUCHED);
            EXPECT_EQ(fw().count(svc::GetMemoryMap), 1u);
            EXPECT_EQ(fw().count(svc::AllocatePool), 0u);
            EXPECT_EQ(fw().count(svc::InstallConfigurationTable), 0u);
        }
    }
}

// Sizes whose room (or the record around it) does not fit in 32 bits are an
// answer the stub cannot use: refused before an allocation is asked for.
TEST_F(MemoryMap, SizingAnswerThatWrapsIsRefused) {
    struct sizing_case {
        uint32_t needed;
        uint32_t stride;
        bool refused;
    };
    const sizing_case cases[] = {
        {0xfffffff0u, 48, true},
        {0x100, 0x08000000u, true},                    // 32 descriptors of slack wrap
        {0xffffffffu - 24 - 32 * 48 + 1, 48, true},    // the record one byte too large
        {0xffffffffu - 24 - 32 * 48, 48, false},       // exactly fits: asked for
    };
    for (const sizing_case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.needed << " / " << c.stride);
        start_firmware();
        fw().rewrite_out_u32(svc::GetMemoryMap, 1, 0, c.needed);
        fw().rewrite_out_u32(svc::GetMemoryMap, 1, 3, c.stride);
        fw().fail_call(svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
        boot_memory_map* map = UNTOUCHED;
        EFI_STATUS status = fetch_memory_map(&map, true);
        EXPECT_EQ(map, UNTOUCHED);
        if (c.refused) {
            EXPECT_EQ(status, EFI_LOAD_ERROR);
            EXPECT_EQ(fw().count(svc::AllocatePool), 0u);
        } else {
            EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
            ASSERT_EQ(fw().count(svc::AllocatePool), 1u);
            EXPECT_EQ(fw().calls_of(svc::AllocatePool)[0].args[1], 0xffffffffu);
        }
        EXPECT_EQ(fw().count(svc::InstallConfigurationTable), 0u);
    }
}

// Each later step failing: the status comes back, nothing stays allocated or
// installed, and the out location keeps its value.
TEST_F(MemoryMap, FailuresGiveEverythingBack) {
    struct failure_case {
        const char* what;
        svc service;
        unsigned nth;
        EFI_STATUS status;
        bool publish;
        unsigned installs;   // InstallConfigurationTable calls
        unsigned reads;      // GetMemoryMap calls
        unsigned frees;      // FreePool calls
    };
    const failure_case cases[] = {
        {"allocation", svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES, false, 0, 1, 0},
        {"allocation", svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES, true, 0, 1, 0},
        {"installation", svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES, true, 1, 1, 1},
        {"read", svc::GetMemoryMap, 2, EFI_DEVICE_ERROR, false, 0, 2, 1},
        {"read", svc::GetMemoryMap, 2, EFI_DEVICE_ERROR, true, 2, 2, 1},
        {"read", svc::GetMemoryMap, 2, EFI_BUFFER_TOO_SMALL, true, 2, 2, 1},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " publish " << c.publish);
        start_firmware();
        fw().fail_call(c.service, c.nth, c.status);
        boot_memory_map* map = UNTOUCHED;
        EXPECT_EQ(fetch_memory_map(&map, c.publish), c.status);
        EXPECT_EQ(map, UNTOUCHED);
        EXPECT_EQ(fw().count(svc::InstallConfigurationTable), c.installs);
        EXPECT_EQ(fw().count(svc::GetMemoryMap), c.reads);
        EXPECT_EQ(fw().count(svc::FreePool), c.frees);
        EXPECT_EQ(installed_map_table(), nullptr);
        if (c.installs == 2) {
            // The table goes away again: the same GUID with no table.
            std::vector<fakefw::call> installs = fw().calls_of(svc::InstallConfigurationTable);
            EXPECT_NE(installs[0].args[1], 0u);
            EXPECT_EQ(installs[1].args[1], 0u);
            EXPECT_EQ(installs[1].status, EFI_SUCCESS);
            EXPECT_LT(call_index(svc::InstallConfigurationTable, 2), call_index(svc::FreePool, 1));
        }
        if (c.frees == 1) {
            // The record the allocation gave, and nothing else.
            ASSERT_EQ(fw().freed_pool_blocks().size(), 1u);
            EXPECT_EQ(fw().calls_of(svc::FreePool)[0].args[0], fw().freed_pool_blocks()[0].address);
        }
    }
}

}  // namespace
