// The command line's token grammar: the character classes, the split of
// tokens into parameter and value with their quotes, comma lists and prefixes.
#include <ctype.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmdline_tokens.h"

namespace {

// ASCII against the C library's "C" locale classes; Latin-1 against ranges.
TEST(CharClassTable, AsciiAgreesWithTheCLibrary) {
    // SCOPED_TRACE names the failing code, and both sides of the comparisons are reduced to bool
    // because the <ctype.h> functions may return any nonzero int for true.
    for (int c = 0; c < 128; ++c) {
        uint8_t b = char_class_table.bits[c];
        SCOPED_TRACE(c);
        EXPECT_EQ((b & CHAR_UPPER) != 0, isupper(c) != 0);
        EXPECT_EQ((b & CHAR_LOWER) != 0, islower(c) != 0);
        EXPECT_EQ((b & CHAR_DIGIT) != 0, isdigit(c) != 0);
        EXPECT_EQ((b & CHAR_CONTROL) != 0, iscntrl(c) != 0);
        EXPECT_EQ((b & CHAR_PUNCT) != 0, ispunct(c) != 0);
        // The blank class follows isspace, not isblank: tab, line feed, vertical tab, form feed,
        // carriage return and space.
        EXPECT_EQ((b & CHAR_BLANK) != 0, isspace(c) != 0);
        // Digits must not carry this bit: '7' passes isxdigit but not isalpha, so it expects the
        // bit clear, while 'f' and 'F' expect it set.
        EXPECT_EQ((b & CHAR_HEX_LETTER) != 0, isxdigit(c) != 0 && isalpha(c) != 0);
        EXPECT_EQ((b & CHAR_HARD_SPACE) != 0, c == ' ');
    }
}

TEST(CharClassTable, Latin1Classes) {
    struct range_class {
        int first, last;
        uint8_t bits;
    };
    // Both ends of a range are inclusive, and the ranges must tile 0x80 to 0xff. The whole byte is
    // compared, so a stray extra bit fails as well as a missing one.
    const range_class ranges[] = {
        {0x80, 0x9f, 0},
        {0xa0, 0xa0, CHAR_BLANK | CHAR_HARD_SPACE},
        {0xa1, 0xbf, CHAR_PUNCT},
        {0xc0, 0xd6, CHAR_UPPER},
        {0xd7, 0xd7, CHAR_PUNCT},
        {0xd8, 0xde, CHAR_UPPER},
        {0xdf, 0xf6, CHAR_LOWER},
        {0xf7, 0xf7, CHAR_PUNCT},
        {0xf8, 0xff, CHAR_LOWER},
    };
    int seen = 0;
    for (const range_class& r : ranges) {
        for (int c = r.first; c <= r.last; ++c) {
            EXPECT_EQ(char_class_table.bits[c], r.bits) << std::hex << c;
            ++seen;
        }
    }
    // Guards the table above: a gap between ranges would leave the count short of 128 and an
    // overlap would push it over.
    EXPECT_EQ(seen, 128);
}

// is_blank_char compares instead of reading the table: the two agree on
// every byte.
TEST(CharClassTable, IsBlankCharAgreesWithTheBlankClass) {
    int blanks = 0;
    for (int c = 0; c < 256; ++c) {
        const bool in_class = (char_class_table.bits[c] & CHAR_BLANK) != 0;
        // Where char is signed, 0xa0 arrives as -96, so a comparison with plain 0xa0 inside
        // is_blank_char would miss it.
        EXPECT_EQ(is_blank_char(static_cast<char>(c)), in_class) << std::hex << c;
        blanks += in_class ? 1 : 0;
    }
    // Six ASCII blanks and 0xa0.
    EXPECT_EQ(blanks, 7);
}

TEST(SkipBlanks, StopsAtTheFirstNonBlankOrTheNul) {
    // The seven blanks include 0xa0; the hex escape ends there because 'x' is no hex digit.
    char a[] = " \t\n\v\f\r\xa0x";
    EXPECT_EQ(skip_blanks(a), a + 7);
    char b[] = "   ";
    EXPECT_EQ(skip_blanks(b), b + 3);
    char c[] = "x ";
    EXPECT_EQ(skip_blanks(c), c);
}

// The optional value keeps "a" (no value) apart from "a=" (an empty value).
struct token {
    std::string param;
    std::optional<std::string> value;
    bool operator==(const token&) const = default;
};

std::ostream& operator<<(std::ostream& os, const token& t) {
    return os << "[" << t.param << (t.value ? "=" + *t.value : std::string(" (no value)")) << "]";
}

// Splits a writable copy of the text. The param and value pointers are read as C strings and
// copied into the token straight away, so nothing returned refers to the local buffer.
std::vector<token> tokens_of(const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    std::vector<token> out;
    // Leading blanks are skipped once here; after that the split itself must leave the cursor on
    // the next token or on the NUL, or "a   " would give an extra token.
    char* cursor = skip_blanks(buf.data());
    while (*cursor != '\0') {
        char* param = nullptr;
        char* value = nullptr;
        char* next = split_param_value(cursor, &param, &value);
        EXPECT_GT(next, cursor);
        EXPECT_LE(next, buf.data() + text.size());
        out.push_back(token{param, value ? std::optional<std::string>(value) : std::nullopt});
        cursor = next;
    }
    return out;
}

TEST(SplitParamValue, TokenGrammar) {
    using V = std::optional<std::string>;
    struct split_case {
        const char* text;
        std::vector<token> tokens;
    };
    // An '=' in first position belongs to the name, so "=x=y" splits at the second one. An opening
    // quote without its partner runs to the end of the text. In k="v"x the closing quote is not
    // last, so it stays in the value. The byte 0xa0 separates tokens even inside a UTF-8 sequence.
    const split_case cases[] = {
        {"a b", {{"a", {}}, {"b", {}}}},
        {"root=/dev/sda1 quiet", {{"root", V("/dev/sda1")}, {"quiet", {}}}},
        {"\"root=/dev/sda1\"", {{"root", V("/dev/sda1")}}},
        {"a=\"b c\" d", {{"a", V("b c")}, {"d", {}}}},
        {"a=b=c", {{"a", V("b=c")}}},
        {"=x", {{"=x", {}}}},
        {"=x=y", {{"=x", V("y")}}},
        {"a=", {{"a", V("")}}},
        {"a=\"", {{"a", V("")}}},
        {"a=\"b c", {{"a", V("b c")}}},
        {"\"a b\" c", {{"a b", {}}, {"c", {}}}},
        {"\"abc", {{"abc", {}}}},
        {"\"\"", {{"", {}}}},
        {"x\"y z\"w", {{"x\"y z\"w", {}}}},
        {"a\tb\nc\rd", {{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}}},
        {"a   ", {{"a", {}}}},
        {"x\xc3\xa0y", {{"x\xc3", {}}, {"y", {}}}},
        {"k=\"v\"x", {{"k", V("v\"x")}}},
        {"\"k=v\" \"=w\"", {{"k", V("v")}, {"=w", {}}}},
        {"-- quiet", {{"--", {}}, {"quiet", {}}}},
        {"efi=debug,nochunk", {{"efi", V("debug,nochunk")}}},
    };
    for (const split_case& c : cases) {
        EXPECT_EQ(tokens_of(c.text), c.tokens) << "text: " << c.text;
    }
}

TEST(OptionListContains, WholeItemsOnly) {
    struct list_case {
        const char* list;
        const char* word;
        bool holds;
    };
    // A match must fill the space between commas, so a longer item that merely starts or ends with
    // the word does not count. An empty word matches the empty item in "a,,b".
    const list_case cases[] = {
        {"novamap", "novamap", true},
        {"novamapx", "novamap", false},
        {"xnovamap", "novamap", false},
        {"debug,novamap", "novamap", true},
        {"novamap,debug", "novamap", true},
        {"no_disable_early_pci_dma", "disable_early_pci_dma", false},
        {"disable_early_pci_dma,no_disable_early_pci_dma", "disable_early_pci_dma", true},
        {",,novamap,", "novamap", true},
        {"", "novamap", false},
        {"nova", "novamap", false},
        {"a,,b", "", true},
        {"Debug", "debug", false},
    };
    for (const list_case& c : cases) {
        EXPECT_EQ(option_list_contains(c.list, c.word), c.holds) << c.list << " / " << c.word;
    }
}

// A text shorter than the prefix is no match, an empty prefix matches, and case counts.
TEST(TextHasPrefix, ByteWiseAndBounded) {
    EXPECT_TRUE(text_has_prefix("efifb:auto", "efifb:"));
    EXPECT_TRUE(text_has_prefix("efifb:", "efifb:"));
    EXPECT_TRUE(text_has_prefix("abc", ""));
    EXPECT_FALSE(text_has_prefix("efifb", "efifb:"));
    EXPECT_FALSE(text_has_prefix("EFIFB:", "efifb:"));
    EXPECT_FALSE(text_has_prefix("", "a"));
}

}  // namespace
