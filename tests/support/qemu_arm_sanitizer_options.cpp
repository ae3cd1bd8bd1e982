// Under qemu-arm the leak checker cannot stop the process to scan it, so the
// ARM test programs run AddressSanitizer without it.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
