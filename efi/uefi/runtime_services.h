// The runtime-services table on 32-bit ARM: still callable after the exit
// from boot services.
#pragma once

#include "base.h"
#include "memory.h"

// Pad1 fills byte 7 so that Nanosecond lands on its 4-byte boundary at offset 8, and Pad2 fills
// byte 15 to complete the 16 bytes. The firmware reads and writes this layout directly, so a field
// cannot be moved or resized.
struct EFI_TIME {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    UINT8 Pad1;
    UINT32 Nanosecond;
    INT16 TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
};

struct EFI_TIME_CAPABILITIES {
    UINT32 Resolution;
    UINT32 Accuracy;
    BOOLEAN SetsToZero;
};

// The fixed 32-bit type holds whatever enum-size option the compiler is given.
// QueryCapsuleCapabilities has the firmware write one of these through a pointer, and a narrower
// enum would be overrun.
enum EFI_RESET_TYPE : UINT32 {
    EfiResetCold = 0,
    EfiResetWarm = 1,
    EfiResetShutdown = 2,
    EfiResetPlatformSpecific = 3,
};

// 16 bytes of GUID and three 4-byte words make 28 bytes with no padding.
struct EFI_CAPSULE_HEADER {
    EFI_GUID CapsuleGuid;
    UINT32 HeaderSize;
    UINT32 Flags;
    UINT32 CapsuleImageSize;
};

// Variable attributes.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
// UEFI accepts this bit only together with EFI_VARIABLE_BOOTSERVICE_ACCESS, so a lasting variable
// that a running kernel can read carries 0x1 | 0x2 | 0x4 = 0x7.
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

typedef EFI_STATUS(EFIAPI* EFI_GET_TIME)(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities);
typedef EFI_STATUS(EFIAPI* EFI_SET_TIME)(EFI_TIME* time);
typedef EFI_STATUS(EFIAPI* EFI_GET_WAKEUP_TIME)(BOOLEAN* enabled, BOOLEAN* pending, EFI_TIME* time);
typedef EFI_STATUS(EFIAPI* EFI_SET_WAKEUP_TIME)(BOOLEAN enable, EFI_TIME* time);
// descriptor_size is the stride of the map and may exceed sizeof(EFI_MEMORY_DESCRIPTOR), so
// entries are stepped by it and not by array indexing. The call is valid only after the exit from
// boot services, and only once.
typedef EFI_STATUS(EFIAPI* EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN memory_map_size, UINTN descriptor_size,
                                                        UINT32 descriptor_version, EFI_MEMORY_DESCRIPTOR* virtual_map);
typedef EFI_STATUS(EFIAPI* EFI_CONVERT_POINTER)(UINTN debug_disposition, VOID** address);
// data_size goes in as the buffer's capacity in bytes and comes back as the variable's size. With
// EFI_BUFFER_TOO_SMALL it holds the size needed, so a caller can ask first and allocate
// afterwards.
typedef EFI_STATUS(EFIAPI* EFI_GET_VARIABLE)(CHAR16* variable_name, EFI_GUID* vendor_guid, UINT32* attributes,
                                             UINTN* data_size, VOID* data);
// Name and GUID are both input and output: each call takes the previous pair and replaces it with
// the next, so a walk must hand both back unchanged. The size counts bytes, not CHAR16 units.
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_VARIABLE_NAME)(UINTN* variable_name_size, CHAR16* variable_name,
                                                       EFI_GUID* vendor_guid);
typedef EFI_STATUS(EFIAPI* EFI_SET_VARIABLE)(CHAR16* variable_name, EFI_GUID* vendor_guid, UINT32 attributes,
                                             UINTN data_size, VOID* data);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32* high_count);
// There is no status to test because the call does not return.
typedef VOID(EFIAPI* EFI_RESET_SYSTEM)(EFI_RESET_TYPE reset_type, EFI_STATUS reset_status, UINTN data_size,
                                       VOID* reset_data);
// The list's address is 64 bits wide even on 32-bit ARM; after two one-word arguments it travels
// in the register pair r2 and r3.
typedef EFI_STATUS(EFIAPI* EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER** capsule_header_array, UINTN capsule_count,
                                               EFI_PHYSICAL_ADDRESS scatter_gather_list);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_CAPSULE_CAPABILITIES)(EFI_CAPSULE_HEADER** capsule_header_array,
                                                           UINTN capsule_count, UINT64* maximum_capsule_size,
                                                           EFI_RESET_TYPE* reset_type);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_VARIABLE_INFO)(UINT32 attributes, UINT64* maximum_variable_storage_size,
                                                    UINT64* remaining_variable_storage_size,
                                                    UINT64* maximum_variable_size);

// Read as a little-endian number: the lowest byte, 0x52, is the 'R' that comes first in memory.
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

// The firmware fills this table, so the order of the members is the interface: a call goes through
// whatever pointer sits at the member's offset. Inserting, dropping or swapping one would silently
// call a different service with the wrong arguments.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_GET_TIME GetTime;
    EFI_SET_TIME SetTime;
    EFI_GET_WAKEUP_TIME GetWakeupTime;
    EFI_SET_WAKEUP_TIME SetWakeupTime;
    EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
    EFI_CONVERT_POINTER ConvertPointer;
    EFI_GET_VARIABLE GetVariable;
    EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
    EFI_SET_VARIABLE SetVariable;
    EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
    EFI_RESET_SYSTEM ResetSystem;
    EFI_UPDATE_CAPSULE UpdateCapsule;
    EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
    EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};

#if defined(__arm__)
// The offsets below hold for 4-byte pointers, hence the guard: the 24-byte header and 14 pointers
// give 24 + 14 * 4 = 80 bytes. A build with 8-byte pointers would fail them.
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);
static_assert(offsetof(EFI_RUNTIME_SERVICES, Hdr) == 0);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetTime) == 28);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetWakeupTime) == 32);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetWakeupTime) == 36);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 44);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 52);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount) == 60);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64);
static_assert(offsetof(EFI_RUNTIME_SERVICES, UpdateCapsule) == 68);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 76);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80);
#endif
