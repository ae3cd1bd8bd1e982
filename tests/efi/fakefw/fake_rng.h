// A random-number protocol for the fake firmware, on its own handle. GetRNG
// answers per algorithm as the case sets it up (the raw algorithm, the
// firmware's default when no algorithm is given, anything else), writes a
// byte pattern that differs from call to call when it succeeds (and, when
// asked, also when it fails, as firmware that gave up half-way may), and
// records every call with the bytes it wrote.
#pragma once

#include <cstdint>
#include <vector>

#include "fake_firmware.h"

namespace fakefw {

class fake_rng {
public:
    struct get_rng_call {
        bool right_this;
        bool has_algorithm;
        EFI_GUID algorithm;
        UINTN length;
        uintptr_t buffer;
        EFI_STATUS status;
        std::vector<uint8_t> written;  // what the call stored in the buffer
    };

    // Installs the protocol on a new handle of fw.
    explicit fake_rng(fake_firmware& fw);
    ~fake_rng();
    fake_rng(const fake_rng&) = delete;
    fake_rng& operator=(const fake_rng&) = delete;

    EFI_STATUS raw_status = EFI_SUCCESS;      // for the raw algorithm
    EFI_STATUS default_status = EFI_SUCCESS;  // for no algorithm
    EFI_STATUS other_status = EFI_UNSUPPORTED;
    bool write_on_failure = false;

    std::vector<get_rng_call> calls;

    // The bytes the nth call (from 0) writes: 0x5a ^ (n * 0x3b + i).
    static std::vector<uint8_t> pattern(unsigned nth, size_t length);

    EFI_RNG_PROTOCOL* protocol() { return &protocol_; }
    EFI_HANDLE handle() const { return handle_; }

private:
    static EFI_STATUS EFIAPI get_info(EFI_RNG_PROTOCOL* self, UINTN* size, EFI_GUID* list);
    static EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL* self, EFI_GUID* algorithm, UINTN length, UINT8* value);

    EFI_RNG_PROTOCOL protocol_{};
    EFI_HANDLE handle_ = nullptr;
    static inline fake_rng* active_ = nullptr;
};

}  // namespace fakefw
