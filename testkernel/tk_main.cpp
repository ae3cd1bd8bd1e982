// Test kernel report: prints what the boot image handed over and a checksum
// of the kernel's whole body against the value recorded when it was built,
// then what the device tree and (on the UEFI road) the firmware's tables
// hold (tk_uefi.h), and ends QEMU through semihosting: exit status 0 when
// the body is intact.
#include <stdint.h>

#include "tk_bytes.h"
#include "tk_layout.h"
#include "tk_uefi.h"

extern "C" uint32_t tk_semihost(uint32_t op, const void* arg);

namespace {

constexpr uint32_t SYS_WRITE0 = 0x04;
constexpr uint32_t SYS_EXIT = 0x18;
constexpr uint32_t EXIT_OK = 0x20026;     // application exit: status 0
constexpr uint32_t EXIT_FAIL = 0x20023;   // run-time error: status 1

struct entry_record {
    uint32_t r0, r1, r2, cpsr, sctlr, run, cnt_lo, cnt_hi, cnt_freq;
};

struct line {
    char buf[320];
    uint32_t len = 0;
    void put(const char* s) {
        while (*s != 0 && len < sizeof(buf) - 1) buf[len++] = *s++;
        buf[len] = 0;
    }
    void hex(const char* key, uint32_t v) {
        put(" ");
        put(key);
        put("=");
        char digits[9];
        for (int i = 7; i >= 0; --i) {
            digits[i] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        }
        digits[8] = 0;
        put(digits);
    }
};

}  // namespace

extern "C" void tk_main(const entry_record* rec) {
    const uint32_t* body = reinterpret_cast<const uint32_t*>(rec->run);
    const uint32_t size = body[TK_WORD_SIZE];
    const uint32_t want = body[TK_WORD_CHECKSUM];
    const uint32_t sum = tk_checksum(body, size / 4);

    uint32_t dtb = 0;
    if (rec->r2 != 0 && (rec->r2 & 3) == 0) {
        dtb = tk::be32(tk::at(rec->r2));
    }
    line l;
    l.put("TK");
    l.hex("r0", rec->r0);
    l.hex("r1", rec->r1);
    l.hex("r2", rec->r2);
    l.hex("cpsr", rec->cpsr);
    l.hex("sctlr", rec->sctlr);
    l.hex("m", rec->sctlr & 1);
    l.hex("c", (rec->sctlr >> 2) & 1);
    l.hex("i", (rec->sctlr >> 12) & 1);
    l.hex("run", rec->run);
    l.hex("dtb", dtb);
    l.hex("size", size);
    l.hex("sum", sum);
    l.hex("want", want);
    l.hex("cnthi", rec->cnt_hi);
    l.hex("cntlo", rec->cnt_lo);
    l.hex("cntfrq", rec->cnt_freq);
    l.put(sum == want ? " checksum=ok\n" : " checksum=BAD\n");
    tk_semihost(SYS_WRITE0, l.buf);
    // The kernel's record lies 4 KiB past the body and its stack 64 KiB
    // above the record: the extent that must lie in the kernel's region.
    tk::uefi_report(rec->r2, rec->run, size + 0x1000 + 0x10000);
    tk_semihost(SYS_EXIT, reinterpret_cast<const void*>(sum == want ? EXIT_OK : EXIT_FAIL));
}
