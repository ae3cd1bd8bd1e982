// Files named in the load options. The options are searched in the UTF-16
// form in which the firmware hands them over; every file named after an
// occurrence of the option is read, in order, into one run of pages that
// grows as needed, so the files end up back to back.
#include "file_loader.h"

#include <string.h>

#include "console.h"
#include "message_level.h"
#include "owners.h"
#include "pages.h"

[[gnu::section(".data")]] EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* text_to_path_protocol = nullptr;

namespace {

// Room for a name of 255 units and its NUL.
constexpr uint32_t NAME_UNITS = 256;

// What GetInfo fills: the fixed part of EFI_FILE_INFO, then the name. The
// name of the file to open is built in the same place beforehand.
struct alignas(8) file_info_record {
    uint8_t fixed[EFI_FILE_INFO_NAME_OFFSET];
    CHAR16 name[NAME_UNITS];
};
static_assert(sizeof(file_info_record) == 0x250);

uint64_t file_size_of(const file_info_record& record) {
    uint64_t size;
    memcpy(&size, record.fixed + offsetof(EFI_FILE_INFO, FileSize), sizeof(size));
    return size;
}

uint64_t file_attribute_of(const file_info_record& record) {
    uint64_t attribute;
    memcpy(&attribute, record.fixed + offsetof(EFI_FILE_INFO, Attribute), sizeof(attribute));
    return attribute;
}

// The unit at index i of little-endian UTF-16 text, which need not be aligned.
uint16_t unit_at(const uint8_t* text, uint32_t i) {
    return static_cast<uint16_t>(text[2 * i] | (text[2 * i + 1] << 8));
}

uint8_t* address_to_pointer(uint32_t address) {
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

// A root directory or file, closed when the holder goes out of scope.
class file_closer {
public:
    file_closer() = default;
    explicit file_closer(EFI_FILE_PROTOCOL* file) : file_(file) {}
    ~file_closer() { reset(); }
    file_closer(const file_closer&) = delete;
    file_closer& operator=(const file_closer&) = delete;

    EFI_FILE_PROTOCOL* get() const { return file_; }
    void reset() {
        if (file_ != nullptr) {
            file_->Close(file_);
            file_ = nullptr;
        }
    }

private:
    EFI_FILE_PROTOCOL* file_ = nullptr;
};

// The text of a file-path node into name, cut to 255 units and closed with
// a NUL. A length field shorter than the header gives an empty name.
void copy_node_text(const EFI_DEVICE_PATH_PROTOCOL* node, CHAR16* name) {
    uint32_t length = static_cast<uint32_t>(node->Length[0]) | (static_cast<uint32_t>(node->Length[1]) << 8);
    uint32_t bytes = length > sizeof(EFI_DEVICE_PATH_PROTOCOL) ? length - sizeof(EFI_DEVICE_PATH_PROTOCOL) : 0;
    if (bytes > (NAME_UNITS - 1) * sizeof(CHAR16)) {
        bytes = (NAME_UNITS - 1) * sizeof(CHAR16);
    }
    uint32_t units = bytes / sizeof(CHAR16);
    memcpy(name, node + 1, units * sizeof(CHAR16));
    name[units] = 0;
}

// Opens the root directory of the volume that the device-path text in name
// names; name then holds the file's path on that volume. EFI_UNSUPPORTED
// when there is no converter, EFI_NOT_FOUND when the text names no volume
// with a file system: both leave the name as it was.
EFI_STATUS open_volume_of_text(CHAR16* name, EFI_FILE_PROTOCOL** root) {
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;

    if (text_to_path_protocol == nullptr) {
        EFI_GUID converter_guid = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
        void* converter = nullptr;
        if (bs->LocateProtocol(&converter_guid, nullptr, &converter) != EFI_SUCCESS || converter == nullptr) {
            return EFI_UNSUPPORTED;
        }
        text_to_path_protocol = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL*>(converter);
    }

    // Given back on every way out; LocateDevicePath moves only the copy of
    // the pointer.
    pool_owner path(text_to_path_protocol->ConvertTextToDevicePath(name));
    if (path.get() == nullptr) {
        return EFI_NOT_FOUND;
    }
    EFI_DEVICE_PATH_PROTOCOL* remaining = path.as<EFI_DEVICE_PATH_PROTOCOL>();
    EFI_GUID fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    EFI_HANDLE volume = nullptr;
    if (bs->LocateDevicePath(&fs_guid, &remaining, &volume) != EFI_SUCCESS || remaining == nullptr) {
        return EFI_NOT_FOUND;
    }
    void* fs_interface = nullptr;
    if (bs->HandleProtocol(volume, &fs_guid, &fs_interface) != EFI_SUCCESS || fs_interface == nullptr) {
        return EFI_NOT_FOUND;
    }
    auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(fs_interface);

    if (remaining->Type != MEDIA_DEVICE_PATH || remaining->SubType != MEDIA_FILEPATH_DP) {
        console_printf(MSG_WARN "WARNING: Unexpected device path node type: (%x, %x)\n",
                       static_cast<unsigned>(remaining->Type), static_cast<unsigned>(remaining->SubType));
        return EFI_LOAD_ERROR;
    }
    copy_node_text(remaining, name);

    EFI_FILE_PROTOCOL* opened = nullptr;
    EFI_STATUS status = fs->OpenVolume(fs, &opened);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Failed to open volume\n");
        return status;
    }
    *root = opened;
    return EFI_SUCCESS;
}

// Opens the root directory of the volume the image was loaded from.
EFI_STATUS open_image_volume(const EFI_LOADED_IMAGE_PROTOCOL* image, EFI_FILE_PROTOCOL** root) {
    EFI_GUID fs_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
    void* fs_interface = nullptr;
    EFI_STATUS status = system_table_ptr->BootServices->HandleProtocol(image->DeviceHandle, &fs_guid, &fs_interface);
    if (status == EFI_SUCCESS && fs_interface == nullptr) {
        status = EFI_UNSUPPORTED;
    }
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    auto* fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(fs_interface);

    EFI_FILE_PROTOCOL* opened = nullptr;
    status = fs->OpenVolume(fs, &opened);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Failed to open volume\n");
        return status;
    }
    *root = opened;
    return EFI_SUCCESS;
}

// The first occurrence of the option (option_bytes bytes, option_units
// units) among the left units of window that at least one unit follows:
// true, with *after the index of the unit behind it.
bool find_occurrence(const uint8_t* window, uint32_t left, const CHAR16* option, int option_bytes,
                     uint32_t option_units, uint32_t* after) {
    for (uint32_t k = 0; k + option_units < left; ++k) {
        if (memcmp(window + 2 * k, option, static_cast<size_t>(option_bytes)) == 0) {
            *after = k + option_units;
            return true;
        }
    }
    return false;
}

// Pages for total bytes at or below the limits: the soft limit first when it
// lies below the hard one, the hard limit when that runs out of memory.
EFI_STATUS alloc_run(uint32_t total, uint32_t* address, uint32_t soft_limit, uint32_t hard_limit) {
    if (soft_limit < hard_limit) {
        EFI_STATUS status = alloc_pages_below(total, address, soft_limit);
        if (status != EFI_OUT_OF_RESOURCES) {
            return status;
        }
    }
    return alloc_pages_below(total, address, hard_limit);
}

}  // namespace

void load_options_hook(const void** options, uint32_t* options_size) {
    (void)options;
    (void)options_size;
}

EFI_STATUS load_files_named_by_option(const EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option,
                                      int option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                      uint32_t* out_address, uint32_t* out_size) {
    if (out_address == nullptr || out_size == nullptr) {
        return EFI_INVALID_PARAMETER;
    }

    const void* options = image->LoadOptions;
    uint32_t options_size = image->LoadOptionsSize;
    load_options_hook(&options, &options_size);

    // The search window: units left from window; an odd last byte is no unit.
    const uint8_t* window = static_cast<const uint8_t*>(options);
    uint32_t left = options != nullptr ? options_size / 2 : 0;
    const uint32_t option_units = static_cast<uint32_t>(option_bytes) / 2;

    // The run of pages holds ceil(total / 4096) pages; whatever it holds is
    // given back on every failure.
    uint32_t total = 0;
    pages_owner buffer;
    file_info_record record;
    CHAR16* name = record.name;

    for (;;) {
        // The next occurrence, followed by at least one unit.
        uint32_t at = 0;
        if (!find_occurrence(window, left, option, option_bytes, option_units, &at)) {
            break;
        }

        // Separators between the option and the name.
        while (at < left && (unit_at(window, at) == u'\\' || unit_at(window, at) == u'/')) {
            ++at;
        }

        // The name: up to a NUL, blank or line feed (consumed, not copied),
        // the end of the window, or 255 units. The next search starts behind it.
        uint32_t length = 0;
        while (at < left && length < NAME_UNITS - 1) {
            uint16_t unit = unit_at(window, at);
            ++at;
            if (unit == 0 || unit == u' ' || unit == u'\n') {
                break;
            }
            name[length++] = unit;
        }
        name[length] = 0;
        window += 2 * at;
        left -= at;

        // The volume: the one the name names as a device path, else the
        // image's own.
        EFI_FILE_PROTOCOL* opened = nullptr;
        EFI_STATUS status = open_volume_of_text(name, &opened);
        if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED) {
            status = open_image_volume(image, &opened);
        }
        if (status != EFI_SUCCESS) {
            return status;
        }
        file_closer root(opened);

        for (CHAR16* c = name; *c != 0; ++c) {
            if (*c == u'/') {
                *c = u'\\';
            }
        }

        opened = nullptr;
        status = root.get()->Open(root.get(), &opened, name, EFI_FILE_MODE_READ, 0);
        if (status != EFI_SUCCESS) {
            console_printf(MSG_ERR "ERROR: Failed to open file: %ls\n", name);
            return status;
        }
        file_closer file(opened);

        EFI_GUID info_guid = EFI_FILE_INFO_GUID;
        UINTN info_size = sizeof(record);
        status = file.get()->GetInfo(file.get(), &info_guid, &info_size, &record);
        if (status != EFI_SUCCESS) {
            console_printf(MSG_ERR "ERROR: Failed to get file info\n");
            return status;
        }
        // An answer shorter than the fixed part leaves the size and the
        // attribute unwritten: what the record holds there is not this
        // file's (after a file, it is the last file's).
        if (info_size < EFI_FILE_INFO_NAME_OFFSET) {
            console_printf(MSG_ERR "ERROR: Failed to get file info\n");
            return EFI_LOAD_ERROR;
        }
        // A folder opens like a file, but what Read gives from it is a list
        // of entries, not data (and some file drivers fault on a Read sized
        // by its FileSize): it is refused like a name that names nothing.
        if ((file_attribute_of(record) & EFI_FILE_DIRECTORY) != 0) {
            console_printf(MSG_ERR "ERROR: Not a file: %ls\n", name);
            return EFI_NOT_FOUND;
        }

        // Sizes are 32-bit here: refuse a file that does not fit rather than
        // load a truncated or wrapped amount.
        uint64_t file_size = file_size_of(record);
        uint32_t size = static_cast<uint32_t>(file_size);
        uint32_t new_total = total + size;
        if ((file_size >> 32) != 0 || new_total < total) {
            console_printf(MSG_ERR "ERROR: File too large\n");
            return EFI_BAD_BUFFER_SIZE;
        }

        // A larger run when the file needs more pages: what is loaded so far
        // moves to its start and the old run is given back.
        if (pages_for_size(new_total) > pages_for_size(total)) {
            uint32_t new_address = 0;
            status = alloc_run(new_total, &new_address, soft_limit, hard_limit);
            if (status != EFI_SUCCESS) {
                console_printf(MSG_ERR "ERROR: Failed to allocate memory for files\n");
                return status;
            }
            if (total != 0) {
                memcpy(address_to_pointer(new_address), address_to_pointer(buffer.address()), total);
            }
            buffer.adopt(new_address, new_total);
        }

        // Read until the whole size has arrived. A Read that delivers nothing
        // (or claims more than it was asked for) would never finish the file.
        uint8_t* destination = address_to_pointer(buffer.address()) + total;
        uint32_t missing = size;
        while (missing != 0) {
            UINTN count = missing;
            status = file.get()->Read(file.get(), &count, destination);
            if (status == EFI_SUCCESS && (count == 0 || count > missing)) {
                status = EFI_LOAD_ERROR;
            }
            if (status != EFI_SUCCESS) {
                console_printf(MSG_ERR "ERROR: Failed to read file\n");
                return status;
            }
            destination += count;
            missing -= count;
        }

        file.reset();
        root.reset();
        total = new_total;
    }

    *out_address = buffer.address();
    *out_size = total;
    buffer.release();
    return total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}

bool option_names_a_file(const EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option, int option_bytes) {
    const void* options = image->LoadOptions;
    uint32_t options_size = image->LoadOptionsSize;
    load_options_hook(&options, &options_size);
    uint32_t after = 0;
    return options != nullptr && find_occurrence(static_cast<const uint8_t*>(options), options_size / 2, option,
                                                 option_bytes, static_cast<uint32_t>(option_bytes) / 2, &after);
}
