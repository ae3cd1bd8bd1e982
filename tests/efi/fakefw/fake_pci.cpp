/*
 * Emulates PCI functions whose configuration space is a plain byte array. The static protocol
 * entry points turn the This pointer into an object through a registry of live functions, and
 * reads and writes then share config_access(). That checks the range, applies injected failures,
 * copies the bytes and logs the access. The log is also working state: config_access() counts its
 * entries to tell which attempt at an offset this is.
 */
#include "fake_pci.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace fakefw {

namespace {

// The live fake functions, to find the one a This pointer belongs to.
std::vector<fake_pci_function*>& registry() {
    static std::vector<fake_pci_function*> live;
    return live;
}

// Without an active firmware there is nowhere to report to, and the message is dropped.
void violation(const std::string& what) {
    if (fake_firmware* fw = fake_firmware::active()) fw->add_violation(what);
}

size_t firmware_call_count() {
    fake_firmware* fw = fake_firmware::active();
    return fw ? fw->calls().size() : 0;
}

}  // namespace

fake_pci_function::fake_pci_function(fake_firmware& fw, UINTN bus_number, UINTN device_number,
                                     UINTN function_number, uint16_t class_word, uint16_t command_word)
    : bus(bus_number), device(device_number), function(function_number), fw_(fw) {
    set_config16(0x00, 0x1af4);  // vendor ID: any valid one
    set_config16(0x04, command_word);
    // Stored low byte first: a class_word of 0x0300 puts 0x00 at 0x0a and the base class 0x03 at
    // 0x0b.
    set_config16(0x0a, class_word);
    protocol_.GetLocation = get_location;
    protocol_.Pci.Read = pci_read;
    protocol_.Pci.Write = pci_write;
    registry().push_back(this);
    handle_ = fw_.add_handle();
    fw_.install_protocol(handle_, EFI_PCI_IO_PROTOCOL_GUID, &protocol_);
}

fake_pci_function::~fake_pci_function() {
    std::vector<fake_pci_function*>& live = registry();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

// Touches offset and offset + 1 without a range check, so offset may be at most 254.
uint16_t fake_pci_function::config16(UINT32 offset) const {
    return static_cast<uint16_t>(config[offset] | (config[offset + 1] << 8));
}

void fake_pci_function::set_config16(UINT32 offset, uint16_t value) {
    config[offset] = static_cast<uint8_t>(value);
    config[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// nth counts from the construction of the object, not from this call: if offset 0x10 has been read
// once already, nth = 2 hits the very next read there.
void fake_pci_function::fail_read(UINT32 offset, unsigned nth, EFI_STATUS status) {
    failures_.push_back({op::read, offset, nth, status});
}

void fake_pci_function::fail_write(UINT32 offset, unsigned nth, EFI_STATUS status) {
    failures_.push_back({op::write, offset, nth, status});
}

std::vector<fake_pci_function::access> fake_pci_function::accesses_of(op kind) const {
    std::vector<access> out;
    for (const access& a : accesses_) {
        if (a.kind == kind) out.push_back(a);
    }
    return out;
}

fake_pci_function* fake_pci_function::from(EFI_PCI_IO_PROTOCOL* self) {
    for (fake_pci_function* f : registry()) {
        if (&f->protocol_ == self) return f;
    }
    violation("PCI I/O call with an unknown This");
    return nullptr;
}

EFI_STATUS EFIAPI fake_pci_function::get_location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus,
                                                  UINTN* device, UINTN* function) {
    fake_pci_function* f = from(self);
    if (f == nullptr) return EFI_INVALID_PARAMETER;
    // A null argument overrides location_status, and then none of the outputs is written.
    EFI_STATUS status = f->location_status;
    if (segment == nullptr || bus == nullptr || device == nullptr || function == nullptr) {
        status = EFI_INVALID_PARAMETER;
    } else {
        // Written also when failing: only the status tells.
        *segment = f->segment;
        *bus = f->bus;
        *device = f->device;
        *function = f->function;
    }
    f->accesses_.push_back({op::location, 0, EfiPciIoWidthUint8, 0, 0, status, firmware_call_count()});
    return status;
}

EFI_STATUS EFIAPI fake_pci_function::pci_read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                              UINT32 offset, UINTN count, VOID* buffer) {
    fake_pci_function* f = from(self);
    return f ? f->config_access(op::read, width, offset, count, buffer) : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI fake_pci_function::pci_write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                               UINT32 offset, UINTN count, VOID* buffer) {
    fake_pci_function* f = from(self);
    return f ? f->config_access(op::write, width, offset, count, buffer) : EFI_INVALID_PARAMETER;
}

EFI_STATUS fake_pci_function::config_access(op kind, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                            UINTN count, VOID* buffer) {
    // Counts earlier accesses of the same kind at exactly this offset, whatever their width and
    // including failed and refused ones. A read at 0x04 does not count towards 0x06, even if it
    // covered those bytes.
    unsigned nth = 1;
    for (const access& a : accesses_) {
        if (a.kind == kind && a.offset == offset) ++nth;
    }
    access rec{kind, offset, width, count, 0, EFI_SUCCESS, firmware_call_count()};

    size_t unit = width == EfiPciIoWidthUint8    ? 1
                  : width == EfiPciIoWidthUint16 ? 2
                  : width == EfiPciIoWidthUint32 ? 4
                                                 : 0;
    // The offset is checked before the subtraction, which would otherwise wrap, and dividing by
    // unit avoids an overflow in count * unit. For 32-bit accesses at 0xfc, (256 - 252) / 4 = 1,
    // so a count of 1 passes and 2 is refused. Any width other than the three listed has unit 0
    // and is refused as well.
    if (unit == 0 || buffer == nullptr || offset % unit != 0 || offset > sizeof(config) ||
        count > (sizeof(config) - offset) / unit) {
        violation("PCI configuration access out of range or of an unsupported width");
        rec.status = EFI_UNSUPPORTED;
        accesses_.push_back(rec);
        return rec.status;
    }
    // Captured before the failure check, so the log shows what a failed write tried to store. Only
    // the first element is kept; a narrower one leaves the upper bytes of value at 0.
    if (kind == op::write && count != 0) memcpy(&rec.value, buffer, unit);  // little-endian host
    // The first matching entry wins, in the order they were added. It returns before the copy, so
    // neither config nor the caller's buffer changes.
    for (const failure& fl : failures_) {
        if (fl.kind == kind && fl.offset == offset && (fl.nth == 0 || fl.nth == nth)) {
            rec.status = fl.status;
            accesses_.push_back(rec);
            return rec.status;
        }
    }
    size_t bytes = unit * count;
    if (kind == op::read) {
        memcpy(buffer, config + offset, bytes);
    } else {
        memcpy(config + offset, buffer, bytes);
    }
    if (kind == op::read && count != 0) memcpy(&rec.value, config + offset, unit);
    accesses_.push_back(rec);
    return EFI_SUCCESS;
}

}  // namespace fakefw
