#include "config_table.h"

void* find_config_table(EFI_GUID guid) {
    const uint8_t* wanted = reinterpret_cast<const uint8_t*>(&guid);
    UINTN entries = system_table_ptr->NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* table = system_table_ptr->ConfigurationTable;
    for (UINTN i = 0; i < entries; ++i) {
        const uint8_t* have = reinterpret_cast<const uint8_t*>(&table[i].VendorGuid);
        int k = 0;
        while (k < 16 && have[k] == wanted[k]) {
            ++k;
        }
        if (k == 16) {
            return table[i].VendorTable;
        }
    }
    return nullptr;
}
