// Memory attributes of a loaded image through the firmware's memory-attribute
// protocol, and moving an image into fresh pages.
#pragma once

#include <stdint.h>

#include "uefi_services.h"

// Makes the image [base, base + size) read-only and executable over its first
// code_size bytes and non-executable after them. A code size beyond the image
// is cut to the image. Without the protocol nothing happens; a failing service
// gives its warning and ends the routine.
void protect_image_regions(uint32_t base, uint32_t size, uint32_t code_size);

// Copies image_size bytes of the image at *image_address into fresh
// EfiLoaderData pages for alloc_size bytes at preferred_address, or else at the
// lowest fit (alignment, at or above min_address), and stores the new address.
// EFI_INVALID_PARAMETER for a NULL image_address, an image_size of 0 or above
// alloc_size. The old copy is not freed; on failure *image_address is kept.
EFI_STATUS move_image_to_usable(uint32_t* image_address, uint32_t image_size, uint32_t alloc_size,
                                uint32_t preferred_address, uint32_t alignment,
                                uint32_t min_address);
