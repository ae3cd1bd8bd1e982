// Protocols the stub looks up beyond the consoles and the loaded image:
// graphics output, random numbers, the initial RAM disk's LoadFile2, file
// systems and files, and the device-path-from-text converter. Layouts as on
// 32-bit ARM (64-bit fields 8-byte aligned), checked below.
#pragma once

#include "base.h"
#include "loaded_image.h"
#include "runtime_services.h"

// --- graphics output -----------------------------------------------------------
struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

// The first two values name the byte order in memory, lowest address first. PixelBitMask means the
// layout must be taken from PixelInformation, and PixelBltOnly means there is no linear frame
// buffer to write to, leaving Blt as the way to draw.
enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    PixelBitMask = 2,
    PixelBltOnly = 3,
    PixelFormatMax = 4,
};

// Carries meaning only when the pixel format is PixelBitMask. A set bit marks a bit of the pixel
// that belongs to that colour, so a RedMask of 0x00ff0000 puts red in bits 16 to 23.
struct EFI_PIXEL_BITMASK {
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    // The row stride in pixels, which can exceed HorizontalResolution. With 4-byte pixels, a width
    // of 1366 and 1376 pixels per line, row 1 starts at byte 5504, not 5464.
    UINT32 PixelsPerScanLine;
};

// Live state owned by the firmware. Valid mode numbers run from 0 to MaxMode - 1, and Mode is the
// current one.
struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    UINT32 MaxMode;
    UINT32 Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
    UINTN SizeOfInfo;
    // A 64-bit physical address even where pointers have 32 bits, so it must be checked for range
    // before it is turned into a pointer on ARM.
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};

// Blue comes first in memory, which matches PixelBlueGreenRedReserved8BitPerColor; this order
// holds for Blt buffers whatever format the screen uses.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
    UINT8 Blue;
    UINT8 Green;
    UINT8 Red;
    UINT8 Reserved;
};

enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
    EfiBltVideoFill = 0,
    EfiBltVideoToBltBuffer = 1,
    EfiBltBufferToVideo = 2,
    EfiBltVideoToVideo = 3,
};

// The firmware allocates the info block and stores its address through the double pointer; the
// caller frees it afterwards.
typedef EFI_STATUS(EFIAPI* EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self,
                                                                    UINT32 mode_number, UINTN* size_of_info,
                                                                    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
// Changing the mode can change the resolution, the stride and the frame buffer, so values copied
// from Mode earlier have to be read again.
typedef EFI_STATUS(EFIAPI* EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self,
                                                                  UINT32 mode_number);
// Coordinates, width and height are in pixels, but delta is the byte length of one row in
// blt_buffer: a 100-pixel-wide buffer has a delta of 400. Zero is accepted when the rectangle
// spans the full buffer width. For a fill, blt_buffer points to a single pixel.
typedef EFI_STATUS(EFIAPI* EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self,
                                                             EFI_GRAPHICS_OUTPUT_BLT_PIXEL* blt_buffer,
                                                             EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation,
                                                             UINTN source_x, UINTN source_y, UINTN destination_x,
                                                             UINTN destination_y, UINTN width, UINTN height,
                                                             UINTN delta);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_BLT Blt;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};

// 9042a9de-23dc-4a38-96fb-7aded080516a
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};

// d3b36f2c-d551-11d4-9a46-0090273fc14d: put by the firmware on console output
// device handles; only asked for, as a marker.
constexpr EFI_GUID CONSOLE_OUTPUT_HANDLE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// --- random numbers ------------------------------------------------------------
struct EFI_RNG_PROTOCOL;
// The list size is in bytes and works both ways: too small a value yields EFI_BUFFER_TOO_SMALL and
// the size needed. Dividing it by the 16-byte GUID size gives the number of algorithms.
typedef EFI_STATUS(EFIAPI* EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL* self, UINTN* algorithm_list_size,
                                             EFI_GUID* algorithm_list);
// A null algorithm selects the firmware's default, which serves as a fallback when a specific one
// is not supported. The length is in bytes, and the output is usable only if the status reports
// success.
typedef EFI_STATUS(EFIAPI* EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL* self, EFI_GUID* algorithm, UINTN value_length,
                                            UINT8* value);
struct EFI_RNG_PROTOCOL {
    EFI_RNG_GET_INFO GetInfo;
    EFI_RNG_GET_RNG GetRNG;
};

// 3152bca5-eade-433d-862e-c01cdc291f44
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};

// e43176d7-b6e8-4827-b784-7ffdc4b68561: the raw algorithm, asked for first.
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

// --- LoadFile2 (the initial RAM disk's loader) ------------------------------------
struct EFI_LOAD_FILE2_PROTOCOL;
// Loading takes two calls: one with a null buffer, which returns EFI_BUFFER_TOO_SMALL and stores
// the size, then one with a buffer of that size. LoadFile2 requires boot_policy to be FALSE.
typedef EFI_STATUS(EFIAPI* EFI_LOAD_FILE2)(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                                           BOOLEAN boot_policy, UINTN* buffer_size, VOID* buffer);
struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_LOAD_FILE2 LoadFile;
};

// 4006c0c1-fcb3-403e-996d-4a6c8724e06d
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

// A vendor media node: the header, then the vendor's GUID (20 bytes, packed
// by construction: the GUID needs 4-byte alignment only).
struct VENDOR_DEVICE_PATH {
    // For this node the header holds type MEDIA_DEVICE_PATH, subtype MEDIA_VENDOR_DP and Length
    // bytes 0x14, 0x00, covering header and GUID. A complete path still needs an end node straight
    // after it.
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID Guid;
};

// --- file systems and files -----------------------------------------------------
struct EFI_FILE_PROTOCOL;
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
// Creation is valid only together with both read and write, giving 0x8000000000000003. Being bit
// 63, it is lost if the mode passes through a 32-bit variable.
inline constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;
// These attribute bits go in a different argument from the mode bits above, and the values
// overlap: 0x01 is read access as a mode but read-only as an attribute. Swapping the two arguments
// still compiles.
inline constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
inline constexpr UINT64 EFI_FILE_HIDDEN = 0x02;
inline constexpr UINT64 EFI_FILE_SYSTEM = 0x04;
inline constexpr UINT64 EFI_FILE_RESERVED = 0x08;
inline constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
inline constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;

// Hands out a new handle to the volume's root directory, which the caller closes when finished.
typedef EFI_STATUS(EFIAPI* EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self,
                                                                        EFI_FILE_PROTOCOL** root);
struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    // The 64-bit field gives the struct 8-byte alignment, so OpenVolume at 8 is followed by four
    // bytes of padding, for a size of 16.
    UINT64 Revision;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};

// The name is resolved relative to self, which is a directory such as the root from OpenVolume,
// and uses backslashes as separators. The attributes matter only when the call creates the file. A
// successful call yields a separate handle that needs its own Close.
typedef EFI_STATUS(EFIAPI* EFI_FILE_OPEN)(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle,
                                          CHAR16* file_name, UINT64 open_mode, UINT64 attributes);
typedef EFI_STATUS(EFIAPI* EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL* self);
// Closes the handle as well, even when the deletion fails, so self must not be used or closed
// afterwards.
typedef EFI_STATUS(EFIAPI* EFI_FILE_DELETE)(EFI_FILE_PROTOCOL* self);
// On entry buffer_size is the capacity, on return the bytes read, so it must be reset before
// another call in a loop. Zero bytes with a success status marks the end of the file. The read
// starts at the current position and advances it.
typedef EFI_STATUS(EFIAPI* EFI_FILE_READ)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, VOID* buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_WRITE)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, VOID* buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL* self, UINT64* position);
// A position of all one bits (0xffffffffffffffff) moves to the end of the file; this is not
// accepted for reading past data, just for finding the end.
typedef EFI_STATUS(EFIAPI* EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL* self, UINT64 position);
// The information type selects what is written to the buffer. Too small a buffer gives
// EFI_BUFFER_TOO_SMALL with the needed size, which for file information depends on the name's
// length.
typedef EFI_STATUS(EFIAPI* EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL* self, EFI_GUID* information_type,
                                              UINTN* buffer_size, VOID* buffer);
// Unlike in GetInfo, the size goes in by value, since nothing is reported back.
typedef EFI_STATUS(EFIAPI* EFI_FILE_SET_INFO)(EFI_FILE_PROTOCOL* self, EFI_GUID* information_type,
                                              UINTN buffer_size, VOID* buffer);
typedef EFI_STATUS(EFIAPI* EFI_FILE_FLUSH)(EFI_FILE_PROTOCOL* self);
// The asynchronous forms of revision 2; the stub does not call them.
typedef EFI_STATUS(EFIAPI* EFI_FILE_ASYNC_SERVICE)(EFI_FILE_PROTOCOL* self, ...);

// On ARM, 8 bytes of revision and 14 pointers make 64 bytes. The last four members exist only from
// revision 2 on, so on an older table those slots must not be read.
struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    EFI_FILE_OPEN Open;
    EFI_FILE_CLOSE Close;
    EFI_FILE_DELETE Delete;
    EFI_FILE_READ Read;
    EFI_FILE_WRITE Write;
    EFI_FILE_GET_POSITION GetPosition;
    EFI_FILE_SET_POSITION SetPosition;
    EFI_FILE_GET_INFO GetInfo;
    EFI_FILE_SET_INFO SetInfo;
    EFI_FILE_FLUSH Flush;
    EFI_FILE_ASYNC_SERVICE OpenEx;
    EFI_FILE_ASYNC_SERVICE ReadEx;
    EFI_FILE_ASYNC_SERVICE WriteEx;
    EFI_FILE_ASYNC_SERVICE FlushEx;
};

// GetInfo's answer for EFI_FILE_INFO_GUID; FileName (NUL-terminated) runs to
// Size bytes from the start.
struct EFI_FILE_INFO {
    // The size of this record including the name, not of the file; FileSize holds the length of
    // the contents.
    UINT64 Size;
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    // Declared with one element but really as long as the name needs, so a buffer of
    // sizeof(EFI_FILE_INFO) holds only very short names.
    CHAR16 FileName[1];
};
// Three 64-bit sizes (24), three 16-byte times (48) and the attribute (8) add up to 80. Use this
// rather than sizeof, which tail padding makes larger. The name "a.txt" takes 12 bytes with its
// NUL, so Size is 92.
inline constexpr size_t EFI_FILE_INFO_NAME_OFFSET = 80;

// 964e5b22-6459-11d2-8e39-00a0c969723b
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// 09576e92-6d3f-11d2-8e39-00a0c969723b
constexpr EFI_GUID EFI_FILE_INFO_GUID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// --- device path from text ---------------------------------------------------------
typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_DEVICE_PATH_FROM_TEXT_NODE)(const CHAR16* text_device_node);
// There is no status: failure shows as a null result. A returned path is allocated by the firmware
// and must be freed by the caller.
typedef EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* EFI_DEVICE_PATH_FROM_TEXT_PATH)(const CHAR16* text_device_path);
struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    EFI_DEVICE_PATH_FROM_TEXT_NODE ConvertTextToDeviceNode;
    EFI_DEVICE_PATH_FROM_TEXT_PATH ConvertTextToDevicePath;
};

// 05c99a21-c70f-4ad2-8a5f-35df3343f51e
constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};

#if defined(__arm__)
// The explicit UINT32 base fixes this; an enum of another width would shift the fields after it in
// the mode information.
static_assert(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, MaxMode) == 0);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, QueryMode) == 0);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4);
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4 && sizeof(EFI_RNG_PROTOCOL) == 8);
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4);
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20 && offsetof(VENDOR_DEVICE_PATH, Guid) == 4);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 12);
static_assert(offsetof(EFI_FILE_PROTOCOL, Delete) == 16);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
static_assert(offsetof(EFI_FILE_PROTOCOL, Write) == 24);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetPosition) == 28);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetPosition) == 32);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);
static_assert(offsetof(EFI_FILE_PROTOCOL, SetInfo) == 40);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 44);
static_assert(offsetof(EFI_FILE_PROTOCOL, OpenEx) == 48);
// With OpenEx at 48 and pointers of 4 bytes, this also fixes ReadEx at 52 and WriteEx at 56.
static_assert(offsetof(EFI_FILE_PROTOCOL, FlushEx) == 60);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 64);
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, PhysicalSize) == 16);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, LastAccessTime) == 40);
static_assert(offsetof(EFI_FILE_INFO, ModificationTime) == 56);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
// Ties the hand-written constant to the real layout, so a changed field cannot leave name parsing
// at a stale offset.
static_assert(offsetof(EFI_FILE_INFO, FileName) == EFI_FILE_INFO_NAME_OFFSET);
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 8);
#endif
