// Stand-ins for the boot wrapper's routines that the stub's library code
// calls. Weak, so that a test which wants to see the call defines its own.
#include <cstdio>
#include <cstdlib>

extern "C" [[gnu::weak]] [[noreturn]] void report_divide_by_zero() {
    std::fputs("report_divide_by_zero: division by 0 in the stub\n", stderr);
    std::abort();
}
