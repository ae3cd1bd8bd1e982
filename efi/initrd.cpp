// The initial RAM disk. A loader that started this image may offer the RAM
// disk through LoadFile2 on a fixed vendor media path; what comes that way is
// measured into PCR 9. Only when nobody offers the path are the "initrd="
// files of the load options read instead (not measured). Either way the pages
// and the table that points at them go to the kernel.
#include "initrd.h"

#include "cmdline.h"
#include "console.h"
#include "file_loader.h"
#include "message_level.h"
#include "owners.h"
#include "pages.h"
#include "tpm.h"

namespace {

// The vendor media node with the initrd GUID, then the end of the path:
// 24 bytes, the layout LocateDevicePath matches against.
struct initrd_media_device_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_media_device_path) == 24);

// The vendor media device path whose LoadFile2 provider serves the initial RAM disk.
constexpr initrd_media_device_path initrd_media_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, VELNO_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

// The option that names initial-RAM-disk files, and its size without the NUL.
const CHAR16 INITRD_OPTION[] = u"initrd=";
constexpr int INITRD_OPTION_BYTES = 14;
static_assert(sizeof(INITRD_OPTION) == INITRD_OPTION_BYTES + sizeof(CHAR16));

EFI_STATUS report_failure(EFI_STATUS status) {
    console_printf(MSG_ERR "ERROR: Failed to load initrd: 0x%lx\n", static_cast<unsigned long>(status));
    return status;
}

// The provider of the media path: its LoadFile2 interface and the nodes of
// the path behind the part it claimed. The status of the first failing
// lookup otherwise (EFI_NOT_FOUND: nobody offers the path).
EFI_STATUS find_provider(EFI_LOAD_FILE2_PROTOCOL** load_file, EFI_DEVICE_PATH_PROTOCOL** remaining) {
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    EFI_GUID guid = EFI_LOAD_FILE2_PROTOCOL_GUID;
    EFI_DEVICE_PATH_PROTOCOL* path =
        const_cast<EFI_DEVICE_PATH_PROTOCOL*>(&initrd_media_path.vendor.Header);
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = bs->LocateDevicePath(&guid, &path, &handle);
    if (status != EFI_SUCCESS) {
        return status;
    }
    void* interface = nullptr;
    guid = EFI_LOAD_FILE2_PROTOCOL_GUID;
    status = bs->HandleProtocol(handle, &guid, &interface);
    if (status != EFI_SUCCESS) {
        return status;
    }
    if (interface == nullptr) {
        return EFI_NOT_FOUND;
    }
    *load_file = static_cast<EFI_LOAD_FILE2_PROTOCOL*>(interface);
    *remaining = path;
    return EFI_SUCCESS;
}

// Asks the provider for the RAM disk's size, takes pages for it at or below
// hard_limit and has the provider fill them. On success pages holds the run
// and *size the bytes the provider delivered; otherwise the message has been
// printed and nothing is held.
EFI_STATUS load_from_provider(EFI_LOAD_FILE2_PROTOCOL* load_file, EFI_DEVICE_PATH_PROTOCOL* remaining,
                              uint32_t hard_limit, pages_owner& pages, uint32_t* size) {
    UINTN wanted = 0;
    EFI_STATUS status = load_file->LoadFile(load_file, remaining, 0, &wanted, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) {
        report_failure(EFI_LOAD_ERROR);
        return EFI_LOAD_ERROR;
    }
    uint32_t allocated = static_cast<uint32_t>(wanted);
    uint32_t base = 0;
    // Every allocation failure is reported here, EFI_NOT_FOUND (no pages at
    // or below the limit) included: the provider exists, so this must not
    // turn into a silent fall-back to the "initrd=" files.
    status = alloc_pages_below(allocated, &base, hard_limit);
    if (status != EFI_SUCCESS) {
        return report_failure(status);
    }
    // Given back, on failure, with the size they were taken for: a failing
    // LoadFile may leave anything in its size argument.
    pages.adopt(base, allocated);
    UINTN delivered = allocated;
    status = load_file->LoadFile(load_file, remaining, 0, &delivered,
                                 reinterpret_cast<void*>(static_cast<uintptr_t>(base)));
    // A provider that claims to have written more than the buffer it was
    // given would have the kernel (and the measurement) read past the pages.
    if (status != EFI_SUCCESS || delivered > allocated) {
        pages.reset();
        report_failure(EFI_LOAD_ERROR);
        return EFI_LOAD_ERROR;
    }
    *size = static_cast<uint32_t>(delivered);
    return EFI_SUCCESS;
}

// Installs initrd_table for the RAM disk that pages holds (size bytes). On
// success the pages and the table belong to the kernel.
EFI_STATUS publish_initrd_table(pages_owner& pages, uint32_t size, initrd_table** out_table,
                                uint32_t* out_run_bytes) {
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    pool_owner table;
    EFI_STATUS status = table.allocate(EfiLoaderData, sizeof(initrd_table));
    if (status != EFI_SUCCESS) {
        pages.reset();
        return report_failure(status);
    }
    initrd_table* record = table.as<initrd_table>();
    record->base = pages.address();
    record->size = size;
    EFI_GUID guid = VELNO_EFI_INITRD_MEDIA_GUID;
    status = bs->InstallConfigurationTable(&guid, record);
    if (status != EFI_SUCCESS) {
        table.reset();
        pages.reset();
        return report_failure(status);
    }
    if (out_table != nullptr) {
        *out_table = record;
    }
    if (out_run_bytes != nullptr) {
        *out_run_bytes = pages.size();
    }
    table.release();
    pages.release();
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_initial_ramdisk(const EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t soft_limit,
                                uint32_t hard_limit, initrd_table** out_table, uint32_t* out_run_bytes) {
    if (flag_noinitrd != 0) {
        return EFI_SUCCESS;
    }
    pages_owner pages;
    uint32_t size = 0;
    EFI_LOAD_FILE2_PROTOCOL* load_file = nullptr;
    EFI_DEVICE_PATH_PROTOCOL* remaining = nullptr;
    EFI_STATUS status = find_provider(&load_file, &remaining);
    if (status == EFI_SUCCESS) {
        status = load_from_provider(load_file, remaining, hard_limit, pages, &size);
        if (status != EFI_SUCCESS) {
            return status;
        }
        console_printf(MSG_INFO "Loaded initrd from VELNO_EFI_INITRD_MEDIA_GUID device path\n");
        if (size != 0 && tpm_measure_range(pages.address(), size, TAGGED_EVENT_INITRD) == EFI_SUCCESS) {
            console_printf(MSG_INFO "Measured initrd data into PCR 9\n");
        }
    } else if (status != EFI_NOT_FOUND) {
        return report_failure(status);
    } else if (image == nullptr) {
        return EFI_SUCCESS;
    } else {
        uint32_t base = 0;
        status = load_files_named_by_option(image, INITRD_OPTION, INITRD_OPTION_BYTES, soft_limit,
                                            hard_limit, &base, &size);
        if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED) {
            return EFI_SUCCESS;
        }
        if (status != EFI_SUCCESS) {
            return report_failure(status);
        }
        pages.adopt(base, size);
        console_printf(MSG_INFO "Loaded initrd from command line option\n");
    }
    return publish_initrd_table(pages, size, out_table, out_run_bytes);
}

void initrd_table_release(initrd_table* table, uint32_t run_bytes) {
    if (table == nullptr) {
        return;
    }
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    EFI_GUID guid = VELNO_EFI_INITRD_MEDIA_GUID;
    // A table the firmware keeps must keep what it points at.
    if (bs->InstallConfigurationTable(&guid, nullptr) != EFI_SUCCESS) {
        return;
    }
    free_pages_of_size(run_bytes, table->base);
    bs->FreePool(table);
}
