#include "uefi_services.h"

// In the initialised data on purpose: the image's bss belongs to the boot
// wrapper, which clears it after the hand-over, and nothing in the UEFI road
// may rely on the loader clearing it first.
[[gnu::section(".data")]] EFI_SYSTEM_TABLE* system_table_ptr = nullptr;

[[gnu::section(".data")]] uint8_t boot_services_exit_called = 0;
