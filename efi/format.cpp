// The formatter's one pass: characters are copied, each '%' directive is
// parsed (flags, width, precision, length, conversion) and its field laid out
// as: spaces, sign, prefix, zeros, content, spaces. The output position counts
// every byte of the complete output; a byte is stored only below the size.
#include "format.h"

#include <stddef.h>

#include "utf.h"
#include "word_ops.h"

namespace {

// Bits gathered while a directive is parsed. The conversions trim them afterwards: c and s keep
// only FLAG_LEFT, d, i and u drop FLAG_ALT.
enum : uint32_t {
    FLAG_ZERO = 0x01,
    FLAG_SIGNED = 0x02,
    FLAG_PLUS = 0x04,
    FLAG_SPACE = 0x08,
    FLAG_LEFT = 0x10,
    // The value is also the ASCII case bit and is ORed straight into characters: 'A' | 0x20 is
    // 'a', 'X' | 0x20 is 'x', and the digits 0x30 to 0x39 already carry it. It must stay 0x20.
    FLAG_LOWER = 0x20,
    FLAG_ALT = 0x40,
};

// For numbers LEN_L reads the same 32 bits as LEN_NONE, so a 64-bit argument needs LEN_LL. For c
// and s only LEN_L matters; it selects UTF-16 input.
enum length_modifier { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL };

struct output {
    char* buffer;
    uint32_t size;
    // 64 bits: widths up to 2^31 in many conversions must not wrap the
    // position back into the buffer.
    uint64_t pos;
};

// May fill the last byte of the buffer too; format_text_va puts the final NUL over it when the
// output was cut.
void put(output& o, char c) {
    if (o.pos < o.size) {
        o.buffer[o.pos] = c;
    }
    ++o.pos;
}

// n copies of c; only the part that lands in the buffer costs time.
void put_run(output& o, char c, int64_t n) {
    // Callers pass differences such as width - h unchecked, which go negative when the content is
    // wider than the field.
    if (n <= 0) {
        return;
    }
    uint64_t left = static_cast<uint64_t>(n);
    while (left != 0 && o.pos < o.size) {
        o.buffer[o.pos++] = c;
        --left;
    }
    // What did not fit is added in one step, so a width of two billion still counts in full
    // without two billion turns of the loop.
    o.pos += left;
}

// UTF-8 bytes of text up to limit bytes, never splitting a character.
uint32_t utf16_measure(const char16_t* text, int64_t limit) {
    int64_t count = 0;
    const char16_t* p = text;
    for (;;) {
        if (count >= limit) {
            break;
        }
        uint32_t u = *p;
        if (u == 0) {
            break;
        }
        // An unpaired surrogate falls in the 3-byte case, which is also the length of the U+FFFD
        // that utf16_write puts in its place. The two functions must agree on every length.
        int64_t len = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        if (count + len > limit) {
            break;
        }
        if (is_high_surrogate(u)) {
            // At least 3 bytes are left here, and a pair needs 4. With exactly 3 left the text
            // ends without a look at the next unit, so even an unpaired high surrogate is dropped:
            // a limit of 3 yields nothing for a leading pair, a limit of 4 yields all of it.
            if (count + 3 == limit) {
                break;
            }
            // Reading p[1] stays inside the text, since p[0] is not the NUL and p[1] is at worst
            // the NUL itself.
            if (is_low_surrogate(p[1])) {
                len = 4;
                ++p;
            }
        }
        count += len;
        ++p;
    }
    return static_cast<uint32_t>(count);
}

// A multi-byte sequence is stored only when it and the NUL fit; otherwise
// the byte where it would start becomes NUL. The position moves by the full
// length either way.
void put_sequence(output& o, const uint8_t* bytes, uint32_t len) {
    if (len == 1) {
        put(o, static_cast<char>(bytes[0]));
        return;
    }
    // Strictly less, because the final NUL needs a byte as well. With size 6 and position 3, a
    // 3-byte character would fill bytes 3 to 5 and lose its last byte to the NUL; instead byte 3
    // becomes NUL and the position moves to 6, after which no further character is stored.
    if (o.pos + len < o.size) {
        for (uint32_t i = 0; i < len; ++i) {
            o.buffer[o.pos + i] = static_cast<char>(bytes[i]);
        }
    } else if (o.pos < o.size) {
        o.buffer[o.pos] = '\0';
    }
    o.pos += len;
}

// Writes exactly count bytes of text as UTF-8 (count from utf16_measure).
void utf16_write(output& o, const char16_t* text, uint32_t count) {
    const char16_t* p = text;
    uint32_t written = 0;
    // There is no test for the NUL: the loop ends only because each step adds the length
    // utf16_measure counted for the same character. A count from elsewhere could run past the
    // text.
    while (written < count) {
        uint32_t u = *p++;
        uint32_t cp = u;
        if (is_low_surrogate(u)) {
            cp = 0xfffd;
        } else if (is_high_surrogate(u)) {
            if (is_low_surrogate(*p)) {
                cp = surrogate_pair_code_point(u, *p);
                ++p;
            } else {
                cp = 0xfffd;
            }
        }
        uint8_t seq[4];
        uint32_t len;
        if (cp < 0x80) {
            seq[0] = static_cast<uint8_t>(cp);
            len = 1;
        } else if (cp < 0x800) {
            seq[0] = static_cast<uint8_t>(0xc0 | (cp >> 6));
            seq[1] = static_cast<uint8_t>(0x80 | (cp & 0x3f));
            len = 2;
        } else if (cp < 0x10000) {
            seq[0] = static_cast<uint8_t>(0xe0 | (cp >> 12));
            seq[1] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3f));
            seq[2] = static_cast<uint8_t>(0x80 | (cp & 0x3f));
            len = 3;
        } else {
            seq[0] = static_cast<uint8_t>(0xf0 | (cp >> 18));
            seq[1] = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3f));
            seq[2] = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3f));
            seq[3] = static_cast<uint8_t>(0x80 | (cp & 0x3f));
            len = 4;
        }
        put_sequence(o, seq, len);
        written += len;
    }
}

// The 20 decimal digits of value, leading zeros included, before end: five
// groups of four in 32-bit arithmetic, the 16-bit quarters weighted by 2^16,
// 2^32 and 2^48 written in base 10000.
void emit_decimal_20(char* end, uint64_t value) {
    // For 2^32 only d2 is 1, and the groups from the right come out as 7296, 9496 and 42, which
    // reads 4294967296.
    uint32_t d0 = static_cast<uint32_t>(value) & 0xffff;
    uint32_t d1 = static_cast<uint32_t>(value) >> 16;
    uint32_t d2 = static_cast<uint32_t>(value >> 32) & 0xffff;
    uint32_t d3 = static_cast<uint32_t>(value >> 48);
    // The sum cannot wrap: with all quarters at 65535 it is 65535 * 13489, about 884 million. The
    // next group, with the largest weights, stays near 1.13 billion. The part above 10000 is
    // carried into the group to the left.
    uint32_t c = emit_low_4_digits(end, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
    end -= 4;
    c = emit_low_4_digits(end, 6 * d1 + 9496 * d2 + 7671 * d3 + c);
    end -= 4;
    c = emit_low_4_digits(end, 42 * d2 + 4749 * d3 + c);
    end -= 4;
    c = emit_low_4_digits(end, 281 * d3 + c);
    end -= 4;
    // The carry left here is at most 1844, the leading digits of the largest 64-bit value, so it
    // meets the below-10000 rule of emit_4_digits.
    emit_4_digits(end, c);
}

// Lays out a field: spaces, sign, prefix, zeros, content, spaces.
struct field {
    uint32_t flags;
    // Width left for h and the spaces; format_number has already taken off the sign and the
    // prefix.
    int64_t width;
    int64_t h;  // content plus leading zeros
    int64_t n;  // content bytes
    char sign;
    bool prefix;
};

// The zeros come after sign and prefix, so they read as part of the number. pad_before and
// pad_after test the same flag in opposite senses, so the spaces appear on one side only.
void pad_before(output& o, const field& f) {
    if ((f.flags & FLAG_LEFT) == 0) {
        put_run(o, ' ', f.width - f.h);
    }
    if (f.sign != 0) {
        put(o, f.sign);
    }
    if (f.prefix) {
        put(o, '0');
        put(o, static_cast<char>('X' | (f.flags & FLAG_LOWER)));
    }
    put_run(o, '0', f.h - f.n);
}

void pad_after(output& o, const field& f) {
    if ((f.flags & FLAG_LEFT) != 0) {
        put_run(o, ' ', f.width - f.h);
    }
}

// Works out the digits first, then h and the remaining width, and leaves the layout to pad_before
// and pad_after. Precision is -1 when none was given.
void format_number(output& o, uint32_t flags, int64_t width, int64_t precision, uint64_t value, uint32_t base,
                   bool pointer) {
    char sign = 0;
    uint64_t magnitude = value;
    if ((flags & FLAG_SIGNED) != 0) {
        if (static_cast<int64_t>(value) < 0) {
            sign = '-';
            // Negated as unsigned, so the smallest 64-bit value gives its magnitude 2^63 without
            // signed overflow.
            magnitude = 0 - value;
        } else if ((flags & FLAG_PLUS) != 0) {
            sign = '+';
        } else if ((flags & FLAG_SPACE) != 0) {
            sign = ' ';
        }
        if (sign != 0) {
            --width;
        }
    }

    // The longest case is octal: 64 bits take 22 digits. Digits are filled in from the end
    // backwards, and a value of 0 produces none.
    char digits[24];
    char* end = digits + sizeof digits;
    char* start = end;
    if (magnitude != 0) {
        if (base == 16) {
            static const char hex[] = "0123456789ABCDEF";
            for (uint64_t v = magnitude; v != 0; v >>= 4) {
                *--start = static_cast<char>(hex[v & 15] | static_cast<char>(flags & FLAG_LOWER));
            }
        } else if (base == 8) {
            for (uint64_t v = magnitude; v != 0; v >>= 3) {
                *--start = static_cast<char>('0' + (v & 7));
            }
        } else {
            emit_decimal_20(end, magnitude);
            start = end - 20;
            // Needs no bound, as a magnitude other than 0 has at least one digit that is not '0'.
            while (*start == '0') {
                ++start;
            }
        }
    }
    int64_t n = end - start;
    // The default minimum of 1 is what prints a plain 0, as a padding zero with n = 0. An explicit
    // precision of 0 prints no digit for it. Pointers are filled to 8 digits.
    int64_t h = precision < 0 ? (pointer ? 8 : 1) : precision;
    if (h < n) {
        h = n;
    }
    bool prefix = false;
    if ((flags & FLAG_ALT) != 0) {
        if (base == 8) {
            // A leading zero is added only when the precision has not already supplied one: %#o of
            // 8 gives 010, and %#.4o gives 0010 unchanged.
            if (h == n) {
                h += 1;
            }
        } else if (base == 16 && h > 0) {
            prefix = true;
            width -= 2;
        }
    }
    // Zero padding is done by raising h to the width, which leaves no spaces. For %+05d of 42 the
    // sign has cut the width to 4, so h = 4 and n = 2 give +0042.
    if ((flags & FLAG_ZERO) != 0 && h < width) {
        h = width;
    }
    field f{flags, width, h, n, sign, prefix};
    pad_before(o, f);
    for (const char* p = start; p < end; ++p) {
        put(o, *p);
    }
    pad_after(o, f);
}

}  // namespace

char* emit_4_digits(char* end, uint32_t value) {
    // x / 10 as (x * 0xCCD) >> 15, exact for every x below 10000.
    uint32_t q = (value * 0xccd) >> 15;
    end[-1] = static_cast<char>('0' + (value - q * 10));
    uint32_t r = q;
    q = (r * 0xccd) >> 15;
    end[-2] = static_cast<char>('0' + (r - q * 10));
    r = q;
    q = (r * 0xccd) >> 15;
    end[-3] = static_cast<char>('0' + (r - q * 10));
    // By now q is value / 1000 and is written unreduced, so a value of 10000 or more would give a
    // character that is no digit.
    end[-4] = static_cast<char>('0' + q);
    return end - 4;
}

uint32_t emit_low_4_digits(char* end, uint32_t value) {
    // value / 10000 as a 32 x 32 -> 64-bit multiply by 2^45 / 10000 rounded
    // up, exact for every 32-bit value; written out because the compiler,
    // optimising for size, would call the run-time division helper.
    uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(value) * 0xd1b71759u) >> 45);
    // For 123456, q is 12: the digits 3456 are written and 12 is returned for the next group.
    emit_4_digits(end, value - q * 10000);
    return q;
}

int32_t read_format_number(const char** format, va_list* args) {
    const char* p = *format;
    if (*p == '*') {
        *format = p + 1;
        // May be negative; the caller turns that into left alignment for a width and into no
        // precision for a precision.
        return va_arg(*args, int32_t);
    }
    uint32_t value = 0;
    bool saturated = false;
    while (*p >= '0' && *p <= '9') {
        uint32_t digit = static_cast<uint32_t>(*p - '0');
        // Tests that value * 10 + digit stays within INT32_MAX before computing it: after
        // 214748364 a 7 is accepted and an 8 saturates. Later digits are still consumed, so the
        // cursor ends behind the whole number.
        if (!saturated && value <= (static_cast<uint32_t>(INT32_MAX) - digit) / 10) {
            value = value * 10 + digit;
        } else {
            saturated = true;
        }
        ++p;
    }
    *format = p;
    return saturated ? INT32_MAX : static_cast<int32_t>(value);
}

int format_text_va(char* buffer, uint32_t size, const char* format, va_list ap) {
    va_list args;
    // The copy leaves the caller's list alone and gives a true va_list object whose address can go
    // to read_format_number; where va_list is an array type, the address of the parameter would
    // have another type.
    va_copy(args, ap);
    output o{buffer, size, 0};
    const char* f = format;
    for (;;) {
        char c = *f++;
        if (c == '\0') {
            break;
        }
        if (c != '%') {
            put(o, c);
            continue;
        }
        if (*f == '%') {
            put(o, '%');
            ++f;
            continue;
        }

        uint32_t flags = 0;
        // Flags may come in any order and repeat. A leading 0 is taken here, so in %08x the width
        // parser starts at the 8.
        for (;; ++f) {
            if (*f == '-') {
                flags |= FLAG_LEFT;
            } else if (*f == '+') {
                flags |= FLAG_PLUS;
            } else if (*f == ' ') {
                flags |= FLAG_SPACE;
            } else if (*f == '#') {
                flags |= FLAG_ALT;
            } else if (*f == '0') {
                flags |= FLAG_ZERO;
            } else {
                break;
            }
        }
        // Widths and precisions are 64-bit here: a '*' argument of the
        // smallest int negates without overflow.
        int64_t width = read_format_number(&f, &args);
        if (width < 0) {
            flags |= FLAG_LEFT;
            width = -width;
        }
        if ((flags & FLAG_LEFT) != 0) {
            // Left alignment wins over zeros; otherwise h would grow to the width and nothing
            // would be left to pad on the right.
            flags &= ~static_cast<uint32_t>(FLAG_ZERO);
        }
        int64_t precision = -1;
        if (*f == '.') {
            ++f;
            precision = read_format_number(&f, &args);
            if (precision >= 0) {
                // A precision sets the number of digits itself, so %08.3d of 5 gives five spaces
                // and 005. A '.' without digits means precision 0, while a negative '*' counts as
                // none and keeps the zero flag.
                flags &= ~static_cast<uint32_t>(FLAG_ZERO);
            } else {
                precision = -1;
            }
        }
        length_modifier len = LEN_NONE;
        if (*f == 'h') {
            ++f;
            len = LEN_H;
            if (*f == 'h') {
                ++f;
                len = LEN_HH;
            }
        } else if (*f == 'l') {
            ++f;
            len = LEN_L;
            if (*f == 'l') {
                ++f;
                len = LEN_LL;
            }
        }

        char conv = *f;
        uint32_t base = 10;
        bool pointer = false;
        switch (conv) {
        case 'c': {
            ++f;
            uint32_t arg = va_arg(args, uint32_t);
            flags &= FLAG_LEFT;
            if (len == LEN_L) {
                // A one-unit text lets %lc share the UTF-16 path. A lone surrogate becomes U+FFFD,
                // and a unit of 0 writes nothing but the padding, whereas plain %c of 0 stores a
                // zero byte and counts it.
                char16_t text[2] = {static_cast<char16_t>(arg), 0};
                uint32_t n = utf16_measure(text, INT32_MAX);
                field fl{flags, width, n, n, 0, false};
                pad_before(o, fl);
                utf16_write(o, text, n);
                pad_after(o, fl);
            } else {
                field fl{flags, width, 1, 1, 0, false};
                pad_before(o, fl);
                put(o, static_cast<char>(arg));
                pad_after(o, fl);
            }
            continue;
        }
        case 's': {
            ++f;
            const void* arg = va_arg(args, const void*);
            flags &= FLAG_LEFT;
            if (arg == nullptr) {
                static const char null_text[] = "(null)";
                // All or nothing: a precision below 6 drops the text instead of cutting it, and
                // the width still applies.
                uint32_t n = (precision < 0 || precision >= 6) ? 6 : 0;
                field fl{flags, width, n, n, 0, false};
                pad_before(o, fl);
                for (uint32_t i = 0; i < n; ++i) {
                    put(o, null_text[i]);
                }
                pad_after(o, fl);
            } else if (len == LEN_L) {
                const char16_t* text = static_cast<const char16_t*>(arg);
                uint32_t n = utf16_measure(text, precision < 0 ? INT32_MAX : precision);
                field fl{flags, width, n, n, 0, false};
                pad_before(o, fl);
                utf16_write(o, text, n);
                pad_after(o, fl);
            } else {
                const char* text = static_cast<const char*>(arg);
                size_t n = bounded_length(text, static_cast<size_t>(precision < 0 ? INT32_MAX : precision));
                field fl{flags, width, static_cast<int64_t>(n), static_cast<int64_t>(n), 0, false};
                pad_before(o, fl);
                for (size_t i = 0; i < n; ++i) {
                    put(o, text[i]);
                }
                pad_after(o, fl);
            }
            continue;
        }
        case 'd':
        case 'i':
            flags |= FLAG_SIGNED;
            flags &= ~static_cast<uint32_t>(FLAG_ALT);
            break;
        case 'u':
            flags &= ~static_cast<uint32_t>(FLAG_ALT);
            break;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= FLAG_LOWER;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'p':
            flags |= FLAG_LOWER;
            base = 16;
            pointer = true;
            break;
        default:
            // Unknown conversion, '%' after flags or a modifier, or the end of
            // the format: the output ends here.
            goto finish;
        }
        ++f;

        uint64_t value;
        // Every way to here has consumed the conversion character. The argument must be read with
        // the exact size the caller passed, or all later arguments would be misread.
        if (pointer) {
            value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
            if (sizeof(void*) > 4) {
                value &= 0xffffffffu;  // addresses of the stub are 32-bit
            }
        } else if (len == LEN_LL) {
            value = va_arg(args, uint64_t);
        } else {
            uint32_t word = va_arg(args, uint32_t);
            if (len == LEN_HH) {
                word &= 0xff;
                if ((flags & FLAG_SIGNED) != 0) {
                    // Narrowed and widened again to bring back the sign: 200 passed to %hhd
                    // becomes -56, while %hhu prints 200.
                    word = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(word)));
                }
            } else if (len == LEN_H) {
                word &= 0xffff;
                if ((flags & FLAG_SIGNED) != 0) {
                    word = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word)));
                }
            }
            // Signed values are extended to 64 bits because format_number takes the sign from bit
            // 63; unsigned ones are filled with zeros.
            value = (flags & FLAG_SIGNED) != 0 ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(word)))
                                               : word;
        }
        format_number(o, flags, width, precision, value, base, pointer);
    }
finish:
    va_end(args);
    // With size 0 the expression size - 1 would wrap, and the buffer must not be touched at all.
    if (size != 0) {
        // The NUL goes behind the output if it fits, else into the last byte: with size 8, an
        // output of 7 bytes ends at index 7, and one of 8 loses its last character there.
        o.buffer[o.pos < size ? o.pos : size - 1] = '\0';
    }
    return o.pos > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(o.pos);
}

int format_text(char* buffer, uint32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = format_text_va(buffer, size, format, args);
    va_end(args);
    return n;
}
