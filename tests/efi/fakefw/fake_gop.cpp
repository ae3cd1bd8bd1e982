/*
 * Offers a graphics output protocol on a fake firmware, backed by a list of modes. The constructor
 * fills the protocol table, enters the current mode and installs the protocol on a new handle. The
 * callbacks receive only the protocol pointer, so they find their object through a process-wide
 * list that the constructor and destructor maintain. Mode changes go through enter(), while
 * queries copy a mode into a pool block that passes to the caller. Both kinds of call are recorded
 * and can be made to fail.
 */
#include "fake_gop.h"

#include <algorithm>
#include <cstring>

namespace fakefw {

namespace {
std::vector<fake_gop*>& instances() {
    static std::vector<fake_gop*> all;
    return all;
}
}  // namespace

fake_gop::fake_gop(fake_firmware& fw, std::vector<gop_mode> modes, uint32_t current, uint64_t framebuffer_base)
    : fw_(fw), modes_(std::move(modes)) {
    protocol_.QueryMode = query_mode;
    protocol_.SetMode = set_mode;
    protocol_.Blt = blt;
    protocol_.Mode = &mode_;
    mode_.MaxMode = static_cast<UINT32>(modes_.size());
    // Callers hold pointers to these members: enter() changes what they see in place, and the
    // object must stay at its address.
    mode_.Info = &info_;
    mode_.SizeOfInfo = sizeof info_;
    mode_.FrameBufferBase = framebuffer_base;
    enter(current);
    instances().push_back(this);
    handle_ = fw_.add_handle();
    fw_.install_protocol(handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &protocol_);
}

fake_gop::~fake_gop() {
    std::vector<fake_gop*>& all = instances();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void fake_gop::mark_console() {
    fw_.install_protocol(handle_, CONSOLE_OUTPUT_HANDLE_GUID, &mode_);
}

fake_gop* fake_gop::owner_of(EFI_GRAPHICS_OUTPUT_PROTOCOL* self) {
    for (fake_gop* g : instances()) {
        if (&g->protocol_ == self) return g;
    }
    return nullptr;
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION fake_gop::info_of(uint32_t number) const {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    if (number >= modes_.size()) {
        // Reached from the constructor when current is not in the list; query_mode() and
        // set_mode() turn such numbers away first.
        info.PixelFormat = PixelBltOnly;
        return info;
    }
    const gop_mode& m = modes_[number];
    info.Version = 0;
    info.HorizontalResolution = m.width;
    info.VerticalResolution = m.height;
    info.PixelFormat = m.format;
    info.PixelInformation = m.masks;
    info.PixelsPerScanLine = m.pixels_per_scan_line != 0 ? m.pixels_per_scan_line : m.width;
    return info;
}

void fake_gop::enter(uint32_t number) {
    mode_.Mode = number;
    info_ = info_of(number);
    // Four bytes a pixel, counted over the scan line and not the visible width: 1024 by 768 with a
    // scan line of 1024 gives 3145728.
    mode_.FrameBufferSize = static_cast<UINTN>(info_.PixelsPerScanLine) * info_.VerticalResolution * 4;
}

EFI_STATUS EFIAPI fake_gop::query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number, UINTN* size,
                                       EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
    fake_gop* g = owner_of(self);
    if (g == nullptr) {
        if (fake_firmware::active()) fake_firmware::active()->add_violation("QueryMode with an unknown This");
        return EFI_INVALID_PARAMETER;
    }
    // Recorded before the checks, so refused queries show up too.
    g->queried.push_back(number);
    if (size == nullptr || info == nullptr || number >= g->mode_.MaxMode) {
        return EFI_INVALID_PARAMETER;
    }
    if (g->query_fails.count(number)) {
        return g->query_status;
    }
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION record = g->info_of(number);
    const auto short_size = g->info_sizes.find(number);
    // A test can set the reported size for a mode. With 20, only the first 20 bytes of the record
    // are copied; with more than the record, the rest keeps whatever the pool block held.
    const UINTN record_size = short_size != g->info_sizes.end() ? short_size->second : sizeof record;
    void* block = nullptr;
    EFI_STATUS status = g->fw_.boot_services()->AllocatePool(EfiBootServicesData, record_size, &block);
    if (status != EFI_SUCCESS) {
        return status;
    }
    std::memcpy(block, &record, std::min<size_t>(record_size, sizeof record));
    *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
    *size = record_size;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_gop::set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number) {
    fake_gop* g = owner_of(self);
    if (g == nullptr) {
        if (fake_firmware::active()) fake_firmware::active()->add_violation("SetMode with an unknown This");
        return EFI_INVALID_PARAMETER;
    }
    g->set_calls.push_back(number);
    if (number >= g->mode_.MaxMode) {
        return EFI_UNSUPPORTED;
    }
    // A preset failure leaves the current mode and its information untouched.
    if (g->set_mode_status != EFI_SUCCESS) {
        return g->set_mode_status;
    }
    g->enter(number);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fake_gop::blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                                EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN) {
    // Nothing in the stub draws.
    if (owner_of(self) != nullptr) owner_of(self)->fw_.add_violation("Blt called");
    return EFI_UNSUPPORTED;
}

}  // namespace fakefw
