// Fake file systems for the stub's tests.
//
// fake_volume: a handle of the fake firmware carrying an
// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and a device path (one hardware vendor node
// unique to the volume, then the end node), with files held in memory by
// name. OpenVolume gives a root directory; Open on the root finds a file by
// its exact name (every name asked for is recorded, read as NUL-terminated
// 16-bit text); Read copies from the file's current position; GetInfo writes
// an EFI_FILE_INFO whose FileSize is settable, also beyond the bytes held
// (4 GiB and more). A name can also be a folder, which GetInfo reports with
// EFI_FILE_DIRECTORY. Read can be scripted per file: the nth Read delivers at
// most a given number of bytes (0 included) and returns a given status (an
// error delivers nothing). OpenVolume, Open and GetInfo can be failed.
// Every handle a volume gives out is counted until it is closed.
//
// fake_text_to_path: the EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL on a handle of
// its own. ConvertTextToDevicePath returns a device path in a pool block of
// the fake firmware (AllocatePool, so the ledger sees whether the caller
// gives it back): for a text that begins with a volume's prefix, the
// volume's device path followed by a file-path node with the rest of the
// text (none when nothing follows the prefix) and the end node; for any
// other text a file-path node with the whole text and the end node, which
// no volume's path matches. Exact texts can be mapped to raw device paths or
// to NULL instead.
//
// Calls with a This that belongs to no live fake, on a closed handle, or of
// the wrong kind (Open on a file, Read on a directory or folder) are recorded as
// violations of the active fake firmware.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_firmware.h"

namespace fakefw {

class fake_volume {
public:
    struct read_step {
        uint64_t max_bytes;  // at most this many bytes delivered by this Read
        EFI_STATUS status;   // returned; an error delivers nothing
        // Added to the count reported back (not to the bytes delivered), for
        // a firmware that claims more than it was asked for.
        UINTN overstated = 0;
    };
    struct file {
        std::vector<uint8_t> bytes;
        uint64_t file_size = 0;  // what GetInfo reports
        EFI_STATUS open_status = EFI_SUCCESS;
        EFI_STATUS info_status = EFI_SUCCESS;
        // The nth Read of this file (counted over all its handles) follows
        // script[n - 1]; once the script is used up every Read delivers all
        // it is asked for, as far as the bytes reach.
        std::vector<read_step> script;
        unsigned reads = 0;
        // A folder: GetInfo reports EFI_FILE_DIRECTORY (with file_size as
        // its FileSize), and a Read of it is a violation.
        bool directory = false;
        // When not 0 and short of the whole record, GetInfo succeeds having
        // written only this many bytes of the record's fixed part (and no
        // name), and reports that size: a firmware whose answer is short.
        UINTN info_bytes = 0;
    };
    struct open_request {
        std::u16string name;
        UINT64 mode;
        UINT64 attributes;
    };
    struct read_request {
        std::u16string name;
        UINTN asked;
        UINTN delivered;
        uintptr_t buffer;
    };

    // Installs the file-system protocol and the volume's device path on a
    // new handle of fw. id makes the device path unique.
    fake_volume(fake_firmware& fw, uint8_t id);
    ~fake_volume();
    fake_volume(const fake_volume&) = delete;
    fake_volume& operator=(const fake_volume&) = delete;

    EFI_HANDLE handle() const { return handle_; }
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* protocol() { return &protocol_; }
    // The device path (vendor node and end node).
    const std::vector<uint8_t>& device_path() const { return path_; }

    // Adds (or replaces) a file; its FileSize is the size of the bytes.
    file& add_file(const std::u16string& name, const std::vector<uint8_t>& bytes);
    file& file_named(const std::u16string& name) { return files_.at(name); }
    // Adds a folder that Open opens like a file; FileSize = file_size.
    file& add_directory(const std::u16string& name, uint64_t file_size = 0);

    // OpenVolume calls from the open_volume_fail_from-th on (1 = the first)
    // return open_volume_status.
    EFI_STATUS open_volume_status = EFI_SUCCESS;
    unsigned open_volume_fail_from = 1;

    const std::vector<open_request>& opens() const { return opens_; }
    const std::vector<read_request>& reads() const { return reads_; }
    // GetInfo calls: the buffer size each one was given.
    const std::vector<UINTN>& info_buffer_sizes() const { return info_sizes_; }
    unsigned open_volume_calls() const { return open_volume_calls_; }
    // Roots and files handed out and not yet closed.
    unsigned open_handles() const;
    unsigned closes() const { return closes_; }

private:
    struct handle_object {
        EFI_FILE_PROTOCOL protocol;  // first, so that This leads here
        fake_volume* volume;
        bool is_root;
        bool closed;
        std::u16string name;
        uint64_t position;
    };

    static fake_volume* volume_of(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self);
    static handle_object* object_of(EFI_FILE_PROTOCOL* self);
    handle_object* new_handle(bool is_root, const std::u16string& name);

    static EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root);
    static EFI_STATUS EFIAPI open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle, CHAR16* file_name,
                                  UINT64 open_mode, UINT64 attributes);
    static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL* self);
    static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, VOID* buffer);
    static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL* self, EFI_GUID* information_type, UINTN* buffer_size,
                                      VOID* buffer);

    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol_{};
    EFI_HANDLE handle_ = nullptr;
    std::vector<uint8_t> path_;
    std::map<std::u16string, file> files_;
    std::vector<std::unique_ptr<handle_object>> handles_;
    std::vector<open_request> opens_;
    std::vector<read_request> reads_;
    std::vector<UINTN> info_sizes_;
    unsigned open_volume_calls_ = 0;
    unsigned closes_ = 0;
};

// A file-path node (type 4, subtype 4) with text and its NUL.
std::vector<uint8_t> file_path_node(const std::u16string& text);
// The end-of-entire-path node.
std::vector<uint8_t> end_node();

class fake_text_to_path {
public:
    explicit fake_text_to_path(fake_firmware& fw);
    ~fake_text_to_path();
    fake_text_to_path(const fake_text_to_path&) = delete;
    fake_text_to_path& operator=(const fake_text_to_path&) = delete;

    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* protocol() { return &protocol_; }
    EFI_HANDLE handle() const { return handle_; }

    // Texts beginning with prefix name a file on volume.
    void add_volume(const std::u16string& prefix, const fake_volume& volume);
    // This exact text converts to these bytes (copied into a pool block).
    void map_text(const std::u16string& text, const std::vector<uint8_t>& path);
    // This exact text converts to NULL.
    void map_text_to_null(const std::u16string& text);

    // The texts ConvertTextToDevicePath was given, and the paths it returned.
    const std::vector<std::u16string>& texts() const { return texts_; }
    const std::vector<uintptr_t>& results() const { return results_; }

private:
    static EFI_DEVICE_PATH_PROTOCOL* EFIAPI convert_node(const CHAR16* text);
    static EFI_DEVICE_PATH_PROTOCOL* EFIAPI convert_path(const CHAR16* text);
    std::vector<uint8_t> path_for(const std::u16string& text, bool* null_result) const;

    static fake_text_to_path* current_;

    fake_firmware& fw_;
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol_{};
    EFI_HANDLE handle_ = nullptr;
    std::vector<std::pair<std::u16string, std::vector<uint8_t>>> volumes_;
    std::map<std::u16string, std::vector<uint8_t>> mapped_;
    std::vector<std::u16string> null_texts_;
    std::vector<std::u16string> texts_;
    std::vector<uintptr_t> results_;
};

}  // namespace fakefw
