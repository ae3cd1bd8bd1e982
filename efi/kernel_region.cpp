/*
 * Carves the kernel's place out of one larger page allocation. The size check comes first, so a
 * refusal leaves nothing to undo; then alloc_lowest_fit supplies the block, and the surplus pages
 * on either side of the kept region go back to the firmware. The outputs are written only after
 * that, and the kept pages then belong to the caller.
 */
#include "kernel_region.h"

#include "console.h"
#include "image_layout.h"
#include "pages.h"
#include "payload.h"

namespace {

constexpr uint32_t ALIGN_2M = 0x200000u;

}  // namespace

uint32_t unpacked_kernel_size() { return read_size_word(unpacked_size_word); }

EFI_STATUS reserve_kernel_region(uint32_t* kernel_address, uint32_t* image_size, uint32_t* reserve_address,
                                 uint32_t* reserve_size) {
    // The boot wrapper writes exactly the size word's bytes from the kernel
    // address; past the kept region lies memory the firmware owns.
    const uint32_t kernel_size = unpacked_kernel_size();
    if (kernel_size > KERNEL_REGION_KERNEL_ROOM) {
        console_printf(MSG_ERR "ERROR: Kernel of 0x%x bytes does not fit in the 0x%x bytes of the kernel region\n",
                       kernel_size, KERNEL_REGION_KERNEL_ROOM);
        return EFI_BAD_BUFFER_SIZE;
    }

    uint32_t a = 0;
    EFI_STATUS status = alloc_lowest_fit(KERNEL_REGION_ALLOC_SIZE, EFI_PAGE_SIZE, &a, 0);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    uint32_t base;
    // The kept region starts 0x3000 above the base, so a block that begins no further than that
    // past a boundary can still use it: 0x203000 gives base 0x200000, while 0x204000 moves up to
    // 0x400000.
    if ((a & (ALIGN_2M - 1)) <= KERNEL_REGION_BASE_OFFSET) {
        base = a & ~(ALIGN_2M - 1);
    } else {
        base = (a + ALIGN_2M - 1) & ~(ALIGN_2M - 1);
        console_printf(MSG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                       static_cast<unsigned long>(a), static_cast<unsigned long>(base));
    }
    const uint32_t reserve = base + KERNEL_REGION_BASE_OFFSET;
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    if (reserve > a) {
        bs->FreePages(a, (reserve - a) >> EFI_PAGE_SHIFT);
    }
    const uint32_t kept_end = reserve + KERNEL_REGION_SIZE;
    // The tail is never empty: in the tightest case, a at 0x4000 past a boundary, kept_end is a +
    // 0x21ff000 and one page remains.
    bs->FreePages(kept_end, (a + KERNEL_REGION_ALLOC_SIZE - kept_end) >> EFI_PAGE_SHIFT);

    *kernel_address = base + KERNEL_ENTRY_OFFSET;
    *image_size = 0;
    *reserve_address = reserve;
    *reserve_size = KERNEL_REGION_SIZE;
    console_printf(MSG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
                   static_cast<unsigned long>(base + KERNEL_ENTRY_OFFSET), static_cast<unsigned long>(reserve));
    return EFI_SUCCESS;
}
