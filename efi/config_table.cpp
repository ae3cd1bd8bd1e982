/*
 * A linear walk over the system table's entries; what the returned pointer leads to is not checked
 * here.
 */
#include "config_table.h"

void* find_config_table(EFI_GUID guid) {
    UINTN entries = system_table_ptr->NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* table = system_table_ptr->ConfigurationTable;
    for (UINTN i = 0; i < entries; ++i) {
        if (efi_guid_equal(table[i].VendorGuid, guid)) {
            return table[i].VendorTable;
        }
    }
    return nullptr;
}
