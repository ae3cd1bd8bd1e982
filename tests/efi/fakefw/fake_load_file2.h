// A LoadFile2 provider for the fake firmware: a handle that carries the
// vendor media device path of the initial RAM disk (or any path a case
// gives) and EFI_LOAD_FILE2_PROTOCOL. By default it behaves as a loader
// should: a call whose buffer size is below the RAM disk's size gets
// EFI_BUFFER_TOO_SMALL with the size, a large enough buffer gets the bytes
// and the size. A case can script the answer of any call (status, what is
// left in the size argument, whether the bytes are written). Every call is
// recorded with the node its FilePath points to.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "fake_firmware.h"

namespace fakefw {

class fake_load_file2 {
public:
    struct load_call {
        bool right_this;
        uintptr_t file_path;
        std::vector<uint8_t> file_path_node;  // the 4 header bytes at FilePath
        BOOLEAN boot_policy;
        UINTN size_in;
        uintptr_t buffer;
        UINTN size_out;
        EFI_STATUS status;
    };
    struct answer {
        EFI_STATUS status;
        UINTN size_out;
        bool write_data = false;  // copy min(size_in, data) bytes into the buffer first
    };

    // The 24 bytes of the initrd media path: the vendor media node of
    // 5568e427-68fc-4f3d-ac74-ca555231cc68 and the end node.
    static std::vector<uint8_t> initrd_media_path();

    // A provider of data on the initrd media path, on a new handle of fw.
    fake_load_file2(fake_firmware& fw, std::vector<uint8_t> data);
    // The same on another device path (given with its end node).
    fake_load_file2(fake_firmware& fw, std::vector<uint8_t> data, std::vector<uint8_t> device_path);
    ~fake_load_file2();
    fake_load_file2(const fake_load_file2&) = delete;
    fake_load_file2& operator=(const fake_load_file2&) = delete;

    // The nth LoadFile call (1 = the first) answers this instead.
    void script(unsigned nth, answer a) { answers_[nth] = a; }

    EFI_HANDLE handle() const { return handle_; }
    EFI_LOAD_FILE2_PROTOCOL* protocol() { return &protocol_; }
    const std::vector<uint8_t>& data() const { return data_; }
    const uint8_t* device_path() const { return path_.data(); }

    std::vector<load_call> calls;

private:
    static EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                                       BOOLEAN boot_policy, UINTN* buffer_size, VOID* buffer);

    EFI_LOAD_FILE2_PROTOCOL protocol_{};
    EFI_HANDLE handle_ = nullptr;
    std::vector<uint8_t> data_;
    std::vector<uint8_t> path_;
    std::map<unsigned, answer> answers_;
    static inline fake_load_file2* active_ = nullptr;
};

}  // namespace fakefw
