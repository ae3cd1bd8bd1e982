// A graphics output protocol for the fake firmware, on its own handle: a list
// of modes, a current mode with its framebuffer, QueryMode that allocates
// the record it hands out from the fake's pool (through AllocatePool, as
// firmware does, so the caller must give it back and a failing allocation
// makes QueryMode fail), and SetMode with an injectable failure. Several
// instances may exist at once; each call is matched to its instance by the
// protocol pointer it is given; a call with any other This, and any Blt, is
// a violation.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "fake_firmware.h"

namespace fakefw {

struct gop_mode {
    uint32_t width = 0;
    uint32_t height = 0;
    EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor;
    EFI_PIXEL_BITMASK masks{};
    uint32_t pixels_per_scan_line = 0;  // 0: the width
};

class fake_gop {
public:
    // Installs the protocol on a new handle of fw, in mode current (which
    // may be any number, also one past the list, for broken firmware).
    fake_gop(fake_firmware& fw, std::vector<gop_mode> modes, uint32_t current,
             uint64_t framebuffer_base = 0x80000000u);
    ~fake_gop();
    fake_gop(const fake_gop&) = delete;
    fake_gop& operator=(const fake_gop&) = delete;

    EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol() { return &protocol_; }
    EFI_HANDLE handle() const { return handle_; }
    // Puts the console output marker on this instance's handle.
    void mark_console();
    // The framebuffer base reported for every mode.
    void set_framebuffer_base(uint64_t base) { mode_.FrameBufferBase = base; }
    uint32_t current_mode() const { return mode_.Mode; }

    // --- fault injection ---
    // QueryMode of these mode numbers fails with query_status.
    std::set<uint32_t> query_fails;
    EFI_STATUS query_status = EFI_DEVICE_ERROR;
    // QueryMode of these mode numbers succeeds with a record of only this
    // many bytes (allocated at that size), as SizeOfInfo says.
    std::map<uint32_t, UINTN> info_sizes;
    // SetMode fails with this status and leaves the mode as it was.
    EFI_STATUS set_mode_status = EFI_SUCCESS;

    // --- what the stub did ---
    std::vector<uint32_t> queried;    // QueryMode mode numbers, in order
    std::vector<uint32_t> set_calls;  // SetMode mode numbers, in order

private:
    static fake_gop* owner_of(EFI_GRAPHICS_OUTPUT_PROTOCOL* self);
    static EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number, UINTN* size,
                                        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
    static EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number);
    static EFI_STATUS EFIAPI blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer,
                                 EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sx, UINTN sy, UINTN dx, UINTN dy,
                                 UINTN width, UINTN height, UINTN delta);
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_of(uint32_t number) const;
    void enter(uint32_t number);

    fake_firmware& fw_;
    std::vector<gop_mode> modes_;
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol_{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_{};
    EFI_HANDLE handle_ = nullptr;
};

}  // namespace fakefw
