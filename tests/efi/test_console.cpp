// Console output through the fake firmware's ConOut: message levels against
// the thresholds the options set, the tag, the 255-byte limit, and the UTF-8
// to UTF-16 conversion unit by unit, with its flush points.
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console.h"
#include "fixture.h"

using fakefw::svc;

namespace {

// log_threshold outlives a single test, so it is set both before and after each one; a test may
// then change it freely without affecting the next.
class console_test : public fake_firmware_test {
protected:
    void SetUp() override {
        fake_firmware_test::SetUp();
        // With 7, levels 0 to 6 are printed and MSG_DEBUG, level 7, is dropped.
        log_threshold = 7;
    }
    void TearDown() override {
        log_threshold = 7;
        fake_firmware_test::TearDown();
    }
};

// Spelling the units one by one keeps a value such as 0x0001 apart from a following digit, which a
// hex escape in a literal would swallow.
std::u16string units_of(std::initializer_list<char16_t> u) { return std::u16string(u); }

TEST_F(console_test, LevelsAgainstThresholds) {
    struct level_case {
        const char* format;  // prints "msg"
        int level;           // -1: no level
    };
    // The literals are split after \x01 because a hex escape takes in every hex digit that follows
    // it.
    const level_case cases[] = {
        {"\x01" "0msg", 0}, {"\x01" "1msg", 1}, {"\x01" "2msg", 2}, {MSG_ERR "msg", 3},
        {MSG_WARN "msg", 4}, {"\x01" "5msg", 5}, {MSG_INFO "msg", 6}, {MSG_DEBUG "msg", 7},
        {MSG_PLAIN "msg", -1}, {"msg", -1},
    };
    // 4 drops the warning but keeps the error, and 10 lets even level 7 through.
    for (int threshold : {7, 4, 10}) {
        for (const level_case& c : cases) {
            SCOPED_TRACE(testing::Message() << "threshold " << threshold << " level " << c.level);
            fw().clear_console();
            log_threshold = threshold;
            int n = console_printf(c.format);
            // The comparison is strict: a message at the threshold itself is dropped. A text
            // without a level counts as -1 and so passes all three thresholds.
            bool shown = c.level < threshold;
            if (!shown) {
                EXPECT_EQ(n, 0);
                EXPECT_TRUE(fw().console_calls().empty());
                continue;
            }
            // The result counts the bytes of "msg" alone, neither the level prefix nor the tag.
            EXPECT_EQ(n, 3);
            if (c.level >= 0) {
                // The tag goes out in an OutputString call of its own, ahead of the text. Without
                // a level there is no tag and a single call.
                ASSERT_EQ(fw().console_calls().size(), 2u);
                EXPECT_EQ(fw().console_calls()[0], u"EFI stub: ");
                EXPECT_EQ(fw().console_calls()[1], u"msg");
            } else {
                ASSERT_EQ(fw().console_calls().size(), 1u);
                EXPECT_EQ(fw().console_calls()[0], u"msg");
            }
        }
    }
}

TEST_F(console_test, PrefixOnlyForDigitsAndPlain) {
    // '9' is no level, so the 0x01 byte is printed and counted like any other character, and the
    // single call shows that no tag was added.
    EXPECT_EQ(console_printf("\x01" "9x"), 3);
    ASSERT_EQ(fw().console_calls().size(), 1u);
    EXPECT_EQ(fw().console_calls()[0], units_of({0x0001, u'9', u'x'}));
    // The digits end at '7': the byte 0x01 before '8' or '/' is text as well.
    for (const char* text : {"\x01" "8x", "\x01" "/x"}) {
        fw().clear_console();
        EXPECT_EQ(console_printf(text), 3) << text + 1;
        ASSERT_EQ(fw().console_calls().size(), 1u) << "no tag for " << text + 1;
        EXPECT_EQ(fw().console_calls()[0], units_of({0x0001, static_cast<char16_t>(text[1]), u'x'}));
    }
    fw().clear_console();
    // Here the NUL follows 0x01 directly, so there is no level character to take and the byte is
    // printed as text.
    EXPECT_EQ(console_printf("\x01"), 1);
    EXPECT_EQ(fw().console_text(), units_of({0x0001}));
    fw().clear_console();
    const char* empty = "";
    EXPECT_EQ(console_printf(empty, 0), 0);
    EXPECT_TRUE(fw().console_calls().empty()) << "an empty text writes nothing";
}

TEST_F(console_test, DroppedMessageReadsNoArgument) {
    // A bogus pointer behind %s would fault if the argument were read.
    const char* bogus = reinterpret_cast<const char*>(static_cast<uintptr_t>(8));
    // The threshold of 7 from SetUp drops this message, and the decision has to fall on the prefix
    // before any formatting starts.
    EXPECT_EQ(console_printf(MSG_DEBUG "DEBUG: %s\n", bogus), 0);
    EXPECT_TRUE(fw().console_calls().empty());
}

TEST_F(console_test, FormattedArgumentsAndInfoTag) {
    // 8 for "Booting ", 5 for the name, 1 for the blank, 1 for the digit, 3 for the dots and 1 for
    // the newline make 19. The carriage return is added later, in the conversion, and is not
    // counted.
    EXPECT_EQ(console_printf(MSG_INFO "Booting %s %d...\n", "Velno", 7), 19);
    EXPECT_EQ(fw().console_ascii(), "EFI stub: Booting Velno 7...\r\n");
    fw().clear_console();
    EXPECT_EQ(console_printf("Available graphics modes are 0-%u\n", 3u), 33);
    EXPECT_EQ(fw().console_ascii(), "Available graphics modes are 0-3\r\n");
}

// A UTF-16 argument (a file name from the load options) goes through "%ls"
// to UTF-8 and back to UTF-16 units unchanged, a pair included.
TEST_F(console_test, Utf16ArgumentsReachTheConsoleWhole) {
    const CHAR16 name[] = {u'\\', u'c', 0x00e9, 0x20ac, 0xd83d, 0xde00, u'.', u'b', 0};
    // The fixed text is 28 bytes and the newline 1. The name is 8 units but 13 bytes in UTF-8:
    // four ASCII characters, 2 bytes for 0x00e9, 3 for 0x20ac and 4 for the surrogate pair.
    EXPECT_EQ(console_printf(MSG_ERR "ERROR: Failed to open file: %ls\n", name), 28 + 13 + 1);
    std::u16string expect = u"EFI stub: ERROR: Failed to open file: ";
    expect += std::u16string(name);
    expect += u"\r\n";
    EXPECT_EQ(fw().console_text(), expect);
    fw().clear_console();
    // The field width counts UTF-8 bytes: 0x20ac takes 3 of the 5, leaving two blanks of padding.
    // The total is 2 + 1 + 5 + 1 = 9.
    EXPECT_EQ(console_printf("%lc|%-5lc|", 0x00e9, 0x20ac), 9);
    EXPECT_EQ(fw().console_text(), units_of({0x00e9, u'|', 0x20ac, u' ', u' ', u'|'}));
}

TEST_F(console_test, MessageLimitOf255Bytes) {
    std::string exact(255, 'x');
    // Exactly 255 bytes still fit, and neither the level prefix nor the tag uses up any of that
    // room.
    EXPECT_EQ(console_printf(MSG_ERR "%s", exact.c_str()), 255);
    EXPECT_EQ(fw().console_ascii(), "EFI stub: " + exact);
    fw().clear_console();
    std::string over(256, 'y');
    // One byte more returns -1, but the first 255 bytes are still printed, followed by the marker.
    EXPECT_EQ(console_printf(MSG_ERR "%s", over.c_str()), -1);
    EXPECT_EQ(fw().console_ascii(), "EFI stub: " + over.substr(0, 255) + "[Message truncated]\r\n");
    fw().clear_console();
    // Without a level: no tag, same limit.
    EXPECT_EQ(console_printf("%300s", "z"), -1);
    EXPECT_EQ(fw().console_ascii(), std::string(255, ' ') + "[Message truncated]\r\n");
}

TEST_F(console_test, Utf8ToUtf16UnitByUnit) {
    struct conv_case {
        const char* bytes;
        std::u16string units;
    };
    // A byte that does not start a well-formed sequence becomes one unit of the same value, so
    // overlong forms, encoded surrogates and values above 0x10ffff come out byte by byte. For f0
    // 9f 98 80 the code point is 0x1f600: less 0x10000 it is 0xf600, whose upper ten bits give
    // 0xd83d and lower ten 0xde00. A newline always gains a carriage return, even after an
    // existing one.
    const conv_case cases[] = {
        {"a\nb", units_of({u'a', 0x0d, 0x0a, u'b'})},
        {"a\r\nb", units_of({u'a', 0x0d, 0x0d, 0x0a, u'b'})},
        {"\n", units_of({0x0d, 0x0a})},
        {"\xc3\xa9", units_of({0x00e9})},
        {"\xe9" "a", units_of({0x00e9, u'a'})},
        {"\xc0\xaf", units_of({0x00c0, 0x00af})},
        {"\xe0\x80\xaf", units_of({0x00e0, 0x0080, 0x00af})},
        {"\xed\xa0\x80", units_of({0x00ed, 0x00a0, 0x0080})},
        {"\xed\x9f\xbf", units_of({0xd7ff})},
        {"\xed\xbf\xbf", units_of({0x00ed, 0x00bf, 0x00bf})},
        {"\xe0\x9f\xbf", units_of({0x00e0, 0x009f, 0x00bf})},
        {"\xe0\xa0\x80", units_of({0x0800})},
        {"\xc1\xbf", units_of({0x00c1, 0x00bf})},
        {"\xee\x80\x80", units_of({0xe000})},
        {"\xf0\x9f\x98\x80", units_of({0xd83d, 0xde00})},
        {"\xf0\x90\x80\x80", units_of({0xd800, 0xdc00})},
        {"\xf4\x8f\xbf\xbf", units_of({0xdbff, 0xdfff})},
        {"\xf4\x90\x80\x80", units_of({0x00f4, 0x0090, 0x0080, 0x0080})},
        {"\xf0\x8f\xbf\xbf", units_of({0x00f0, 0x008f, 0x00bf, 0x00bf})},
        {"\xe2\x82\xac", units_of({0x20ac})},
        {"\xe2\x82", units_of({0x00e2, 0x0082})},
        {"\xe2\x82x", units_of({0x00e2, 0x0082, u'x'})},
        {"\xf8\x88\x80\x80\x80", units_of({0x00f8, 0x0088, 0x0080, 0x0080, 0x0080})},
        {"\xff\xfe", units_of({0x00ff, 0x00fe})},
        {"\x80", units_of({0x0080})},
        {"\xdf\xbf", units_of({0x07ff})},
        {"\xc2\x80", units_of({0x0080})},
        {"\xc2\n", units_of({0x00c2, 0x0d, 0x0a})},
    };
    for (const conv_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        fw().clear_console();
        console_write_utf8(c.bytes);
        EXPECT_EQ(fw().console_text(), c.units);
        // Each of these texts is short enough to leave in one piece at the end.
        EXPECT_EQ(fw().console_calls().size(), 1u);
    }
}

TEST_F(console_test, FlushPointsOfTheUnitBuffer) {
    struct flush_case {
        std::string text;
        std::vector<size_t> call_sizes;
    };
    // The buffer is sent once it holds 126 units or more. A newline or a surrogate pair adds two
    // units that stay together, so 125 letters and a newline make one call of 127, while 124
    // letters and two newlines make 126 and then 2. The remainder goes out at the end, and only if
    // there is one: 126 letters give a single call.
    const flush_case cases[] = {
        {std::string(300, 'a'), {126, 126, 48}},
        {std::string(126, 'a'), {126}},
        {std::string(127, 'a'), {126, 1}},
        {std::string(125, 'a') + "\n", {127}},
        {std::string(125, 'a') + "\nb", {127, 1}},
        {std::string(124, 'a') + "\n\n", {126, 2}},
        {std::string(125, 'a') + "\xf0\x9f\x98\x80" + "b", {127, 1}},
        {std::string(126, '\n'), {126, 126}},
    };
    for (const flush_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        fw().clear_console();
        console_write_utf8(c.text.c_str());
        std::vector<size_t> sizes;
        for (const std::u16string& s : fw().console_calls()) {
            sizes.push_back(s.size());
        }
        EXPECT_EQ(sizes, c.call_sizes);
    }
}

TEST_F(console_test, CutShortSequenceBeforeAGuardPageIsNotReadPast) {
    const char* endings[] = {"x\xf0\x9f\x98", "x\xf0\x9f", "x\xf0", "x\xe2\x82", "x\xe2", "x\xc3"};
    for (const char* e : endings) {
        // The NUL is the last byte before an inaccessible page.
        size_t len = strlen(e);
        // The length includes the NUL, so a decoder that fetched all the bytes the lead byte
        // announces before checking them would fault here.
        test_support::guarded_bytes text(e, len + 1);
        fw().clear_console();
        console_write_utf8(reinterpret_cast<const char*>(text.data()));
        std::u16string expect;
        for (size_t i = 0; i < len; ++i) {
            // The cast to unsigned char prevents sign extension where char is signed; otherwise
            // 0xf0 would be expected as 0xfff0.
            expect.push_back(static_cast<unsigned char>(e[i]));
        }
        EXPECT_EQ(fw().console_text(), expect);
    }
}

TEST_F(console_test, ConsoleFailureIsIgnored) {
    fw().fail_calls_from(svc::OutputString, 1, EFI_DEVICE_ERROR);
    // The 11 bytes of "WARNING: 5" and its newline are reported as if they had been printed.
    EXPECT_EQ(console_printf(MSG_WARN "WARNING: %d\n", 5), 11);
    // Both the tag and the text are attempted, so the failure of the first call does not stop the
    // second.
    EXPECT_EQ(fw().count(svc::OutputString), 2u);
    // The lower-level function does hand the firmware's status back to its caller.
    EXPECT_EQ(console_write_utf16(u"x"), EFI_DEVICE_ERROR);
}

// The conversion against a reference written from the other side: the table
// of well-formed UTF-8 byte sequences (lead byte and the ranges each
// following byte may take), on random texts rich in bytes above 0x7f.
std::u16string reference_units(const std::string& text) {
    // len includes the lead byte, so the range for byte k of the sequence is at index k - 1.
    struct form {
        uint8_t lead_lo, lead_hi;
        int len;
        uint8_t lo[3], hi[3];
    };
    // The narrowed second bytes do the real work: after 0xe0 and 0xf0 they shut out overlong
    // forms, after 0xed the surrogates, and after 0xf4 anything above 0x10ffff. 0xc0, 0xc1 and
    // 0xf5 to 0xff have no row and can never lead.
    static const form forms[] = {
        {0xc2, 0xdf, 2, {0x80}, {0xbf}},
        {0xe0, 0xe0, 3, {0xa0, 0x80}, {0xbf, 0xbf}},
        {0xe1, 0xec, 3, {0x80, 0x80}, {0xbf, 0xbf}},
        {0xed, 0xed, 3, {0x80, 0x80}, {0x9f, 0xbf}},
        {0xee, 0xef, 3, {0x80, 0x80}, {0xbf, 0xbf}},
        {0xf0, 0xf0, 4, {0x90, 0x80, 0x80}, {0xbf, 0xbf, 0xbf}},
        {0xf1, 0xf3, 4, {0x80, 0x80, 0x80}, {0xbf, 0xbf, 0xbf}},
        {0xf4, 0xf4, 4, {0x80, 0x80, 0x80}, {0x8f, 0xbf, 0xbf}},
    };
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        uint8_t b = static_cast<uint8_t>(text[i]);
        // Only the carriage return is added here; the newline itself matches no form and is pushed
        // below as a single byte.
        if (b == '\n') {
            out.push_back(0x0d);
        }
        int taken = 0;
        for (const form& f : forms) {
            // The length test rejects a sequence cut off by the end of the text and also keeps
            // text[i + k] in range.
            if (b < f.lead_lo || b > f.lead_hi || i + f.len > text.size()) {
                continue;
            }
            bool ok = true;
            for (int k = 1; k < f.len; ++k) {
                uint8_t c = static_cast<uint8_t>(text[i + k]);
                ok = ok && c >= f.lo[k - 1] && c <= f.hi[k - 1];
            }
            if (ok) {
                taken = f.len;
            }
        }
        // Only one byte is consumed, so the next one gets its own chance to lead a sequence.
        if (taken == 0) {
            out.push_back(b);
            ++i;
            continue;
        }
        // The shift leaves the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three
        // and 0x07 for four.
        uint32_t cp = b & (0x7f >> taken);
        for (int k = 1; k < taken; ++k) {
            cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3f);
        }
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
            // 0x10000 has its low ten bits clear, so the lower surrogate needs no subtraction.
            out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += taken;
    }
    return out;
}

TEST_F(console_test, ConversionAgreesWithTheWellFormedTable) {
    // The fixed seed makes every run produce the same texts, so a reported iteration can be
    // repeated.
    std::mt19937 rng(2024);
    for (int iter = 0; iter < 3000; ++iter) {
        std::string text;
        // Lengths up to 300 let many texts run past the 126-unit flush point, so sequences also
        // meet the buffer's edge.
        int len = 1 + static_cast<int>(rng() % 300);
        for (int k = 0; k < len; ++k) {
            uint32_t r = rng();
            // The two low bits of r choose the kind of byte and the bits from 8 up its value, so
            // the two choices do not depend on each other.
            uint8_t b = (r & 3) == 0 ? static_cast<uint8_t>(0x80 + (r >> 8) % 0x40)   // continuation
                        : (r & 3) == 1 ? static_cast<uint8_t>(0xc0 + (r >> 8) % 0x40)  // lead bytes
                        : (r & 3) == 2 ? static_cast<uint8_t>((r >> 8) % 0x80)        // ASCII, LF among it
                                       : static_cast<uint8_t>(r >> 8);
            // A zero byte would end the C string early while the reference went on to text.size(),
            // so it is replaced by a newline.
            text.push_back(b == 0 ? '\n' : static_cast<char>(b));
        }
        fw().clear_console();
        console_write_utf8(text.c_str());
        ASSERT_EQ(fw().console_text(), reference_units(text)) << "iteration " << iter;
        for (const std::u16string& call : fw().console_calls()) {
            // 127 is one unit short of full plus a pair: at most 125 units waiting and two added
            // together.
            ASSERT_LE(call.size(), 127u);
            ASSERT_FALSE(call.empty());
        }
    }
}

}  // namespace
