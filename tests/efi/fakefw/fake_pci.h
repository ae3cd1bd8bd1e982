// Fake PCI functions for the stub's tests: each one is a handle of the fake
// firmware carrying an EFI_PCI_IO_PROTOCOL, with a bus/device/function
// location and a 256-byte configuration space behind Pci.Read and Pci.Write.
// Every GetLocation and configuration access is recorded together with the
// length of the firmware's call log at that moment, so that a test can order
// them against boot-service calls. GetLocation, Pci.Read and Pci.Write can be
// made to fail. Only GetLocation and Pci.Read/Write are implemented; the other
// members are left null, so a call to any of them crashes the test.
//
// A call with a This that is no live fake function, a width above 32 bits or
// an access past the configuration space is recorded as a violation of the
// active fake firmware.
#pragma once

#include <cstdint>
#include <vector>

#include "fake_firmware.h"

namespace fakefw {

class fake_pci_function {
public:
    enum class op { location, read, write };
    struct access {
        op kind;
        UINT32 offset;                   // configuration offset (0 for location)
        EFI_PCI_IO_PROTOCOL_WIDTH width;  // (EfiPciIoWidthUint8 for location)
        UINTN count;
        uint32_t value;         // first element read, or handed to a write
        EFI_STATUS status;      // as returned
        size_t firmware_calls;  // the firmware's call-log length at the time
    };

    // Installs the protocol on a new handle of fw. class_word is the 16-bit
    // word at 0x0a (sub-class, base class), command the word at 0x04.
    fake_pci_function(fake_firmware& fw, UINTN bus, UINTN device, UINTN function, uint16_t class_word,
                      uint16_t command);
    ~fake_pci_function();
    fake_pci_function(const fake_pci_function&) = delete;
    fake_pci_function& operator=(const fake_pci_function&) = delete;

    EFI_HANDLE handle() const { return handle_; }
    EFI_PCI_IO_PROTOCOL* protocol() { return &protocol_; }

    uint8_t config[256] = {};
    uint16_t config16(UINT32 offset) const;
    void set_config16(UINT32 offset, uint16_t value);
    uint16_t command() const { return config16(0x04); }

    UINTN segment = 0;
    UINTN bus;
    UINTN device;
    UINTN function;

    // GetLocation returns this status; it writes the location also when the
    // status is an error, so that only the status tells a failure.
    EFI_STATUS location_status = EFI_SUCCESS;
    // The nth Pci.Read (1 = first, 0 = every one) at offset returns status
    // and reads nothing; likewise for Pci.Write.
    void fail_read(UINT32 offset, unsigned nth, EFI_STATUS status);
    void fail_write(UINT32 offset, unsigned nth, EFI_STATUS status);

    const std::vector<access>& accesses() const { return accesses_; }
    std::vector<access> accesses_of(op kind) const;

private:
    struct failure {
        op kind;
        UINT32 offset;
        unsigned nth;
        EFI_STATUS status;
    };

    static fake_pci_function* from(EFI_PCI_IO_PROTOCOL* self);
    static EFI_STATUS EFIAPI get_location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device,
                                          UINTN* function);
    static EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                      UINTN count, VOID* buffer);
    static EFI_STATUS EFIAPI pci_write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                       UINTN count, VOID* buffer);
    EFI_STATUS config_access(op kind, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                             VOID* buffer);

    fake_firmware& fw_;
    EFI_PCI_IO_PROTOCOL protocol_{};
    EFI_HANDLE handle_ = nullptr;
    std::vector<failure> failures_;
    std::vector<access> accesses_;
};

}  // namespace fakefw
