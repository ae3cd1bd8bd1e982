// The EFI system table on 32-bit ARM and its configuration-table entries.
#pragma once

#include "base.h"
#include "boot_services.h"
#include "console.h"
#include "runtime_services.h"

// Little-endian as well: the lowest byte, 0x49, is the first 'I' in memory. The PE entry point
// compares the whole 64-bit word with the table header before it uses any service.
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"

// One configuration table: 16 bytes of GUID, then the table's address.
struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    // Untyped because the GUID alone decides what it points to; compare VendorGuid before casting.
    VOID* VendorTable;
};

// Laid out by the firmware, so members must keep their order and width. On 32-bit ARM each member
// after the header takes 4 bytes, which leaves no padding: 24 + 12 * 4 = 72.
struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16* FirmwareVendor;
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    // No longer to be used once the exit from boot services has succeeded, unlike RuntimeServices.
    EFI_BOOT_SERVICES* BootServices;
    // The only bound on ConfigurationTable, which has no terminating entry.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

#if defined(__arm__)
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorGuid) == 0);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);
static_assert(offsetof(EFI_SYSTEM_TABLE, Hdr) == 0);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 28);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleOutHandle) == 40);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(offsetof(EFI_SYSTEM_TABLE, StandardErrorHandle) == 48);
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == 52);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);
#endif
