/*
 * Copies a loaded image into newly allocated pages and sets the access attributes of an image's
 * code and data parts. The two routines share no state and work on 32-bit addresses. Moving
 * reports failure to its caller, while protecting returns nothing and only warns. Attributes
 * belong to the address range, so protection has to be applied to the address the image finally
 * has.
 */
#include "image_protect.h"

#include "console.h"
#include "message_level.h"
#include "pages.h"

void protect_image_regions(uint32_t base, uint32_t size, uint32_t code_size) {
    EFI_GUID guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
    void* interface = nullptr;
    system_table_ptr->BootServices->LocateProtocol(&guid, nullptr, &interface);
    EFI_MEMORY_ATTRIBUTE_PROTOCOL* memattr = static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL*>(interface);
    if (memattr == nullptr) {
        return;
    }
    // Attributes are changed only inside the image.
    if (code_size > size) {
        // Also keeps size - code_size below from wrapping to a huge length.
        code_size = size;
    }
    UINT64 attributes = 0;
    // Read before anything is changed, because the original execute-disable bit decides which of
    // the two parts still needs work.
    EFI_STATUS status = memattr->GetMemoryAttributes(memattr, base, size, &attributes);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_WARN "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n",
                       static_cast<unsigned long>(status));
        return;
    }
    // Write access goes first: if this fails, the routine ends before execution is allowed on code
    // that may still be writable.
    status = memattr->SetMemoryAttributes(memattr, base, code_size, EFI_MEMORY_RO);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_WARN "WARNING: Failed to remap code region read-only\n");
        return;
    }
    if ((attributes & EFI_MEMORY_XP) != 0) {
        // The data part keeps the non-executable attribute the whole image had.
        status = memattr->ClearMemoryAttributes(memattr, base, code_size, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS) {
            console_printf(MSG_WARN "WARNING: Failed to remap code region executable\n");
        }
        return;
    }
    // An empty range is not a valid argument for SetMemoryAttributes and would only bring up the
    // warning.
    if (size == code_size) {
        return;  // no data part
    }
    // With size 0x5000 and code_size 0x2000 this covers 0x3000 bytes from base + 0x2000. The sum
    // is made in 64 bits so that it cannot wrap at 4 GiB.
    status = memattr->SetMemoryAttributes(memattr, static_cast<uint64_t>(base) + code_size,
                                          size - code_size, EFI_MEMORY_XP);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_WARN "WARNING: Failed to remap data region non-executable\n");
    }
}

EFI_STATUS move_image_to_usable(uint32_t* image_address, uint32_t image_size, uint32_t alloc_size,
                                uint32_t preferred_address, uint32_t alignment,
                                uint32_t min_address) {
    // Tested before any allocation; image_size <= alloc_size is what keeps the copy inside the new
    // pages.
    if (image_address == nullptr || image_size == 0 || image_size > alloc_size) {
        return EFI_INVALID_PARAMETER;
    }
    EFI_PHYSICAL_ADDRESS where = preferred_address;
    uint32_t new_address = 0;
    EFI_STATUS status = system_table_ptr->BootServices->AllocatePages(
        AllocateAddress, EfiLoaderData, pages_for_size(alloc_size), &where);
    // AllocateAddress gives exactly the requested pages or fails, so the preferred address can be
    // taken as it is.
    if (status == EFI_SUCCESS) {
        new_address = preferred_address;
    } else {
        status = alloc_lowest_fit(alloc_size, alignment, &new_address, min_address);
        if (status != EFI_SUCCESS) {
            console_printf(MSG_ERR "ERROR: Failed to allocate usable memory for kernel.\n");
            return status;
        }
    }
    // Only image_size bytes are written; the rest of the alloc_size bytes keeps whatever the pages
    // held, and nothing here clears it.
    __builtin_memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(new_address)),
                     reinterpret_cast<const void*>(static_cast<uintptr_t>(*image_address)),
                     image_size);
    *image_address = new_address;
    return EFI_SUCCESS;
}
