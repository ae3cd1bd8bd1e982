// Freestanding memory and string routines for the image: byte-wise, so they
// work with the MMU and caches off and on any alignment (the image is built
// with -mno-unaligned-access). Shared by the boot wrapper, the XZ decoder,
// the EFI stub and the device-tree library, which also needs strchr and
// strtoul.
//
// The file includes no C library header, so the host tests can compile it
// under other names (-Dmemcpy=...) and compare it with the host's library.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void* memcpy(void* dest, const void* src, size_t n) {
    unsigned char* d = static_cast<unsigned char*>(dest);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    for (size_t i = 0; i < n; ++i) {
        d[i] = s[i];
    }
    return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
    unsigned char* d = static_cast<unsigned char*>(dest);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    if (reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s) >= n) {
        // Destination below the source or not overlapping it: forwards.
        for (size_t i = 0; i < n; ++i) {
            d[i] = s[i];
        }
    } else {
        for (size_t i = n; i != 0; --i) {
            d[i - 1] = s[i - 1];
        }
    }
    return dest;
}

void* memset(void* dest, int c, size_t n) {
    unsigned char* d = static_cast<unsigned char*>(dest);
    for (size_t i = 0; i < n; ++i) {
        d[i] = static_cast<unsigned char>(c);
    }
    return dest;
}

int memcmp(const void* a, const void* b, size_t n) {
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? -1 : 1;
        }
    }
    return 0;
}

void* memchr(const void* s, int c, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(s);
    const unsigned char ch = static_cast<unsigned char>(c);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == ch) {
            return const_cast<unsigned char*>(p + i);
        }
    }
    return nullptr;
}

size_t strlen(const char* s) {
    size_t n = 0;
    while (s[n] != '\0') {
        ++n;
    }
    return n;
}

size_t strnlen(const char* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != '\0') {
        ++n;
    }
    return n;
}

int strcmp(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x != 0 && *x == *y) {
        ++x;
        ++y;
    }
    return *x == *y ? 0 : (*x < *y ? -1 : 1);
}

int strncmp(const char* a, const char* b, size_t n) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) {
            return x[i] < y[i] ? -1 : 1;
        }
        if (x[i] == 0) {
            return 0;
        }
    }
    return 0;
}

char* strchr(const char* s, int c) {
    const char ch = static_cast<char>(c);
    for (;; ++s) {
        if (*s == ch) {
            return const_cast<char*>(s);
        }
        if (*s == '\0') {
            return nullptr;
        }
    }
}

char* strrchr(const char* s, int c) {
    const char ch = static_cast<char>(c);
    const char* last = nullptr;
    for (;; ++s) {
        if (*s == ch) {
            last = s;
        }
        if (*s == '\0') {
            return const_cast<char*>(last);
        }
    }
}

char* strstr(const char* haystack, const char* needle) {
    if (*needle == '\0') {
        return const_cast<char*>(haystack);
    }
    for (; *haystack != '\0'; ++haystack) {
        size_t i = 0;
        while (needle[i] != '\0' && haystack[i] == needle[i]) {
            ++i;
        }
        if (needle[i] == '\0') {
            return const_cast<char*>(haystack);
        }
    }
    return nullptr;
}

// strtoul with the C library's meaning: leading blanks, an optional sign,
// base 0 (prefix 0x/0X: 16, leading 0: 8, else 10) or 2..36; an out-of-range
// value gives the largest 32-bit value, the image's ULONG_MAX (errno is not
// kept). No division: the overflow test uses a 64-bit product.
unsigned long strtoul(const char* nptr, char** endptr, int base) {
    const char* s = nptr;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) {
        ++s;
    }
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    auto digit_of = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
        return 99;
    };
    if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
        digit_of(s[2]) < 16) {
        s += 2;
        base = 16;
    } else if (base == 0) {
        base = s[0] == '0' ? 8 : 10;
    }
    if (base < 2 || base > 36) {
        if (endptr != nullptr) {
            *endptr = const_cast<char*>(nptr);
        }
        return 0;
    }
    const uint64_t limit = UINT32_MAX;
    uint64_t value = 0;
    bool overflow = false;
    bool any = false;
    for (;; ++s) {
        const int d = digit_of(*s);
        if (d >= base) {
            break;
        }
        any = true;
        if (!overflow) {
            value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
            if (value > limit) {
                overflow = true;
            }
        }
    }
    if (endptr != nullptr) {
        *endptr = const_cast<char*>(any ? s : nptr);
    }
    if (overflow) {
        return static_cast<unsigned long>(limit);
    }
    const unsigned long result = static_cast<unsigned long>(value);
    return negative ? 0ul - result : result;
}

}  // extern "C"
