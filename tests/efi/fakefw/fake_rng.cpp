/*
 * Provides a random-number protocol with predictable output. The constructor makes the new object
 * active_, and the static get_rng works on that object: it picks a status by algorithm, writes
 * pattern bytes where allowed and logs the call. The log length also selects the pattern.
 */
#include "fake_rng.h"

#include <cstring>

namespace fakefw {

namespace {

// e43176d7-b6e8-4827-b784-7ffdc4b68561, written out here rather than taken
// from the stub, so that a wrong constant there shows.
const EFI_GUID RAW_ALGORITHM = {0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

}  // namespace

fake_rng::fake_rng(fake_firmware& fw) {
    protocol_.GetInfo = get_info;
    protocol_.GetRNG = get_rng;
    active_ = this;
    handle_ = fw.add_handle();
    const EFI_GUID guid = {0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
    fw.install_protocol(handle_, guid, &protocol_);
}

fake_rng::~fake_rng() {
    if (active_ == this) active_ = nullptr;
}

std::vector<uint8_t> fake_rng::pattern(unsigned nth, size_t length) {
    std::vector<uint8_t> out(length);
    // The cast keeps the low byte: call 1 starts with 0x5a ^ 0x3b = 0x61, then 0x5a ^ 0x3c = 0x66.
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(0x5a ^ (nth * 0x3b + i));
    return out;
}

EFI_STATUS EFIAPI fake_rng::get_info(EFI_RNG_PROTOCOL*, UINTN*, EFI_GUID*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI fake_rng::get_rng(EFI_RNG_PROTOCOL* self, EFI_GUID* algorithm, UINTN length, UINT8* value) {
    fake_rng& r = *active_;
    get_rng_call c{self == &r.protocol_, algorithm != nullptr, {}, length, reinterpret_cast<uintptr_t>(value),
                   EFI_SUCCESS, {}};
    if (algorithm != nullptr) {
        c.algorithm = *algorithm;
        c.status = efi_guid_equal(*algorithm, RAW_ALGORITHM) ? r.raw_status : r.other_status;
    } else {
        c.status = r.default_status;
    }
    // Overrides the status chosen above and writes nothing, even with write_on_failure set.
    if (value == nullptr || length == 0) {
        c.status = EFI_INVALID_PARAMETER;
    } else if (c.status == EFI_SUCCESS || r.write_on_failure) {
        // This call is not logged yet, so the size is its index from 0. Failed calls advance it
        // too.
        c.written = pattern(static_cast<unsigned>(r.calls.size()), length);
        std::memcpy(value, c.written.data(), length);
    }
    r.calls.push_back(c);
    return c.status;
}

}  // namespace fakefw
