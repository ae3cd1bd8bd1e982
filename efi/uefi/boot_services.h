// The boot-services table as the firmware lays it out on 32-bit ARM: the
// table header, then one 4-byte function pointer per service in the
// firmware's order.
#pragma once

#include "base.h"
#include "memory.h"

// Gives the stub typed access to the firmware's boot services. A caller takes the table pointer
// from the system table and calls through one of its members, whose function-pointer type fixes
// how the arguments are spread over registers and stack. The constants and enums supply argument
// values for those calls, and the function types come before the table because its members are
// declared with them. The device path type is only declared here, since the services handle it
// purely through pointers. On ARM the closing assertions stop the build if a member moves from the
// offset the firmware uses.
struct EFI_DEVICE_PATH_PROTOCOL;

// Event types and notification levels.
inline constexpr UINT32 EVT_TIMER = 0x80000000u;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000u;
// The two NOTIFY bits exclude each other: with WAIT the callback is queued when someone waits on
// or checks the unsignalled event, with SIGNAL when the event is signalled.
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
// A complete type, not a flag to add to others: it already contains EVT_RUNTIME (0x40000000) and
// EVT_NOTIFY_SIGNAL (0x200).
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;

// Event groups for CreateEventEx.
// 27abf055-b1b8-4c26-8048-748f37baa2df: signalled at ExitBootServices.
constexpr EFI_GUID EFI_EVENT_GROUP_EXIT_BOOT_SERVICES = {
    0x27abf055, 0xb1b8, 0x4c26, {0x80, 0x48, 0x74, 0x8f, 0x37, 0xba, 0xa2, 0xdf}};

// A higher number interrupts a lower one. WaitForEvent may be called only at TPL_APPLICATION.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// Selects how SetTimer reads trigger_time, which counts units of 100 ns: 10 ms is 100000.
enum EFI_TIMER_DELAY : UINT32 {
    TimerCancel = 0,
    TimerPeriodic = 1,
    TimerRelative = 2,
};

enum EFI_INTERFACE_TYPE : UINT32 {
    EFI_NATIVE_INTERFACE = 0,
};

// The choice decides which LocateHandle arguments matter: ByProtocol reads protocol,
// ByRegisterNotify reads search_key (the registration value), and AllHandles ignores both.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};

// OpenProtocol attributes.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
// An interface opened this way need not be closed again, but the caller is not told when it is
// uninstalled.
inline constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
inline constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    UINT32 Attributes;
    UINT32 OpenCount;
};

// Runs at the notify_tpl given when the event was created; context is the notify_context pointer
// from that same call.
typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT event, VOID* context);

typedef EFI_TPL(EFIAPI* EFI_RAISE_TPL)(EFI_TPL new_tpl);
// Takes the value RaiseTPL returned; raises and restores must nest.
typedef VOID(EFIAPI* EFI_RESTORE_TPL)(EFI_TPL old_tpl);
// memory is read as well as written: the highest acceptable address for AllocateMaxAddress, the
// exact one for AllocateAddress. It must point to a full 64-bit variable even though pointers have
// 32 bits. pages counts 4 KiB units, so 10000 bytes need 3.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                               EFI_PHYSICAL_ADDRESS* memory);
typedef EFI_STATUS(EFIAPI* EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
// memory_map_size holds the buffer's size on entry and the map's size on return, also with
// EFI_BUFFER_TOO_SMALL. Allocating the buffer can itself lengthen the map, so leave spare room.
// Step through the result by descriptor_size, not by sizeof, because the firmware's descriptors
// may be longer.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_MAP)(UINTN* memory_map_size, EFI_MEMORY_DESCRIPTOR* memory_map,
                                               UINTN* map_key, UINTN* descriptor_size, UINT32* descriptor_version);
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE pool_type, UINTN size, VOID** buffer);
typedef EFI_STATUS(EFIAPI* EFI_FREE_POOL)(VOID* buffer);
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT)(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                                             VOID* notify_context, EFI_EVENT* event);
typedef EFI_STATUS(EFIAPI* EFI_SET_TIMER)(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time);
// index receives the position of the event that was signalled. An event of type EVT_NOTIFY_SIGNAL
// cannot be waited on and gives EFI_INVALID_PARAMETER.
typedef EFI_STATUS(EFIAPI* EFI_WAIT_FOR_EVENT)(UINTN number_of_events, EFI_EVENT* event, UINTN* index);
typedef EFI_STATUS(EFIAPI* EFI_SIGNAL_EVENT)(EFI_EVENT event);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_EVENT)(EFI_EVENT event);
// Returns EFI_NOT_READY while the event is unsignalled; a successful check also clears the signal.
typedef EFI_STATUS(EFIAPI* EFI_CHECK_EVENT)(EFI_EVENT event);
// A handle variable holding null makes the firmware create a new handle and store it there.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* handle, EFI_GUID* protocol,
                                                           EFI_INTERFACE_TYPE interface_type, VOID* interface);
typedef EFI_STATUS(EFIAPI* EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE handle, EFI_GUID* protocol,
                                                             VOID* old_interface, VOID* new_interface);
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE handle, EFI_GUID* protocol,
                                                             VOID* interface);
typedef EFI_STATUS(EFIAPI* EFI_HANDLE_PROTOCOL)(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface);
typedef EFI_STATUS(EFIAPI* EFI_REGISTER_PROTOCOL_NOTIFY)(EFI_GUID* protocol, EFI_EVENT event, VOID** registration);
// buffer_size is in bytes, not handles: three handles need 12 on this platform. Too small a buffer
// gives EFI_BUFFER_TOO_SMALL and the size needed.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE search_type, EFI_GUID* protocol,
                                              VOID* search_key, UINTN* buffer_size, EFI_HANDLE* buffer);
// Advances *device_path to the part that the found device did not match, so pass a copy of the
// pointer if the start is still needed.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_DEVICE_PATH)(EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                                   EFI_HANDLE* device);
// The firmware keeps the pointer and does not copy the data, so the block must stay allocated
// after success; publish_seed_table releases its owner for this reason. An existing entry with the
// same GUID is replaced, and a null table removes it.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_CONFIGURATION_TABLE)(EFI_GUID* guid, VOID* table);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_LOAD)(BOOLEAN boot_policy, EFI_HANDLE parent_image_handle,
                                           EFI_DEVICE_PATH_PROTOCOL* device_path, VOID* source_buffer,
                                           UINTN source_size, EFI_HANDLE* image_handle);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_START)(EFI_HANDLE image_handle, UINTN* exit_data_size, CHAR16** exit_data);
typedef EFI_STATUS(EFIAPI* EFI_EXIT)(EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size,
                                     CHAR16* exit_data);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD)(EFI_HANDLE image_handle);
// map_key must come from the latest GetMemoryMap. If the map has changed since, the call fails
// with EFI_INVALID_PARAMETER and the map must be fetched again before retrying.
typedef EFI_STATUS(EFIAPI* EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE image_handle, UINTN map_key);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64* count);
typedef EFI_STATUS(EFIAPI* EFI_STALL)(UINTN microseconds);
// The timeout is in seconds and 0 turns the watchdog off. The 64-bit code needs an even register
// pair: timeout goes in r0, r1 is skipped, the code takes r2 and r3, and the last two arguments go
// on the stack.
typedef EFI_STATUS(EFIAPI* EFI_SET_WATCHDOG_TIMER)(UINTN timeout, UINT64 watchdog_code, UINTN data_size,
                                                   CHAR16* watchdog_data);
typedef EFI_STATUS(EFIAPI* EFI_CONNECT_CONTROLLER)(EFI_HANDLE controller_handle, EFI_HANDLE* driver_image_handle,
                                                   EFI_DEVICE_PATH_PROTOCOL* remaining_device_path,
                                                   BOOLEAN recursive);
typedef EFI_STATUS(EFIAPI* EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE controller_handle, EFI_HANDLE driver_image_handle,
                                                      EFI_HANDLE child_handle);
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL)(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface,
                                              EFI_HANDLE agent_handle, EFI_HANDLE controller_handle,
                                              UINT32 attributes);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_PROTOCOL)(EFI_HANDLE handle, EFI_GUID* protocol, EFI_HANDLE agent_handle,
                                               EFI_HANDLE controller_handle);
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL_INFORMATION)(EFI_HANDLE handle, EFI_GUID* protocol,
                                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entry_buffer,
                                                          UINTN* entry_count);
// The firmware allocates the array of GUID pointers; the caller frees that array with FreePool,
// but not the GUIDs it points to.
typedef EFI_STATUS(EFIAPI* EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE handle, EFI_GUID*** protocol_buffer,
                                                     UINTN* protocol_buffer_count);
// Unlike LocateHandle, no_handles counts handles, and the firmware allocates the buffer, which the
// caller releases with FreePool.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE search_type, EFI_GUID* protocol,
                                                     VOID* search_key, UINTN* no_handles, EFI_HANDLE** buffer);
// A null registration asks for the first match. locate_rng and locate_tcg2 preset the result to
// null before calling.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(EFI_GUID* protocol, VOID* registration, VOID** interface);
// The arguments after handle are pairs of GUID pointer and interface, ended by a null pointer;
// without it the firmware would read on past the last pair.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE* handle, ...);
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE handle, ...);
typedef EFI_STATUS(EFIAPI* EFI_CALCULATE_CRC32)(VOID* data, UINTN data_size, UINT32* crc32);
typedef VOID(EFIAPI* EFI_COPY_MEM)(VOID* destination, VOID* source, UINTN length);
// Size comes before value, the reverse of memset's order.
typedef VOID(EFIAPI* EFI_SET_MEM)(VOID* buffer, UINTN size, UINT8 value);
// A null event_group makes this behave like CreateEvent. For a group such as
// EFI_EVENT_GROUP_EXIT_BOOT_SERVICES the type is EVT_NOTIFY_SIGNAL, not one of the EVT_SIGNAL_
// types.
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT_EX)(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                                                const VOID* notify_context, const EFI_GUID* event_group,
                                                EFI_EVENT* event);

inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  // "BOOTSERV"

// Member order is the interface: inserting, dropping or swapping one would make later calls jump
// to the wrong service.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_RAISE_TPL RaiseTPL;
    EFI_RESTORE_TPL RestoreTPL;
    EFI_ALLOCATE_PAGES AllocatePages;
    EFI_FREE_PAGES FreePages;
    EFI_GET_MEMORY_MAP GetMemoryMap;
    EFI_ALLOCATE_POOL AllocatePool;
    EFI_FREE_POOL FreePool;
    EFI_CREATE_EVENT CreateEvent;
    EFI_SET_TIMER SetTimer;
    EFI_WAIT_FOR_EVENT WaitForEvent;
    EFI_SIGNAL_EVENT SignalEvent;
    EFI_CLOSE_EVENT CloseEvent;
    EFI_CHECK_EVENT CheckEvent;
    EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
    EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
    EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
    EFI_HANDLE_PROTOCOL HandleProtocol;
    // Holds a slot of the firmware's table; without it RegisterProtocolNotify would fall to 92
    // instead of 96, and each later service would shift too.
    VOID* Reserved;
    EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
    EFI_LOCATE_HANDLE LocateHandle;
    EFI_LOCATE_DEVICE_PATH LocateDevicePath;
    EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
    EFI_IMAGE_LOAD LoadImage;
    EFI_IMAGE_START StartImage;
    EFI_EXIT Exit;
    EFI_IMAGE_UNLOAD UnloadImage;
    EFI_EXIT_BOOT_SERVICES ExitBootServices;
    EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
    EFI_STALL Stall;
    EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
    EFI_CONNECT_CONTROLLER ConnectController;
    EFI_DISCONNECT_CONTROLLER DisconnectController;
    EFI_OPEN_PROTOCOL OpenProtocol;
    EFI_CLOSE_PROTOCOL CloseProtocol;
    EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
    EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
    EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
    EFI_LOCATE_PROTOCOL LocateProtocol;
    EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
    EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
    EFI_CALCULATE_CRC32 CalculateCrc32;
    EFI_COPY_MEM CopyMem;
    EFI_SET_MEM SetMem;
    EFI_CREATE_EVENT_EX CreateEventEx;
};

#if defined(__arm__)
// Checked only for ARM, because a host build with 8-byte pointers has other sizes and offsets.
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 16);
static_assert(sizeof(EFI_TIMER_DELAY) == 4 && sizeof(EFI_LOCATE_SEARCH_TYPE) == 4);
static_assert(offsetof(EFI_BOOT_SERVICES, Hdr) == 0);
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(offsetof(EFI_BOOT_SERVICES, RestoreTPL) == 28);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 36);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 56);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 60);
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68);
static_assert(offsetof(EFI_BOOT_SERVICES, CheckEvent) == 72);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 76);
static_assert(offsetof(EFI_BOOT_SERVICES, ReinstallProtocolInterface) == 80);
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == 84);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, Reserved) == 92);
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 96);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 104);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 112);
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 116);
static_assert(offsetof(EFI_BOOT_SERVICES, Exit) == 120);
static_assert(offsetof(EFI_BOOT_SERVICES, UnloadImage) == 124);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, GetNextMonotonicCount) == 132);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136);
static_assert(offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == 140);
static_assert(offsetof(EFI_BOOT_SERVICES, ConnectController) == 144);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseProtocol) == 156);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocolInformation) == 160);
static_assert(offsetof(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 164);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 168);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 176);
static_assert(offsetof(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 180);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 184);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 188);
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) == 192);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196);
// The 24-byte header and 44 pointers of 4 bytes make 200. The 64-bit signature gives the table
// 8-byte alignment, so one more pointer would raise the size to 208, not 204.
static_assert(sizeof(EFI_BOOT_SERVICES) == 200);
#endif
