// The fake firmware's image: its load options, the image services (which the
// stub must not need) and the exit from boot services.
#include "fake_firmware_internal.h"

#include <memory>
#include <string>

namespace fakefw {

namespace {
using I = fake_firmware::impl;

// Provides the image side of the boot services: it refuses to load, start or unload images,
// records a call to Exit as a violation, and carries out the exit from boot services.
// ExitBootServices accepts just the current map_key_, then sets exited_, which makes the
// dispatcher refuse later boot service calls, and notifies the events registered for the exit. The
// load options are set by the test and held in load_options_, with loaded_image_ pointing to them.
EFI_STATUS EFIAPI s_load_image(BOOLEAN policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL* dp, VOID* src,
                               UINTN size, EFI_HANDLE* out) {
    return I::run(svc::LoadImage, {policy, u(parent), u(dp), u(src), size, u(out)},
                  [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_start_image(EFI_HANDLE h, UINTN* size, CHAR16** data) {
    return I::run(svc::StartImage, {u(h), u(size), u(data)}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_exit(EFI_HANDLE h, EFI_STATUS st, UINTN size, CHAR16* data) {
    return I::run(svc::Exit, {u(h), st, size, u(data)}, [](fake_firmware& f) {
        f.add_violation("Exit called: the stub returns its status instead");
        return EFI_UNSUPPORTED;
    });
}
EFI_STATUS EFIAPI s_unload_image(EFI_HANDLE h) {
    return I::run(svc::UnloadImage, {u(h)}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_exit_boot_services(EFI_HANDLE h, UINTN key) {
    return I::run(svc::ExitBootServices, {u(h), key}, [=](fake_firmware& f) {
        // A key taken before the latest map change fails here. The dispatcher notes the attempt
        // even so, and afterwards allows just the memory services, the retry and the runtime
        // services.
        if (h != f.image_handle_ || key != f.map_key_) {
            return EFI_INVALID_PARAMETER;
        }
        // Set before the notifications, so boot services called from a notify function are already
        // refused. That also keeps CreateEvent from growing events_ during the loop.
        f.exited_ = true;
        for (auto& e : f.events_) {
            // Two ways to register: the dedicated event type, or a notify-signal event in the exit
            // group.
            bool in_group = e->has_group && efi_guid_equal(e->group, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES) &&
                            (e->type & EVT_NOTIFY_SIGNAL) != 0;
            if (!e->closed && (e->type == EVT_SIGNAL_EXIT_BOOT_SERVICES || in_group)) {
                I::signal(e.get());
            }
        }
        return EFI_SUCCESS;
    });
}

}  // namespace

void fake_firmware::impl::wire_image_services(fake_firmware& f) {
    f.bs_.LoadImage = s_load_image;
    f.bs_.StartImage = s_start_image;
    f.bs_.Exit = s_exit;
    f.bs_.UnloadImage = s_unload_image;
    f.bs_.ExitBootServices = s_exit_boot_services;
}

void fake_firmware::set_load_options(const void* data, uint32_t size) {
    if (data == nullptr) {
        load_options_.reset();
        loaded_image_.LoadOptions = nullptr;
        // The size is kept even without data, so a test can present a null pointer with a nonzero
        // size.
        loaded_image_.LoadOptionsSize = size;
        return;
    }
    load_options_ = std::make_unique<test_support::guarded_bytes>(data, size, 2);
    loaded_image_.LoadOptions = load_options_->data();
    loaded_image_.LoadOptionsSize = size;
}

void fake_firmware::set_load_options_utf16(const std::u16string& text, bool with_terminator) {
    std::u16string t = text;
    if (with_terminator) {
        t.push_back(u'\0');
    }
    // The size is in bytes and counts the terminator if there is one: "abc" gives 8 with it and 6
    // without. The local string dies on return, so this relies on set_load_options keeping its own
    // copy.
    set_load_options(t.data(), static_cast<uint32_t>(t.size() * sizeof(char16_t)));
}

}  // namespace fakefw
