// The arena's bound test in 32-bit arithmetic, as on the image: built for
// 32-bit ARM Linux and run under qemu-arm. Requests whose end passes 2^32
// must be refused, not wrap round to a small address below the bound.
// (No test framework is built for this target; each row is checked here and
// the exit status is the number of failures.)
#include <stdint.h>
#include <stdio.h>

#include "arena.h"
#include "host_arena.h"

namespace {

int failures = 0;

void expect(bool ok, const char* what, uint32_t start, uint32_t end, int32_t size) {
    if (!ok) {
        ++failures;
        printf("FAIL: %s (start 0x%08x, end 0x%08x, size %d)\n", what, start, end, size);
    }
}

}  // namespace

int main() {
    static_assert(sizeof(uintptr_t) == 4, "this check is for 32-bit targets");
    struct row {
        uint32_t start;
        uint32_t end;  // 0: no bound
        int32_t size;
        bool granted;
    };
    const row rows[] = {
        {0xfffffff0u, 0, 16, false},             // ends at 2^32: wraps to 0
        {0xfffffff0u, 0, 15, true},              // ends at 0xffffffff: fits
        {0xfffffff0u, 0xfffffff8u, 64, false},   // wrapped end 0x30 < bound
        {0xfffffff0u, 0xfffffff8u, 7, true},
        {0xfffffffdu, 0, 0, false},              // rounding the start wraps
        {0x80000000u, 0, 0x7fffffff, true},
        {0x80000008u, 0, 0x7fffffff, false},     // 0x80000008 + 0x7fffffff wraps
        {0x40651618u, 0x40661618u, 0x10000, false},
        {0x40651618u, 0x40661618u, 0xffff, true},
    };
    for (const row& r : rows) {
        host_boot_words* w = test_support::host_arena_bounds(r.start, r.end);
        void* p = arena_alloc(r.size);
        expect((p != nullptr) == r.granted, r.granted ? "refused" : "granted", r.start, r.end,
               r.size);
        if (!r.granted) {
            expect(w->arena_live_count == 0, "live count moved", r.start, r.end, r.size);
            // Nothing small may be had afterwards at a wrapped address.
            expect(arena_alloc(0) == nullptr, "a later request succeeded", r.start, r.end, r.size);
        } else {
            expect(reinterpret_cast<uintptr_t>(p) == ((r.start + 7u) & ~7u), "address", r.start,
                   r.end, r.size);
        }
    }
    printf("%s: %d failures in %zu rows\n", failures ? "FAIL" : "PASS", failures,
           sizeof rows / sizeof rows[0]);
    return failures;
}
