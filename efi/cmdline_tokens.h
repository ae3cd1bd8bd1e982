// The command line's token grammar: character classes, blanks, the split of
// a token into parameter and value, comma lists and prefixes.
#pragma once

#include <stdint.h>

// Class bits of an 8-bit character (Latin-1 classes).
enum char_class_bit : uint8_t {
    CHAR_UPPER = 0x01,
    CHAR_LOWER = 0x02,
    CHAR_DIGIT = 0x04,
    CHAR_CONTROL = 0x08,
    CHAR_PUNCT = 0x10,
    CHAR_BLANK = 0x20,
    CHAR_HEX_LETTER = 0x40,
    CHAR_HARD_SPACE = 0x80,
};

struct char_class_map {
    uint8_t bits[256];
};

// One constant table in read-only data (built at compile time).
[[gnu::visibility("hidden")]] extern const char_class_map char_class_table;

// The table's CHAR_BLANK class (tab to carriage return, space, no-break
// space), tested by comparison: the stub reads no other class, so the image
// carries no table.
inline bool is_blank_char(char c) {
    const uint8_t u = static_cast<uint8_t>(c);
    return (u >= 0x09 && u <= 0x0d) || u == 0x20 || u == 0xa0;
}

// The first character of text that is not a blank (the NUL at the latest).
char* skip_blanks(char* text);

// Cuts the token at the start of text in place into a parameter and a value
// (NULL when the token has no '=' after its first character), removing the
// quotes that wrap the token or the value. Returns the text after the token
// and the blanks that follow it.
char* split_param_value(char* text, char** out_param, char** out_value);

// Whether the comma-separated list holds word as one whole item.
bool option_list_contains(const char* list, const char* word);

// Whether text begins with prefix (compared byte by byte, case-sensitive;
// text is read no further than the first byte that differs).
bool text_has_prefix(const char* text, const char* prefix);
