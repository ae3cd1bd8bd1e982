// What every part of the EFI stub that talks to the firmware includes: the
// UEFI binding and the stub's one pointer to the firmware's system table.
#pragma once

#include "uefi/uefi.h"

// Stored by the PE entry point as its very first action; every routine of the
// stub reaches boot services, runtime services, the consoles and the
// configuration tables through it (the runtime services also after the exit
// from boot services). Defined in uefi_services.cpp. Hidden, so that the
// image reaches it relative to the program counter and not through a global
// offset table, whose absolute entries nothing would fix up under UEFI.
[[gnu::visibility("hidden")]] extern EFI_SYSTEM_TABLE* system_table_ptr;

// Set by the exit step just before its first ExitBootServices call, whatever
// the firmware answers: from then on the firmware may have shut its consoles
// and other boot services down, so only the memory services, the exit itself
// and the runtime services are used, and nothing is printed.
[[gnu::visibility("hidden")]] extern uint8_t boot_services_exit_called;
