// Files named in the load options ("dtb=", "initrd="), read back to back into
// one run of pages below an address limit.
#pragma once

#include <stdint.h>

#include "uefi_services.h"

// The firmware's device-path-from-text converter, found by the first
// successful LocateProtocol and kept for every later name and call; NULL
// until then (a failed look-up is tried again for the next name). Defined
// in file_loader.cpp.
[[gnu::visibility("hidden")]] extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* text_to_path_protocol;

// Searches the UTF-16 load options of image (not NULL) for every occurrence
// of option (option_bytes bytes, no terminator), opens each file named after
// one and reads them, in order and without padding, into one run of
// EfiLoaderData pages at or below the limits (the soft limit is tried first
// when it lies below the hard limit). A name is first taken as a device-path
// text naming a volume and a file on it; a name that names no volume is
// opened on the image's own volume.
// EFI_SUCCESS: *out_address / *out_size hold the run and the bytes loaded;
// the run belongs to the caller (free_pages_of_size(size, address)).
// EFI_NOT_READY: nothing loaded, both outputs 0, no pages held.
// EFI_INVALID_PARAMETER: an output pointer is NULL (nothing done).
// Any other status: a file could not be loaded, after the message; outputs
// not written, every page of this call given back. Among them: a file of
// 4 GiB or more, or one that would carry the total past 4 GiB, is refused
// with EFI_BAD_BUFFER_SIZE; a Read that delivers no byte (or more than it
// was asked for) before the file is complete fails with EFI_LOAD_ERROR, and
// so does a GetInfo answer shorter than EFI_FILE_INFO's fixed part; a
// name that opens a directory is refused with EFI_NOT_FOUND, after the
// message "ERROR: Not a file: NAME".
EFI_STATUS load_files_named_by_option(const EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option,
                                      int option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                      uint32_t* out_address, uint32_t* out_size);

// Whether the load options hold an occurrence of option that names a file
// (at least one unit follows it), searched as load_files_named_by_option
// searches: with EFI_NOT_READY from the loader, it tells the files named
// were all empty from no file named at all.
bool option_names_a_file(const EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option, int option_bytes);

// Sees the loader's own copies of LoadOptions and LoadOptionsSize before the
// search; changes nothing.
void load_options_hook(const void** options, uint32_t* options_size);
