// query_secure_boot_state over the variable combinations, with every
// GetVariable call checked as it enters the firmware: the data size set to 1,
// attributes asked for only for "MokSBStateRT", the "SetupMode" byte 0.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "secure_boot.h"
#include "fixture.h"

using fakefw::svc;

namespace {

// check_reads expects "SecureBoot" and "SetupMode" under this GUID and "MokSBStateRT" under
// MOK_GUID. Two cases store a variable under the other GUID, so a lookup that matched by name
// alone would fail them.
const EFI_GUID GLOBAL_GUID = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
const EFI_GUID MOK_GUID = {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

constexpr UINT32 ATTR_NV = 0x1, ATTR_BS = 0x2, ATTR_RT = 0x4;

struct read_seen {
    std::u16string name;
    EFI_GUID guid;
    UINTN size_in;
    bool attributes_asked;
    uint8_t byte_in;
};

// GetVariable has no context argument, so the hook reaches the fixture's vector and the saved
// firmware entry through these two globals. watch_reads must set both before the hook runs.
std::vector<read_seen>* g_reads = nullptr;
EFI_GET_VARIABLE g_firmware_get_variable = nullptr;

// Stands in for the firmware's GetVariable: it records the arguments first and then forwards them
// unchanged, since the call may overwrite size and data. Because recording comes first, a read
// that fails is listed too.
EFI_STATUS EFIAPI watching_get_variable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                        VOID* data) {
    read_seen r{};
    for (const CHAR16* p = name; p != nullptr && *p != 0; ++p) r.name.push_back(*p);
    r.guid = guid ? *guid : EFI_GUID{};
    // A null size is recorded as 0, which fails the check for 1.
    r.size_in = size ? *size : 0;
    r.attributes_asked = attributes != nullptr;
    // The 0xee for a null buffer differs from the 0 that check_reads wants for "SetupMode", so a
    // missing buffer cannot pass as a cleared byte.
    r.byte_in = data ? *static_cast<uint8_t*>(data) : 0xee;
    g_reads->push_back(r);
    return g_firmware_get_variable(name, guid, attributes, size, data);
}

struct variable {
    std::u16string name;
    EFI_GUID guid;
    UINT32 attributes;
    std::vector<uint8_t> data;
};

struct state_case {
    const char* what;
    std::vector<variable> variables;
    secure_boot_state expected;
    const char* message;
    // Compared in order and by length, so it also pins where the query stops.
    std::vector<std::u16string> reads;
};

// The three lists are prefixes of one sequence: the query ends after "SecureBoot", after
// "SetupMode", or goes on to "MokSBStateRT".
const std::vector<std::u16string> READS_SB = {u"SecureBoot"};
const std::vector<std::u16string> READS_SB_SM = {u"SecureBoot", u"SetupMode"};
const std::vector<std::u16string> READS_ALL = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};
const char* const ENABLED_MESSAGE = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const char* const UNKNOWN_MESSAGE = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

variable sb(std::vector<uint8_t> v) { return {u"SecureBoot", GLOBAL_GUID, ATTR_BS | ATTR_RT, v}; }
variable sm(std::vector<uint8_t> v) { return {u"SetupMode", GLOBAL_GUID, ATTR_BS | ATTR_RT, v}; }
// The attributes are a parameter because they decide the result: a value of 1 with attributes 6
// (BS, RT) gives disabled, while with 7 (NV added) it is ignored and the state stays enabled.
variable mok(std::vector<uint8_t> v, UINT32 attributes) { return {u"MokSBStateRT", MOK_GUID, attributes, v}; }

class SecureBoot : public fake_firmware_test {
protected:
    // Call once after each start_firmware. A second call on the same services table would save the
    // hook as the firmware's entry, and the hook would then call itself without end.
    void watch_reads() {
        g_reads = &reads_;
        g_firmware_get_variable = fw().runtime_services()->GetVariable;
        fw().runtime_services()->GetVariable = watching_get_variable;
    }
    void check_reads(const std::vector<std::u16string>& names) {
        // Guards the indexing of names below. A failed ASSERT returns from this helper only, so
        // the caller's loop still goes on to its next case.
        ASSERT_EQ(reads_.size(), names.size());
        for (size_t i = 0; i < reads_.size(); ++i) {
            const read_seen& r = reads_[i];
            SCOPED_TRACE(i);
            EXPECT_TRUE(r.name == names[i]);
            EXPECT_EQ(r.size_in, 1u);
            bool is_mok = r.name == u"MokSBStateRT";
            EXPECT_TRUE(efi_guid_equal(r.guid, is_mok ? MOK_GUID : GLOBAL_GUID));
            EXPECT_EQ(r.attributes_asked, is_mok);
            // The byte must be 0 on entry because a failed read may write nothing, and the byte
            // left there then decides. A leftover 1 would look like setup mode and turn enabled
            // into disabled.
            if (r.name == u"SetupMode") {
                EXPECT_EQ(r.byte_in, 0);
            }
        }
    }
    std::vector<read_seen> reads_;
};

TEST_F(SecureBoot, StateFromTheVariables) {
    // A two-byte value does not fit the size of 1, and the outcome depends on the variable: for
    // "SecureBoot" the state is unknown and nothing more is read, for "MokSBStateRT" it stays
    // enabled.
    const state_case cases[] = {
        {"no SecureBoot variable", {sm({1}), mok({1}, ATTR_BS | ATTR_RT)}, SECURE_BOOT_DISABLED, "", READS_SB},
        {"SecureBoot 0", {sb({0}), sm({0})}, SECURE_BOOT_DISABLED, "", READS_SB_SM},
        {"SecureBoot 1, SetupMode 1", {sb({1}), sm({1})}, SECURE_BOOT_DISABLED, "", READS_SB_SM},
        {"SecureBoot 1, SetupMode 0, no MokSBStateRT", {sb({1}), sm({0})}, SECURE_BOOT_ENABLED, ENABLED_MESSAGE,
         READS_ALL},
        {"SecureBoot 1, no SetupMode", {sb({1})}, SECURE_BOOT_ENABLED, ENABLED_MESSAGE, READS_ALL},
        {"SecureBoot 2 counts as on", {sb({2}), sm({0})}, SECURE_BOOT_ENABLED, ENABLED_MESSAGE, READS_ALL},
        {"SetupMode 2 is not setup mode", {sb({1}), sm({2})}, SECURE_BOOT_ENABLED, ENABLED_MESSAGE, READS_ALL},
        {"volatile MokSBStateRT 1", {sb({1}), sm({0}), mok({1}, ATTR_BS | ATTR_RT)}, SECURE_BOOT_DISABLED, "",
         READS_ALL},
        {"non-volatile MokSBStateRT 1", {sb({1}), sm({0}), mok({1}, ATTR_NV | ATTR_BS | ATTR_RT)}, SECURE_BOOT_ENABLED,
         ENABLED_MESSAGE, READS_ALL},
        {"volatile MokSBStateRT 2", {sb({1}), sm({0}), mok({2}, ATTR_BS | ATTR_RT)}, SECURE_BOOT_ENABLED,
         ENABLED_MESSAGE, READS_ALL},
        {"volatile MokSBStateRT 0", {sb({1}), sm({0}), mok({0}, ATTR_BS | ATTR_RT)}, SECURE_BOOT_ENABLED,
         ENABLED_MESSAGE, READS_ALL},
        {"MokSBStateRT two bytes long", {sb({1}), sm({0}), mok({1, 0}, ATTR_BS | ATTR_RT)}, SECURE_BOOT_ENABLED,
         ENABLED_MESSAGE, READS_ALL},
        {"MokSBStateRT under the global GUID",
         {sb({1}), sm({0}), {u"MokSBStateRT", GLOBAL_GUID, ATTR_BS | ATTR_RT, {1}}},
         SECURE_BOOT_ENABLED, ENABLED_MESSAGE, READS_ALL},
        {"SecureBoot under the shim GUID", {{u"SecureBoot", MOK_GUID, ATTR_BS | ATTR_RT, {1}}}, SECURE_BOOT_DISABLED,
         "", READS_SB},
        {"SecureBoot two bytes long", {sb({1, 0}), sm({0})}, SECURE_BOOT_UNKNOWN, UNKNOWN_MESSAGE, READS_SB},
        {"SecureBoot empty", {sb({}), sm({1})}, SECURE_BOOT_DISABLED, "", READS_SB_SM},
    };
    for (const state_case& c : cases) {
        SCOPED_TRACE(c.what);
        start_firmware();
        // The vector belongs to the fixture, not to the firmware, so the reads of the previous
        // case would otherwise still be in it.
        reads_.clear();
        for (const variable& v : c.variables) fw().set_variable(v.name, v.guid, v.attributes, v.data);
        watch_reads();
        EXPECT_EQ(query_secure_boot_state(), c.expected);
        EXPECT_EQ(fw().console_ascii(), c.message);
        check_reads(c.reads);
    }
}

// Reads that fail for other reasons: SecureBoot fails closed with the error,
// a failed SetupMode or MokSBStateRT read leads towards enabled.
TEST_F(SecureBoot, FailedReads) {
    struct failure_case {
        const char* what;
        uint8_t setup_mode;
        bool mok;  // a volatile "MokSBStateRT" of 1
        // Counts GetVariable calls from 1 in reading order: 1 is "SecureBoot", 2 "SetupMode", 3
        // "MokSBStateRT".
        unsigned nth;
        EFI_STATUS status;
        secure_boot_state expected;
        const char* message;
        std::vector<std::u16string> reads;
    };
    // The stored values mostly point away from the expected state, so that the failure alone
    // explains it. With the security violation, SetupMode 1 and a volatile MokSBStateRT of 1 would
    // each give disabled if the query went on, yet unknown is expected. Only EFI_NOT_FOUND makes
    // "SecureBoot" count as absent and gives disabled without a message.
    const failure_case cases[] = {
        {"SecureBoot device error", 0, false, 1, EFI_DEVICE_ERROR, SECURE_BOOT_UNKNOWN, UNKNOWN_MESSAGE, READS_SB},
        {"SecureBoot security violation", 1, true, 1, EFI_SECURITY_VIOLATION, SECURE_BOOT_UNKNOWN, UNKNOWN_MESSAGE,
         READS_SB},
        {"SecureBoot not found", 0, false, 1, EFI_NOT_FOUND, SECURE_BOOT_DISABLED, "", READS_SB},
        // The stored SetupMode of 1 is not seen: the failed read counts as 0.
        {"SetupMode device error", 1, false, 2, EFI_DEVICE_ERROR, SECURE_BOOT_ENABLED, ENABLED_MESSAGE, READS_ALL},
        {"MokSBStateRT device error", 0, true, 3, EFI_DEVICE_ERROR, SECURE_BOOT_ENABLED, ENABLED_MESSAGE, READS_ALL},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.what);
        start_firmware();
        reads_.clear();
        fw().set_variable(u"SecureBoot", GLOBAL_GUID, ATTR_BS | ATTR_RT, {1});
        fw().set_variable(u"SetupMode", GLOBAL_GUID, ATTR_BS | ATTR_RT, {c.setup_mode});
        // Read successfully, this would give disabled, so the enabled expected in the last case
        // shows that the failed read was discarded.
        if (c.mok) fw().set_variable(u"MokSBStateRT", MOK_GUID, ATTR_BS | ATTR_RT, {1});
        fw().fail_call(svc::GetVariable, c.nth, c.status);
        watch_reads();
        EXPECT_EQ(query_secure_boot_state(), c.expected);
        EXPECT_EQ(fw().console_ascii(), c.message);
        check_reads(c.reads);
    }
}

}  // namespace
