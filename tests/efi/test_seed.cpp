// The random seed table against the fake firmware and a fake random-number
// protocol: which sources count and in which order their bytes stand, the
// raw algorithm with its one retry, the "RandomSeed" variable that counts
// only once it is deleted, an earlier table merged (and wiped) or left alone,
// the saturating block size, every failure with its warnings, and the silent
// case without any source.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "fake_rng.h"
#include "seed.h"
#include "fixture.h"

using fakefw::fake_rng;
using fakefw::svc;
using bytes = std::vector<uint8_t>;

namespace {

// Written out from the published values, not taken from the stub.
const EFI_GUID EXPECTED_SEED_TABLE_GUID = {0x1ce1e5bc, 0x7ceb, 0x42f2,
                                          {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
const EFI_GUID RAW_ALGORITHM = {0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
const uint8_t RNG_GUID_BYTES[16] = {0xa5, 0xbc, 0x52, 0x31, 0xde, 0xea, 0x3d, 0x43,
                                    0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44};
const std::u16string RANDOM_SEED_VARIABLE = u"RandomSeed";

const char ALLOC_WARNING[] = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const char NO_SEED_WARNING[] = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const char RETAIN_WARNING[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only\r\n";

bytes filled(size_t n, uint8_t first) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i * 3);
    return b;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class Seed : public fake_firmware_test {
protected:
    // A table an earlier stage installed: count word and seed bytes in a
    // pool block of the fake, so that the stub may free it.
    uint8_t* install_earlier(uint32_t count, uint8_t first) {
        void* block = nullptr;
        EXPECT_EQ(fw().boot_services()->AllocatePool(EfiACPIReclaimMemory, 4 + count, &block), EFI_SUCCESS);
        uint8_t* p = static_cast<uint8_t*>(block);
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(count >> (8 * i));
        bytes seed = filled(count, first);
        std::memcpy(p + 4, seed.data(), count);
        fw().preinstall_config_table(EXPECTED_SEED_TABLE_GUID, block);
        fw().clear_log();
        return p;
    }

    void set_seed_variable(const bytes& data) {
        fw().set_variable(RANDOM_SEED_VARIABLE, EXPECTED_SEED_TABLE_GUID, 7, data);  // NV, BS, RT
    }

    bool variable_stored() { return fw().get_variable(RANDOM_SEED_VARIABLE, EXPECTED_SEED_TABLE_GUID, nullptr); }

    // The installed table, when it is not the earlier one: the whole pool
    // block (EfiACPIReclaimMemory), kept for the kernel.
    std::optional<bytes> new_table(const void* earlier = nullptr) {
        void* t = fw().find_config_table(EXPECTED_SEED_TABLE_GUID);
        if (t == nullptr || t == earlier) return std::nullopt;
        const fakefw::pool_block* block = fw().find_pool_block(t);
        EXPECT_NE(block, nullptr);
        if (block == nullptr) return std::nullopt;
        EXPECT_EQ(block->type, EfiACPIReclaimMemory);
        keep_pool(t);
        const uint8_t* p = static_cast<const uint8_t*>(t);
        return bytes(p, p + block->size);
    }

    // The seed bytes of a table: N from the count word, then N bytes.
    static bytes seed_of(const bytes& table) {
        uint32_t n = read_le32(table.data());
        EXPECT_LE(4 + static_cast<size_t>(n), table.size());
        return bytes(table.begin() + 4, table.begin() + 4 + std::min<size_t>(n, table.size() - 4));
    }

    // Keeps the pool block that the next FreePool would give back alive,
    // so that the case can see what was written into it before.
    void hold_next_free_pool() { fw().fail_call(svc::FreePool, fw().count(svc::FreePool) + 1, EFI_SUCCESS); }
};

// ---------------------------------------------------------------------------
// Sources and their order

TEST_F(Seed, RawAlgorithmGivesThirtyTwoBytes) {
    fake_rng rng(fw());
    bytes guid;
    fw().after_call(svc::LocateProtocol, 1, [&guid](fakefw::call_context& c) {
        const uint8_t* g = c.arg_ptr<uint8_t>(0);
        guid.assign(g, g + 16);
    });
    ASSERT_EQ(publish_seed_table(), EFI_SUCCESS);
    std::optional<bytes> table = new_table();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), 36u);
    EXPECT_EQ(read_le32(table->data()), 32u);
    EXPECT_EQ(seed_of(*table), fake_rng::pattern(0, 32));

    ASSERT_EQ(rng.calls.size(), 1u);
    EXPECT_TRUE(rng.calls[0].right_this);
    EXPECT_TRUE(rng.calls[0].has_algorithm);
    EXPECT_TRUE(efi_guid_equal(rng.calls[0].algorithm, RAW_ALGORITHM));
    EXPECT_EQ(rng.calls[0].length, 32u);
    EXPECT_EQ(rng.calls[0].buffer, reinterpret_cast<uintptr_t>(fw().find_config_table(EXPECTED_SEED_TABLE_GUID)) + 4);

    std::vector<fakefw::call> locate = fw().calls_of(svc::LocateProtocol);
    ASSERT_EQ(locate.size(), 1u);
    EXPECT_EQ(guid, bytes(RNG_GUID_BYTES, RNG_GUID_BYTES + 16));
    EXPECT_EQ(locate[0].args[1], 0u);
    EXPECT_EQ(fw().console_ascii(), "");
}

// The raw algorithm, once more with the default one only on EFI_UNSUPPORTED;
// then the variable's bytes and the earlier table's seed, in that order.
TEST_F(Seed, SourcesStandInOrderBehindTheCount) {
    struct rng_case {
        const char* what;
        EFI_STATUS raw;
        EFI_STATUS fallback;
        unsigned calls;
        bool counted;
    };
    const rng_case cases[] = {
        {"raw succeeds", EFI_SUCCESS, EFI_DEVICE_ERROR, 1, true},
        {"raw unsupported, default succeeds", EFI_UNSUPPORTED, EFI_SUCCESS, 2, true},
        {"raw unsupported, default fails", EFI_UNSUPPORTED, EFI_DEVICE_ERROR, 2, false},
        {"raw unsupported, default unsupported", EFI_UNSUPPORTED, EFI_UNSUPPORTED, 2, false},
        {"raw fails otherwise: no retry", EFI_DEVICE_ERROR, EFI_SUCCESS, 1, false},
        {"raw not ready: no retry", EFI_NOT_READY, EFI_SUCCESS, 1, false},
    };
    const bytes variable = filled(40, 0x90);
    for (const rng_case& rc : cases) {
        SCOPED_TRACE(rc.what);
        start_firmware();
        fake_rng rng(fw());
        rng.raw_status = rc.raw;
        rng.default_status = rc.fallback;
        rng.write_on_failure = true;  // what a failing call wrote must not count
        set_seed_variable(variable);
        uint8_t* earlier = install_earlier(16, 0x10);
        bytes earlier_seed = filled(16, 0x10);
        hold_next_free_pool();

        ASSERT_EQ(publish_seed_table(), EFI_SUCCESS);
        ASSERT_EQ(rng.calls.size(), rc.calls);
        if (rc.calls == 2) {
            EXPECT_FALSE(rng.calls[1].has_algorithm);
            EXPECT_EQ(rng.calls[1].length, 32u);
            EXPECT_EQ(rng.calls[1].buffer, rng.calls[0].buffer);
        }
        std::optional<bytes> table = new_table(earlier);
        ASSERT_TRUE(table);
        EXPECT_EQ(table->size(), 4u + 32 + 40 + 16);
        bytes expected = rc.counted ? cat({fake_rng::pattern(rc.calls - 1, 32), variable, earlier_seed})
                                    : cat({variable, earlier_seed});
        EXPECT_EQ(seed_of(*table), expected);
        EXPECT_FALSE(variable_stored());
        // The merged earlier table: its seed wiped, its count left, freed.
        std::vector<fakefw::call> frees = fw().calls_of(svc::FreePool);
        ASSERT_EQ(frees.size(), 1u);
        EXPECT_EQ(frees[0].args[0], reinterpret_cast<uintptr_t>(earlier));
        EXPECT_EQ(read_le32(earlier), 16u);
        EXPECT_EQ(bytes(earlier + 4, earlier + 20), bytes(16, 0));
        fw().boot_services()->FreePool(earlier);
        EXPECT_EQ(fw().console_ascii(), "");
    }
}

// GetRNG fails with another error; the 64-byte variable is read and deleted:
// its bytes stand right behind the count, the protocol's room is left at the
// end of the block, outside the seed.
TEST_F(Seed, FailedRngLeavesItsRoomAtTheEnd) {
    fake_rng rng(fw());
    rng.raw_status = EFI_DEVICE_ERROR;
    bytes variable = filled(64, 0x21);
    set_seed_variable(variable);
    ASSERT_EQ(publish_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(rng.calls.size(), 1u);
    std::optional<bytes> table = new_table();
    ASSERT_TRUE(table);
    ASSERT_EQ(table->size(), 100u);
    EXPECT_EQ(read_le32(table->data()), 64u);
    EXPECT_EQ(bytes(table->begin() + 4, table->begin() + 68), variable);
    EXPECT_FALSE(variable_stored());

    // Sizing call, read call with the size from the sizing call into the
    // block behind the count, then the deletion: attributes 0, no data.
    std::vector<fakefw::call> gets = fw().calls_of(svc::GetVariable);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].args[2], 0u);  // no attributes asked
    EXPECT_EQ(gets[0].args[4], 0u);  // no buffer
    EXPECT_EQ(gets[1].args[2], 0u);
    EXPECT_EQ(gets[1].args[4], reinterpret_cast<uintptr_t>(fw().find_config_table(EXPECTED_SEED_TABLE_GUID)) + 4);
    std::vector<fakefw::call> sets = fw().calls_of(svc::SetVariable);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].args[2], 0u);
    EXPECT_EQ(sets[0].args[3], 0u);
    EXPECT_EQ(sets[0].args[4], 0u);
    EXPECT_EQ(fw().console_ascii(), "");
}

// A variable whose read or deletion fails does not count: its room is zeroed
// (what the read wrote included), the variable stays as the firmware has it.
// Without another source the block is wiped, freed, and the warning printed.
TEST_F(Seed, VariableCountsOnlyWhenReadAndDeleted) {
    struct variable_case {
        const char* what;
        bool with_rng;
        svc failing;
        unsigned nth;
        EFI_STATUS status;
        unsigned deletions;
    };
    const variable_case cases[] = {
        {"deletion fails, no protocol", false, svc::SetVariable, 1, EFI_WRITE_PROTECTED, 1},
        {"read fails, no protocol", false, svc::GetVariable, 2, EFI_DEVICE_ERROR, 0},
        {"deletion fails, protocol", true, svc::SetVariable, 1, EFI_WRITE_PROTECTED, 1},
        {"read fails, protocol", true, svc::GetVariable, 2, EFI_DEVICE_ERROR, 0},
    };
    const bytes variable = filled(24, 0x77);
    for (const variable_case& vc : cases) {
        SCOPED_TRACE(vc.what);
        start_firmware();
        std::optional<fake_rng> rng;
        if (vc.with_rng) rng.emplace(fw());
        set_seed_variable(variable);
        if (vc.failing == svc::GetVariable) {
            // The read half-done: it wrote, then failed.
            fw().rewrite_status(vc.failing, vc.nth, vc.status);
        } else {
            fw().fail_call(vc.failing, vc.nth, vc.status);
        }
        if (!vc.with_rng) hold_next_free_pool();
        EFI_STATUS status = publish_seed_table();
        EXPECT_EQ(fw().count(svc::SetVariable), vc.deletions);
        EXPECT_TRUE(variable_stored());
        if (vc.with_rng) {
            EXPECT_EQ(status, EFI_SUCCESS);
            std::optional<bytes> table = new_table();
            ASSERT_TRUE(table);
            ASSERT_EQ(table->size(), 4u + 32 + 24);
            EXPECT_EQ(seed_of(*table), fake_rng::pattern(0, 32));
            EXPECT_EQ(bytes(table->begin() + 36, table->end()), bytes(24, 0));
            EXPECT_EQ(fw().console_ascii(), "");
        } else {
            EXPECT_EQ(status, vc.status);
            EXPECT_EQ(fw().find_config_table(EXPECTED_SEED_TABLE_GUID), nullptr);
            EXPECT_EQ(fw().count(svc::InstallConfigurationTable), 0u);
            // The block given back was wiped whole first.
            std::vector<fakefw::call> allocs = fw().calls_of(svc::AllocatePool);
            std::vector<fakefw::call> frees = fw().calls_of(svc::FreePool);
            ASSERT_EQ(allocs.size(), 1u);
            ASSERT_EQ(frees.size(), 1u);
            EXPECT_EQ(allocs[0].args[1], 4u + 24);
            void* block = reinterpret_cast<void*>(static_cast<uintptr_t>(frees[0].args[0]));
            const uint8_t* p = static_cast<const uint8_t*>(block);
            EXPECT_EQ(bytes(p, p + 28), bytes(28, 0));
            fw().boot_services()->FreePool(block);
            EXPECT_EQ(fw().console_ascii(), NO_SEED_WARNING);
        }
    }
}

// ---------------------------------------------------------------------------
// The earlier table

TEST_F(Seed, EarlierTableOf512BytesIsMergedWipedAndFreed) {
    fake_rng rng(fw());
    uint8_t* earlier = install_earlier(512, 0x33);
    hold_next_free_pool();
    ASSERT_EQ(publish_seed_table(), EFI_SUCCESS);
    std::optional<bytes> table = new_table(earlier);
    ASSERT_TRUE(table);
    EXPECT_EQ(fw().calls_of(svc::AllocatePool)[0].args[1], 4u + 32 + 512);
    EXPECT_EQ(seed_of(*table), cat({fake_rng::pattern(0, 32), filled(512, 0x33)}));
    std::vector<fakefw::call> frees = fw().calls_of(svc::FreePool);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].args[0], reinterpret_cast<uintptr_t>(earlier));
    EXPECT_EQ(read_le32(earlier), 512u);
    EXPECT_EQ(bytes(earlier + 4, earlier + 516), bytes(512, 0));
    fw().boot_services()->FreePool(earlier);
    EXPECT_EQ(fw().console_ascii(), "");
}

TEST_F(Seed, EarlierTableOf513BytesIsIgnoredAndLeftAlone) {
    fake_rng rng(fw());
    uint8_t* earlier = install_earlier(513, 0x44);
    bytes before(earlier, earlier + 4 + 513);
    ASSERT_EQ(publish_seed_table(), EFI_SUCCESS);
    std::optional<bytes> table = new_table(earlier);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->size(), 36u);
    EXPECT_EQ(seed_of(*table), fake_rng::pattern(0, 32));
    // No longer the configured table, but still allocated with its contents.
    EXPECT_EQ(fw().count(svc::FreePool), 0u);
    EXPECT_EQ(bytes(earlier, earlier + 4 + 513), before);
    keep_pool(earlier);
    EXPECT_EQ(fw().console_ascii(), "");
}

// No fresh byte: the new block is wiped and freed, the earlier table (merged
// into it or not) stays installed and untouched.
TEST_F(Seed, NoFreshBytesKeepsTheEarlierTable) {
    for (uint32_t count : {16u, 513u}) {
        SCOPED_TRACE(count);
        start_firmware();
        fake_rng rng(fw());
        rng.raw_status = EFI_DEVICE_ERROR;
        uint8_t* earlier = install_earlier(count, 0x55);
        bytes before(earlier, earlier + 4 + count);
        uintptr_t block = 0;
        fw().after_call(svc::AllocatePool, fw().count(svc::AllocatePool) + 1,
                        [&block](fakefw::call_context& c) { block = *c.arg_ptr<uintptr_t>(2); });
        hold_next_free_pool();
        EXPECT_EQ(publish_seed_table(), EFI_DEVICE_ERROR);
        EXPECT_EQ(fw().find_config_table(EXPECTED_SEED_TABLE_GUID), earlier);
        EXPECT_EQ(bytes(earlier, earlier + 4 + count), before);
        // The new block (room for the protocol and a merged 16-byte seed)
        // was wiped and given back.
        uint32_t size = count <= 512 ? 4 + 32 + count : 4 + 32;
        EXPECT_EQ(fw().calls_of(svc::AllocatePool)[0].args[1], size);
        std::vector<fakefw::call> frees = fw().calls_of(svc::FreePool);
        ASSERT_EQ(frees.size(), 1u);
        ASSERT_NE(block, 0u);
        EXPECT_EQ(frees[0].args[0], block);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(block);
        EXPECT_EQ(bytes(p, p + size), bytes(size, 0));
        fw().boot_services()->FreePool(reinterpret_cast<void*>(block));
        EXPECT_EQ(fw().count(svc::InstallConfigurationTable), 0u);
        keep_pool(earlier);
        EXPECT_EQ(fw().console_ascii(), std::string(NO_SEED_WARNING) + RETAIN_WARNING);
    }
}

// ---------------------------------------------------------------------------
// Failures of the block

TEST_F(Seed, FailedAllocationWarnsAndChangesNothing) {
    for (bool with_earlier : {false, true}) {
        SCOPED_TRACE(with_earlier ? "earlier table" : "no earlier table");
        start_firmware();
        fake_rng rng(fw());
        set_seed_variable(filled(8, 1));
        uint8_t* earlier = with_earlier ? install_earlier(16, 0x66) : nullptr;
        fw().fail_call(svc::AllocatePool, fw().count(svc::AllocatePool) + 1, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(publish_seed_table(), EFI_OUT_OF_RESOURCES);
        EXPECT_TRUE(rng.calls.empty());
        EXPECT_EQ(fw().count(svc::GetVariable), 1u);
        EXPECT_TRUE(variable_stored());
        EXPECT_EQ(fw().count(svc::InstallConfigurationTable), 0u);
        EXPECT_EQ(fw().find_config_table(EXPECTED_SEED_TABLE_GUID), earlier);
        if (earlier) keep_pool(earlier);
        EXPECT_EQ(fw().console_ascii(), with_earlier ? std::string(ALLOC_WARNING) + RETAIN_WARNING
                                                     : std::string(ALLOC_WARNING));
    }
}

// Installation fails: the block, with the earlier seed already copied in, is
// wiped and freed; the earlier table is neither wiped nor freed.
TEST_F(Seed, FailedInstallationWipesTheBlockAndKeepsTheEarlierTable) {
    for (bool with_earlier : {false, true}) {
        SCOPED_TRACE(with_earlier ? "earlier table" : "no earlier table");
        start_firmware();
        fake_rng rng(fw());
        uint8_t* earlier = with_earlier ? install_earlier(16, 0x66) : nullptr;
        bytes before = earlier ? bytes(earlier, earlier + 20) : bytes();
        fw().fail_call(svc::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
        hold_next_free_pool();
        EXPECT_EQ(publish_seed_table(), EFI_OUT_OF_RESOURCES);
        std::vector<fakefw::call> frees = fw().calls_of(svc::FreePool);
        ASSERT_EQ(frees.size(), 1u);
        uint32_t size = with_earlier ? 4 + 32 + 16 : 4 + 32;
        const uint8_t* block = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(frees[0].args[0]));
        EXPECT_NE(static_cast<const void*>(block), earlier);
        EXPECT_EQ(bytes(block, block + size), bytes(size, 0));
        fw().boot_services()->FreePool(const_cast<uint8_t*>(block));
        EXPECT_EQ(fw().find_config_table(EXPECTED_SEED_TABLE_GUID), earlier);
        if (earlier) {
            EXPECT_EQ(bytes(earlier, earlier + 20), before);
            keep_pool(earlier);
        }
        EXPECT_EQ(fw().console_ascii(), with_earlier ? std::string(NO_SEED_WARNING) + RETAIN_WARNING
                                                     : std::string(NO_SEED_WARNING));
    }
}

// The block size saturates at 0xffffffff instead of wrapping round to a
// small block that the sources would then overrun.
TEST_F(Seed, BlockSizeSaturates) {
    fake_rng rng(fw());
    set_seed_variable(filled(8, 1));
    install_earlier(16, 0x66);
    void* earlier = fw().find_config_table(EXPECTED_SEED_TABLE_GUID);
    fw().rewrite_out_u32(svc::GetVariable, 1, 3, 0xffffffe0u);  // 4 + 32 + this wraps
    EXPECT_EQ(publish_seed_table(), EFI_OUT_OF_RESOURCES);
    std::vector<fakefw::call> allocs = fw().calls_of(svc::AllocatePool);
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0].args[0], static_cast<uint64_t>(EfiACPIReclaimMemory));
    EXPECT_EQ(allocs[0].args[1], 0xffffffffu);
    EXPECT_TRUE(rng.calls.empty());
    EXPECT_EQ(fw().find_config_table(EXPECTED_SEED_TABLE_GUID), earlier);
    keep_pool(earlier);
    EXPECT_EQ(fw().console_ascii(), std::string(ALLOC_WARNING) + RETAIN_WARNING);
}

// ---------------------------------------------------------------------------
// No source

TEST_F(Seed, NoProtocolAndNoVariableIsSilent) {
    struct none_case {
        const char* what;
        EFI_STATUS locate;  // 0: the protocol is simply absent
        bool earlier;
    };
    const none_case cases[] = {
        {"absent", 0, false},
        {"absent, earlier table", 0, true},
        {"lookup fails", EFI_DEVICE_ERROR, true},
    };
    for (const none_case& nc : cases) {
        SCOPED_TRACE(nc.what);
        start_firmware();
        std::optional<fake_rng> rng;
        if (nc.locate != 0) {
            rng.emplace(fw());
            fw().fail_call(svc::LocateProtocol, 1, nc.locate);
        }
        uint8_t* earlier = nc.earlier ? install_earlier(16, 0x66) : nullptr;
        bytes before = earlier ? bytes(earlier, earlier + 20) : bytes();
        size_t tables = fw().config_tables().size();
        EXPECT_EQ(publish_seed_table(), nc.locate != 0 ? nc.locate : EFI_NOT_FOUND);
        EXPECT_TRUE(fw().calls_of(svc::AllocatePool).empty());
        EXPECT_EQ(fw().count(svc::FreePool), 0u);
        EXPECT_EQ(fw().count(svc::InstallConfigurationTable), 0u);
        EXPECT_EQ(fw().count(svc::SetVariable), 0u);
        EXPECT_EQ(fw().config_tables().size(), tables);
        EXPECT_EQ(fw().find_config_table(EXPECTED_SEED_TABLE_GUID), earlier);
        if (rng) {
            EXPECT_TRUE(rng->calls.empty());
        }
        if (earlier) {
            EXPECT_EQ(bytes(earlier, earlier + 20), before);
            keep_pool(earlier);
        }
        EXPECT_EQ(fw().console_ascii(), "");
    }
}

// Only the variable: its bytes alone make the seed.
TEST_F(Seed, VariableAloneMakesTheSeed) {
    bytes variable = filled(5, 0xc0);
    set_seed_variable(variable);
    ASSERT_EQ(publish_seed_table(), EFI_SUCCESS);
    std::optional<bytes> table = new_table();
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, cat({{5, 0, 0, 0}, variable}));
    EXPECT_FALSE(variable_stored());
    EXPECT_EQ(fw().console_ascii(), "");
}

// ---------------------------------------------------------------------------
// rng_read_bytes

TEST_F(Seed, ReadBytesUsesTheDefaultAlgorithm) {
    uint8_t buffer[48] = {};
    EXPECT_EQ(rng_read_bytes(sizeof buffer, buffer), EFI_NOT_FOUND);
    fw().fail_call(svc::LocateProtocol, 2, EFI_DEVICE_ERROR);
    {
        fake_rng rng(fw());
        EXPECT_EQ(rng_read_bytes(sizeof buffer, buffer), EFI_DEVICE_ERROR);
        EXPECT_TRUE(rng.calls.empty());

        EXPECT_EQ(rng_read_bytes(sizeof buffer, buffer), EFI_SUCCESS);
        ASSERT_EQ(rng.calls.size(), 1u);
        EXPECT_TRUE(rng.calls[0].right_this);
        EXPECT_FALSE(rng.calls[0].has_algorithm);
        EXPECT_EQ(rng.calls[0].length, sizeof buffer);
        EXPECT_EQ(rng.calls[0].buffer, reinterpret_cast<uintptr_t>(buffer));
        EXPECT_EQ(bytes(buffer, buffer + sizeof buffer), fake_rng::pattern(0, sizeof buffer));

        rng.default_status = EFI_NOT_READY;
        EXPECT_EQ(rng_read_bytes(7, buffer), EFI_NOT_READY);
        EXPECT_EQ(rng.calls.size(), 2u);
    }
    EXPECT_EQ(fw().count(svc::AllocatePool), 0u);
    EXPECT_EQ(fw().console_ascii(), "");
}

}  // namespace
