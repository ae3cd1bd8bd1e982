// Basic UEFI types as the firmware passes them on 32-bit ARM: natural-width
// integers are 32 bits, 64-bit fields and arguments are 8-byte aligned (and
// passed in even register pairs or 8-byte aligned stack slots), as the AAPCS
// lays them out. Written from the published layouts; nothing here allocates
// or runs at start-up, so the headers serve the freestanding stub as well as
// the host and cross-built tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The firmware's calling convention on ARM is the ordinary AAPCS one.
#define EFIAPI

typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef intptr_t INTN;
typedef uintptr_t UINTN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// Status codes: errors have the top bit of the natural width set, warnings
// do not.
inline constexpr EFI_STATUS EFI_ERROR_BIT = static_cast<EFI_STATUS>(1) << (sizeof(EFI_STATUS) * 8 - 1);
constexpr EFI_STATUS efi_error_code(UINTN code) { return EFI_ERROR_BIT | code; }
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error_code(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error_code(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error_code(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error_code(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error_code(5);
inline constexpr EFI_STATUS EFI_NOT_READY = efi_error_code(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error_code(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error_code(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error_code(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error_code(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error_code(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = efi_error_code(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error_code(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = efi_error_code(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error_code(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error_code(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = efi_error_code(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = efi_error_code(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = efi_error_code(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error_code(20);
inline constexpr EFI_STATUS EFI_ABORTED = efi_error_code(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = efi_error_code(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = efi_error_code(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = efi_error_code(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = efi_error_code(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error_code(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = efi_error_code(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = efi_error_code(28);
inline constexpr EFI_STATUS EFI_END_OF_FILE = efi_error_code(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = efi_error_code(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = efi_error_code(33);

inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

// A GUID: the first three groups little-endian, the last eight bytes in
// order. 16 bytes, 4-byte aligned.
struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};

constexpr bool efi_guid_equal(const EFI_GUID& a, const EFI_GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}

// The header in front of the system table and the service tables.
struct EFI_TABLE_HEADER {
    UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    UINT32 CRC32;
    UINT32 Reserved;
};

// Memory types.
enum EFI_MEMORY_TYPE : UINT32 {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
    EfiMaxMemoryType = 16,
};

enum EFI_ALLOCATE_TYPE : UINT32 {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
    MaxAllocateType = 3,
};

inline constexpr UINT32 EFI_PAGE_SIZE = 4096;
inline constexpr UINT32 EFI_PAGE_SHIFT = 12;

#if defined(__arm__)
static_assert(sizeof(UINTN) == 4 && sizeof(VOID*) == 4, "32-bit ARM binding");
static_assert(sizeof(EFI_STATUS) == 4);
static_assert(EFI_ERROR_BIT == 0x80000000u);
static_assert(sizeof(EFI_MEMORY_TYPE) == 4 && sizeof(EFI_ALLOCATE_TYPE) == 4);
static_assert(alignof(UINT64) == 8, "AAPCS aligns 64-bit fields to 8 bytes");
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);
static_assert(offsetof(EFI_GUID, Data1) == 0);
static_assert(offsetof(EFI_GUID, Data2) == 4);
static_assert(offsetof(EFI_GUID, Data3) == 6);
static_assert(offsetof(EFI_GUID, Data4) == 8);
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Signature) == 0);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8);
static_assert(offsetof(EFI_TABLE_HEADER, HeaderSize) == 12);
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 16);
static_assert(offsetof(EFI_TABLE_HEADER, Reserved) == 20);
#endif
