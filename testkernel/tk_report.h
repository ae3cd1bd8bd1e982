// Report lines of the test kernel, written through semihosting (SYS_WRITE0,
// which QEMU sends to its standard error). A report is a series of lines of
// "key=value" tokens behind a fixed tag; a token is never split across
// lines, so the harness can read every line of one tag into one dictionary.
#pragma once

#include <stdint.h>

extern "C" uint32_t tk_semihost(uint32_t op, const void* arg);

namespace tk {

constexpr uint32_t SYS_WRITE0 = 0x04;

inline uint32_t text_length(const char* s) {
    uint32_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

inline char hex_digit(uint32_t v) {
    return "0123456789abcdef"[v & 0xf];
}

// One tagged report: tokens are gathered in a line buffer, and a token that
// would not fit any more sends the line and starts the next one with the
// same tag.
class report {
public:
    explicit report(const char* tag) : tag_(tag) { start(); }
    ~report() { flush(); }
    report(const report&) = delete;
    report& operator=(const report&) = delete;

    // key=value with a text value (no blanks expected in either).
    void text(const char* key, const char* value) {
        char v[80];
        uint32_t n = 0;
        while (value[n] != 0 && n < sizeof(v) - 1) {
            v[n] = value[n];
            ++n;
        }
        v[n] = 0;
        token(key, v, n);
    }
    // key=value, value in hex with exactly `digits` digits (8 by default).
    void hex(const char* key, uint32_t value, uint32_t digits = 8) {
        char v[9];
        if (digits > 8) digits = 8;
        for (uint32_t i = digits; i > 0; --i) {
            v[i - 1] = hex_digit(value);
            value >>= 4;
        }
        v[digits] = 0;
        token(key, v, digits);
    }
    void hex64(const char* key, uint64_t value) {
        char v[17];
        for (uint32_t i = 16; i > 0; --i) {
            v[i - 1] = hex_digit(static_cast<uint32_t>(value));
            value >>= 4;
        }
        v[16] = 0;
        token(key, v, 16);
    }
    void flag(const char* key, bool value) { hex(key, value ? 1 : 0, 1); }
    // key=value with the value given already formatted (length n).
    void token(const char* key, const char* value, uint32_t n) {
        const uint32_t klen = text_length(key);
        if (len_ + 1 + klen + 1 + n + 2 > sizeof(buf_) && len_ > tag_len_) {
            flush();
            start();
        }
        if (len_ + 1 + klen + 1 + n + 2 > sizeof(buf_)) return;  // cannot fit at all
        buf_[len_++] = ' ';
        for (uint32_t i = 0; i < klen; ++i) buf_[len_++] = key[i];
        buf_[len_++] = '=';
        for (uint32_t i = 0; i < n; ++i) buf_[len_++] = value[i];
        buf_[len_] = 0;
    }
    // Ends the current line (if it holds any token) and starts the next.
    void newline() {
        flush();
        start();
    }

private:
    void start() {
        len_ = 0;
        for (const char* t = tag_; *t != 0 && len_ < 16; ++t) buf_[len_++] = *t;
        tag_len_ = len_;
        buf_[len_] = 0;
    }
    void flush() {
        if (len_ <= tag_len_) return;
        buf_[len_++] = '\n';
        buf_[len_] = 0;
        tk_semihost(SYS_WRITE0, buf_);
        len_ = tag_len_;
        buf_[len_] = 0;
    }

    const char* tag_;
    char buf_[600];
    uint32_t len_ = 0;
    uint32_t tag_len_ = 0;
};

}  // namespace tk
