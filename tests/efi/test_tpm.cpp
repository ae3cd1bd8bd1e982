// The TPM routines against the fake firmware and a fake TCG2 protocol: the
// exact event record of each measurement and the 64-bit arguments as the
// firmware receives them, the silent and the warned failures, and the event
// log table for 1.2 and crypto-agile logs with the final-events walk. Logs
// are kept in guarded memory, so a read past their end faults.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_tcg2.h"
#include "fixture.h"
#include "tpm.h"
#include "tpm_log_builder.h"

using fakefw::svc;
using tpmlog::bytes;

namespace {

const EFI_GUID EXPECTED_TPM_LOG_TABLE_GUID = {0xb7799cb0, 0xeca2, 0x4943,
                                             {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
const EFI_GUID FINAL_EVENTS_GUID = {0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
const uint8_t TCG2_GUID_BYTES[16] = {0x6c, 0x76, 0x7f, 0x60, 0x55, 0x74, 0xbe, 0x42,
                                     0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f};

bytes event_record(uint32_t size, uint32_t id, const char* text, uint32_t text_size) {
    bytes b;
    tpmlog::put32(b, size);
    tpmlog::put32(b, 14);
    tpmlog::put16(b, 1);
    tpmlog::put32(b, 9);
    tpmlog::put32(b, 6);
    tpmlog::put32(b, id);
    tpmlog::put32(b, text_size);
    b.insert(b.end(), text, text + text_size);
    return b;
}

class Tpm : public fake_firmware_test {
protected:
    // Copies a log into memory that ends at a guard page and returns its
    // address (kept alive for the case).
    uint32_t place(const bytes& b) {
        guarded_.push_back(std::make_unique<test_support::guarded_bytes>(b.data(), b.size()));
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(guarded_.back()->data()));
    }

    // The installed tpm_log_table, checked for its allocation: pool memory of
    // type EfiACPIReclaimMemory, 12 + log size bytes. Empty when none.
    bytes installed_table() {
        void* t = fw().find_config_table(EXPECTED_TPM_LOG_TABLE_GUID);
        if (t == nullptr) return {};
        keep_pool(t);
        const fakefw::pool_block* block = fw().find_pool_block(t);
        EXPECT_NE(block, nullptr);
        if (block == nullptr) return {};
        EXPECT_EQ(block->type, EfiACPIReclaimMemory);
        const uint8_t* p = static_cast<const uint8_t*>(t);
        return bytes(p, p + block->size);
    }

    std::vector<std::unique_ptr<test_support::guarded_bytes>> guarded_;
};

// ---------------------------------------------------------------------------
// tpm_measure_range

TEST_F(Tpm, MeasurementHandsTheFirmwareTheTaggedEventAndTheRange) {
    struct row_case {
        int row;
        bytes record;
    };
    const row_case rows[] = {
        {0, event_record(39, 0x8F3B22EC, "Velno initrd", 13)},
        {1, event_record(52, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions", 26)},
    };
    const uint32_t addresses[][2] = {{0x12345678u, 0x9abcdef0u}, {0xfffff000u, 0xffffffffu}, {0x1000, 1}};
    for (const row_case& r : rows) {
        for (const auto& range : addresses) {
            SCOPED_TRACE(testing::Message() << "row " << r.row << std::hex << " at 0x" << range[0]);
            start_firmware();
            fake_tcg2 tcg2(fw());
            EXPECT_EQ(tpm_measure_range(range[0], range[1], r.row), EFI_SUCCESS);
            ASSERT_EQ(tcg2.hashes.size(), 1u);
            const fake_tcg2::hash_call& h = tcg2.hashes[0];
            EXPECT_EQ(h.flags, 0u);
            EXPECT_EQ(h.data, range[0]);
            EXPECT_EQ(h.length, range[1]);
            EXPECT_EQ(h.event, r.record);
            EXPECT_EQ(tcg2.wrong_this, 0u);
            // The record: EfiLoaderData pool of exactly its size, freed after
            // the call.
            std::vector<fakefw::call> pools = fw().calls_of(svc::AllocatePool);
            ASSERT_EQ(pools.size(), 1u);
            EXPECT_EQ(pools[0].args[0], static_cast<uint64_t>(EfiLoaderData));
            EXPECT_EQ(pools[0].args[1], r.record.size());
            std::vector<fakefw::call> frees = fw().calls_of(svc::FreePool);
            ASSERT_EQ(frees.size(), 1u);
            EXPECT_EQ(frees[0].args[0], h.event_address);
            EXPECT_EQ(fw().console_ascii(), "");
        }
    }
}

TEST_F(Tpm, MeasurementLocatesTheProtocolEveryTime) {
    fake_tcg2 tcg2(fw());
    std::vector<std::vector<uint8_t>> guids;
    for (unsigned n = 1; n <= 2; ++n) {
        fw().after_call(svc::LocateProtocol, n, [&guids](fakefw::call_context& c) {
            const uint8_t* g = c.arg_ptr<uint8_t>(0);
            guids.emplace_back(g, g + 16);
            EXPECT_EQ(c.args[1], 0u);  // no registration
        });
    }
    EXPECT_EQ(tpm_measure_range(0x1000, 16, 1), EFI_SUCCESS);
    EXPECT_EQ(tpm_measure_range(0x2000, 16, 0), EFI_SUCCESS);
    ASSERT_EQ(guids.size(), 2u);
    for (const auto& g : guids) EXPECT_EQ(0, std::memcmp(g.data(), TCG2_GUID_BYTES, 16));
    EXPECT_EQ(tcg2.hashes.size(), 2u);
}

// Without a TCG2 protocol (absent, or LocateProtocol failing without touching
// the interface) nothing is allocated and nothing printed.
TEST_F(Tpm, NoProtocolIsSilentlyUnsupported) {
    EXPECT_EQ(tpm_measure_range(0x1000, 16, 1), EFI_UNSUPPORTED);
    fw().fail_call(svc::LocateProtocol, 2, EFI_DEVICE_ERROR);
    EXPECT_EQ(tpm_measure_range(0x1000, 16, 0), EFI_UNSUPPORTED);
    EXPECT_EQ(fw().count(svc::AllocatePool), 0u);
    EXPECT_EQ(fw().console_ascii(), "");

    publish_tpm_log_table();
    EXPECT_EQ(fw().count(svc::AllocatePool), 0u);
    EXPECT_EQ(fw().count(svc::InstallConfigurationTable), 0u);
    EXPECT_EQ(fw().console_ascii(), "");
}

TEST_F(Tpm, FailedMeasurementWarnsWithTheRowAndStatus) {
    struct failure_case {
        int row;
        bool fail_pool;
        EFI_STATUS status;
        const char* text;
        unsigned hashes;
    };
    const failure_case cases[] = {
        {1, true, EFI_OUT_OF_RESOURCES, "EFI stub: WARNING: Failed to measure data for event 1: 0x80000009\r\n", 0},
        {0, false, EFI_DEVICE_ERROR, "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\r\n", 1},
        {1, false, EFI_VOLUME_FULL, "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000b\r\n", 1},
        // Rows other than 0 and 1 index nothing: refused with the warning.
        {2, false, EFI_INVALID_PARAMETER, "EFI stub: WARNING: Failed to measure data for event 2: 0x80000002\r\n", 0},
        {-1, false, EFI_INVALID_PARAMETER, "EFI stub: WARNING: Failed to measure data for event -1: 0x80000002\r\n", 0},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.text);
        start_firmware();
        fake_tcg2 tcg2(fw());
        if (c.fail_pool) {
            fw().fail_call(svc::AllocatePool, 1, c.status);
        } else {
            tcg2.hash_status = c.status;
        }
        EXPECT_EQ(tpm_measure_range(0x4000, 0x100, c.row), c.status);
        EXPECT_EQ(tcg2.hashes.size(), c.hashes);
        EXPECT_EQ(fw().console_ascii(), c.text);
        // A record that was allocated is freed also when the hash fails.
        EXPECT_EQ(fw().count(svc::FreePool), fw().count(svc::AllocatePool) - (c.fail_pool ? 1 : 0));
    }
}

// ---------------------------------------------------------------------------
// publish_tpm_log_table

const std::vector<std::pair<uint16_t, uint16_t>> TWO_ALGORITHMS = {{0x0004, 20}, {0x000B, 32}};
const std::vector<std::pair<uint16_t, uint16_t>> SHA1_ONLY = {{0x0004, 20}};

// A crypto-agile log: the Spec ID event, then EVENT2 entries; returns the
// bytes and the offset of the last entry.
struct agile_log {
    bytes data;
    size_t last = 0;
};

agile_log make_agile_log(const bytes& spec_id, const std::vector<bytes>& entries) {
    agile_log log;
    log.data = spec_id;
    for (const bytes& e : entries) {
        log.last = log.data.size();
        tpmlog::append(log.data, e);
    }
    if (entries.empty()) log.last = 0;
    return log;
}

TEST_F(Tpm, OneTwoLogIsCopiedWhole) {
    bytes log = tpmlog::pcr_event(0, 8, 0x11, bytes(5, 0x55));
    tpmlog::append(log, tpmlog::pcr_event(4, 1, 0x22, {}));
    size_t last = log.size();
    tpmlog::append(log, tpmlog::pcr_event(9, 6, 0x33, bytes(17, 0x77)));
    uint32_t location = place(log);
    fake_tcg2 tcg2(fw());
    tcg2.tcg_1_2 = {EFI_SUCCESS, location, location + last, true};
    // A final-events table is listed, but a 1.2 log does not look at it:
    // the table's memory ends before its event count, so a read faults.
    fw().preinstall_config_table(FINAL_EVENTS_GUID,
                                 reinterpret_cast<void*>(static_cast<uintptr_t>(place(bytes(4, 0)))));

    publish_tpm_log_table();
    EXPECT_EQ(tcg2.formats_asked, (std::vector<uint32_t>{2, 1}));
    bytes table = installed_table();
    ASSERT_EQ(table.size(), 12 + log.size());
    bytes expected;
    tpmlog::put32(expected, static_cast<uint32_t>(log.size()));
    tpmlog::put32(expected, 0);
    expected.push_back(1);
    tpmlog::append(expected, log);
    tpmlog::fill(expected, 3, 0);
    EXPECT_EQ(table, expected);
    EXPECT_EQ(fw().console_ascii(), "");
}

struct agile_case {
    const char* what;
    bytes spec_id;
    std::vector<bytes> entries;
    uint32_t last_size;  // bytes of the last entry that are copied
};

TEST_F(Tpm, CryptoAgileLogSizeComesFromTheLastEntry) {
    const agile_case cases[] = {
        {"two algorithms, last entry of 82 bytes", tpmlog::spec_id_event(TWO_ALGORITHMS),
         {tpmlog::pcr_event2(0, 1, TWO_ALGORITHMS, 3), tpmlog::pcr_event2(9, 6, TWO_ALGORITHMS, 10)}, 82},
        {"one algorithm", tpmlog::spec_id_event(SHA1_ONLY),
         {tpmlog::pcr_event2(9, 6, SHA1_ONLY, 7), tpmlog::pcr_event2(9, 13, SHA1_ONLY, 0)}, 38},
        {"digests in the other order", tpmlog::spec_id_event(TWO_ALGORITHMS),
         {tpmlog::pcr_event2(9, 6, {{0x000B, 32}, {0x0004, 20}}, 1)}, 73},
        {"empty event of a non-zero type", tpmlog::spec_id_event(SHA1_ONLY),
         {tpmlog::pcr_event2(9, 3, SHA1_ONLY, 0)}, 38},
        // Entries whose size is 0: left out of the copy.
        {"digest count 1 for two algorithms", tpmlog::spec_id_event(TWO_ALGORITHMS),
         {tpmlog::pcr_event2(9, 6, TWO_ALGORITHMS, 5), tpmlog::pcr_event2(9, 6, {{0x0004, 20}}, 10)}, 0},
        {"unknown algorithm 0x0012", tpmlog::spec_id_event(TWO_ALGORITHMS),
         {tpmlog::pcr_event2(9, 6, {{0x0004, 20}, {0x0012, 32}}, 10)}, 0},
        {"type and event size 0", tpmlog::spec_id_event(SHA1_ONLY), {tpmlog::pcr_event2(0, 0, SHA1_ONLY, 0)}, 0},
        {"Spec ID on PCR 1", tpmlog::spec_id_event(SHA1_ONLY, {.pcr = 1}),
         {tpmlog::pcr_event2(9, 6, SHA1_ONLY, 4)}, 0},
        {"Spec ID of type 4", tpmlog::spec_id_event(SHA1_ONLY, {.type = 4}),
         {tpmlog::pcr_event2(9, 6, SHA1_ONLY, 4)}, 0},
        {"Spec ID with a digest", tpmlog::spec_id_event(SHA1_ONLY, {.digest_byte = 1}),
         {tpmlog::pcr_event2(9, 6, SHA1_ONLY, 4)}, 0},
        {"Spec ID signature 02", tpmlog::spec_id_event(SHA1_ONLY, {.signature = "Spec ID Event02"}),
         {tpmlog::pcr_event2(9, 6, SHA1_ONLY, 4)}, 0},
        {"Spec ID without algorithms", tpmlog::spec_id_event({}),
         {tpmlog::pcr_event2(9, 6, {}, 4)}, 0},
        // The algorithm pairs must lie inside the Spec ID event's data.
        {"Spec ID claiming more pairs than it holds",
         tpmlog::spec_id_event(SHA1_ONLY, {.algorithm_count_override = 1000}),
         {tpmlog::pcr_event2(9, 6, SHA1_ONLY, 4, 1000)}, 0},
        {"Spec ID event size too small for its pairs",
         tpmlog::spec_id_event(TWO_ALGORITHMS, {.event_size_override = 28 + 4}),
         {tpmlog::pcr_event2(9, 6, TWO_ALGORITHMS, 4)}, 0},
    };
    for (const agile_case& c : cases) {
        SCOPED_TRACE(c.what);
        start_firmware();
        agile_log log = make_agile_log(c.spec_id, c.entries);
        uint32_t location = place(log.data);
        fake_tcg2 tcg2(fw());
        tcg2.tcg_2 = {EFI_SUCCESS, location, location + log.last, false};
        publish_tpm_log_table();
        EXPECT_EQ(tcg2.formats_asked, (std::vector<uint32_t>{2}));
        uint32_t log_size = static_cast<uint32_t>(log.last) + c.last_size;
        if (c.last_size != 0) {
            EXPECT_EQ(log_size, log.data.size());
        }
        bytes table = installed_table();
        ASSERT_EQ(table.size(), 12 + log_size);
        bytes expected;
        tpmlog::put32(expected, log_size);
        tpmlog::put32(expected, 0);  // no final-events table
        expected.push_back(2);
        expected.insert(expected.end(), log.data.begin(), log.data.begin() + log_size);
        tpmlog::fill(expected, 3, 0);
        EXPECT_EQ(table, expected);
    }
}

// A last entry whose event size fits in 32 bits but would end it past 2^32
// has size 0: the log is copied up to its start, without asking for a table
// of nearly 4 GiB.
TEST_F(Tpm, LastEntryEndingPast4GiBIsLeftOut) {
    bytes entry = tpmlog::pcr_event2(9, 6, SHA1_ONLY, 0);
    for (int i = 0; i < 4; ++i) entry[34 + i] = static_cast<uint8_t>(0xf0000000u >> (8 * i));
    agile_log log = make_agile_log(tpmlog::spec_id_event(SHA1_ONLY), {tpmlog::pcr_event2(9, 6, SHA1_ONLY, 3), entry});
    uint32_t location = place(log.data);
    ASSERT_GT(location, 0x10000000u) << "the log must lie high enough for the entry to cross 2^32";
    fake_tcg2 tcg2(fw());
    tcg2.tcg_2 = {EFI_SUCCESS, location, location + log.last, false};
    publish_tpm_log_table();
    bytes table = installed_table();
    ASSERT_EQ(table.size(), 12 + log.last);
    EXPECT_EQ(0, std::memcmp(table.data() + 9, log.data.data(), log.last));
    EXPECT_EQ(fw().console_ascii(), "");
}

TEST_F(Tpm, EmptyLogsGiveATwelveByteTable) {
    // The Spec ID event alone: its digest count (read where an EVENT2 has it)
    // is the first word of its zero digest, so it counts 0 bytes.
    bytes id_event = tpmlog::spec_id_event(SHA1_ONLY);
    for (bool last_is_spec_id : {true, false}) {
        SCOPED_TRACE(last_is_spec_id ? "only the Spec ID event" : "last entry 0");
        start_firmware();
        uint32_t location = place(id_event);
        fake_tcg2 tcg2(fw());
        tcg2.tcg_2 = {EFI_SUCCESS, location, last_is_spec_id ? location : 0, false};
        publish_tpm_log_table();
        bytes table = installed_table();
        EXPECT_EQ(table, (bytes{0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
    }
}

TEST_F(Tpm, FinalEventsSizeIsTheSumOfTheLoggedEntries) {
    // SHA-1 only: an entry is 38 bytes plus its event data.
    const bytes e50 = tpmlog::pcr_event2(9, 6, SHA1_ONLY, 12);
    const bytes e60 = tpmlog::pcr_event2(9, 6, SHA1_ONLY, 22);
    const bytes e70 = tpmlog::pcr_event2(9, 6, SHA1_ONLY, 32);
    const bytes stop = tpmlog::pcr_event2(0, 0, SHA1_ONLY, 0);
    ASSERT_EQ(e50.size(), 50u);
    struct final_case {
        const char* what;
        bool table;
        uint64_t count;
        std::vector<bytes> events;
        uint32_t expected;
    };
    const final_case cases[] = {
        {"three entries", true, 3, {e50, e60, e70}, 180},
        {"count below the entries", true, 2, {e50, e60, e70}, 110},
        {"walk ends at an empty entry", true, 5, {e50, e60, stop, e70}, 110},
        {"no events", true, 0, {e50}, 0},
        {"count with only high bits", true, 0x100000000ull, {e50}, 0},
        {"negative low word", true, 0xffffffffull, {e50}, 0},
        {"no table", false, 0, {}, 0},
        {"entry with a digest the Spec ID does not list", true, 2,
         {e50, tpmlog::pcr_event2(9, 6, {{0x000B, 32}}, 4)}, 50},
        // An event size that would reach past the address space ends the walk:
        // one whose entry size does not fit in 32 bits, and one that fits but
        // would end the entry past 2^32 (the table lies above 0x10000000).
        {"entry reaching past 4 GiB", true, 2, {e50, tpmlog::pcr_event2(9, 6, SHA1_ONLY, 0)}, 50},
        {"entry ending past 4 GiB", true, 2, {e50, tpmlog::pcr_event2(9, 6, SHA1_ONLY, 0)}, 50},
    };
    for (const final_case& c : cases) {
        SCOPED_TRACE(c.what);
        start_firmware();
        agile_log log = make_agile_log(tpmlog::spec_id_event(SHA1_ONLY), {tpmlog::pcr_event2(9, 6, SHA1_ONLY, 2)});
        uint32_t location = place(log.data);
        if (c.table) {
            bytes finals = tpmlog::final_events_table(c.count, c.events);
            uint32_t patched = std::string(c.what) == "entry reaching past 4 GiB"  ? 0xfffffff0u
                               : std::string(c.what) == "entry ending past 4 GiB" ? 0xf0000000u
                                                                                   : 0;
            if (patched != 0) {
                // Patch the second entry's event size.
                size_t at = 16 + 50 + 4 + 4 + 4 + 2 + 20;
                for (int i = 0; i < 4; ++i) finals[at + i] = static_cast<uint8_t>(patched >> (8 * i));
            }
            uint32_t at = place(finals);
            if (patched == 0xf0000000u) {
                ASSERT_GT(at, 0x10000000u) << "the table must lie high enough for the entry to cross 2^32";
            }
            fw().preinstall_config_table(FINAL_EVENTS_GUID, reinterpret_cast<void*>(static_cast<uintptr_t>(at)));
        }
        fake_tcg2 tcg2(fw());
        tcg2.tcg_2 = {EFI_SUCCESS, location, location + log.last, false};
        publish_tpm_log_table();
        bytes table = installed_table();
        ASSERT_EQ(table.size(), 12 + log.data.size());
        uint32_t final_size = static_cast<uint32_t>(table[4] | table[5] << 8 | table[6] << 16 | table[7] << 24);
        EXPECT_EQ(final_size, c.expected);
        EXPECT_EQ(table[8], 2);
    }
}

// Logs the stub cannot use through a 32-bit address, or whose size does not
// fit: no table (and the allocation's error where the size is the reason).
TEST_F(Tpm, LogsOutOfReachGiveNoTable) {
    bytes one_two = tpmlog::pcr_event(0, 8, 0, bytes(4, 1));
    struct reach_case {
        const char* what;
        fake_tcg2::log_answer agile;
        fake_tcg2::log_answer one_two;
        bool message;
        int format;  // table expected with this format, or 0
    };
    uint32_t loc = place(one_two);
    const reach_case cases[] = {
        {"no log in either format", {}, {}, false, 0},
        {"both formats at location 0", {EFI_SUCCESS, 0, 0, false}, {EFI_SUCCESS, 0, 0, false}, false, 0},
        {"crypto-agile above 4 GiB, 1.2 below", {EFI_SUCCESS, 0x100001000ull, 0x100001000ull, false},
         {EFI_SUCCESS, loc, loc, false}, false, 1},
        {"both above 4 GiB", {EFI_SUCCESS, 0x100001000ull, 0, false},
         {EFI_SUCCESS, 0x200000000ull, 0, false}, false, 0},
        {"last entry above 4 GiB", {}, {EFI_SUCCESS, loc, 0x100000000ull + loc, false}, false, 0},
        {"last entry before the log", {}, {EFI_SUCCESS, loc, loc - 32, false}, false, 0},
    };
    for (const reach_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh firmware per case: the fake's LocateProtocol answers with
        // the first handle's interface, so a protocol left from an earlier
        // case would be the one the stub calls.
        start_firmware();
        fake_tcg2 tcg2(fw());
        tcg2.tcg_2 = c.agile;
        tcg2.tcg_1_2 = c.one_two;
        publish_tpm_log_table();
        EXPECT_EQ(tcg2.wrong_this, 0u);
        EXPECT_EQ(tcg2.formats_asked.front(), 2u);
        bytes table = installed_table();
        if (c.format == 0) {
            EXPECT_TRUE(table.empty());
            EXPECT_EQ(fw().count(svc::AllocatePool), 0u);
        } else {
            ASSERT_EQ(table.size(), 12 + one_two.size());
            EXPECT_EQ(table[8], c.format);
            EXPECT_EQ(0, std::memcmp(table.data() + 9, one_two.data(), one_two.size()));
        }
        EXPECT_EQ(fw().console_ascii(), "");
    }
}

TEST_F(Tpm, LogSizeThatWouldWrapIsNotAllocated) {
    // 1.2: the last entry's event size makes the log larger than 32 bits can
    // hold once the table's 12 bytes are added.
    bytes log = tpmlog::pcr_event(0, 8, 0, {});
    for (int i = 0; i < 4; ++i) log[28 + i] = 0xff;
    uint32_t location = place(log);
    fake_tcg2 tcg2(fw());
    tcg2.tcg_1_2 = {EFI_SUCCESS, location, location, false};
    publish_tpm_log_table();
    EXPECT_EQ(fw().count(svc::AllocatePool), 0u);
    EXPECT_TRUE(installed_table().empty());
    EXPECT_EQ(fw().console_ascii(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
}

TEST_F(Tpm, AllocationAndInstallationFailures) {
    bytes log = tpmlog::pcr_event(0, 8, 0, bytes(9, 3));
    for (svc failing : {svc::AllocatePool, svc::InstallConfigurationTable}) {
        SCOPED_TRACE(fakefw::svc_name(failing));
        start_firmware();
        uint32_t location = place(log);
        fake_tcg2 tcg2(fw());
        tcg2.tcg_1_2 = {EFI_SUCCESS, location, location, false};
        fw().fail_call(failing, 1, EFI_OUT_OF_RESOURCES);
        publish_tpm_log_table();
        EXPECT_TRUE(installed_table().empty());
        if (failing == svc::AllocatePool) {
            EXPECT_EQ(fw().console_ascii(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
            EXPECT_EQ(fw().count(svc::InstallConfigurationTable), 0u);
        } else {
            EXPECT_EQ(fw().console_ascii(), "");
            EXPECT_EQ(fw().count(svc::FreePool), 1u);  // the record, given back
        }
    }
}

// crypto_agile_event_size directly, for the size arithmetic's edge.
TEST_F(Tpm, CryptoAgileEventSizeOfSingleEntries) {
    bytes id_event = tpmlog::spec_id_event(TWO_ALGORITHMS);
    bytes entry = tpmlog::pcr_event2(9, 6, TWO_ALGORITHMS, 10);
    EXPECT_EQ(crypto_agile_event_size(entry.data(), id_event.data()), 82u);
    bytes first_digest_repeated = tpmlog::pcr_event2(9, 6, {{0x0004, 20}, {0x0004, 20}}, 10);
    EXPECT_EQ(crypto_agile_event_size(first_digest_repeated.data(), id_event.data()), 70u);
    bytes huge = tpmlog::pcr_event2(9, 6, TWO_ALGORITHMS, 0);
    for (int i = 0; i < 4; ++i) huge[72 - 4 + i] = 0xff;
    EXPECT_EQ(crypto_agile_event_size(huge.data(), id_event.data()), 0u);
}

}  // namespace
