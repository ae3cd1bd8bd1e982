// Stopping PCI bus mastering against the fake firmware and fake PCI
// functions: which functions lose their driver, which bridges have Bus Master
// Enable cleared and what is written, the order of the two passes, the
// handles that are skipped, and the three error reports with the handle
// buffer given back.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_pci.h"
#include "pci_dma.h"
#include "fixture.h"

using fakefw::fake_pci_function;
using fakefw::svc;

namespace {

// These words are the 16 bits read at configuration offset 0x0a: the base class in the high byte
// and the subclass in the low byte. 0x0604 is therefore base class 0x06, subclass 0x04, a
// PCI-to-PCI bridge.
constexpr uint16_t BRIDGE = 0x0604;
constexpr uint16_t VGA = 0x0300;
// Shares base class 0x03 with VGA but has another subclass, so a comparison of the base class
// alone would wrongly spare it from disconnection.
constexpr uint16_t OTHER_DISPLAY = 0x0380;
constexpr uint16_t ETHERNET = 0x0200;
// Shares base class 0x06 with BRIDGE, so it shows that the bridge test compares the whole word.
// Its Command register must stay untouched.
constexpr uint16_t HOST_BRIDGE = 0x0600;

// The tests compare these texts with the entire console output, line ending included, so an extra
// or repeated message fails as surely as a missing one.
const char* const LOCATE_FAILED = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
const char* const ALLOC_FAILED = "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n";
const char* const WRITE_FAILED = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

// A test fills the fake bus with add(), makes a single call to pci_bridge_dma_disable(), then
// checks the recorded firmware calls and configuration accesses. Table-driven tests repeat this
// for each row after start_firmware(). Those that add functions also empty functions_ first, so
// that counts and handles belong to the current row.
class PciDma : public fake_firmware_test {
protected:
    // The order of add() calls is the order in which the tests expect the handles to be walked, so
    // moving an add() changes the expected lists and call numbers.
    fake_pci_function& add(UINTN bus, uint16_t class_word, uint16_t command) {
        // The mask keeps the second location number within 0 to 31, the range of a PCI device
        // number; the 33rd function would start again at 0.
        functions_.push_back(std::make_unique<fake_pci_function>(fw(), bus, functions_.size() & 31, 0,
                                                                 class_word, command));
        // The reference stays valid when later calls grow the vector, because growth moves the
        // unique_ptr and not the object it owns.
        return *functions_.back();
    }

    // The handles passed to DisconnectController, in call order; each call
    // must name no driver and no child.
    std::vector<EFI_HANDLE> disconnected() const {
        std::vector<EFI_HANDLE> out;
        for (const fakefw::call& c : fw().calls_of(svc::DisconnectController)) {
            // Null for both the driver and the child asks the firmware to disconnect every driver
            // that manages the controller.
            EXPECT_EQ(c.args[1], 0u);
            EXPECT_EQ(c.args[2], 0u);
            // Recorded arguments are wider than a 32-bit pointer, so the value is first narrowed
            // to pointer width and then converted.
            out.push_back(reinterpret_cast<EFI_HANDLE>(static_cast<uintptr_t>(c.args[0])));
        }
        return out;
    }

    // Keeps the caller's order. Comparing the result with disconnected() therefore checks sequence
    // and duplicates as well as membership.
    std::vector<EFI_HANDLE> handles_of(std::initializer_list<const fake_pci_function*> fs) const {
        std::vector<EFI_HANDLE> out;
        for (const fake_pci_function* f : fs) out.push_back(f->handle());
        return out;
    }

    // Every configuration access is one 16-bit word of the class or the
    // Command register, and only Command is written.
    void expect_word_accesses_only() const {
        for (const auto& f : functions_) {
            for (const fake_pci_function::access& a : f->accesses()) {
                // Location queries are logged in the same list but touch no configuration
                // register, so width and offset do not apply to them.
                if (a.kind == fake_pci_function::op::location) continue;
                // Width matters for Command at 0x04: a 32-bit write there would also reach the
                // Status register at 0x06, where writing ones clears bits.
                EXPECT_EQ(a.width, EfiPciIoWidthUint16);
                EXPECT_EQ(a.count, 1u);
                EXPECT_TRUE(a.offset == 0x04 || a.offset == 0x0a) << a.offset;
                if (a.kind == fake_pci_function::op::write) {
                    EXPECT_EQ(a.offset, 0x04u);
                }
            }
        }
    }

    // The handle list was one EfiLoaderData pool block of four bytes per
    // handle, filled by the second LocateHandle and freed again.
    void expect_handle_buffer_freed(size_t handles) const {
        // A failed ASSERT leaves this helper but not the calling test. It is needed here because
        // the next line indexes the first recorded call.
        ASSERT_EQ(fw().count(svc::AllocatePool), 1u);
        const fakefw::call alloc = fw().calls_of(svc::AllocatePool)[0];
        EXPECT_EQ(alloc.args[0], static_cast<uint64_t>(EfiLoaderData));
        // Four bytes is the size of a handle on the 32-bit target, so three handles need a block
        // of 12 bytes.
        EXPECT_EQ(alloc.args[1], 4u * handles);
        ASSERT_EQ(fw().count(svc::LocateHandle), 2u);
        // Argument 4 of LocateHandle is the buffer pointer. Index 1 is the second call, the one
        // that fills the list; the first passes no buffer.
        const uint64_t buffer = fw().calls_of(svc::LocateHandle)[1].args[4];
        EXPECT_NE(buffer, 0u);
        bool freed = false;
        for (const fakefw::pool_block& b : fw().freed_pool_blocks()) {
            // Matching by address ties the freed block to the one the list was written to, and not
            // just to a block of the same size.
            if (b.address == buffer) {
                freed = true;
                EXPECT_EQ(b.type, EfiLoaderData);
                EXPECT_EQ(b.size, 4u * handles);
            }
        }
        EXPECT_TRUE(freed) << "the handle buffer was not freed";
        // Catches a leak of any other pool block as well as of the handle list.
        EXPECT_TRUE(fw().pool_blocks().empty());
    }

    // Owns the fakes. The helpers also walk it to check the accesses of every function in the
    // current setup.
    std::vector<std::unique_ptr<fake_pci_function>> functions_;
};

// ---------------------------------------------------------------------------
// No PCI functions

TEST_F(PciDma, NoPciHandlesPrintsAndAllocatesNothing) {
    struct row {
        const char* what;
        bool force_success;
    };
    const row rows[] = {{"LocateHandle reports EFI_NOT_FOUND", false},
                        {"LocateHandle reports success with nothing", true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Fresh firmware for each row restarts the call numbers, so that "call 1" below and the
        // expected count of 1 hold for the second row too.
        start_firmware();
        // A handle with other protocols only must not count.
        fw().install_protocol(fw().add_handle(), EFI_RNG_PROTOCOL_GUID, &functions_);
        // Forces the status of the first LocateHandle to success although no handle matches, so
        // the code under test must also stop on an empty result and not just on EFI_NOT_FOUND.
        if (r.force_success) fw().fail_call(svc::LocateHandle, 1, EFI_SUCCESS);
        pci_bridge_dma_disable();
        EXPECT_EQ(fw().console_ascii(), "");
        EXPECT_EQ(fw().count(svc::LocateHandle), 1u);
        EXPECT_EQ(fw().count(svc::AllocatePool), 0u);
        EXPECT_EQ(fw().count(svc::DisconnectController), 0u);
        // The sizing call: argument 0 is the search type, argument 2 the search key and argument 4
        // the buffer.
        const fakefw::call sizing = fw().calls_of(svc::LocateHandle)[0];
        EXPECT_EQ(sizing.args[0], static_cast<uint64_t>(ByProtocol));
        EXPECT_EQ(sizing.args[2], 0u);  // no search key
        EXPECT_EQ(sizing.args[4], 0u);  // no buffer
    }
}

// ---------------------------------------------------------------------------
// The two passes over a small topology

TEST_F(PciDma, DisconnectsOffRootFunctionsExceptVgaAndStopsEveryBridge) {
    // List order puts a root-bus bridge first, so that a single pass would
    // touch it before the functions behind it are disconnected.
    fake_pci_function& root_bridge = add(0, BRIDGE, 0x0007);
    fake_pci_function& root_nic = add(0, ETHERNET, 0x0007);
    fake_pci_function& host_bridge = add(0, HOST_BRIDGE, 0x0006);
    // Off the root bus and a bridge, so both passes act on it: it is disconnected first and then
    // goes from 0x0006 to 0x0002.
    fake_pci_function& bridge1 = add(1, BRIDGE, 0x0006);
    // Has the same bus and Command word as the two functions after it, so its class word alone
    // explains why it keeps its driver.
    fake_pci_function& vga = add(2, VGA, 0x0007);
    fake_pci_function& nic = add(2, ETHERNET, 0x0007);
    fake_pci_function& display = add(2, OTHER_DISPLAY, 0x0007);
    // Bit 2 is already clear in 0x0003, so this bridge is read but must not be written.
    fake_pci_function& idle_bridge = add(0, BRIDGE, 0x0003);

    pci_bridge_dma_disable();

    EXPECT_EQ(fw().console_ascii(), "");
    // Functions on bus 0 are missing because of their bus, and vga because of its class. The rest
    // appear in list order.
    EXPECT_EQ(disconnected(), handles_of({&bridge1, &nic, &display}));

    // Bridges lose bit 2 and nothing else; everything else keeps its word.
    EXPECT_EQ(root_bridge.command(), 0x0003);
    EXPECT_EQ(bridge1.command(), 0x0002);
    EXPECT_EQ(idle_bridge.command(), 0x0003);
    EXPECT_EQ(root_nic.command(), 0x0007);
    EXPECT_EQ(host_bridge.command(), 0x0006);
    EXPECT_EQ(vga.command(), 0x0007);
    EXPECT_EQ(nic.command(), 0x0007);
    EXPECT_EQ(display.command(), 0x0007);
    // A single write means that the bit is cleared in one step, with no retry or second visit.
    EXPECT_EQ(root_bridge.accesses_of(fake_pci_function::op::write).size(), 1u);
    EXPECT_EQ(bridge1.accesses_of(fake_pci_function::op::write).size(), 1u);
    for (const fake_pci_function* f : {&idle_bridge, &root_nic, &host_bridge, &vga, &nic, &display}) {
        EXPECT_TRUE(f->accesses_of(fake_pci_function::op::write).empty());
    }
    expect_word_accesses_only();

    // Every disconnection precedes the first Command access of any bridge.
    int last_disconnect = call_index(svc::DisconnectController, fw().count(svc::DisconnectController));
    // Without a recorded disconnection the ordering check below would have nothing to compare
    // with, so the test stops here.
    ASSERT_GE(last_disconnect, 0);
    size_t command_accesses = 0;
    for (const auto& f : functions_) {
        for (const fake_pci_function::access& a : f->accesses()) {
            if (a.offset != 0x04) continue;
            ++command_accesses;
            // The comparison is strict because the right side is the index of a call: if the last
            // disconnection has index 12, an access must carry 13 or more.
            EXPECT_GT(a.firmware_calls, static_cast<size_t>(last_disconnect));
        }
    }
    // The exact total also rules out reading a bridge back after the write and reading Command on
    // a function that is not a bridge.
    EXPECT_EQ(command_accesses, 3u + 2u);  // three bridges read, two written

    expect_handle_buffer_freed(functions_.size());
}

TEST_F(PciDma, BridgeCommandWordLosesOnlyBusMasterEnable) {
    struct row {
        UINTN bus;
        uint16_t command;
        bool written;
        uint16_t after;
    };
    // The expected word is the command with 0x0004 masked out: 0xffff becomes 0xfffb and 0x0004
    // becomes 0x0000. Where the bit is already clear, as in 0xfffb, no write may happen at all.
    const row rows[] = {
        {0, 0x0007, true, 0x0003}, {3, 0x0007, true, 0x0003}, {0, 0x0003, false, 0x0003},
        {3, 0x0003, false, 0x0003}, {0, 0x0004, true, 0x0000}, {7, 0xffff, true, 0xfffb},
        {0, 0x0000, false, 0x0000}, {0, 0xfffb, false, 0xfffb},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "bus " << r.bus << " command 0x" << std::hex << r.command);
        functions_.clear();
        start_firmware();
        fake_pci_function& bridge = add(r.bus, BRIDGE, r.command);
        pci_bridge_dma_disable();
        EXPECT_EQ(bridge.command(), r.after);
        const auto writes = bridge.accesses_of(fake_pci_function::op::write);
        // ASSERT and not EXPECT, since the next step reads writes[0].
        ASSERT_EQ(writes.size(), r.written ? 1u : 0u);
        if (r.written) {
            EXPECT_EQ(writes[0].value, r.after);
        }
        // The bus number matters to the first pass only: a bridge on bus 0 keeps its driver but
        // still has its bit cleared.
        EXPECT_EQ(fw().count(svc::DisconnectController), r.bus == 0 ? 0u : 1u);
        EXPECT_EQ(fw().console_ascii(), "");
        expect_word_accesses_only();
        expect_handle_buffer_freed(1);
    }
}

TEST_F(PciDma, FailedBridgeWriteIsReportedOnceAndTheOthersAreStillHandled) {
    fake_pci_function& first = add(0, BRIDGE, 0x0007);
    fake_pci_function& broken = add(1, BRIDGE, 0x0007);
    fake_pci_function& nic = add(2, ETHERNET, 0x0007);
    fake_pci_function& last = add(4, BRIDGE, 0x0005);
    broken.fail_write(0x04, 0, EFI_DEVICE_ERROR);

    pci_bridge_dma_disable();

    // Equality with one copy of the message proves that the two bridges that worked print nothing.
    EXPECT_EQ(fw().console_ascii(), WRITE_FAILED);
    // One attempt is made, and the failed write is not repeated.
    EXPECT_EQ(broken.accesses_of(fake_pci_function::op::write).size(), 1u);
    EXPECT_EQ(broken.command(), 0x0007);
    EXPECT_EQ(first.command(), 0x0003);
    // 0x0005 without bit 2 is 0x0001. This bridge comes after the broken one, so the second pass
    // did not stop at the error.
    EXPECT_EQ(last.command(), 0x0001);
    // The broken bridge is in the list because disconnection is finished before any Command write
    // is tried.
    EXPECT_EQ(disconnected(), handles_of({&broken, &nic, &last}));
    expect_handle_buffer_freed(4);
}

// ---------------------------------------------------------------------------
// Handles that are skipped

TEST_F(PciDma, HandleWhoseProtocolLocationOrWordCannotBeHadIsSkipped) {
    // The subject, a bridge on bus 1, is normally both disconnected and
    // written; a failure in one pass skips it in that pass only. The two
    // functions after it show that the walk goes on.
    enum class fault { handle_protocol, no_interface, location, class_read, command_read };
    // The last two fields give what still happens to the subject: a fault in pass 1 costs it the
    // disconnection, a fault in pass 2 the write.
    struct row {
        const char* what;
        fault kind;
        unsigned pass;
        bool disconnected;
        bool written;
    };
    const row rows[] = {
        {"HandleProtocol fails in the first pass", fault::handle_protocol, 1, false, true},
        {"HandleProtocol fails in the second pass", fault::handle_protocol, 2, true, false},
        {"no interface in the first pass", fault::no_interface, 1, false, true},
        {"no interface in the second pass", fault::no_interface, 2, true, false},
        {"GetLocation fails", fault::location, 1, false, true},
        {"class read fails in the first pass", fault::class_read, 1, false, true},
        {"class read fails in the second pass", fault::class_read, 2, true, false},
        {"Command read fails", fault::command_read, 2, true, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        functions_.clear();
        start_firmware();
        fake_pci_function& subject = add(1, BRIDGE, 0x0007);
        fake_pci_function& nic = add(2, ETHERNET, 0x0007);
        fake_pci_function& bridge = add(0, BRIDGE, 0x0007);
        // HandleProtocol: one call per handle and pass, in list order.
        const unsigned nth = r.pass == 1 ? 1 : 4;
        switch (r.kind) {
        case fault::handle_protocol:
            fw().fail_call(svc::HandleProtocol, nth, EFI_UNSUPPORTED);
            break;
        case fault::no_interface:
            // The call still reports success, but its third argument, the interface pointer, comes
            // back null. Checking the status alone would not be enough.
            fw().rewrite_out_ptr(svc::HandleProtocol, nth, 2, nullptr);
            break;
        case fault::location:
            // Needs no pass number: the location decides disconnection only, and the bridge is
            // still written afterwards.
            subject.location_status = EFI_DEVICE_ERROR;
            break;
        case fault::class_read:
            // The class word is read once in each pass, so the number of the read equals the
            // number of the pass.
            subject.fail_read(0x0a, r.pass, EFI_DEVICE_ERROR);
            break;
        case fault::command_read:
            // Command is read in the second pass only, so the subject has already been
            // disconnected when this fails.
            subject.fail_read(0x04, 0, EFI_DEVICE_ERROR);
            break;
        }

        pci_bridge_dma_disable();

        EXPECT_EQ(fw().console_ascii(), "");
        std::vector<EFI_HANDLE> expected;
        if (r.disconnected) expected.push_back(subject.handle());
        expected.push_back(nic.handle());
        EXPECT_EQ(disconnected(), expected);
        EXPECT_EQ(subject.command(), r.written ? 0x0003 : 0x0007);
        EXPECT_EQ(subject.accesses_of(fake_pci_function::op::write).size(), r.written ? 1u : 0u);
        // This bridge is last in the list, so its cleared bit shows that the second pass went past
        // the faulty handle.
        EXPECT_EQ(bridge.command(), 0x0003);
        // Three handles in two passes make six calls, whichever fault is set: a failure is neither
        // retried nor allowed to end a pass.
        EXPECT_EQ(fw().count(svc::HandleProtocol), 6u);
        expect_handle_buffer_freed(3);
    }
}

TEST_F(PciDma, FailedDisconnectionIsIgnored) {
    fake_pci_function& nic = add(1, ETHERNET, 0x0007);
    fake_pci_function& bridge = add(1, BRIDGE, 0x0007);
    // Fails every disconnection from the first one on, so neither function loses its driver.
    fw().fail_calls_from(svc::DisconnectController, 1, EFI_DEVICE_ERROR);
    pci_bridge_dma_disable();
    EXPECT_EQ(fw().console_ascii(), "");
    // Failed calls are recorded too, so the list shows that the second function was tried after
    // the first had failed.
    EXPECT_EQ(disconnected(), handles_of({&nic, &bridge}));
    // The bridge is written even though its own disconnection failed.
    EXPECT_EQ(bridge.command(), 0x0003);
    expect_handle_buffer_freed(2);
}

// ---------------------------------------------------------------------------
// The three error reports

TEST_F(PciDma, ListFailuresReportTheirErrorAndGiveTheBufferBack) {
    enum class where { sizing, allocation, listing };
    struct row {
        const char* what;
        where at;
        EFI_STATUS status;
        const char* message;
    };
    // The same status can mean different things in the two LocateHandle calls.
    // EFI_BUFFER_TOO_SMALL is the normal answer to the sizing call, and EFI_NOT_FOUND there ends
    // quietly, but from the second call both are errors that must be reported.
    const row rows[] = {
        {"sizing LocateHandle: invalid parameter", where::sizing, EFI_INVALID_PARAMETER, LOCATE_FAILED},
        {"sizing LocateHandle: device error", where::sizing, EFI_DEVICE_ERROR, LOCATE_FAILED},
        {"AllocatePool fails", where::allocation, EFI_OUT_OF_RESOURCES, ALLOC_FAILED},
        {"second LocateHandle: device error", where::listing, EFI_DEVICE_ERROR, LOCATE_FAILED},
        {"second LocateHandle: the list grew", where::listing, EFI_BUFFER_TOO_SMALL, LOCATE_FAILED},
        {"second LocateHandle: nothing found", where::listing, EFI_NOT_FOUND, LOCATE_FAILED},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        functions_.clear();
        start_firmware();
        add(1, ETHERNET, 0x0007);
        add(0, BRIDGE, 0x0007);
        switch (r.at) {
        case where::sizing:
            fw().fail_call(svc::LocateHandle, 1, r.status);
            break;
        case where::allocation:
            fw().fail_call(svc::AllocatePool, 1, r.status);
            break;
        case where::listing:
            fw().fail_call(svc::LocateHandle, 2, r.status);
            break;
        }

        pci_bridge_dma_disable();

        EXPECT_EQ(fw().console_ascii(), r.message);
        // Only a failure of the listing gets as far as a second LocateHandle; the other two stop
        // after the sizing call.
        EXPECT_EQ(fw().count(svc::LocateHandle), r.at == where::listing ? 2u : 1u);
        EXPECT_EQ(fw().count(svc::AllocatePool), r.at == where::sizing ? 0u : 1u);
        EXPECT_EQ(fw().count(svc::HandleProtocol), 0u);
        EXPECT_EQ(fw().count(svc::DisconnectController), 0u);
        // No configuration access or location query may happen until a valid list exists.
        for (const auto& f : functions_) EXPECT_TRUE(f->accesses().empty());
        if (r.at == where::listing) {
            // The buffer already exists when the listing fails, so this error path has to release
            // it: 8 bytes for two handles.
            expect_handle_buffer_freed(2);
        } else {
            // In the other two cases no block was obtained, so there must be no call to FreePool.
            EXPECT_EQ(fw().count(svc::FreePool), 0u);
        }
    }
}

TEST_F(PciDma, ListSizeBeyondTheBufferIsNotBelieved) {
    // The second LocateHandle claims success with a size larger than the
    // buffer it was given: only the handles that fit are walked.
    fake_pci_function& nic = add(1, ETHERNET, 0x0007);
    fake_pci_function& bridge = add(0, BRIDGE, 0x0007);
    // Argument 3 is the buffer size that LocateHandle passes back. At four bytes a handle, 4096
    // claims 1024 handles, while the buffer holds two.
    fw().rewrite_out_u32(svc::LocateHandle, 2, 3, 4096);
    pci_bridge_dma_disable();
    EXPECT_EQ(fw().console_ascii(), "");
    EXPECT_EQ(disconnected(), handles_of({&nic}));
    EXPECT_EQ(bridge.command(), 0x0003);
    // Two handles in two passes make four calls; trusting the returned size would walk far past
    // the end of the buffer.
    EXPECT_EQ(fw().count(svc::HandleProtocol), 4u);
    // The block is still the 8 bytes of the sizing call, so the false size did not lead to a new
    // allocation.
    expect_handle_buffer_freed(2);
}

}  // namespace
