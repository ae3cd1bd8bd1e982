#include "pci_dma.h"

#include "console.h"
#include "message_level.h"
#include "owners.h"
#include "uefi/uefi.h"
#include "uefi_services.h"

namespace {

// Configuration-space words, read and written 16 bits at a time.
constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
constexpr UINT32 PCI_CLASS_OFFSET = 0x0a;  // sub-class low byte, base class high byte
constexpr UINT16 PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr UINT16 PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr UINT16 PCI_CLASS_BRIDGE_PCI = 0x0604;

EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle) {
    EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
    VOID* interface = nullptr;
    EFI_STATUS status = system_table_ptr->BootServices->HandleProtocol(handle, &guid, &interface);
    if (status != EFI_SUCCESS) {
        return nullptr;
    }
    return static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
}

bool read_config16(EFI_PCI_IO_PROTOCOL* pci, UINT32 offset, UINT16* value) {
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

// Functions off bus 0 lose their firmware driver, except VGA display
// controllers, which keep the console the firmware set up.
void disconnect_off_root_bus(EFI_HANDLE handle) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
    if (pci == nullptr) {
        return;
    }
    UINTN segment = 0;
    UINTN bus = 0;
    UINTN device = 0;
    UINTN function = 0;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0) {
        return;
    }
    UINT16 class_word = 0;
    if (!read_config16(pci, PCI_CLASS_OFFSET, &class_word) || class_word == PCI_CLASS_DISPLAY_VGA) {
        return;
    }
    // Whether a driver was bound at all does not matter here.
    system_table_ptr->BootServices->DisconnectController(handle, nullptr, nullptr);
}

// A PCI-to-PCI bridge stops forwarding DMA from behind it once its own Bus
// Master Enable bit is clear.
void stop_bridge_bus_master(EFI_HANDLE handle) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
    if (pci == nullptr) {
        return;
    }
    UINT16 class_word = 0;
    if (!read_config16(pci, PCI_CLASS_OFFSET, &class_word) || class_word != PCI_CLASS_BRIDGE_PCI) {
        return;
    }
    UINT16 command = 0;
    if (!read_config16(pci, PCI_COMMAND_OFFSET, &command) || (command & PCI_COMMAND_BUS_MASTER) == 0) {
        return;
    }
    command = static_cast<UINT16>(command & ~PCI_COMMAND_BUS_MASTER);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Failed to disable PCI busmastering\n");
    }
}

}  // namespace

void pci_bridge_dma_disable() {
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
    UINTN size = 0;
    EFI_STATUS status = bs->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) {
        return;
    }
    if (status != EFI_BUFFER_TOO_SMALL) {
        console_printf(MSG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }

    VOID* block = nullptr;
    if (bs->AllocatePool(EfiLoaderData, size, &block) != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    pool_owner buffer(block);
    const UINTN allocated = size;

    guid = EFI_PCI_IO_PROTOCOL_GUID;
    status = bs->LocateHandle(ByProtocol, &guid, nullptr, &size, buffer.as<EFI_HANDLE>());
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
        return;
    }
    // The firmware writes no more than the buffer holds; a larger size
    // reported with success is not believed.
    if (size > allocated) {
        size = allocated;
    }
    const EFI_HANDLE* handles = buffer.as<EFI_HANDLE>();
    const UINTN count = size / sizeof(EFI_HANDLE);

    // Every disconnection comes before the first bridge is touched: a driver
    // shutting its device down may still need DMA through the bridges.
    for (UINTN i = 0; i < count; ++i) {
        disconnect_off_root_bus(handles[i]);
    }
    for (UINTN i = 0; i < count; ++i) {
        stop_bridge_bus_master(handles[i]);
    }
}
