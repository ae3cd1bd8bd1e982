// The whole UEFI road against the fake firmware, from the PE entry point to
// the hand-over (a stand-in that throws where the boot wrapper would take
// over): what the kernel receives (tree, /chosen, configuration tables, the
// final map and its runtime descriptors), the kernel region's placements, the
// failure rows with their messages, statuses and what is given back, and a
// sweep in which every firmware call of a full boot fails once.
#include <libfdt.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_sequence.h"
#include "bytes.h"
#include "cmdline.h"
#include "console.h"
#include "cpu_state.h"
#include "device_tree.h"
#include "exit_boot.h"
#include "file_loader.h"
#include "graphics.h"
#include "initrd.h"
#include "fake_cpu.h"
#include "fake_files.h"
#include "fake_gop.h"
#include "fake_load_file2.h"
#include "fake_rng.h"
#include "fake_tcg2.h"
#include "fixture.h"
#include "option_state.h"
#include "kernel_region.h"
#include "memory_map.h"
#include "pages.h"
#include "video.h"

using fakefw::svc;

namespace {

// Drives uefi_image_entry() on a fake firmware and judges a boot by what it leaves behind. A case
// prepares firmware and options, calls boot(), then reads the returned record, the console text
// and the firmware's lists of calls, tables, pages and pool blocks. Leaks are found by difference:
// SetUp() notes what is allocated beforehand, and two helpers, one for failed and one for
// successful boots, compare against that. Cases that loop over rows call restart() before
// preparing a row, because the stub's globals and the firmware carry state from one boot to the
// next.
struct boot_result {
    bool handed_over = false;
    fakefw::handover_reached handover{};
    // Stays EFI_SUCCESS when the hand-over is thrown, because the assignment in boot() then never
    // completes. Test handed_over before reading it.
    EFI_STATUS status = EFI_SUCCESS;
};

class boot_sequence_test : public fake_firmware_test {
protected:
    void SetUp() override {
        fake_firmware_test::SetUp();
        // A boot hands the kernel its memory; what a failed boot must give
        // back is checked by the cases (pages_taken, loose_pool_blocks).
        allow_leftovers();
        // The globals go back before the baseline is taken, so a boot starts from the same state
        // whichever case ran earlier in the process.
        reset_globals();
        baseline_pages_ = fw().allocated_page_count();
        for (const fakefw::pool_block& b : fw().pool_blocks()) baseline_pool_.insert(b.address);
    }
    void TearDown() override {
        reset_globals();
        fake_firmware_test::TearDown();
    }
    // The stub keeps its state in globals. Without this, a second boot in one process would start
    // with the options, the exit flag and the processor-state pointer of the boot before it.
    static void reset_globals() {
        reset_option_state();
        boot_services_exit_called = 0;
        cpu_state_block_ptr = nullptr;
        fakefw::reset_cpu();
    }

    // A fresh fake firmware for the next case of a table (the previous one's
    // ledger checked first).
    void restart() {
        // The devices were built on the current firmware object, so they are destroyed before
        // TearDown() ends it.
        devices_.reset();
        TearDown();
        // SetUp() adds to this set without emptying it. An address left from the previous firmware
        // would hide a leaked block that happens to land at the same place.
        baseline_pool_.clear();
        preinstalled_.clear();
        excused_pool_ = 0;
        excused_pages_ = 0;
        excused_page_start_ = 0;
        // Comes last, because it takes the new baseline into the members cleared above.
        SetUp();
    }

    void options(const std::u16string& text) { fw().set_load_options_utf16(text, true); }

    // Runs the entry point once and folds its two ways out into one record: a returned status, or
    // the exception that stands for the jump into the kernel. Any other exception passes through
    // to the test framework.
    boot_result boot() {
        boot_result r;
        try {
            r.status = uefi_image_entry(fw().image_handle(), fw().system_table());
        } catch (const fakefw::handover_reached& h) {
            r.handed_over = true;
            r.handover = h;
        }
        return r;
    }

    const void* tree_of(const boot_result& r) { return r.handover.device_tree; }

    // Returns a pointer into the tree itself, valid as long as the tree is. A missing property
    // gives null and a negative length. A missing /chosen is recorded as a failure and the lookup
    // still goes on, since libfdt answers a negative node offset with null.
    const uint8_t* chosen_prop(const void* tree, const char* name, int* len) {
        int chosen = fdt_path_offset(tree, "/chosen");
        EXPECT_GE(chosen, 0);
        return static_cast<const uint8_t*>(fdt_getprop(tree, chosen, name, len));
    }

    // Compares the table's address and not its GUID, so it tells whether a given block is
    // reachable by the kernel through some configuration table.
    bool installed(const void* block) {
        for (const fakefw::installed_table& t : fw().config_tables()) {
            if (t.table == block) return true;
        }
        return false;
    }

    // Pool blocks that appeared during the boot and are not installed as a
    // configuration table.
    std::vector<fakefw::pool_block> loose_pool_blocks() {
        std::vector<fakefw::pool_block> out;
        for (const fakefw::pool_block& b : fw().pool_blocks()) {
            // A block counts as loose when it was not there at SetUp(), no table points to it, and
            // it is not the block whose release was made to fail.
            if (!baseline_pool_.count(b.address) && !installed(reinterpret_cast<void*>(b.address)) &&
                b.address != excused_pool_) {
                out.push_back(b);
            }
        }
        return out;
    }

    // Includes the initial RAM disk's pages, which is why callers add initrd_pages() to the
    // expected side. The subtraction is unsigned: if a boot freed pages that were there before it,
    // the result would wrap to a huge number and fail the comparison.
    uint64_t pages_taken() { return fw().allocated_page_count() - baseline_pages_ - excused_pages_; }

    // A FreePool or FreePages that the firmware fails leaves its memory
    // allocated: that block or those pages are not the stub's leak.
    void excuse_failed_free(const fakefw::call& c) {
        // Argument positions follow UEFI: FreePool takes the buffer first, FreePages the address
        // and then the page count. One block and one page range can be remembered, enough for runs
        // in which a single call is failed.
        if (c.service == svc::FreePool) excused_pool_ = static_cast<uintptr_t>(c.args[0]);
        if (c.service == svc::FreePages) {
            excused_pages_ = c.args[1];
            excused_page_start_ = c.args[0];
        }
    }

    // What a failed boot may leave: the tables whose own step succeeded stay
    // installed; no page and no other block.
    void expect_failed_boot_gave_back(const boot_result& r) {
        EXPECT_FALSE(r.handed_over);
        EXPECT_TRUE(EFI_ERROR(r.status)) << fakefw::status_name(r.status);
        // Before any ExitBootServices call the RAM disk is taken back: the
        // firmware would hand it to whatever it starts next.
        if (fw().count(svc::ExitBootServices) == 0) {
            EXPECT_EQ(fw().find_config_table(VELNO_EFI_INITRD_MEDIA_GUID), nullptr) << "RAM disk left installed";
        }
        EXPECT_EQ(pages_taken(), initrd_pages());
        for (const fakefw::pool_block& b : loose_pool_blocks()) {
            ADD_FAILURE() << "pool block left: " << b.size << " bytes, type " << b.type;
        }
        // A table may stay only with its memory.
        for (const fakefw::installed_table& t : fw().config_tables()) {
            if (t.table != nullptr && fw().find_pool_block(t.table) == nullptr) {
                bool firmware_own = false;
                for (const fakefw::installed_table& pre : preinstalled_) {
                    firmware_own |= pre.table == t.table;
                }
                if (!firmware_own) ADD_FAILURE() << "table " << fakefw::guid_text(t.guid) << " installed without memory";
            }
        }
    }

    // What a successful boot hands to the kernel: the kernel region, the new
    // tree, the runtime map, the command line and the installed tables.
    void expect_handover_keeps_only_kernel_data(const boot_result& r) {
        // A failed ASSERT leaves this helper alone and not the calling test, which carries on with
        // its next statement.
        ASSERT_TRUE(r.handed_over);
        const uint64_t tree_pages = NEW_TREE_SIZE / EFI_PAGE_SIZE;
        const uint64_t region_pages = KERNEL_REGION_SIZE / EFI_PAGE_SIZE;
        // The tree buffer is 2 MiB, or 512 pages, and the kernel region 32 MiB, or 8192 pages, so
        // a boot without a RAM disk must hold exactly 8704. The total catches memory missing as
        // well as memory left over; the loop below then names the stray pages.
        EXPECT_EQ(pages_taken(), tree_pages + region_pages + initrd_pages());
        // The region begins 0x3000 into its 2 MiB block and the kernel 0x8000 into it, so the
        // region's start lies 0x5000 below the kernel.
        const uint64_t region = r.handover.kernel_address - 0x5000;
        const uint64_t tree = reinterpret_cast<uintptr_t>(r.handover.device_tree);
        for (const fakefw::page_range& pr : fw().allocated_pages()) {
            // Goes page by page, so that a range covering both permitted and stray pages is still
            // judged correctly. The first stray page is reported and the rest of that range
            // skipped, to keep the output short.
            for (uint64_t page = pr.address; page < pr.address + pr.pages * EFI_PAGE_SIZE; page += EFI_PAGE_SIZE) {
                const bool in_region = page >= region && page < region + KERNEL_REGION_SIZE;
                const bool in_tree = page >= tree && page < tree + NEW_TREE_SIZE;
                // With excused_pages_ at 0 this range is empty and matches no page.
                const bool excused =
                    page >= excused_page_start_ && page < excused_page_start_ + excused_pages_ * EFI_PAGE_SIZE;
                if (!(in_region || in_tree || excused || in_initrd(page))) {
                    ADD_FAILURE() << std::hex << "page 0x" << page << " left allocated";
                    break;
                }
            }
        }
        int loose = 0;
        for (const fakefw::pool_block& b : loose_pool_blocks()) {
            ++loose;
            (void)b;
        }
        // The command line and, unless novamap, the runtime map.
        EXPECT_EQ(loose, flag_novamap ? 1 : 2);
    }

    // A firmware with every device the boot sequence asks for: a graphics
    // output, an initial RAM disk through LoadFile2, a random-number
    // protocol and a TPM.
    struct devices {
        // The RAM disk is 12388 bytes long, deliberately no whole number of pages, so its size has
        // to be rounded up to four pages both in the stub and in the checks.
        explicit devices(fakefw::fake_firmware& fw)
            : gop(fw, {fakefw::gop_mode{800, 600}}, 0),
              initrd(fw, std::vector<uint8_t>(3 * 4096 + 100, 0x5a)),
              rng(fw),
              tpm(fw) {}
        fakefw::fake_gop gop;
        fakefw::fake_load_file2 initrd;
        fakefw::fake_rng rng;
        fake_tcg2 tpm;
    };
    // Held by pointer so that a case decides whether the devices exist at all, and can destroy
    // them while their firmware is still there.
    std::unique_ptr<devices> devices_;

    // The initial RAM disk's pages, when its table is installed: they stay
    // for the kernel whatever happens later.
    bool in_initrd(uint64_t page) {
        // Looks the table up afresh on every call, so the answer follows what is installed at that
        // moment. The base is widened before the addition so that the end of a disk just below 4
        // GiB cannot wrap.
        auto* t = static_cast<const initrd_table*>(fw().find_config_table(VELNO_EFI_INITRD_MEDIA_GUID));
        return t != nullptr && page >= t->base && page < uint64_t{t->base} + t->size;
    }
    uint64_t initrd_pages() {
        auto* t = static_cast<const initrd_table*>(fw().find_config_table(VELNO_EFI_INITRD_MEDIA_GUID));
        // Rounds up to whole pages: 12388 bytes give (12388 + 4095) / 4096 = 4.
        return t == nullptr ? 0 : (t->size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
    }

    // Addresses of the pool blocks present before the boot, such as those the firmware allocated
    // while it was set up.
    std::set<uint64_t> baseline_pool_;
    uint64_t baseline_pages_ = 0;
    // Zero means that no block is excused, as no pool block has that address.
    uintptr_t excused_pool_ = 0;
    uint64_t excused_pages_ = 0;
    uint64_t excused_page_start_ = 0;
    // Tables whose memory belongs to the test. They lie in no pool block, which would otherwise
    // count as a table installed without memory.
    std::vector<fakefw::installed_table> preinstalled_;
};

// Follows one boot without faults from end to end and compares each thing the kernel receives with
// the firmware's own record of it, so the tree, the tables and the calls have to agree with one
// another.
TEST_F(boot_sequence_test, FullBootHandsTheKernelItsTreeTablesAndMap) {
    options(u"console=ttyAMA0 velno.test=1");
    // Two runtime regions of different size, 3 pages and 512 pages, give the virtual address
    // layout something to place. The order and the gap between them matter for the addresses
    // expected further down.
    fw().add_map_entry(EfiRuntimeServicesCode, 0x7c000000, 3, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
    fw().add_map_entry(EfiRuntimeServicesData, 0x7c200000, 512, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
    boot_result r = boot();
    ASSERT_TRUE(r.handed_over) << fw().console_ascii();
    // The kernel sits 32 KiB above a 2 MiB boundary: the mask keeps the offset within the 2 MiB
    // block.
    EXPECT_EQ(r.handover.kernel_address & 0x1fffff, 0x8000u);
    EXPECT_NE(fw().console_ascii().find("EFI stub: Booting Velno Kernel...\r\n"), std::string::npos);
    EXPECT_NE(fw().console_ascii().find("EFI stub: Generating empty DTB\r\n"), std::string::npos);
    EXPECT_NE(fw().console_ascii().find("EFI stub: Exiting boot services...\r\n"), std::string::npos);
    EXPECT_TRUE(fw().boot_services_exited());

    const void* tree = tree_of(r);
    ASSERT_EQ(fdt_check_header(tree), 0);
    EXPECT_EQ(r.handover.device_tree_size, fdt_totalsize(tree));
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    int len = 0;
    const uint8_t* cells = static_cast<const uint8_t*>(fdt_getprop(tree, 0, "#address-cells", &len));
    ASSERT_EQ(len, 4);
    // The stub writes this property into a tree it generated itself. A tree supplied by the
    // firmware is left without it, as a later case checks.
    EXPECT_EQ(read_be32(cells), 2u);
    const char* bootargs = reinterpret_cast<const char*>(chosen_prop(tree, "bootargs", &len));
    ASSERT_NE(bootargs, nullptr);
    // The options are 28 characters long and the property holds 29 bytes, as a device-tree string
    // includes its terminating NUL.
    EXPECT_EQ(std::string(bootargs, len), std::string("console=ttyAMA0 velno.test=1", 29));

    const uint8_t* st = chosen_prop(tree, "velno,uefi-system-table", &len);
    ASSERT_EQ(len, 8);
    EXPECT_EQ(read_be64(st), reinterpret_cast<uintptr_t>(fw().system_table()));

    auto* map = static_cast<boot_memory_map*>(fw().find_config_table(FINAL_MEMORY_MAP_TABLE_GUID));
    ASSERT_NE(map, nullptr);
    const uint8_t* start = chosen_prop(tree, "velno,uefi-mmap-start", &len);
    ASSERT_EQ(len, 8);
    // The tree gives the address of the first descriptor, while the configuration table points to
    // the record that holds the descriptors together with their size.
    EXPECT_EQ(read_be64(start), reinterpret_cast<uintptr_t>(map_descriptors(map)));
    EXPECT_EQ(read_be32(chosen_prop(tree, "velno,uefi-mmap-size", &len)), map->memory_map_size);
    EXPECT_EQ(read_be32(chosen_prop(tree, "velno,uefi-mmap-desc-size", &len)), fw().descriptor_size());
    EXPECT_EQ(read_be32(chosen_prop(tree, "velno,uefi-mmap-desc-ver", &len)), EFI_MEMORY_DESCRIPTOR_VERSION);
    // The map is read after the hand-over, so its type matters: under UEFI, ACPI reclaim memory is
    // to be preserved until the operating system has finished with the tables in it.
    EXPECT_EQ(fw().find_pool_block(map)->type, EfiACPIReclaimMemory);

    // The two runtime regions at 512 and 514 MiB, in the map and in the call.
    std::vector<uint64_t> virt;
    // Steps by the size the firmware reported and not by sizeof, since UEFI lets the firmware use
    // descriptors longer than the structure known at build time.
    for (uint32_t off = 0; off < map->memory_map_size; off += map->descriptor_size) {
        auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map_descriptors(map) + off);
        if (d->Attribute & EFI_MEMORY_RUNTIME) virt.push_back(d->VirtualStart);
    }
    // The second region does not follow the first one's three pages at 0x20003000; it starts at
    // the next 2 MiB boundary, 0x20200000.
    EXPECT_EQ(virt, (std::vector<uint64_t>{0x20000000, 0x20200000}));
    ASSERT_EQ(fw().virtual_map_calls().size(), 1u);
    const fakefw::virtual_map_call& vm = fw().virtual_map_calls()[0];
    EXPECT_EQ(vm.descriptor_size, fw().descriptor_size());
    // The call gets a map of the two runtime regions alone, not the full memory map that the
    // kernel receives.
    EXPECT_EQ(vm.memory_map_size, 2 * fw().descriptor_size());
    auto* second = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(vm.descriptors.data() + vm.descriptor_size);
    EXPECT_EQ(second->PhysicalStart, 0x7c200000u);
    EXPECT_EQ(second->VirtualStart, 0x20200000u);

    auto* cpu = static_cast<cpu_state_block*>(fw().find_config_table(CPU_STATE_BLOCK_GUID));
    ASSERT_NE(cpu, nullptr);
    // The fake processor's registers are compared after the boot with both the entry and the
    // hand-over values, so the case also shows that nothing changed them in between.
    EXPECT_EQ(cpu->entry_cpsr, fakefw::cpu().cpsr);
    EXPECT_EQ(cpu->entry_control, fakefw::cpu().sctlr);
    EXPECT_EQ(cpu->handover_cpsr, fakefw::cpu().cpsr);
    EXPECT_EQ(cpu->handover_control, fakefw::cpu().sctlr);

    auto* memreserve = static_cast<const uint8_t*>(fw().find_config_table(MEMRESERVE_CONFIG_TABLE_GUID));
    ASSERT_NE(memreserve, nullptr);
    // An empty reservation list is still a full record: 16 bytes, all of them zero.
    EXPECT_EQ(fw().find_pool_block(memreserve)->size, 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(memreserve[i], 0) << i;

    EXPECT_EQ(fakefw::stack_guard_fixes() > 0, true);
    expect_handover_keeps_only_kernel_data(r);
}

TEST_F(boot_sequence_test, NovamapKeepsPhysicalAddressesAndSkipsTheVirtualMap) {
    options(u"efi=novamap");
    fw().add_map_entry(EfiRuntimeServicesData, 0x7c210000, 4, EFI_MEMORY_RUNTIME);
    boot_result r = boot();
    ASSERT_TRUE(r.handed_over) << fw().console_ascii();
    EXPECT_EQ(fw().count(svc::SetVirtualAddressMap), 0u);
    auto* map = static_cast<boot_memory_map*>(fw().find_config_table(FINAL_MEMORY_MAP_TABLE_GUID));
    // Proves that the loop met a runtime descriptor; without it, a map holding none would pass
    // unnoticed.
    bool seen = false;
    for (uint32_t off = 0; off < map->memory_map_size; off += map->descriptor_size) {
        auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map_descriptors(map) + off);
        if (d->Attribute & EFI_MEMORY_RUNTIME) {
            seen = true;
            EXPECT_EQ(d->VirtualStart, d->PhysicalStart);
        }
    }
    EXPECT_TRUE(seen);
    expect_handover_keeps_only_kernel_data(r);
}

TEST_F(boot_sequence_test, RuntimePropertiesDecideTheVirtualMap) {
    // A row says whether the firmware has a properties table, which runtime services it declares,
    // and whether the stub may then call SetVirtualAddressMap.
    struct row {
        bool table;
        uint32_t supported;
        bool vmap_called;
    };
    // Bit 0x80 stands for SetVirtualAddressMap. 0x3f7f has the other services' bits but lacks that
    // one, so the call must be left out; 0x0080 has it alone. With no table, the service counts as
    // present.
    for (const row& c : {row{true, 0x3f7f, false}, row{true, 0x0080, true}, row{false, 0, true}}) {
        SCOPED_TRACE(c.supported);
        restart();
        // The firmware knows the table by its address and lives until the next restart(), beyond
        // the end of this loop pass. A static array stays valid that long.
        static uint8_t props[8];
        props[0] = 1;
        props[2] = 8;
        // Writes the mask in little-endian order behind the 16-bit version, 1, and the 16-bit
        // length, 8.
        for (int i = 0; i < 4; ++i) props[4 + i] = static_cast<uint8_t>(c.supported >> (8 * i));
        if (c.table) fw().preinstall_config_table(EFI_RT_PROPERTIES_TABLE_GUID, props);
        fw().add_map_entry(EfiRuntimeServicesData, 0x7c210000, 4, EFI_MEMORY_RUNTIME);
        boot_result r = boot();
        ASSERT_TRUE(r.handed_over);
        EXPECT_EQ(fw().count(svc::SetVirtualAddressMap), c.vmap_called ? 1u : 0u);
        // The stub turns the option on by itself when the service is missing, so the code after it
        // has a single flag to look at.
        EXPECT_EQ(flag_novamap, c.vmap_called ? 0 : 1);
    }
}

TEST_F(boot_sequence_test, QuietHidesTheBannerAndUnknownOptionsAreIgnored) {
    options(u"quiet no.such=option");
    boot_result r = boot();
    ASSERT_TRUE(r.handed_over);
    EXPECT_EQ(fw().console_ascii().find("Booting Velno Kernel"), std::string::npos);
    int len = 0;
    const char* bootargs = reinterpret_cast<const char*>(chosen_prop(tree_of(r), "bootargs", &len));
    ASSERT_NE(bootargs, nullptr);
    // The kernel gets the text as it was given: options the stub acted on stay in it, and so do
    // those it does not know.
    EXPECT_STREQ(bootargs, "quiet no.such=option");
}

TEST_F(boot_sequence_test, EmptyOptionsWriteNoBootargsAndTheFirmwareTreeIsTheBase) {
    // The firmware's tree, with a bootargs of its own, a reservation and a
    // marker: the marker and the bootargs survive, the reservation does not.
    std::vector<uint8_t> fdt(4096);
    ASSERT_EQ(fdt_create_empty_tree(fdt.data(), fdt.size()), 0);
    ASSERT_EQ(fdt_add_mem_rsv(fdt.data(), 0x40000000, 0x1000), 0);
    int chosen = fdt_add_subnode(fdt.data(), 0, "chosen");
    ASSERT_GE(chosen, 0);
    ASSERT_EQ(fdt_setprop_string(fdt.data(), chosen, "bootargs", "from firmware"), 0);
    ASSERT_EQ(fdt_setprop_string(fdt.data(), 0, "velno,test-marker", "fw"), 0);
    fw().preinstall_config_table(EFI_DTB_TABLE_GUID, fdt.data());
    preinstalled_.push_back({EFI_DTB_TABLE_GUID, fdt.data()});
    boot_result r = boot();
    ASSERT_TRUE(r.handed_over) << fw().console_ascii();
    EXPECT_NE(fw().console_ascii().find("EFI stub: Using DTB from configuration table\r\n"), std::string::npos);
    const void* tree = tree_of(r);
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    EXPECT_NE(fdt_getprop(tree, 0, "velno,test-marker", nullptr), nullptr);
    int len = 0;
    EXPECT_STREQ(reinterpret_cast<const char*>(chosen_prop(tree, "bootargs", &len)), "from firmware");
    // The test's tree had no such property, and the stub must not add one to a tree that it merely
    // took over.
    EXPECT_EQ(fdt_getprop(tree, 0, "#address-cells", nullptr), nullptr);
    expect_handover_keeps_only_kernel_data(r);
}

TEST_F(boot_sequence_test, StaleMapKeyIsRetriedOnce) {
    // EFI_INVALID_PARAMETER is the answer UEFI defines for a map key that is out of date, so it
    // makes the stub read the map again and try the exit a second time.
    fw().fail_call(svc::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    boot_result r = boot();
    ASSERT_TRUE(r.handed_over) << fw().console_ascii();
    EXPECT_EQ(fw().count(svc::ExitBootServices), 2u);
    auto* map = static_cast<boot_memory_map*>(fw().find_config_table(FINAL_MEMORY_MAP_TABLE_GUID));
    int len = 0;
    EXPECT_EQ(read_be64(chosen_prop(tree_of(r), "velno,uefi-mmap-start", &len)),
              reinterpret_cast<uintptr_t>(map_descriptors(map)));
    // The map read again went into the same record, sized to its room.
    std::vector<fakefw::call> maps = fw().calls_of(svc::GetMemoryMap);
    // GetMemoryMap's second argument is the buffer. The same address as in the published record
    // shows that the retry allocated no new one, so the table installed for that record still
    // holds.
    EXPECT_EQ(maps.back().args[1], reinterpret_cast<uintptr_t>(map_descriptors(map)));
    expect_handover_keeps_only_kernel_data(r);
}

// Two stale keys use up the single retry. From the first exit attempt onward the firmware may have
// shut parts of itself down, so the way back has to do without the console and without changing
// tables.
TEST_F(boot_sequence_test, StaleMapKeyTwiceFailsSilentlyAndGivesBackMemoryOnly) {
    fw().fail_call(svc::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    fw().fail_call(svc::ExitBootServices, 2, EFI_INVALID_PARAMETER);
    boot_result r = boot();
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    // Nothing printed after the first exit attempt: the closing messages are
    // not sent to a console that may be gone.
    EXPECT_EQ(fw().console_ascii().find("Exit boot services failed"), std::string::npos);
    // The fake firmware notes calls that are not permitted in its current state, so an empty list
    // shows that the cleanup kept to what is still allowed.
    EXPECT_TRUE(fw().violations().empty());
    // The published map stays installed with its memory; the rest is given back.
    EXPECT_NE(fw().find_config_table(FINAL_MEMORY_MAP_TABLE_GUID), nullptr);
    expect_failed_boot_gave_back(r);
}

// With a framebuffer description installed before the exit fails for good:
// uninstalling it is no longer allowed, so it stays installed, and its
// memory is not freed under the kernel's feet.
TEST_F(boot_sequence_test, FailedExitKeepsTheFramebufferTableInstalledWithItsMemory) {
    const EFI_GUID display_guid = DISPLAY_INFO_TABLE_GUID;
    devices_ = std::make_unique<devices>(fw());
    fw().fail_call(svc::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    fw().fail_call(svc::ExitBootServices, 2, EFI_INVALID_PARAMETER);
    boot_result r = boot();
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    void* display = fw().find_config_table(display_guid);
    ASSERT_NE(display, nullptr);
    EXPECT_NE(fw().find_pool_block(display), nullptr);
    // So does the RAM disk, with its table's memory and its pages.
    auto* ramdisk = static_cast<const initrd_table*>(fw().find_config_table(VELNO_EFI_INITRD_MEDIA_GUID));
    ASSERT_NE(ramdisk, nullptr);
    EXPECT_NE(fw().find_pool_block(ramdisk), nullptr);
    EXPECT_EQ(initrd_pages(), 4u);
    EXPECT_TRUE(fw().violations().empty());
    expect_failed_boot_gave_back(r);
    devices_.reset();
}

// A later step failing before the exit takes the framebuffer description
// and the RAM disk back (uninstalled and freed); the other tables stay.
TEST_F(boot_sequence_test, FailureBeforeTheExitTakesTheFramebufferAndRamDiskTablesBack) {
    const EFI_GUID display_guid = DISPLAY_INFO_TABLE_GUID;
    devices_ = std::make_unique<devices>(fw());
    fw().fail_calls_from(svc::AllocatePages, 3, EFI_OUT_OF_RESOURCES);  // the new tree (after region and initrd)
    boot_result r = boot();
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    EXPECT_NE(fw().console_ascii().find("EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n"),
              std::string::npos)
        << fw().console_ascii();
    EXPECT_EQ(fw().find_config_table(display_guid), nullptr);
    EXPECT_NE(fw().find_config_table(CPU_STATE_BLOCK_GUID), nullptr);
    EXPECT_NE(fw().find_config_table(MEMRESERVE_CONFIG_TABLE_GUID), nullptr);
    EXPECT_EQ(fw().find_config_table(VELNO_EFI_INITRD_MEDIA_GUID), nullptr);
    expect_failed_boot_gave_back(r);
    devices_.reset();
}

// A start that fails after its RAM disk was published gives the table, its
// memory and every page of the disk back (also when the provider delivered
// fewer bytes than it announced, so that the table records less than the
// pages hold); a next start with "noinitrd" on the same firmware then
// hands its kernel no RAM disk.
TEST_F(boot_sequence_test, FailedStartTakesItsRamDiskBackAndTheNextStartSeesNone) {
    enum class road { files, provider, provider_short };
    struct row {
        const char* name;
        road from;
        const char16_t* options;
        const char* loaded;
    };
    const row rows[] = {
        {"initrd= file", road::files, u"initrd=\\ra dtb=\\missing.dtb",
         "EFI stub: Loaded initrd from command line option\r\n"},
        {"LoadFile2", road::provider, u"dtb=\\missing.dtb",
         "EFI stub: Loaded initrd from VELNO_EFI_INITRD_MEDIA_GUID device path\r\n"},
        {"LoadFile2 delivering less", road::provider_short, u"dtb=\\missing.dtb",
         "EFI stub: Loaded initrd from VELNO_EFI_INITRD_MEDIA_GUID device path\r\n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        restart();
        auto volume = std::make_unique<fakefw::fake_volume>(fw(), 1);
        volume->add_file(u"ra", std::vector<uint8_t>(5 * 4096 + 7, 0xa5));
        fw().loaded_image().DeviceHandle = volume->handle();
        std::unique_ptr<fakefw::fake_load_file2> provider;
        if (c.from != road::files) {
            provider = std::make_unique<fakefw::fake_load_file2>(fw(), std::vector<uint8_t>(3 * 4096 + 100, 0x5a));
            // Four pages announced; the loading call delivers 100 bytes.
            if (c.from == road::provider_short) provider->script(2, {EFI_SUCCESS, 100, true});
        }
        options(c.options);
        boot_result r = boot();
        EXPECT_EQ(r.status, EFI_LOAD_ERROR);
        const std::string text = fw().console_ascii();
        const size_t loaded = text.find(c.loaded);
        ASSERT_NE(loaded, std::string::npos) << text;
        EXPECT_NE(text.find("EFI stub: ERROR: Failed to open file: missing.dtb\r\n", loaded), std::string::npos);
        EXPECT_EQ(fw().find_config_table(VELNO_EFI_INITRD_MEDIA_GUID), nullptr);
        EXPECT_EQ(pages_taken(), 0u) << "the RAM disk's pages were kept";
        EXPECT_TRUE(fw().violations().empty());
        expect_failed_boot_gave_back(r);

        // The firmware starts the image again: a fresh copy, no RAM disk
        // asked for. What the failed start kept (the tables that stay by
        // rule) is the new baseline.
        for (const fakefw::pool_block& b : fw().pool_blocks()) baseline_pool_.insert(b.address);
        baseline_pages_ = fw().allocated_page_count();
        reset_globals();
        text_to_path_protocol = nullptr;
        options(u"noinitrd");
        boot_result again = boot();
        ASSERT_TRUE(again.handed_over) << fw().console_ascii();
        EXPECT_EQ(fw().find_config_table(VELNO_EFI_INITRD_MEDIA_GUID), nullptr);
        expect_handover_keeps_only_kernel_data(again);
        fw().loaded_image().DeviceHandle = nullptr;
        provider.reset();
        volume.reset();
    }
}

// A firmware that refuses to take the RAM disk's table out: the table keeps
// its memory and the disk its pages (a leak, not a table pointing at freed
// memory).
TEST_F(boot_sequence_test, RamDiskWhoseTableCannotBeRemovedKeepsItsMemory) {
    auto arrange = [this](std::unique_ptr<fakefw::fake_volume>& volume) {
        volume = std::make_unique<fakefw::fake_volume>(fw(), 1);
        volume->add_file(u"ra", std::vector<uint8_t>(5 * 4096 + 7, 0xa5));
        fw().loaded_image().DeviceHandle = volume->handle();
        options(u"initrd=ra dtb=missing.dtb");
    };
    std::unique_ptr<fakefw::fake_volume> volume;
    arrange(volume);
    ASSERT_FALSE(boot().handed_over);
    unsigned removal = 0;
    for (const fakefw::call& c : fw().calls_of(svc::InstallConfigurationTable)) {
        if (c.args[1] == 0) removal = c.nth;
    }
    ASSERT_NE(removal, 0u) << "no table was taken out";
    fw().loaded_image().DeviceHandle = nullptr;
    volume.reset();

    restart();
    arrange(volume);
    fw().fail_call(svc::InstallConfigurationTable, removal, EFI_DEVICE_ERROR);
    boot_result r = boot();
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    auto* ramdisk = static_cast<const initrd_table*>(fw().find_config_table(VELNO_EFI_INITRD_MEDIA_GUID));
    ASSERT_NE(ramdisk, nullptr);
    EXPECT_NE(fw().find_pool_block(ramdisk), nullptr);
    EXPECT_EQ(ramdisk->size, 5u * 4096 + 7);
    EXPECT_EQ(pages_taken(), 6u);
    EXPECT_TRUE(loose_pool_blocks().empty());
    EXPECT_TRUE(fw().violations().empty());
    fw().loaded_image().DeviceHandle = nullptr;
    volume.reset();
}

TEST_F(boot_sequence_test, RuntimeMapThatNoLongerFitsFailsBeforeTheExit) {
    fw().add_map_entry(EfiRuntimeServicesData, 0x7c000000, 1, EFI_MEMORY_RUNTIME);
    // The map grows by more runtime regions than the whole map held when
    // the runtime map's buffer was sized.
    // The second sizing call (no buffer) is the runtime map's; the first
    // one belongs to the kernel region's first-fit search.
    auto sizing_calls = std::make_shared<int>(0);
    // Which GetMemoryMap call will be the second sizing call is not fixed in advance. The hook is
    // put on the first six, and the copies share one counter through the pointer.
    for (unsigned nth = 1; nth <= 6; ++nth) {
        fw().after_call(svc::GetMemoryMap, nth, [this, sizing_calls](fakefw::call_context& c) {
            // A call with a buffer returns before the counter is touched, so sizing calls alone
            // are counted. The second one triggers the growth.
            if (c.args[1] != 0 || ++*sizing_calls != 2) return;
            const unsigned entries = static_cast<unsigned>(*c.arg_ptr<UINTN>(0) / fw().descriptor_size());
            // The bound is inclusive so that one region more than the whole map held is added: 10
            // entries bring 11 new ones. They are one page long and 1 MiB apart, so they do not
            // adjoin.
            for (unsigned i = 0; i <= entries; ++i) {
                fw().add_map_entry(EfiRuntimeServicesData, 0x7d000000 + i * 0x100000, 1, EFI_MEMORY_RUNTIME);
            }
        });
    }
    boot_result r = boot();
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw().count(svc::ExitBootServices), 0u);
    // Here the message must appear, because no exit was attempted and the console is still usable.
    // After a failed exit attempt the same text has to be absent.
    EXPECT_NE(fw().console_ascii().find("EFI stub: ERROR: Exit boot services failed.\r\n"), std::string::npos);
    EXPECT_NE(fw().console_ascii().find("EFI stub: ERROR: Failed to update FDT and exit boot services\r\n"),
              std::string::npos);
    EXPECT_EQ(fw().find_config_table(FINAL_MEMORY_MAP_TABLE_GUID), nullptr);
    expect_failed_boot_gave_back(r);
}

TEST_F(boot_sequence_test, FailedVirtualMapLeavesAllOnesInThePublishedMap) {
    fw().add_map_entry(EfiRuntimeServicesData, 0x7c210000, 4, EFI_MEMORY_RUNTIME);
    // A refused virtual map does not stop the boot, as boot services are already gone by then.
    fw().fail_call(svc::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
    boot_result r = boot();
    ASSERT_TRUE(r.handed_over);
    auto* map = static_cast<boot_memory_map*>(fw().find_config_table(FINAL_MEMORY_MAP_TABLE_GUID));
    for (uint32_t off = 0; off < map->memory_map_size; off += map->descriptor_size) {
        auto* d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map_descriptors(map) + off);
        if (d->Attribute & EFI_MEMORY_RUNTIME) {
            // The published map must not show addresses that the firmware did not accept, so the
            // runtime entries carry all ones in their place.
            EXPECT_EQ(d->VirtualStart, ~0ull);
        }
    }
}

TEST_F(boot_sequence_test, EntryFailureRows) {
    struct row {
        const char* name;
        svc service;
        unsigned nth;
        EFI_STATUS injected;
        // Kept apart from the injected status because the stub does not pass each one on: a kernel
        // region without pages ends in EFI_NOT_FOUND, not EFI_OUT_OF_RESOURCES.
        EFI_STATUS expected;
        const char* message;
    };
    // The rows follow the order of the boot. The pool calls are told apart by number: the first
    // holds the command line, the second the option parser's copy. The last row joins two messages
    // in one string, so they must be printed directly after each other.
    const row rows[] = {
        {"loaded image", svc::HandleProtocol, 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED,
         "EFI stub: ERROR: Failed to get loaded image protocol\r\n"},
        {"command line", svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"},
        {"option parser", svc::AllocatePool, 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to parse options\r\n"},
        {"kernel region", svc::AllocatePages, 1, EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND,
         "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n"
         "EFI stub: ERROR: Failed to relocate kernel\r\n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        restart();
        options(u"velno.test=1");
        // Fails the numbered call and those after it, so a fallback to another allocation of the
        // same kind cannot hide the failure.
        fw().fail_calls_from(c.service, c.nth, c.injected);
        boot_result r = boot();
        EXPECT_EQ(r.status, c.expected) << fakefw::status_name(r.status);
        EXPECT_NE(fw().console_ascii().find(c.message), std::string::npos) << fw().console_ascii();
        expect_failed_boot_gave_back(r);
    }
}

TEST_F(boot_sequence_test, WrongSignatureReturnsInvalidParameterSilently) {
    fw().set_system_table_signature(0x1122334455667788ull);
    boot_result r = boot();
    EXPECT_EQ(r.status, EFI_INVALID_PARAMETER);
    // The table's address is stored even with a wrong signature, but nothing is called through it:
    // there is neither console output nor any recorded firmware call.
    EXPECT_EQ(system_table_ptr, fw().system_table());
    EXPECT_TRUE(fw().console_calls().empty());
    EXPECT_TRUE(fw().calls().empty());
}

// The RAM disk's hard limit is 512 MiB above the kernel's 4 MiB block; for a
// kernel at or above 0xe0000000 that sum would wrap below the kernel, so the
// limit stops at the top of the address space.
TEST_F(boot_sequence_test, RamDiskLimitStopsAtTheTopOfTheAddressSpace) {
    struct row {
        uint32_t kernel_address;
        uint64_t highest;  // what AllocatePages is given for the RAM disk
    };
    const row rows[] = {{0x40008000u, 0x5fffffffu}, {0xdfe08000u, 0xffbfffffu}, {0xe0008000u, 0xffffffffu},
                        {0xf0008000u, 0xffffffffu}, {0xffe08000u, 0xffffffffu}};
    for (const row& c : rows) {
        SCOPED_TRACE(c.kernel_address);
        restart();
        devices_ = std::make_unique<devices>(fw());
        bool handed_over = false;
        try {
            run_boot_sequence(fw().image_handle(), &fw().loaded_image(), c.kernel_address, "");
        } catch (const fakefw::handover_reached& h) {
            handed_over = true;
            EXPECT_EQ(h.kernel_address, c.kernel_address);
        }
        EXPECT_TRUE(handed_over) << fw().console_ascii();
        std::vector<uint64_t> limits;
        for (const fakefw::call& k : fw().calls()) {
            if (k.service == svc::AllocatePages && k.args[0] == AllocateMaxAddress && k.args[2] == 4) {
                limits.push_back(k.args[4]);
            }
        }
        EXPECT_EQ(limits, std::vector<uint64_t>{c.highest});
        EXPECT_NE(fw().find_config_table(VELNO_EFI_INITRD_MEDIA_GUID), nullptr);
        devices_.reset();
    }
}

TEST_F(boot_sequence_test, KernelLargerThanTheRegionIsRefusedBeforeAnythingIsReserved) {
    // Tests both sides of the limit. The kernel starts 0x5000 into the 0x2000000-byte region,
    // which leaves 0x1ffb000 bytes; that size boots, and 0x1ffb001 is refused.
    for (uint32_t size : {KERNEL_REGION_KERNEL_ROOM, KERNEL_REGION_KERNEL_ROOM + 1}) {
        SCOPED_TRACE(size);
        restart();
        fakefw::set_unpacked_size(size);
        boot_result r = boot();
        if (size == KERNEL_REGION_KERNEL_ROOM) {
            EXPECT_TRUE(r.handed_over);
            continue;
        }
        EXPECT_EQ(r.status, EFI_BAD_BUFFER_SIZE);
        // The size is checked before any page is requested, so there is nothing to give back.
        EXPECT_EQ(fw().count(svc::AllocatePages), 0u);
        EXPECT_NE(fw().console_ascii().find("EFI stub: ERROR: Kernel of 0x1ffb001 bytes does not fit"),
                  std::string::npos)
            << fw().console_ascii();
        EXPECT_NE(fw().console_ascii().find("EFI stub: ERROR: Failed to relocate kernel\r\n"), std::string::npos);
        expect_failed_boot_gave_back(r);
    }
}

TEST_F(boot_sequence_test, ProcessorWithoutLpaeIsRefusedAndItsRecordRemoved) {
    struct row {
        uint32_t vmsa;
        bool accepted;
    };
    // Values 5 to 7 are accepted. That 8 and 15 are refused fits a signed four-bit field, in which
    // they mean -8 and -1 and so lie below 5.
    for (const row& c : {row{3, false}, row{4, false}, row{5, true}, row{6, true}, row{7, true}, row{8, false},
                         row{15, false}}) {
        SCOPED_TRACE(c.vmsa);
        restart();
        // The field under test is the register's lowest four bits; the upper bits stay the same in
        // all rows.
        fakefw::cpu().id_mmfr0 = 0x10201100 | c.vmsa;
        boot_result r = boot();
        EXPECT_EQ(r.handed_over, c.accepted);
        if (c.accepted) continue;
        EXPECT_EQ(r.status, EFI_UNSUPPORTED);
        EXPECT_NE(fw().console_ascii().find("EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n"),
                  std::string::npos);
        // The record was installed before the check refused the processor, so it has to be
        // uninstalled, not merely freed, or the table would point to released memory.
        EXPECT_EQ(fw().find_config_table(CPU_STATE_BLOCK_GUID), nullptr);
        expect_failed_boot_gave_back(r);
    }
}

TEST_F(boot_sequence_test, HypModeRecordsHsctlr) {
    // The low five bits are 0x1a, the ARM mode number for HYP.
    fakefw::cpu().cpsr = 0x600001da;
    fakefw::cpu().hsctlr = 0x30c50830;  // HYP MMU off
    boot_result r = boot();
    ASSERT_TRUE(r.handed_over);
    EXPECT_NE(fw().console_ascii().find("EFI stub: Entering in HYP mode with MMU disabled\r\n"), std::string::npos);
    auto* cpu = static_cast<cpu_state_block*>(fw().find_config_table(CPU_STATE_BLOCK_GUID));
    // In HYP mode the control fields hold HSCTLR, where the full boot expects SCTLR in the same
    // two fields.
    EXPECT_EQ(cpu->entry_control, 0x30c50830u);
    EXPECT_EQ(cpu->handover_control, 0x30c50830u);
}

// Where the kernel region lands for three first-fit addresses: at a 2 MiB
// boundary, 0x3000 into the block (rounded down), 0x4000 into it (rounded up).
TEST_F(boot_sequence_test, KernelRegionPlacements) {
    struct row {
        uint64_t taken_pages;  // occupied at the start of RAM
        uint64_t base_offset;  // kernel base from the RAM start
        bool info;
    };
    // The region begins 0x3000 into a 2 MiB block. With three pages taken, the first free address
    // is exactly 0x3000 and the block at the start of RAM still serves; with four it is 0x4000,
    // and the base moves up by 0x200000.
    for (const row& c : {row{0, 0, false}, row{3, 0, false}, row{4, 0x200000, true}}) {
        SCOPED_TRACE(c.taken_pages);
        restart();
        if (c.taken_pages) fw().set_ram_type(0, c.taken_pages, EfiBootServicesData);
        // The image value starts at 1 so that the check for 0 below proves that the function wrote
        // it.
        uint32_t kernel = 0, image = 1, reserve = 0, size = 0;
        ASSERT_EQ(reserve_kernel_region(&kernel, &image, &reserve, &size), EFI_SUCCESS);
        const uint32_t ram = static_cast<uint32_t>(fw().ram_base());
        EXPECT_EQ(kernel, ram + c.base_offset + 0x8000);
        EXPECT_EQ(reserve, ram + c.base_offset + 0x3000);
        EXPECT_EQ(image, 0u);
        EXPECT_EQ(size, KERNEL_REGION_SIZE);
        // Exactly the kept 32 MiB stay allocated.
        EXPECT_EQ(pages_taken(), KERNEL_REGION_SIZE / EFI_PAGE_SIZE);
        for (const fakefw::page_range& pr : fw().allocated_pages()) {
            // Pages marked as occupied for the row have another type and are passed over; what
            // remains must lie inside the reserved region.
            if (pr.type != EfiLoaderData) continue;
            EXPECT_GE(pr.address, reserve);
            EXPECT_LE(pr.address + pr.pages * EFI_PAGE_SIZE, uint64_t{reserve} + KERNEL_REGION_SIZE);
        }
        // The message is expected only when the base had to move up from the first-fit block.
        const bool info = fw().console_ascii().find("setting kernel_base") != std::string::npos;
        EXPECT_EQ(info, c.info);
        // The region was reserved directly and not by a boot, so the case gives it back itself.
        free_pages_of_size(size, reserve);
    }
}

TEST_F(boot_sequence_test, MemreserveFailuresDoNotStopTheBoot) {
    // The pool allocations of a full boot, in order: command line, parser
    // copy, memory map (first fit), cpu state, memreserve, ...
    boot_result probe = boot();
    ASSERT_TRUE(probe.handed_over);
    // The second 16-byte block; the first is the processor-state record.
    unsigned memreserve_nth = 0;
    int sixteen = 0;
    for (const fakefw::call& c : fw().calls_of(svc::AllocatePool)) {
        // AllocatePool's second argument is the size. Both records are 16 bytes long, so the
        // second match is the wanted one, and its number within the service is what fail_call()
        // takes.
        if (c.args[1] == sizeof(memreserve_table) && ++sixteen == 2) memreserve_nth = c.nth;
    }
    // Zero means that no second block of that size was found. Call numbers start at 1, so the
    // value is free to serve as a marker.
    ASSERT_NE(memreserve_nth, 0u);

    struct row {
        svc service;
        const char* message;
    };
    for (const row& c : {row{svc::AllocatePool, "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n"},
                         row{svc::InstallConfigurationTable,
                             "EFI stub: ERROR: Failed to install memreserve config table!\r\n"}}) {
        restart();
        if (c.service == svc::AllocatePool) {
            fw().fail_call(svc::AllocatePool, memreserve_nth, EFI_OUT_OF_RESOURCES);
        } else {
            fw().after_call(svc::InstallConfigurationTable, 2, [](fakefw::call_context& ctx) {
                ctx.status = EFI_OUT_OF_RESOURCES;  // the install of the memreserve record
            });
        }
        boot_result r = boot();
        // Both failures are reported on the console and otherwise ignored; the kernel is still
        // started.
        ASSERT_TRUE(r.handed_over) << fw().console_ascii();
        EXPECT_NE(fw().console_ascii().find(c.message), std::string::npos) << fw().console_ascii();
    }
}

// Every firmware call of a full boot fails once, in turn (sizing calls also
// answer a size one descriptor short). Each run either boots or returns a
// failing status; nothing leaks but what stays installed for the kernel, and
// the firmware sees no misuse.
// The device-tree step's own rows: which tree is used, and each failure with
// its messages (in order), status and what is given back.
TEST_F(boot_sequence_test, DeviceTreeChoiceAndFailureRows) {
    const EFI_GUID global_variable = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
    auto make_tree = [](size_t room, bool marker) {
        std::vector<uint8_t> t(room);
        EXPECT_EQ(fdt_create_empty_tree(t.data(), static_cast<int>(room)), 0);
        if (marker) {
            EXPECT_EQ(fdt_setprop_string(t.data(), 0, "velno,test-marker", "file"), 0);
        }
        t.resize(fdt_totalsize(t.data()));
        return t;
    };
    const std::vector<uint8_t> good = make_tree(4096, true);
    std::vector<uint8_t> truncated = good;
    truncated.resize(good.size() / 2);
    std::vector<uint8_t> not_a_tree(256, 0x42);
    // A valid tree larger than the 2 MiB buffer.
    std::vector<uint8_t> huge = make_tree(4096, false);
    {
        std::vector<uint8_t> big(NEW_TREE_SIZE + 8192);
        ASSERT_EQ(fdt_open_into(huge.data(), big.data(), static_cast<int>(big.size())), 0);
        std::vector<uint8_t> blob(NEW_TREE_SIZE, 0x11);
        ASSERT_EQ(fdt_setprop(big.data(), 0, "blob", blob.data(), static_cast<int>(blob.size())), 0);
        ASSERT_EQ(fdt_pack(big.data()), 0);
        big.resize(fdt_totalsize(big.data()));
        huge = big;
    }

    // Sound headers over broken structure blocks, the damage in a node
    // behind /chosen (which the rebuild never walks past): an unknown token
    // where the node's property begins, and that property's name offset
    // past the end of the strings block.
    auto broken_tree = [&make_tree](bool unknown_token) {
        std::vector<uint8_t> t = make_tree(4096, false);
        t.resize(4096);
        EXPECT_GE(fdt_add_subnode(t.data(), 0, "chosen"), 0);
        const int later = fdt_add_subnode(t.data(), 0, "later");
        EXPECT_GE(later, 0);
        EXPECT_EQ(fdt_setprop_string(t.data(), later, "velno,test-marker", "broken"), 0);
        EXPECT_EQ(fdt_pack(t.data()), 0);
        t.resize(fdt_totalsize(t.data()));
        const int prop = fdt_first_property_offset(t.data(), fdt_path_offset(t.data(), "/later"));
        EXPECT_GE(prop, 0);
        uint8_t* at = t.data() + fdt_off_dt_struct(t.data()) + prop;
        if (unknown_token) {
            write_be32(at, 0x0000000a);
        } else {
            write_be32(at + 8, fdt_size_dt_strings(t.data()) + 0x40);
        }
        EXPECT_EQ(fdt_check_header(t.data()), 0);
        return t;
    };
    const std::vector<uint8_t> unknown_token = broken_tree(true);
    const std::vector<uint8_t> name_outside = broken_tree(false);
    const std::vector<uint8_t> empty;

    enum class tree_kind { none, file, firmware_invalid };
    struct row {
        const char* name;
        const char16_t* options;
        const std::vector<uint8_t>* file;  // x.dtb on the image's volume
        bool secure_boot;
        tree_kind firmware;
        bool boots;
        std::vector<const char*> messages;  // in this order
    };
    const char* closing = "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n";
    const char* construct = "EFI stub: ERROR: Unable to construct new device tree.\r\n";
    const row rows[] = {
        {"file used", u"dtb=x.dtb", &good, false, tree_kind::none, true,
         {"EFI stub: Using DTB from command line\r\n"}},
        {"secure boot ignores the file", u"dtb=x.dtb", &good, true, tree_kind::none, true,
         {"EFI stub: ERROR: Ignoring DTB from command line.\r\n", "EFI stub: Generating empty DTB\r\n"}},
        {"invalid firmware tree", u"", nullptr, false, tree_kind::firmware_invalid, true,
         {"EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n",
          "EFI stub: Generating empty DTB\r\n"}},
        {"missing file", u"dtb=y.dtb", &good, false, tree_kind::none, false,
         {"EFI stub: ERROR: Failed to open file: y.dtb\r\n", "EFI stub: ERROR: Failed to load device tree!\r\n",
          closing}},
        {"file header invalid", u"dtb=x.dtb", &not_a_tree, false, tree_kind::none, false,
         {"EFI stub: ERROR: Device Tree header not valid!\r\n", construct, closing}},
        {"file truncated", u"dtb=x.dtb", &truncated, false, tree_kind::none, false,
         {"EFI stub: ERROR: Truncated device tree! foo!\r\n", construct, closing}},
        {"file larger than the buffer", u"dtb=x.dtb", &huge, false, tree_kind::none, false,
         {"EFI stub: Using DTB from command line\r\n", construct, closing}},
        {"unknown token", u"dtb=x.dtb", &unknown_token, false, tree_kind::none, false,
         {"EFI stub: ERROR: Device Tree structure not valid!\r\n", construct, closing}},
        {"name outside the strings", u"dtb=x.dtb", &name_outside, false, tree_kind::none, false,
         {"EFI stub: ERROR: Device Tree structure not valid!\r\n", construct, closing}},
        // Named but empty: not silently replaced by the firmware's tree.
        {"file empty", u"dtb=x.dtb", &empty, false, tree_kind::none, false,
         {"EFI stub: ERROR: Device tree file is empty!\r\n", "EFI stub: ERROR: Failed to load device tree!\r\n",
          closing}},
        {"empty file after a tree", u"dtb=x.dtb dtb=e.dtb", &good, false, tree_kind::none, true,
         {"EFI stub: Using DTB from command line\r\n"}},
        {"folder named", u"dtb=\\sub", &good, false, tree_kind::none, false,
         {"EFI stub: ERROR: Not a file: sub\r\n", "EFI stub: ERROR: Failed to load device tree!\r\n", closing}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        restart();
        std::vector<uint8_t> invalid(64, 0);
        if (c.firmware == tree_kind::firmware_invalid) fw().preinstall_config_table(EFI_DTB_TABLE_GUID, invalid.data());
        if (c.secure_boot) {
            fw().set_variable(u"SecureBoot", global_variable, 6, {1});
            fw().set_variable(u"SetupMode", global_variable, 6, {0});
        }
        auto volume = std::make_unique<fakefw::fake_volume>(fw(), 1);
        if (c.file) volume->add_file(u"x.dtb", *c.file);
        volume->add_file(u"e.dtb", {});
        volume->add_directory(u"sub", 4096).bytes = good;
        fw().loaded_image().DeviceHandle = volume->handle();
        options(c.options);
        boot_result r = boot();
        EXPECT_EQ(r.handed_over, c.boots) << fw().console_ascii();
        const std::string text = fw().console_ascii();
        size_t at = 0;
        for (const char* m : c.messages) {
            const size_t found = text.find(m, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << m << "\n" << text;
            if (found != std::string::npos) at = found + 1;
        }
        if (c.boots) {
            const bool marker = fdt_getprop(tree_of(r), 0, "velno,test-marker", nullptr) != nullptr;
            EXPECT_EQ(marker, c.file == &good && !c.secure_boot && std::u16string(c.options).starts_with(u"dtb=x.dtb"));
            // A file's pages are handed to the kernel with the tree built from it.
            if (marker) {
                // The file's pages are the only ones outside the region and
                // the new tree.
                const uint64_t region = r.handover.kernel_address - 0x5000;
                const uint64_t tree = reinterpret_cast<uintptr_t>(r.handover.device_tree);
                std::vector<uint64_t> outside;
                for (const fakefw::page_range& pr : fw().allocated_pages()) {
                    for (uint64_t p = pr.address; p < pr.address + pr.pages * EFI_PAGE_SIZE; p += EFI_PAGE_SIZE) {
                        if ((p < region || p >= region + KERNEL_REGION_SIZE) && (p < tree || p >= tree + NEW_TREE_SIZE)) {
                            outside.push_back(p);
                        }
                    }
                }
                ASSERT_EQ(outside.size(), (good.size() + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
                excused_page_start_ = outside.front();
                excused_pages_ = outside.size();
            }
            expect_handover_keeps_only_kernel_data(r);
            excused_pages_ = 0;
            excused_page_start_ = 0;
        } else {
            EXPECT_EQ(r.status, EFI_LOAD_ERROR);
            expect_failed_boot_gave_back(r);
        }
        EXPECT_EQ(volume->open_handles(), 0u);
        fw().loaded_image().DeviceHandle = nullptr;
        volume.reset();
    }
}

// The runtime map's buffer cannot be had: the two messages, that
// routine's status, nothing else taken.
TEST_F(boot_sequence_test, RuntimeMapBufferFailure) {
    // GetMemoryMap calls: the first fit's sizing and read, then the runtime
    // map's sizing, which must answer EFI_BUFFER_TOO_SMALL.
    fw().fail_call(svc::GetMemoryMap, 3, EFI_DEVICE_ERROR);
    boot_result r = boot();
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    const std::string text = fw().console_ascii();
    // The position found here is where the next search starts, which checks the order of the two
    // messages.
    const size_t a = text.find("EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n");
    ASSERT_NE(a, std::string::npos) << text;
    EXPECT_NE(text.find("EFI stub: ERROR: Failed to update FDT and exit boot services\r\n", a), std::string::npos);
    // The failure must come before the exit is announced, while the console and the cleanup
    // services still work.
    EXPECT_EQ(text.find("Exiting boot services"), std::string::npos);
    expect_failed_boot_gave_back(r);
}

// Runs the same sweep twice, once on the bare firmware and once with the optional devices, which
// add their own calls and thus more places to fail.
class fault_sweep : public boot_sequence_test, public ::testing::WithParamInterface<bool> {};

TEST_P(fault_sweep, EveryFirmwareCallFailsOnce) {
    const bool with_devices = GetParam();
    auto setup_boot = [this, with_devices]() {
        options(u"console=ttyAMA0 velno.test=1");
        fw().add_map_entry(EfiRuntimeServicesData, 0x7c210000, 4, EFI_MEMORY_RUNTIME);
        if (with_devices) devices_ = std::make_unique<devices>(fw());
    };
    setup_boot();
    boot_result probe = boot();
    ASSERT_TRUE(probe.handed_over);
    const std::vector<fakefw::call> full = fw().calls();
    unsigned booted = 0, failed = 0;
    const char* variants[] = {" fails", " answers a short size", " fails with junk left in its slot"};
    for (int variant = 0; variant < 3; ++variant) {
        for (const fakefw::call& c : full) {
            if (c.service == svc::OutputString) continue;
            if (variant == 1 && c.service != svc::GetMemoryMap && c.service != svc::LocateHandle) continue;
            if (variant == 2 && c.service != svc::AllocatePool) continue;
            SCOPED_TRACE(std::string(fakefw::svc_name(c.service)) + " #" + std::to_string(c.nth) +
                         variants[variant]);
            restart();
            setup_boot();
            if (variant == 0) {
                fw().fail_call(c.service, c.nth, c.service == svc::ExitBootServices ? EFI_INVALID_PARAMETER
                                                                                  : EFI_DEVICE_ERROR);
            } else if (variant == 2) {
                // A failing AllocatePool that writes its slot anyway: nothing
                // may take that value for a block (use it, or FreePool it).
                fw().fail_call(c.service, c.nth, EFI_OUT_OF_RESOURCES);
                fw().after_call(c.service, c.nth, [](fakefw::call_context& ctx) {
                    *ctx.arg_ptr<void*>(2) = reinterpret_cast<void*>(static_cast<uintptr_t>(0x0badf00cu));
                });
            } else {
                // The size is GetMemoryMap's first argument and
                // LocateHandle's fourth.
                const int size_arg = c.service == svc::GetMemoryMap ? 0 : 3;
                fw().after_call(c.service, c.nth, [size_arg](fakefw::call_context& ctx) {
                    if (ctx.status == EFI_BUFFER_TOO_SMALL) {
                        UINTN* size = ctx.arg_ptr<UINTN>(size_arg);
                        const UINTN step = size_arg == 0 ? 48 : 4;
                        if (*size >= step) *size -= step;
                    }
                });
            }
            boot_result r = boot();
            if (variant != 1) {
                for (const fakefw::call& done : fw().calls()) {
                    if (done.injected) excuse_failed_free(done);
                }
            }
            EXPECT_TRUE(fw().violations().empty());
            if (r.handed_over) {
                ++booted;
                expect_handover_keeps_only_kernel_data(r);
            } else {
                ++failed;
                expect_failed_boot_gave_back(r);
            }
        }
    }
    std::printf("fault sweep%s: %zu calls in a full boot, %u runs booted, %u failed cleanly\n",
                with_devices ? " (graphics, initrd, seed, TPM)" : "", full.size(), booted, failed);
    EXPECT_GT(failed, 0u);
    devices_.reset();
}

// Bool() yields false and true, which appear in the test names as "bare" and "devices".
INSTANTIATE_TEST_SUITE_P(firmware, fault_sweep, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "devices" : "bare"; });

}  // namespace
