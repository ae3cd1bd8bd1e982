// Load options to command line and the options the stub reads, against the
// fake firmware: the length walk (ends, quotes, the cut at the last unquoted
// blank, the 1024-byte limit and its message), the conversion, options
// without a terminator ending at a guard page, odd sizes and size 0, pool
// failures, the measurement through the TPM, and every option's final flags.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmdline.h"
#include "console.h"
#include "fixture.h"
#include "option_state.h"
#include "tpm.h"
#include "tpm_layout.h"
#include "video.h"

using fakefw::svc;

namespace {

// A TCG2 protocol that records what it is asked to measure.
struct measurement {
    // Address and length as passed in the call. The measured bytes are not copied, so a test can
    // check which memory was named but not its contents.
    uint64_t address;
    uint64_t length;
    uint32_t pcr;
    uint32_t event_id;
};
// Global because the protocol's functions are plain function pointers and get no fixture passed
// in. Entries stand in call order; SetUp empties the list, and a test that measures twice clears
// it in between.
std::vector<measurement> g_measurements;

// Copies the PCR and the tagged event id out during the call, so the record does not depend on how
// long the caller keeps its event buffer.
EFI_STATUS EFIAPI record_hash_log_extend(EFI_TCG2_PROTOCOL*, UINT64, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                         void* event) {
    const tcg2_tagged_event* e = static_cast<const tcg2_tagged_event*>(event);
    g_measurements.push_back(measurement{data, length, e->pcr_index, e->tagged_event_id});
    return EFI_SUCCESS;
}

// Refuses without writing to the output pointers. It gives the otherwise zeroed protocol a
// callable GetEventLog.
EFI_STATUS EFIAPI no_event_log(EFI_TCG2_PROTOCOL*, UINT32, EFI_PHYSICAL_ADDRESS*, EFI_PHYSICAL_ADDRESS*, BOOLEAN*) {
    return EFI_UNSUPPORTED;
}

// The parsed options live in globals that outlast a single test, so they are reset both before and
// after each one. The default state the tests rely on has a log threshold of 7.
class cmdline_test : public fake_firmware_test {
protected:
    void SetUp() override {
        fake_firmware_test::SetUp();
        reset_options();
        g_measurements.clear();
    }
    void TearDown() override {
        reset_options();
        fake_firmware_test::TearDown();
    }
    static void reset_options() { reset_option_state(); }
    // Has to run before the conversion whose measurement is wanted; tests that skip it run without
    // this protocol. The firmware is handed a pointer to the fixture's own member, which stays
    // alive through TearDown.
    void attach_tpm() {
        tcg2_.GetEventLog = no_event_log;
        tcg2_.HashLogExtendEvent = record_hash_log_extend;
        const EFI_GUID guid = EFI_TCG2_PROTOCOL_GUID;
        fw().install_protocol(fw().add_handle(), guid, &tcg2_);
    }
    // Lays the units out as raw bytes, so the size can be odd and the end can lack a terminator.
    // For example, u"ab" with both flags set gives 61 00 62 00 00 00 7a, size 7: the odd byte
    // comes after the terminator.
    void set_options(const std::u16string& units, bool terminated, bool odd_byte = false) {
        std::vector<uint8_t> bytes;
        for (char16_t u : units) {
            // Low byte first, as UEFI stores UTF-16: U+20AC becomes ac 20.
            bytes.push_back(static_cast<uint8_t>(u));
            bytes.push_back(static_cast<uint8_t>(u >> 8));
        }
        if (terminated) {
            bytes.push_back(0);
            bytes.push_back(0);
        }
        if (odd_byte) {
            bytes.push_back('z');
        }
        fw().set_load_options(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // Converts and checks the ledger: one pool block of length + 1 bytes.
    std::string convert(uint32_t* size_out) {
        uint32_t size = 0;
        // The count is compared as a difference, so with a TPM attached it also shows that no
        // extra block from measuring is left behind.
        size_t blocks_before = fw().pool_blocks().size();
        char* line = load_options_to_utf8(&fw().loaded_image(), &size);
        EXPECT_NE(line, nullptr);
        // An ASSERT macro cannot be used in a function that returns a value, so the null case
        // leaves by hand before the line is dereferenced.
        if (line == nullptr) {
            return "<none>";
        }
        const fakefw::pool_block* b = fw().find_pool_block(line);
        EXPECT_NE(b, nullptr);
        if (b != nullptr) {
            EXPECT_EQ(b->type, EfiLoaderData);
            EXPECT_EQ(b->size, size);
        }
        EXPECT_EQ(fw().pool_blocks().size(), blocks_before + 1);
        std::string text(line);
        // Not an equality, because the length walk can count more than the conversion writes. For
        // "ab", a lone high surrogate and a NUL, the size is 2 + 3 + 1 = 6, while the text is just
        // "ab".
        EXPECT_EQ(text.size() + 1 <= size, true);
        *size_out = size;
        // The text has been copied into a std::string by now, so the block can go back to the pool
        // and the next call starts from the same ledger.
        EXPECT_EQ(bs()->FreePool(line), EFI_SUCCESS);
        return text;
    }

    EFI_TCG2_PROTOCOL tcg2_{};
};

// Widens each char to one unit, which is right for values below 0x80; where char is signed, a
// higher byte would be sign-extended into a different unit.
std::u16string ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct conversion_case {
    const char* name;
    // Without the terminator, which the next field adds. A NUL inside the text needs the
    // constructor that takes a length, since a plain literal would stop there.
    std::u16string units;
    bool terminated;
    bool odd_byte;
    std::string line;
    uint32_t size;  // the out-parameter: buffer size
    int message;    // the length in the "too long" message, -1: none
};

// Line and NUL together must fit in 1024 bytes. 1021 letters plus a two-byte character make 1023
// and pass. 500 + 1 + 521 letters and blank plus the same character make 1024, so the line is cut
// back to the blank at 500. With no unquoted blank to cut at, nothing is kept and the size is 1.
std::vector<conversion_case> conversion_cases() {
    std::string x1000(1000, 'x');
    // Three fates of a lone high surrogate: as the very last unit it is dropped and not counted,
    // before a NUL it is counted but not written, and before another unit it becomes U+FFFD (ef bf
    // bd). Some literals are split in two so that a hex escape does not swallow the letter after
    // it.
    std::vector<conversion_case> c = {
        {"first unit 0", u"", true, false, "", 1, -1},
        {"line feed ends", u"a b\nc", false, false, "a b", 4, -1},
        {"NUL ends", std::u16string(u"a b\0c", 5), false, false, "a b", 4, -1},
        {"unterminated", u"quiet", false, false, "quiet", 6, -1},
        {"terminated", u"quiet", true, false, "quiet", 6, -1},
        {"two bytes", u"\u00e9", true, false, "\xc3\xa9", 3, -1},
        {"three bytes", u"\u20ac", true, false, "\xe2\x82\xac", 4, -1},
        {"pair", u"\U0001F600", true, false, "\xf0\x9f\x98\x80", 5, -1},
        {"lone high surrogate last", std::u16string(u"ab") + char16_t(0xd800), false, false, "ab", 3, -1},
        {"lone high surrogate before NUL", std::u16string(u"ab") + char16_t(0xd800), true, false, "ab", 6, -1},
        {"lone high surrogate inside", std::u16string(u"a") + char16_t(0xd800) + u"b", false, false,
         "a\xef\xbf\xbd" "b", 6, -1},
        {"lone low surrogate", std::u16string(1, char16_t(0xdc00)), false, false, "\xef\xbf\xbd", 4, -1},
        {"odd size", u"abc", false, true, "abc", 4, -1},
        {"one byte", u"", false, true, "", 1, -1},
        {"1023 bytes", ascii(std::string(1023, 'a')), false, false, std::string(1023, 'a'), 1024, -1},
        {"1023 bytes, last multi-byte", ascii(std::string(1021, 'a')) + u"\u00e9", true, false,
         std::string(1021, 'a') + "\xc3\xa9", 1024, -1},
        {"1024 bytes, blank at 1000", ascii(x1000 + " " + std::string(23, 'y')), false, false, x1000, 1001, 1000},
        {"1024 bytes, no blank", ascii(std::string(1024, 'x')), true, false, "", 1, 0},
        {"quoted blanks are no cut", ascii("a \"" + std::string(500, 'b') + " " + std::string(600, 'c') + "\""),
         true, false, "a", 2, 1},
        {"tab is a cut", ascii("ab\t" + std::string(1100, 'c')), true, false, "ab", 3, 2},
        {"no-break space is no cut", u"a\u00a0" + ascii(std::string(1100, 'c')), true, false, "", 1, 0},
        {"multi-byte reaches the limit", ascii(std::string(500, 'x') + " " + std::string(521, 'y')) + u"\u00e9",
         false, false, std::string(500, 'x'), 501, 500},
        {"quote toggles count", ascii("\"a b\" c"), true, false, "\"a b\" c", 8, -1},
        // Only NUL and line feed end the text; a carriage return is a blank.
        {"carriage return goes on", u"a\rb", false, false, "a\rb", 4, -1},
        {"carriage return is a cut", ascii("ab\r" + std::string(1100, 'c')), true, false, "ab", 3, 2},
        {"DEL counts one", u"\x7f" u"a", false, false, "\x7f" "a", 3, -1},
        {"two bytes up to U+07FF", u"\u07ff\u0800", false, false, "\xdf\xbf\xe0\xa0\x80", 6, -1},
        {"highest pair", std::u16string{char16_t(0xdbff), char16_t(0xdfff)}, false, false, "\xf4\x8f\xbf\xbf", 5,
         -1},
    };
    return c;
}

TEST_F(cmdline_test, ConversionTable) {
    for (const conversion_case& c : conversion_cases()) {
        SCOPED_TRACE(c.name);
        // The fake firmware serves all rows of the loop, so a message from an earlier row would
        // otherwise still be in the console text.
        fw().clear_console();
        set_options(c.units, c.terminated, c.odd_byte);
        uint32_t size = 0;
        EXPECT_EQ(convert(&size), c.line);
        EXPECT_EQ(size, c.size);
        // Negative means no message, because 0 is a real length: it is what an overlong line
        // without a usable blank reports.
        if (c.message < 0) {
            EXPECT_EQ(fw().console_ascii(), "");
        } else {
            // The number is the bytes kept without the NUL, one less than the buffer size: 1000
            // for a size of 1001.
            EXPECT_EQ(fw().console_ascii(), "EFI stub: ERROR: Command line is too long: truncated to " +
                                              std::to_string(c.message) + " bytes\r\n");
        }
    }
}

// The TPM is attached so that the empty measurement list at the end means something.
TEST_F(cmdline_test, NoOptionsGiveAnEmptyLine) {
    attach_tpm();
    struct empty_case {
        bool null;
        uint32_t size;
    };
    for (empty_case e : {empty_case{true, 0}, empty_case{true, 4}, empty_case{false, 0}}) {
        static const char16_t some[] = u"ab";
        fw().set_load_options(e.null ? nullptr : some, 0);
        // Set by hand after the call, to get the combination of a null pointer with a nonzero
        // size.
        fw().loaded_image().LoadOptionsSize = e.size;
        uint32_t size = 0;
        EXPECT_EQ(convert(&size), "");
        EXPECT_EQ(size, 1u);
    }
    EXPECT_TRUE(g_measurements.empty()) << "nothing to measure";
}

TEST_F(cmdline_test, LoadOptionsAreMeasuredRawIntoPcr9) {
    attach_tpm();
    set_options(u"root=/dev/vda quiet", true, true);
    uint32_t size = 0;
    EXPECT_EQ(convert(&size), "root=/dev/vda quiet");
    ASSERT_EQ(g_measurements.size(), 1u);
    // The address is that of the firmware's own buffer, so what is measured is the UTF-16 input
    // and not the converted line.
    EXPECT_EQ(g_measurements[0].address, reinterpret_cast<uintptr_t>(fw().loaded_image().LoadOptions));
    EXPECT_EQ(g_measurements[0].length, fw().loaded_image().LoadOptionsSize);
    // 19 units are 38 bytes, plus 2 for the terminator and 1 odd byte: the measured length is not
    // rounded or cut at the NUL.
    EXPECT_EQ(g_measurements[0].length, 41u);
    EXPECT_EQ(g_measurements[0].pcr, 9u);
    EXPECT_EQ(g_measurements[0].event_id, TAGGED_EVENT_ID_LOAD_OPTIONS);

    // One byte holds no unit, but is measured all the same.
    g_measurements.clear();
    set_options(u"", false, true);
    EXPECT_EQ(convert(&size), "");
    EXPECT_EQ(size, 1u);
    ASSERT_EQ(g_measurements.size(), 1u);
    EXPECT_EQ(g_measurements[0].address, reinterpret_cast<uintptr_t>(fw().loaded_image().LoadOptions));
    EXPECT_EQ(g_measurements[0].length, 1u);
    EXPECT_EQ(g_measurements[0].pcr, 9u);
}

TEST_F(cmdline_test, LinePoolFailureGivesNull) {
    set_options(u"quiet", true);
    fw().fail_calls_from(svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    // An arbitrary value that a successful conversion of "quiet" would replace with 6.
    uint32_t size = 1234;
    EXPECT_EQ(load_options_to_utf8(&fw().loaded_image(), &size), nullptr);
    EXPECT_EQ(size, 1234u) << "the out-parameter is left alone";
    EXPECT_TRUE(fw().pool_blocks().empty());
}

// The rows fill these fields by position, so the order here must match the column heading in the
// table. A cleared value of 0 marks a line in which an "efi=" option was met.
struct option_case {
    const char* line;
    int32_t threshold;
    uint8_t nokaslr, cleared, noinitrd, nochunk, novamap, pci;
    uint32_t video_kind;
};

// Start state for the option table: every flag at the value that shows
// whether an option wrote it.
void dirty_start() {
    // The reset has to come first, since it would overwrite the three values below. They are
    // chosen opposite to what the options store: nokaslr writes 1, while "efi=" writes 0 to the
    // other two.
    reset_option_state();
    flag_nokaslr = 0;
    flag_cleared_by_efi = 1;
    flag_nochunk = 1;
}

// Options apply from left to right, so "quiet efi=debug" ends at 10 and "efi=debug quiet" at 4.
// Each "efi=", even an empty one, zeroes nochunk before its list is read: "efi=nochunk" ends at 1,
// but a later "efi=novamap" takes it back to 0. Novamap and the PCI flag survive a later "efi=".
// Within one list, no_disable_early_pci_dma wins in either order. A bare "--" ends parsing, while
// "--=1" does not.
TEST_F(cmdline_test, OptionTable) {
    const option_case cases[] = {
        // line                          thr nok clr ini chk vam pci video
        {"", 7, 0, 1, 0, 1, 0, 0, 0},
        {"quiet", 4, 0, 1, 0, 1, 0, 0, 0},
        {"quiet=1", 4, 0, 1, 0, 1, 0, 0, 0},
        {"\"quiet\"", 4, 0, 1, 0, 1, 0, 0, 0},
        {"Quiet", 7, 0, 1, 0, 1, 0, 0, 0},
        {"  quiet  ", 4, 0, 1, 0, 1, 0, 0, 0},
        {"quiet efi=debug", 10, 0, 0, 0, 0, 0, 0, 0},
        {"efi=debug quiet", 4, 0, 0, 0, 0, 0, 0, 0},
        {"nokaslr", 7, 1, 1, 0, 1, 0, 0, 0},
        {"noinitrd", 7, 0, 1, 1, 1, 0, 0, 0},
        {"noinitrd=0", 7, 0, 1, 1, 1, 0, 0, 0},
        {"root=/dev/sda quiet\tnoinitrd", 4, 0, 1, 1, 1, 0, 0, 0},
        {"efi=novamap,debug", 10, 0, 0, 0, 0, 1, 0, 0},
        {"efi=novamapx", 7, 0, 0, 0, 0, 0, 0, 0},
        {"efi", 7, 0, 1, 0, 1, 0, 0, 0},
        {"efi=", 7, 0, 0, 0, 0, 0, 0, 0},
        {"efi=nochunk", 7, 0, 0, 0, 1, 0, 0, 0},
        {"efi=debug,nochunk efi=novamap", 10, 0, 0, 0, 0, 1, 0, 0},
        {"efi=novamap efi=debug", 10, 0, 0, 0, 0, 1, 0, 0},
        {"efi=disable_early_pci_dma", 7, 0, 0, 0, 0, 0, 1, 0},
        {"efi=disable_early_pci_dma,no_disable_early_pci_dma", 7, 0, 0, 0, 0, 0, 0, 0},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", 7, 0, 0, 0, 0, 0, 0, 0},
        {"efi=disable_early_pci_dma efi=debug", 10, 0, 0, 0, 0, 0, 1, 0},
        {"efi=\"debug,novamap\"", 10, 0, 0, 0, 0, 1, 0, 0},
        {"-- quiet", 7, 0, 1, 0, 1, 0, 0, 0},
        {"--=1 quiet", 4, 0, 1, 0, 1, 0, 0, 0},
        {"quiet -- noinitrd", 4, 0, 1, 0, 1, 0, 0, 0},
        {"video=efifb:auto", 7, 0, 1, 0, 1, 0, 0, VIDEO_REQUEST_AUTO},
        {"video=vesafb:auto", 7, 0, 1, 0, 1, 0, 0, VIDEO_REQUEST_NONE},
        {"video", 7, 0, 1, 0, 1, 0, 0, VIDEO_REQUEST_NONE},
        {"video=efifb:auto video=efifb:list", 7, 0, 1, 0, 1, 0, 0, VIDEO_REQUEST_LIST},
        {"video=efifb:mode=3,bogus", 7, 0, 1, 0, 1, 0, 0, VIDEO_REQUEST_MODE_NUMBER},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.line);
        dirty_start();
        EXPECT_EQ(parse_boot_options(c.line), EFI_SUCCESS);
        EXPECT_EQ(log_threshold, c.threshold);
        EXPECT_EQ(flag_nokaslr, c.nokaslr);
        EXPECT_EQ(flag_cleared_by_efi, c.cleared);
        // The query reports the inverse of the flag: 1 once an "efi=" has cleared it, otherwise 0.
        EXPECT_EQ(query_unset_option_flag(), c.cleared == 0 ? 1 : 0);
        EXPECT_EQ(flag_noinitrd, c.noinitrd);
        EXPECT_EQ(flag_nochunk, c.nochunk);
        EXPECT_EQ(flag_novamap, c.novamap);
        EXPECT_EQ(flag_pci_dma_off, c.pci);
        EXPECT_EQ(video_mode_request.kind, c.video_kind);
    }
    EXPECT_TRUE(fw().pool_blocks().empty()) << "every working copy was freed";
}

TEST_F(cmdline_test, ParserWorksOnAFreedCopyAndLeavesTheLineAlone) {
    // A writable array, so that a parser editing its input shows up as a difference in the
    // comparison below.
    char line[] = "\"efi=debug\" a=\"b c\" quiet";
    // sizeof takes in the closing NUL, so the terminator is compared too.
    const std::string before(line, sizeof line);
    EXPECT_EQ(parse_boot_options(line), EFI_SUCCESS);
    EXPECT_EQ(std::string(line, sizeof line), before);
    // The quoted efi=debug gives 10 and the final quiet lowers it to 4, so the parser got past the
    // quoted value with a blank in it.
    EXPECT_EQ(log_threshold, 4);
    std::vector<fakefw::call> allocs = fw().calls_of(svc::AllocatePool);
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0].args[0], EfiLoaderData);
    EXPECT_EQ(allocs[0].args[1], strlen(line) + 1);
    EXPECT_EQ(fw().count(svc::FreePool), 1u);
    EXPECT_TRUE(fw().pool_blocks().empty());
}

TEST_F(cmdline_test, OnlyTheFirst1023BytesAreLookedAt) {
    // 1017 + 1 + 5 = 1023 bytes, the longest line that is still read whole.
    std::string line = std::string(1017, 'x') + " quiet";  // "quiet" ends at byte 1023
    EXPECT_EQ(parse_boot_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(log_threshold, 4);
    // The first parse left 4 here, which would hide whether the second one found "quiet".
    log_threshold = 7;
    line = std::string(1018, 'x') + " quiet";  // its last byte is the 1024th
    EXPECT_EQ(parse_boot_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(log_threshold, 7) << "'quie' is no option";
    std::vector<fakefw::call> allocs = fw().calls_of(svc::AllocatePool);
    ASSERT_EQ(allocs.size(), 2u);
    // 1023 bytes plus the NUL; the line itself has 1024 bytes, so a copy of all of it would have
    // asked for 1025.
    EXPECT_EQ(allocs[1].args[1], 1024u);
}

TEST_F(cmdline_test, CopyFailureIsPassedUpAndChangesNothing) {
    // Two different codes show that the pool's own status is returned and not a fixed one.
    for (EFI_STATUS failure : {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR}) {
        // The call counter runs on across the loop, so the next allocation is always the current
        // count plus one.
        fw().fail_call(svc::AllocatePool, fw().count(svc::AllocatePool) + 1, failure);
        EXPECT_EQ(parse_boot_options("quiet noinitrd efi=novamap"), failure);
        EXPECT_EQ(log_threshold, 7);
        EXPECT_EQ(flag_noinitrd, 0);
        EXPECT_EQ(flag_novamap, 0);
        EXPECT_EQ(fw().count(svc::FreePool), 0u);
    }
}

TEST_F(cmdline_test, NullLineIsSuccessWithoutWork) {
    EXPECT_EQ(parse_boot_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw().count(svc::AllocatePool), 0u);
}

// From the firmware's load options to the flags, as the entry point runs it.
TEST_F(cmdline_test, ConvertedLineDrivesTheOptions) {
    // Unterminated on purpose, so the end of the text comes from the size alone. The quotes
    // enclose the whole option, name included.
    set_options(u"console=ttyAMA0 \"efi=novamap,debug\" video=efifb:1024x768-bgr", false);
    uint32_t size = 0;
    char* line = load_options_to_utf8(&fw().loaded_image(), &size);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(parse_boot_options(line), EFI_SUCCESS);
    // Checked after parsing: the quotes are still in place because the parser strips them in its
    // own copy.
    EXPECT_STREQ(line, "console=ttyAMA0 \"efi=novamap,debug\" video=efifb:1024x768-bgr");
    EXPECT_EQ(flag_novamap, 1);
    EXPECT_EQ(log_threshold, 10);
    EXPECT_EQ(video_mode_request.kind, VIDEO_REQUEST_RESOLUTION);
    EXPECT_EQ(video_mode_request.mode_or_width, 1024u);
    EXPECT_EQ(video_mode_request.height, 768u);
    // The "-bgr" suffix arrives as pixel format 1.
    EXPECT_EQ(video_mode_request.pixel_format, 1);
    // The line belongs to the caller, who frees it through the boot services once parsing and the
    // comparison are done.
    EXPECT_EQ(bs()->FreePool(line), EFI_SUCCESS);
}

}  // namespace
