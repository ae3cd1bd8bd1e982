// A memory probe for tests of guard pages and freed memory: does reading (or
// writing) the byte fault? The fault is caught with a SIGSEGV/SIGBUS handler
// installed for the one access only.
#pragma once

#include <setjmp.h>
#include <signal.h>
#include <stdint.h>

namespace test_support {

namespace probe_detail {
inline sigjmp_buf jump;
inline void on_fault(int) { siglongjmp(jump, 1); }

template <typename Access>
bool survives(Access access) {
    struct sigaction sa {}, old_segv {}, old_bus {};
    sa.sa_handler = on_fault;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &old_segv);
    sigaction(SIGBUS, &sa, &old_bus);
    volatile bool ok = false;  // volatile: kept in memory across the jump
    if (sigsetjmp(jump, 1) == 0) {
        access();
        ok = true;
    }
    sigaction(SIGSEGV, &old_segv, nullptr);
    sigaction(SIGBUS, &old_bus, nullptr);
    return ok;
}
}  // namespace probe_detail

inline bool readable(const volatile uint8_t* p) {
    return probe_detail::survives([p] { (void)*p; });
}

// Writes the byte's own value back, so a writable byte keeps its contents.
inline bool writable(volatile uint8_t* p) {
    return probe_detail::survives([p] { *p = *p; });
}

}  // namespace test_support
