// The fake firmware's miscellaneous boot services: the monotonic count,
// Stall (in virtual time), the watchdog, CRC-32 and the memory copy and fill.
#include "fake_firmware_internal.h"

#include <string.h>

namespace fakefw {

namespace {
using I = fake_firmware::impl;

// Gives each service a thin function that passes its service id, its arguments and a lambda with
// the behaviour to I::run, which hands the lambda the fake_firmware instance as f. Only two of
// them keep state, the monotonic count and the virtual clock; the others work on the caller's
// memory or just answer. wire_misc_services stores the functions in the boot services table, which
// is how callers reach them.
EFI_STATUS EFIAPI s_get_next_monotonic_count(UINT64* count) {
    return I::run(svc::GetNextMonotonicCount, {u(count)}, [=](fake_firmware& f) {
        if (count == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *count = ++f.monotonic_;
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_stall(UINTN us) {
    return I::run(svc::Stall, {us}, [=](fake_firmware& f) {
        // The clock counts units of 100 ns, so Stall(50) adds 500. Widening us before the multiply
        // keeps the product from wrapping where UINTN is 32 bits.
        f.time_100ns_ += static_cast<uint64_t>(us) * 10;
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_set_watchdog_timer(UINTN timeout, UINT64 code, UINTN size, CHAR16* data) {
    // No timer is armed; any arguments get success.
    return I::run(svc::SetWatchdogTimer, {timeout, code, size, u(data)}, [](fake_firmware&) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI s_calculate_crc32(VOID* data, UINTN size, UINT32* crc) {
    return I::run(svc::CalculateCrc32, {u(data), size, u(crc)}, [=](fake_firmware&) {
        if (data == nullptr || crc == nullptr || size == 0) {
            return EFI_INVALID_PARAMETER;
        }
        *crc = crc32_of(data, size);
        return EFI_SUCCESS;
    });
}
VOID EFIAPI s_copy_mem(VOID* dst, VOID* src, UINTN len) {
    I::run(svc::CopyMem, {u(dst), u(src), len}, [=](fake_firmware&) {
        // memmove, because CopyMem has to cope with overlapping ranges.
        memmove(dst, src, len);
        return EFI_SUCCESS;
    });
}
VOID EFIAPI s_set_mem(VOID* buf, UINTN size, UINT8 value) {
    I::run(svc::SetMem, {u(buf), size, value}, [=](fake_firmware&) {
        // SetMem takes the size before the value, memset the value before the size.
        memset(buf, value, size);
        return EFI_SUCCESS;
    });
}

#if defined(__arm__)
// timeout in r0, r1 skipped for the pair, the code in r2:r3, size and data on
// the stack.
EFI_STATUS w_set_watchdog_timer(uint32_t timeout, uint32_t, uint32_t code_low, uint32_t code_high, uint32_t size,
                                uint32_t data) {
    return s_set_watchdog_timer(timeout, pair(code_low, code_high), size, reinterpret_cast<CHAR16*>(data));
}
#endif

}  // namespace

void fake_firmware::impl::wire_misc_services(fake_firmware& f) {
    f.bs_.GetNextMonotonicCount = s_get_next_monotonic_count;
    f.bs_.Stall = s_stall;
    f.bs_.SetWatchdogTimer = s_set_watchdog_timer;
    f.bs_.CalculateCrc32 = s_calculate_crc32;
    f.bs_.CopyMem = s_copy_mem;
    f.bs_.SetMem = s_set_mem;
#if defined(__arm__)
    // Has to follow the plain assignment above, which would otherwise replace the ARM wrapper.
    f.bs_.SetWatchdogTimer = as_service<EFI_SET_WATCHDOG_TIMER>(w_set_watchdog_timer);
#endif
}

}  // namespace fakefw
