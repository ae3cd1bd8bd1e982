/*
 * Serves a byte vector through LoadFile2, from a handle that also carries a device path. The
 * static load_file works on active_, which the constructor points at the newest object, and notes
 * in right_this whether the caller passed that object's protocol. It picks a scripted answer or
 * the default one, then logs the call with its sizes and status.
 */
#include "fake_load_file2.h"

#include <algorithm>
#include <cstring>

namespace fakefw {

std::vector<uint8_t> fake_load_file2::initrd_media_path() {
    return {0x04, 0x03, 0x14, 0x00,                          // vendor media node, 20 bytes
            0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,  // 5568e427-68fc-4f3d-
            0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,  // ac74-ca555231cc68
            0x7f, 0xff, 0x04, 0x00};                         // end of the entire path
}

fake_load_file2::fake_load_file2(fake_firmware& fw, std::vector<uint8_t> data)
    : fake_load_file2(fw, std::move(data), initrd_media_path()) {}

fake_load_file2::fake_load_file2(fake_firmware& fw, std::vector<uint8_t> data, std::vector<uint8_t> device_path)
    : data_(std::move(data)), path_(std::move(device_path)) {
    protocol_.LoadFile = load_file;
    active_ = this;
    handle_ = fw.add_handle();
    // The firmware gets a pointer into path_, so path_ must not be resized or reassigned
    // afterwards.
    fw.install_protocol(handle_, DEVICE_PATH_PROTOCOL_GUID, path_.data());
    const EFI_GUID load_file2 = {0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
    fw.install_protocol(handle_, load_file2, &protocol_);
}

fake_load_file2::~fake_load_file2() {
    // Destroying an older provider must not switch off a newer one that has taken over active_.
    if (active_ == this) active_ = nullptr;
}

EFI_STATUS EFIAPI fake_load_file2::load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                                             BOOLEAN boot_policy, UINTN* buffer_size, VOID* buffer) {
    fake_load_file2& f = *active_;
    // Taken before any answer is chosen, since the branches below overwrite *buffer_size and
    // size_in must keep the caller's value.
    load_call c{self == &f.protocol_, reinterpret_cast<uintptr_t>(file_path), {}, boot_policy,
                buffer_size != nullptr ? *buffer_size : 0, reinterpret_cast<uintptr_t>(buffer), 0, EFI_SUCCESS};
    if (file_path != nullptr) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(file_path);
        c.file_path_node.assign(p, p + 4);
    }
    // Each call is logged once, at the end, so with two calls in the log this one is number 3.
    unsigned nth = static_cast<unsigned>(f.calls.size()) + 1;
    auto scripted = f.answers_.find(nth);
    // A missing size argument wins even over a script, as size_out would have nowhere to go. A
    // script in turn skips the FilePath and boot policy checks.
    if (buffer_size == nullptr) {
        c.status = EFI_INVALID_PARAMETER;
    } else if (scripted != f.answers_.end()) {
        const answer& a = scripted->second;
        // Copies before size_out replaces the caller's size: a 10-byte buffer and 24 bytes of data
        // give 10 bytes copied.
        if (a.write_data && buffer != nullptr) {
            std::memcpy(buffer, f.data_.data(), std::min<size_t>(*buffer_size, f.data_.size()));
        }
        *buffer_size = a.size_out;
        c.status = a.status;
    } else if (file_path == nullptr || boot_policy != 0) {
        // LoadFile2 knows no boot policy, and the file path names the file.
        c.status = EFI_INVALID_PARAMETER;
    } else if (buffer == nullptr || *buffer_size < f.data_.size()) {
        *buffer_size = static_cast<UINTN>(f.data_.size());
        c.status = EFI_BUFFER_TOO_SMALL;
    } else {
        std::memcpy(buffer, f.data_.data(), f.data_.size());
        *buffer_size = static_cast<UINTN>(f.data_.size());
        c.status = EFI_SUCCESS;
    }
    c.size_out = buffer_size != nullptr ? *buffer_size : 0;
    f.calls.push_back(c);
    return c.status;
}

}  // namespace fakefw
