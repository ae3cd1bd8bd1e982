// The fake firmware through the binding's function pointers, on the 32-bit
// ABI: the ledger follows every service, the memory it hands out is real and
// the memory it took back is not, the call log and the fault injection do
// what the tests built on them rely on.
#include <string.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "memory_probe.h"

using fakefw::svc;
using test_support::readable;

namespace {

// Firmware addresses are 64 bits wide while pointers here have 32, so the cast goes through
// uintptr_t. The result is meant for probing and need not be readable.
const volatile uint8_t* at(uint64_t address) {
    return reinterpret_cast<const volatile uint8_t*>(static_cast<uintptr_t>(address));
}

// The two GUIDs differ only in their last byte, so a comparison that stops short of all 16 bytes
// would confuse them.
constexpr EFI_GUID GUID_A = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID GUID_B = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

}  // namespace

using fake_firmware_basics = fake_firmware_test;

TEST_F(fake_firmware_basics, system_table_is_wired_as_firmware_lays_it_out) {
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(system_table_ptr);
    uint64_t signature;
    memcpy(&signature, raw, 8);
    // The machine is little-endian, so the lowest byte 0x49 comes first in memory and the number
    // reads as "IBI SYST".
    EXPECT_EQ(signature, 0x5453595320494249ull);
    EXPECT_EQ(memcmp(raw, "IBI SYST", 8), 0);
    // The words the stub reads, by their byte offsets on this ABI.
    uint32_t word;
    // The table header takes 24 bytes and each field after it 4. ConOut is the sixth of these, at
    // 24 + 5 * 4 = 44; the runtime and boot services pointers follow at 56 and 60.
    memcpy(&word, raw + 44, 4);
    EXPECT_EQ(word, reinterpret_cast<uintptr_t>(system_table_ptr->ConOut));
    memcpy(&word, raw + 60, 4);
    EXPECT_EQ(word, reinterpret_cast<uintptr_t>(bs()));
    memcpy(&word, raw + 56, 4);
    EXPECT_EQ(word, reinterpret_cast<uintptr_t>(rt()));
    EXPECT_EQ(bs()->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
    EXPECT_EQ(rt()->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
    // The offsets above hold only with 4-byte pointers.
    EXPECT_EQ(sizeof(void*), 4u);
}

TEST_F(fake_firmware_basics, pages_come_from_the_map_and_go_back) {
    EXPECT_TRUE(fw().allocated_pages().empty());
    EFI_PHYSICAL_ADDRESS addr = 0;
    // The key stands for one state of the memory map, so an allocation has to change it.
    UINTN key_before = fw().map_key();
    ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &addr), EFI_SUCCESS);
    EXPECT_NE(fw().map_key(), key_before);
    EXPECT_EQ(addr % EFI_PAGE_SIZE, 0u);
    EXPECT_GE(addr, fw().ram_base());
    EXPECT_LE(addr + 3 * EFI_PAGE_SIZE, fw().ram_base() + fw().ram_bytes());
    ASSERT_EQ(fw().allocated_pages().size(), 1u);
    EXPECT_EQ(fw().allocated_pages()[0].address, addr);
    EXPECT_EQ(fw().allocated_pages()[0].pages, 3u);
    EXPECT_EQ(fw().allocated_pages()[0].type, EfiLoaderData);
    // The last byte of the third page is probed, which shows that the memory behind the whole
    // range is really there.
    EXPECT_TRUE(readable(at(addr + 3 * EFI_PAGE_SIZE - 1)));

    // Listed in the map as loader data between conventional memory.
    bool listed = false;
    // The allocation has to appear as a descriptor of its own, starting at addr and exactly three
    // pages long.
    for (const EFI_MEMORY_DESCRIPTOR& d : fw().memory_map()) {
        if (d.PhysicalStart == addr) {
            listed = d.Type == EfiLoaderData && d.NumberOfPages == 3;
        }
    }
    EXPECT_TRUE(listed);

    // Giving back part of it, then the rest; freeing free pages fails.
    EXPECT_EQ(bs()->FreePages(addr + EFI_PAGE_SIZE, 1), EFI_SUCCESS);
    EXPECT_FALSE(readable(at(addr + EFI_PAGE_SIZE)));
    EXPECT_TRUE(readable(at(addr)));
    // The second page is already free, so the range is refused as a whole. Nothing is released by
    // the refused call, as the two single-page calls after it still succeed.
    EXPECT_EQ(bs()->FreePages(addr, 2), EFI_NOT_FOUND);
    EXPECT_EQ(bs()->FreePages(addr, 1), EFI_SUCCESS);
    EXPECT_EQ(bs()->FreePages(addr + 2 * EFI_PAGE_SIZE, 1), EFI_SUCCESS);
    EXPECT_EQ(fw().allocated_page_count(), 0u);
    // An address that is not page-aligned is an invalid parameter, which is a different answer
    // from a range that is not allocated.
    EXPECT_EQ(bs()->FreePages(addr + 1, 1), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(readable(at(addr)));
}

TEST_F(fake_firmware_basics, allocation_kinds_respect_their_address_rules) {
    // The limit is the highest address the allocation may touch, inclusive, hence the - 1. The 16
    // pages take 0x10000 bytes, so the top-down fit starts at ram_base + 0xf0000 and its last byte
    // is the limit itself.
    EFI_PHYSICAL_ADDRESS limit = fw().ram_base() + 0x100000 - 1;
    EFI_PHYSICAL_ADDRESS addr = limit;
    ASSERT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 16, &addr), EFI_SUCCESS);
    keep_pages(addr, 16);
    EXPECT_LE(addr + 16 * EFI_PAGE_SIZE - 1, limit);
    EXPECT_EQ(addr + 16 * EFI_PAGE_SIZE, limit + 1) << "top-down fit below the limit";

    EFI_PHYSICAL_ADDRESS exact = fw().ram_base() + 0x200000;
    addr = exact;
    ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &addr), EFI_SUCCESS);
    keep_pages(exact, 1);
    EXPECT_EQ(addr, exact);
    // The same address again is refused because the page is now taken.
    EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &addr), EFI_NOT_FOUND);

    // No page of RAM lies wholly at or below this address, so nothing can satisfy the request.
    addr = fw().ram_base() - 1;
    EXPECT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &addr), EFI_OUT_OF_RESOURCES);
    addr = 0;
    // The request is for every page of RAM, but 17 pages are in use by the two allocations above.
    EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, fw().ram_bytes() / EFI_PAGE_SIZE, &addr),
              EFI_OUT_OF_RESOURCES);
    // Conventional memory is the type of free memory and cannot be asked for; MaxAllocateType only
    // marks the end of the enumeration.
    EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &addr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs()->AllocatePages(MaxAllocateType, EfiLoaderData, 1, &addr), EFI_INVALID_PARAMETER);
}

TEST_F(fake_firmware_basics, memory_map_follows_the_sizing_protocol) {
    // The extra entry gives the map a second descriptor beside the RAM, so that the step from one
    // to the next can be tested.
    fw().add_map_entry(EfiRuntimeServicesData, 0x1000, 4, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
    UINTN size = 0, key = 0, dsize = 0;
    UINT32 version = 0;
    // A size of 0 and no buffer is the usual first call: it fails but fills in the bytes needed,
    // here 2 * 48 = 96, and the descriptor size.
    EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(dsize, 48u);
    EXPECT_EQ(size, 2 * dsize);
    std::vector<uint8_t> buf(size);
    // One byte short must be refused as well, with the full size written back.
    UINTN small = size - 1;
    EXPECT_EQ(bs()->GetMemoryMap(&small, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buf.data()), &key, &dsize,
                                 &version),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, size);
    ASSERT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buf.data()), &key, &dsize,
                                 &version),
              EFI_SUCCESS);
    EXPECT_EQ(key, fw().map_key());
    EXPECT_EQ(version, 1u);
    EFI_MEMORY_DESCRIPTOR d0, d1;
    memcpy(&d0, buf.data(), sizeof d0);
    // The second descriptor is found by the reported dsize. That is larger than the structure, so
    // code that steps by sizeof would read the wrong bytes.
    memcpy(&d1, buf.data() + dsize, sizeof d1);
    // The added entry at 0x1000 comes first because it lies below the RAM, although it was added
    // later.
    EXPECT_EQ(d0.Type, EfiRuntimeServicesData);
    EXPECT_EQ(d0.PhysicalStart, 0x1000u);
    EXPECT_EQ(d0.Attribute, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
    EXPECT_EQ(d1.Type, EfiConventionalMemory);
    EXPECT_EQ(d1.PhysicalStart, fw().ram_base());
    EXPECT_EQ(d1.NumberOfPages * EFI_PAGE_SIZE, fw().ram_bytes());
}

TEST_F(fake_firmware_basics, pool_blocks_are_ledgered_fenced_and_guarded) {
    VOID* p = nullptr;
    // 13 is deliberately no multiple of 8: the block is rounded to 16, which leaves bytes 13 to 15
    // for the fence, and byte 16 is already on the guard page.
    ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 13, &p), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    ASSERT_NE(fw().find_pool_block(p), nullptr);
    EXPECT_EQ(fw().find_pool_block(p)->size, 13u);
    EXPECT_EQ(fw().find_pool_block(p)->type, EfiLoaderData);
    uint8_t* b = static_cast<uint8_t*>(p);
    // Writing all 13 requested bytes is legal and must leave the fence intact.
    memset(b, 0, 13);
    EXPECT_FALSE(readable(b + 16)) << "a guard page follows the 8-byte rounded block";
    fw().check_pool_fences();
    EXPECT_TRUE(fw().violations().empty());
    b[13] = 0;  // one byte too far: inside the rounding, caught by the fence
    // The free itself succeeds; the damaged fence is reported only through the list of violations.
    EXPECT_EQ(bs()->FreePool(p), EFI_SUCCESS);
    ASSERT_EQ(fw().violations().size(), 1u);
    EXPECT_NE(fw().violations()[0].find("outside its bounds"), std::string::npos);
    EXPECT_FALSE(readable(b)) << "freed blocks stay inaccessible";
    // A second free of the same block is refused and recorded as a further violation.
    EXPECT_EQ(bs()->FreePool(p), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw().violations().size(), 2u);
    EXPECT_TRUE(fw().pool_blocks().empty());
    ASSERT_EQ(fw().freed_pool_blocks().size(), 1u);
    EXPECT_EQ(bs()->AllocatePool(EfiConventionalMemory, 8, &p), EFI_INVALID_PARAMETER);
    // The two misuses were provoked on purpose.
    fw().check_pool_fences();
    fw().clear_violations();
}

TEST_F(fake_firmware_basics, fault_injection_and_rewrites_hit_exactly_the_nth_call) {
    // Calls are counted per service from 1, so this hits the second AllocatePool only.
    fw().fail_call(svc::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
    // The numbers are the call, the index of the pointer argument and the new value: on the first
    // GetMemoryMap, the size behind argument 0 becomes 7.
    fw().rewrite_out_u32(svc::GetMemoryMap, 1, 0, 7);
    VOID* a = nullptr;
    VOID* b = nullptr;
    VOID* c = nullptr;
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &a), EFI_SUCCESS);
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &b), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(b, nullptr) << "a failed call does no work";
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &c), EFI_SUCCESS);
    EXPECT_EQ(fw().pool_blocks().size(), 2u);
    UINTN size = 0, key, ds;
    UINT32 ver;
    EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &ds, &ver), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 7u) << "the out-parameter was rewritten after the call";

    std::vector<fakefw::call> pools = fw().calls_of(svc::AllocatePool);
    // The injected failure is logged and counted like the others, so the third call has nth 3 and
    // the arguments of the failed one can still be checked.
    ASSERT_EQ(pools.size(), 3u);
    EXPECT_FALSE(pools[0].injected);
    EXPECT_TRUE(pools[1].injected);
    EXPECT_EQ(pools[1].status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pools[1].args[0], EfiLoaderData);
    EXPECT_EQ(pools[1].args[1], 8u);
    EXPECT_EQ(pools[2].nth, 3u);

    // Unlike fail_call this has no end: the second free and those after it fail, so c cannot be
    // released.
    fw().fail_calls_from(svc::FreePool, 2, EFI_DEVICE_ERROR);
    EXPECT_EQ(bs()->FreePool(a), EFI_SUCCESS);
    EXPECT_EQ(bs()->FreePool(c), EFI_DEVICE_ERROR);
    EXPECT_EQ(bs()->FreePool(c), EFI_DEVICE_ERROR);
    keep_pool(c);  // the failed frees left it allocated
    // The caller sees an error although the page was allocated and addr filled in, which is how
    // this differs from fail_call, where no work is done.
    fw().rewrite_status(svc::AllocatePages, 1, EFI_NOT_FOUND);
    EFI_PHYSICAL_ADDRESS addr = 0;
    EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &addr), EFI_NOT_FOUND);
    EXPECT_EQ(fw().allocated_page_count(), 1u) << "rewrite_status lets the work happen";
    keep_pages(addr, 1);
}

TEST_F(fake_firmware_basics, sixty_four_bit_arguments_arrive_whole) {
    // FreePages(u64, UINTN) and SetTimer(EVENT, TYPE, u64): the 64-bit values
    // travel in even register pairs; the fake must see them unchanged.
    EXPECT_EQ(bs()->FreePages(0x123456789ab000ull, 5), EFI_NOT_FOUND);
    EFI_EVENT ev = nullptr;
    ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &ev), EFI_SUCCESS);
    // No two bytes of the value are alike, so a lost or swapped half would show.
    EXPECT_EQ(bs()->SetTimer(ev, TimerRelative, 0x1122334455667788ull), EFI_SUCCESS);
    std::vector<fakefw::call> fp = fw().calls_of(svc::FreePages);
    ASSERT_EQ(fp.size(), 1u);
    EXPECT_EQ(fp[0].args[0], 0x123456789ab000ull);
    EXPECT_EQ(fp[0].args[1], 5u);
    ASSERT_EQ(fw().events().size(), 1u);
    EXPECT_EQ(fw().events()[0]->trigger_time, 0x1122334455667788ull);
    EXPECT_EQ(fw().events()[0]->timer_type, TimerRelative);
    EXPECT_EQ(bs()->CloseEvent(ev), EFI_SUCCESS);
    EXPECT_EQ(fw().open_event_count(), 0u);

    // A 64-bit argument after one word: r1 is skipped, the last two words
    // travel on the stack.
    CHAR16 data[] = u"wd";
    EXPECT_EQ(bs()->SetWatchdogTimer(7, 0xa1b2c3d4e5f60718ull, 3, data), EFI_SUCCESS);
    std::vector<fakefw::call> wd = fw().calls_of(svc::SetWatchdogTimer);
    ASSERT_EQ(wd.size(), 1u);
    EXPECT_EQ(wd[0].args[0], 7u);
    EXPECT_EQ(wd[0].args[1], 0xa1b2c3d4e5f60718ull);
    EXPECT_EQ(wd[0].args[2], 3u);
    EXPECT_EQ(wd[0].args[3], reinterpret_cast<uintptr_t>(data));
    // The two words before it fill r0 and r1, so this 64-bit value fits r2 and r3 without a gap.
    // The call is logged although the service is unsupported.
    EXPECT_EQ(rt()->UpdateCapsule(nullptr, 2, 0x0102030405060708ull), EFI_UNSUPPORTED);
    std::vector<fakefw::call> uc = fw().calls_of(svc::UpdateCapsule);
    ASSERT_EQ(uc.size(), 1u);
    EXPECT_EQ(uc[0].args[1], 2u);
    EXPECT_EQ(uc[0].args[2], 0x0102030405060708ull);
}

TEST_F(fake_firmware_basics, configuration_tables_install_replace_and_remove) {
    int t1 = 1, t2 = 2;
    EFI_GUID a = GUID_A, b = GUID_B;
    EXPECT_EQ(bs()->InstallConfigurationTable(&a, &t1), EFI_SUCCESS);
    EXPECT_EQ(bs()->InstallConfigurationTable(&b, &t2), EFI_SUCCESS);
    ASSERT_EQ(system_table_ptr->NumberOfTableEntries, 2u);
    EXPECT_TRUE(efi_guid_equal(system_table_ptr->ConfigurationTable[1].VendorGuid, GUID_B));
    EXPECT_EQ(system_table_ptr->ConfigurationTable[1].VendorTable, &t2);
    // An entry with this GUID exists, so only its pointer changes. The count of 1 after the
    // removal below proves that no second entry was added.
    EXPECT_EQ(bs()->InstallConfigurationTable(&a, &t2), EFI_SUCCESS);
    EXPECT_EQ(fw().find_config_table(GUID_A), &t2);
    // A null table removes the entry, and removing it again finds nothing.
    EXPECT_EQ(bs()->InstallConfigurationTable(&a, nullptr), EFI_SUCCESS);
    EXPECT_EQ(bs()->InstallConfigurationTable(&a, nullptr), EFI_NOT_FOUND);
    ASSERT_EQ(system_table_ptr->NumberOfTableEntries, 1u);
    EXPECT_TRUE(efi_guid_equal(system_table_ptr->ConfigurationTable[0].VendorGuid, GUID_B));

    // The array moves on every change and ends at an inaccessible page: a
    // pointer kept from before a change, or a read past the count, faults.
    const EFI_CONFIGURATION_TABLE* before = system_table_ptr->ConfigurationTable;
    // One entry is left, so before + 1 is the end of the array.
    const volatile uint8_t* entry_end = reinterpret_cast<const volatile uint8_t*>(before + 1);
    EXPECT_TRUE(readable(entry_end - 1));
    EXPECT_FALSE(readable(entry_end)) << "nothing readable behind the last entry";
    EXPECT_EQ(bs()->InstallConfigurationTable(&a, &t1), EFI_SUCCESS);
    ASSERT_EQ(system_table_ptr->NumberOfTableEntries, 2u);
    EXPECT_NE(system_table_ptr->ConfigurationTable, before);
    EXPECT_FALSE(readable(reinterpret_cast<const volatile uint8_t*>(before)));
    // The table for GUID_A was removed and installed anew, so it now comes after GUID_B.
    EXPECT_EQ(system_table_ptr->ConfigurationTable[0].VendorTable, &t2);
    EXPECT_EQ(system_table_ptr->ConfigurationTable[1].VendorTable, &t1);
    EXPECT_EQ(bs()->InstallConfigurationTable(&a, nullptr), EFI_SUCCESS);
    EXPECT_EQ(bs()->InstallConfigurationTable(&b, nullptr), EFI_SUCCESS);
    EXPECT_EQ(system_table_ptr->NumberOfTableEntries, 0u);
    // With the last entry gone the pointer is null as well, not just the count zero.
    EXPECT_EQ(system_table_ptr->ConfigurationTable, nullptr);
}

TEST_F(fake_firmware_basics, protocols_handles_and_the_loaded_image) {
    VOID* iface = nullptr;
    EFI_GUID li = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    ASSERT_EQ(bs()->HandleProtocol(fw().image_handle(), &li, &iface), EFI_SUCCESS);
    EXPECT_EQ(iface, &fw().loaded_image());
    EFI_GUID a = GUID_A;
    // A known handle without the protocol answers unsupported, while a search that finds no handle
    // at all answers not found.
    EXPECT_EQ(bs()->HandleProtocol(fw().image_handle(), &a, &iface), EFI_UNSUPPORTED);
    EXPECT_EQ(bs()->LocateProtocol(&a, nullptr, &iface), EFI_NOT_FOUND);
    UINTN size = 0;
    EXPECT_EQ(bs()->LocateHandle(ByProtocol, &a, nullptr, &size, nullptr), EFI_NOT_FOUND);

    int p1 = 0, p2 = 0;
    EFI_HANDLE h1 = fw().add_handle(), h2 = fw().add_handle();
    fw().install_protocol(h1, GUID_A, &p1);
    fw().install_protocol(h2, GUID_A, &p2);
    // The size is in bytes and not in handles: two handles are needed, and the call reports that
    // before any are copied.
    EXPECT_EQ(bs()->LocateHandle(ByProtocol, &a, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
    EFI_HANDLE hs[2];
    ASSERT_EQ(bs()->LocateHandle(ByProtocol, &a, nullptr, &size, hs), EFI_SUCCESS);
    // Handles come back in the order in which they were added.
    EXPECT_EQ(hs[0], h1);
    EXPECT_EQ(hs[1], h2);
    UINTN n = 0;
    EFI_HANDLE* list = nullptr;
    // This variant allocates the list itself and returns a count of handles where LocateHandle
    // uses bytes.
    ASSERT_EQ(bs()->LocateHandleBuffer(ByProtocol, &a, nullptr, &n, &list), EFI_SUCCESS);
    EXPECT_EQ(n, 2u);
    ASSERT_NE(fw().find_pool_block(list), nullptr) << "the handle list is pool memory the caller frees";
    EXPECT_EQ(fw().find_pool_block(list)->type, EfiBootServicesData);
    EXPECT_EQ(bs()->FreePool(list), EFI_SUCCESS);
    EXPECT_EQ(bs()->LocateProtocol(&a, nullptr, &iface), EFI_SUCCESS);
    // With two candidates, the interface on the first handle is returned.
    EXPECT_EQ(iface, &p1);
}

TEST_F(fake_firmware_basics, console_captures_each_call_and_keys_are_read_in_order) {
    CHAR16 hello[] = u"hi\r\n";
    // The terminating 0 is not captured, so the call counts three units; the surrogate pair stays
    // two units.
    CHAR16 wide[] = {0x00e9, 0xd83d, 0xde00, 0};
    EXPECT_EQ(system_table_ptr->ConOut->OutputString(system_table_ptr->ConOut, hello), EFI_SUCCESS);
    EXPECT_EQ(system_table_ptr->ConOut->OutputString(system_table_ptr->ConOut, wide), EFI_SUCCESS);
    ASSERT_EQ(fw().console_calls().size(), 2u);
    EXPECT_EQ(fw().console_calls()[0], u"hi\r\n");
    EXPECT_EQ(fw().console_calls()[1].size(), 3u);
    // Units outside ASCII are escaped one at a time, so each half of the pair gets its own escape,
    // while CR and LF stay as they are.
    EXPECT_EQ(fw().console_ascii(), "hi\r\n\\u{00E9}\\u{D83D}\\u{DE00}");

    EFI_INPUT_KEY key;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = system_table_ptr->ConIn;
    EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
    fw().push_key(0, u'a');
    fw().push_key(0x17, 0);
    // The start value 9 is no valid index for one event, so the 0 below must have been written by
    // the call.
    UINTN index = 9;
    EFI_EVENT events[1] = {in->WaitForKey};
    ASSERT_EQ(bs()->WaitForEvent(1, events, &index), EFI_SUCCESS);
    EXPECT_EQ(index, 0u);
    ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'a');
    // The second key has a scan code and no character, and it must come after the 'a' that was
    // pushed first.
    ASSERT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
    EXPECT_EQ(key.ScanCode, 0x17);
}

TEST_F(fake_firmware_basics, exit_boot_services_checks_the_key_and_ends_boot_services) {
    int seen = 0;
    EFI_EVENT ev = nullptr;
    // The lambda captures nothing, so it converts to a plain function pointer; its counter arrives
    // through the context and shows how often it ran.
    auto notify = [](EFI_EVENT, VOID* ctx) { ++*static_cast<int*>(ctx); };
    ASSERT_EQ(bs()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, notify, &seen, &ev), EFI_SUCCESS);
    int seen_group = 0;
    EFI_EVENT ev_group = nullptr;
    // Exit can be announced in two ways, by the event type above or by membership of this group,
    // and both kinds must be notified.
    ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, &seen_group,
                                  &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &ev_group),
              EFI_SUCCESS);
    // A wrong key must be refused before any notification runs.
    EXPECT_EQ(bs()->ExitBootServices(fw().image_handle(), fw().map_key() + 1), EFI_INVALID_PARAMETER);
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(seen_group, 0);
    EXPECT_EQ(bs()->ExitBootServices(fw().image_handle(), fw().map_key()), EFI_SUCCESS);
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(seen_group, 1);
    EXPECT_TRUE(fw().boot_services_exited());
    VOID* p = nullptr;
    // Boot services are gone after the exit, so the call is refused and also recorded as a
    // violation.
    EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_UNSUPPORTED);
    ASSERT_EQ(fw().violations().size(), 1u);
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = EfiRuntimeServicesCode;
    d.VirtualStart = 0xc0000000u;
    // Runtime services stay usable after the exit. The descriptors are kept as raw bytes, so their
    // size is that of one structure and not 1.
    EXPECT_EQ(rt()->SetVirtualAddressMap(sizeof d, sizeof d, 1, &d), EFI_SUCCESS);
    ASSERT_EQ(fw().virtual_map_calls().size(), 1u);
    EXPECT_EQ(fw().virtual_map_calls()[0].descriptors.size(), sizeof d);
    fw().clear_violations();
}

// After a failed ExitBootServices the firmware may have shut part of its
// services down: until the retry succeeds, the memory services, GetMemoryMap
// and ExitBootServices work, everything else (the console among it) is
// refused as misuse. An injected failure counts like a real one.
static void check_failed_exit(fakefw::fake_firmware& fw, bool injected) {
    EFI_BOOT_SERVICES* b = fw.boot_services();
    if (injected) {
        // The key passed next is the right one, so only the injection can make the call fail.
        fw.fail_call(svc::ExitBootServices, 1, EFI_INVALID_PARAMETER);
        EXPECT_EQ(b->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_INVALID_PARAMETER);
    } else {
        EXPECT_EQ(b->ExitBootServices(fw.image_handle(), fw.map_key() + 1), EFI_INVALID_PARAMETER);
    }
    EXPECT_FALSE(fw.boot_services_exited());
    // A refused exit is a normal outcome and no misuse in itself.
    EXPECT_TRUE(fw.violations().empty());

    VOID* p = nullptr;
    EXPECT_EQ(b->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
    EXPECT_EQ(b->FreePool(p), EFI_SUCCESS);
    UINTN size = 0, key = 0, dsize = 0;
    UINT32 version = 0;
    // Too small is the regular answer to a size of 0, so it proves that the service still works.
    EXPECT_EQ(b->GetMemoryMap(&size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_TRUE(fw.violations().empty()) << "memory services stay usable";

    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = fw.system_table()->ConOut;
    // The refusal must also keep the text out of the capture, or a test could take it for real
    // output.
    EXPECT_EQ(out->OutputString(out, const_cast<CHAR16*>(u"x")), EFI_UNSUPPORTED);
    EXPECT_TRUE(fw.console_calls().empty());
    EFI_EVENT ev = nullptr;
    EXPECT_EQ(b->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &ev), EFI_UNSUPPORTED);
    // The two refused calls give one violation each, in call order, which the indexes below rely
    // on.
    ASSERT_EQ(fw.violations().size(), 2u);
    EXPECT_NE(fw.violations()[0].find("OutputString called after a failed ExitBootServices"), std::string::npos);
    EXPECT_NE(fw.violations()[1].find("CreateEvent"), std::string::npos);

    // The key is asked for again at the retry, after the pool calls made in between.
    EXPECT_EQ(b->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());
    fw.clear_violations();  // provoked on purpose
}

TEST_F(fake_firmware_basics, stale_key_exit_leaves_only_the_memory_services) { check_failed_exit(fw(), false); }

TEST_F(fake_firmware_basics, injected_exit_failure_leaves_only_the_memory_services) { check_failed_exit(fw(), true); }

TEST_F(fake_firmware_basics, variables_follow_the_sizing_protocol) {
    const EFI_GUID g = GUID_A;
    fw().set_variable(u"SecureBoot", g, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
    CHAR16 name[] = u"SecureBoot";
    CHAR16 other[] = u"SetupMode";
    EFI_GUID gg = g;
    UINT8 value = 0;
    UINTN size = 0;
    UINT32 attrs = 0;
    // The size of 0 makes the first call fail and report 1 byte; the next call passes that size
    // straight on.
    EXPECT_EQ(rt()->GetVariable(name, &gg, &attrs, &size, &value), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(rt()->GetVariable(name, &gg, &attrs, &size, &value), EFI_SUCCESS);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(attrs, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
    // The GUID is the same, so the name alone decides that nothing is found.
    EXPECT_EQ(rt()->GetVariable(other, &gg, &attrs, &size, &value), EFI_NOT_FOUND);
}

TEST_F(fake_firmware_basics, load_options_end_at_a_guard_page) {
    fw().set_load_options_utf16(u"abc", false);
    // Three units of two bytes each make 6. There is no terminator, and the byte after the last
    // unit is already inaccessible, so a reader that looks for a NUL instead of using the size
    // faults.
    EXPECT_EQ(fw().loaded_image().LoadOptionsSize, 6u);
    const uint8_t* p = static_cast<const uint8_t*>(fw().loaded_image().LoadOptions);
    EXPECT_EQ(p[0], 'a');
    EXPECT_TRUE(readable(p + 5));
    EXPECT_FALSE(readable(p + 6));
    fw().set_load_options(nullptr, 0);
    EXPECT_EQ(fw().loaded_image().LoadOptions, nullptr);
}
