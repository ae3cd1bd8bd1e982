// The loaded-image protocol that describes the running image, and the
// generic device-path node header it points to.
#pragma once

#include "base.h"

// Gives the layout through which a running image learns where it was loaded, from which device and
// with which options. The protocol struct is looked up by its GUID on the image's handle, and its
// FilePath leads to a run of variable-length nodes that a reader walks header by header. The
// system table is needed only as a pointer target, so a forward declaration is enough.
struct EFI_SYSTEM_TABLE;

// A device path is a packed run of nodes, each starting with this header;
// Length (little-endian, unaligned) covers the header and the node's data.
struct EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    // Kept as two bytes so that the header stays 1-aligned; a UINT16 would raise the alignment to
    // 2 and fail the assertion below. The value is Length[0] + 256 * Length[1], so a 20-byte node
    // holds 0x14, 0x00.
    UINT8 Length[2];
};

inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
// Ends the whole path only together with END_DEVICE_PATH_TYPE, so a walker has to test both bytes.
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;

inline constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE* SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL* FilePath;
    VOID* Reserved;
    // Counts bytes, not characters, of the buffer at LoadOptions.
    UINT32 LoadOptionsSize;
    VOID* LoadOptions;
    VOID* ImageBase;
    // ImageBase ends at byte 36 on ARM, so four bytes of padding precede this field to put it at
    // 40.
    UINT64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_STATUS(EFIAPI* Unload)(EFI_HANDLE image_handle);
};

// 5b1b31a1-9562-11d2-8e3f-00a0c969723b
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

#if defined(__arm__)
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Revision) == 0);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 4);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, SystemTable) == 8);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 16);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Reserved) == 20);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40, "64-bit field aligned to 8");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType) == 52);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);
#endif
