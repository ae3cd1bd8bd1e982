// The image's global table, reached relative to the program counter.
#include "startup_got.h"

extern "C" uintptr_t startup_got[] __attribute__((visibility("hidden")));

uintptr_t* startup_got_base() { return startup_got; }
