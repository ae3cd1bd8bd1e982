// The PCI I/O protocol that the firmware installs on every PCI function it
// enumerated: memory, I/O and configuration-space access, DMA mapping, the
// function's location and its attributes. Layout as on 32-bit ARM (the 64-bit
// RomSize 8-byte aligned), checked below. The stub reads and writes
// configuration space and asks for the location; the other members are
// declared for the layout.
#pragma once

#include "base.h"

// Models the table of routines through which a driver reaches one PCI function without knowing how
// the host bridge maps it. Callers find it by GUID on a handle, then pass the instance back as
// self, choosing an access width from the enum and an address space by picking the Mem, Io or Pci
// pair. The function types come first because the structs are built from them, and the main struct
// fixes their order. Since the firmware provides the table, even members that are not called must
// keep their place, or later ones would be read from the wrong slot.
struct EFI_PCI_IO_PROTOCOL;

// The low two bits give the element size as 1 << (width & 3) bytes, and the group of four gives
// the stepping. FifoUint32 is 6, and 6 & 3 is 2, so its elements are 4 bytes. Plain widths advance
// both address and buffer, Fifo widths keep the device address fixed, and Fill widths repeat one
// buffer element over advancing addresses.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
    EfiPciIoWidthFifoUint8 = 4,
    EfiPciIoWidthFifoUint16 = 5,
    EfiPciIoWidthFifoUint32 = 6,
    EfiPciIoWidthFifoUint64 = 7,
    EfiPciIoWidthFillUint8 = 8,
    EfiPciIoWidthFillUint16 = 9,
    EfiPciIoWidthFillUint32 = 10,
    EfiPciIoWidthFillUint64 = 11,
    // An upper bound for range checks, not a width to pass in a call.
    EfiPciIoWidthMaximum = 12,
};

// The direction is seen from the device: BusMasterRead means the device reads system memory, so
// the CPU's data goes out to it.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
    EfiPciIoOperationBusMasterRead = 0,
    EfiPciIoOperationBusMasterWrite = 1,
    EfiPciIoOperationBusMasterCommonBuffer = 2,
    EfiPciIoOperationMaximum = 3,
};

// Set replaces the whole attribute set, whereas Enable and Disable change just the bits passed.
// Get and Supported report through the result pointer.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
    EfiPciIoAttributeOperationGet = 0,
    EfiPciIoAttributeOperationSet = 1,
    EfiPciIoAttributeOperationEnable = 2,
    EfiPciIoAttributeOperationDisable = 3,
    EfiPciIoAttributeOperationSupported = 4,
    EfiPciIoAttributeOperationMaximum = 5,
};

// Repeats a read until (value read & mask) == value or the delay runs out. The delay is in units
// of 100 ns, so 10000 means 1 ms; the last value read is stored in result.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_POLL_IO_MEM)(EFI_PCI_IO_PROTOCOL* self,
                                                            EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 bar_index,
                                                            UINT64 offset, UINT64 mask, UINT64 value,
                                                            UINT64 delay, UINT64* result);
// Here count is in elements of the chosen width, not bytes: Uint32 with count 4 moves 16 bytes,
// and buffer must hold that much.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_IO_MEM)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                                       UINT8 bar_index, UINT64 offset, UINTN count,
                                                       VOID* buffer);
// Configuration space belongs to the function itself, so there is no BAR index, and the offset is
// 32 bits wide.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                                       UINT32 offset, UINTN count, VOID* buffer);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_COPY_MEM)(EFI_PCI_IO_PROTOCOL* self,
                                                         EFI_PCI_IO_PROTOCOL_WIDTH width, UINT8 dest_bar_index,
                                                         UINT64 dest_offset, UINT8 src_bar_index,
                                                         UINT64 src_offset, UINTN count);
// The byte count is both input and output: the firmware may map less than asked, so a caller has
// to read it back and map the rest separately. The device must be given device_address, which can
// differ from host_address, and mapping must be kept for Unmap.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_MAP)(EFI_PCI_IO_PROTOCOL* self,
                                                    EFI_PCI_IO_PROTOCOL_OPERATION operation, VOID* host_address,
                                                    UINTN* number_of_bytes, EFI_PHYSICAL_ADDRESS* device_address,
                                                    VOID** mapping);
// Takes the token that Map returned, not an address. For a bus-master write, the data is to be
// read by the CPU only after this call.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_UNMAP)(EFI_PCI_IO_PROTOCOL* self, VOID* mapping);
// Sized in 4 KiB pages; the buffer suits common-buffer mappings and goes back through FreeBuffer
// with the same page count.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER)(EFI_PCI_IO_PROTOCOL* self, EFI_ALLOCATE_TYPE type,
                                                                EFI_MEMORY_TYPE memory_type, UINTN pages,
                                                                VOID** host_address, UINT64 attributes);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_FREE_BUFFER)(EFI_PCI_IO_PROTOCOL* self, UINTN pages,
                                                            VOID* host_address);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_FLUSH)(EFI_PCI_IO_PROTOCOL* self);
// The four results are UINTN, so the caller's variables must be that wide even though bus, device
// and function numbers are small.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL* self, UINTN* segment_number,
                                                             UINTN* bus_number, UINTN* device_number,
                                                             UINTN* function_number);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL* self,
                                                           EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation,
                                                           UINT64 attributes, UINT64* result);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL* self, UINT8 bar_index,
                                                                   UINT64* supports, VOID** resources);
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL* self, UINT64 attributes,
                                                                   UINT8 bar_index, UINT64* offset,
                                                                   UINT64* length);

// A read and a write routine for one address space.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    EFI_PCI_IO_PROTOCOL_IO_MEM Read;
    EFI_PCI_IO_PROTOCOL_IO_MEM Write;
};

// A type of its own because the configuration routines take no bar_index; sharing the memory and
// I/O pair would call them with the wrong arguments.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollMem;
    EFI_PCI_IO_PROTOCOL_POLL_IO_MEM PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    EFI_PCI_IO_PROTOCOL_COPY_MEM CopyMem;
    EFI_PCI_IO_PROTOCOL_MAP Map;
    EFI_PCI_IO_PROTOCOL_UNMAP Unmap;
    EFI_PCI_IO_PROTOCOL_ALLOCATE_BUFFER AllocateBuffer;
    EFI_PCI_IO_PROTOCOL_FREE_BUFFER FreeBuffer;
    EFI_PCI_IO_PROTOCOL_FLUSH Flush;
    EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
    EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
    EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
    EFI_PCI_IO_PROTOCOL_SET_BAR_ATTRIBUTES SetBarAttributes;
    // The 18 function pointers before it take 72 bytes on ARM, already a multiple of 8, so no gap
    // is needed. RomImage follows at 80, and tail padding rounds the struct to 88.
    UINT64 RomSize;
    VOID* RomImage;
};

// 4cf5b200-68b8-4ca5-9eec-b23e3f50029a
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

#if defined(__arm__)
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_ACCESS) == 8 && sizeof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS) == 8);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, PollMem) == 0);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, PollIo) == 4);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 8);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Io) == 16);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
// Looks inside the nested pair to confirm that Write follows Read, which the offset of Pci alone
// would not show.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci.Write) == 28);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 32);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Map) == 36);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Unmap) == 40);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, AllocateBuffer) == 44);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, FreeBuffer) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Flush) == 52);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 60);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetBarAttributes) == 64);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, SetBarAttributes) == 68);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 80);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88);
#endif
