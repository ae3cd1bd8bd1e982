// Lookup in the firmware's configuration tables.
#pragma once

#include "uefi_services.h"

// The VendorTable of the first entry whose GUID equals guid, or NULL.
void* find_config_table(EFI_GUID guid);
