/*
 * Cuts command-line text into tokens in place and compares option words, allocating nothing. A
 * table built at compile time classes all 256 byte values; skip_blanks and split_param_value both
 * rest on its blank bit. split_param_value writes NULs into the caller's text and returns where
 * the next token starts, so a caller can loop until the returned text is empty. The pointers it
 * hands out lead into that same text and live no longer than it does.
 */
#include "cmdline_tokens.h"

#include <stddef.h>

namespace {

constexpr char_class_map make_char_classes() {
    char_class_map m{};
    for (int c = 0; c < 256; ++c) {
        uint8_t b = 0;
        // Classes can overlap: 'A' (0x41) gets CHAR_UPPER | CHAR_HEX_LETTER = 0x41, a tab
        // CHAR_CONTROL | CHAR_BLANK = 0x28. The gaps at 0xd7 and 0xf7 in the letter ranges are
        // punctuation.
        if ((c >= 0x41 && c <= 0x5a) || (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xde)) {
            b |= CHAR_UPPER;
        }
        if ((c >= 0x61 && c <= 0x7a) || (c >= 0xdf && c <= 0xf6) || (c >= 0xf8 && c <= 0xff)) {
            b |= CHAR_LOWER;
        }
        if (c >= 0x30 && c <= 0x39) {
            b |= CHAR_DIGIT;
        }
        if (c <= 0x1f || c == 0x7f) {
            b |= CHAR_CONTROL;
        }
        if ((c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
            (c >= 0x7b && c <= 0x7e) || (c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7) {
            b |= CHAR_PUNCT;
        }
        if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0) {
            b |= CHAR_BLANK;
        }
        if ((c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66)) {
            b |= CHAR_HEX_LETTER;
        }
        if (c == 0x20 || c == 0xa0) {
            b |= CHAR_HARD_SPACE;
        }
        m.bits[c] = b;
    }
    return m;
}

}  // namespace

constinit const char_class_map char_class_table = make_char_classes();

char* skip_blanks(char* text) {
    while (is_blank_char(*text)) {
        ++text;
    }
    return text;
}

char* split_param_value(char* text, char** out_param, char** out_value) {
    char* start = text;
    bool began_quoted = false;
    bool quoted = false;
    if (*start == '"') {
        ++start;
        began_quoted = true;
        quoted = true;
    }
    char* split = nullptr;
    size_t i = 0;
    // A blank inside quotes does not end the token: in a="b c" d the quote at index 2 turns quoted
    // on, the one at index 6 turns it off, and the blank at index 7 ends the token, with b c as
    // its value.
    for (; start[i] != '\0'; ++i) {
        char c = start[i];
        if (!quoted && is_blank_char(c)) {
            break;
        }
        // The first '=' after index 0 is the cut, so a=b=c gives a and b=c, while =x stays whole
        // as a parameter without a value.
        if (c == '=' && split == nullptr && i > 0) {
            split = start + i;
        } else if (c == '"') {
            quoted = !quoted;
        }
    }
    char* end = start + i;  // the NUL or the blank that ends the token
    *out_param = start;
    if (split != nullptr) {
        *split = '\0';
        char* value = split + 1;
        if (*value == '"') {
            ++value;
            if (end[-1] == '"') {
                end[-1] = '\0';
            }
        }
        *out_value = value;
    } else {
        *out_value = nullptr;
    }
    // With i == 0 the byte before end would be the opening quote, not a closing one.
    if (began_quoted && i > 0 && end[-1] == '"') {
        end[-1] = '\0';
    }
    if (*end == '\0') {
        return end;
    }
    *end = '\0';
    return skip_blanks(end + 1);
}

bool option_list_contains(const char* list, const char* word) {
    const char* p = list;
    for (;;) {
        size_t n = 0;
        // Stops at the list's NUL at the latest, as word[n] is not NUL there.
        while (word[n] != '\0' && p[n] == word[n]) {
            ++n;
        }
        // The item has to end where word ends: novamapx is no match for novamap.
        if (word[n] == '\0' && (p[n] == ',' || p[n] == '\0')) {
            return true;
        }
        while (*p != '\0' && *p != ',') {
            ++p;
        }
        if (*p == '\0') {
            return false;
        }
        ++p;
    }
}

bool text_has_prefix(const char* text, const char* prefix) {
    for (const char* p = prefix; *p != '\0'; ++p, ++text) {
        if (*text != *p) {
            return false;
        }
    }
    return true;
}
