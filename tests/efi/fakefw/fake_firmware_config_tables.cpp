// The fake firmware's configuration tables, and the array the system table
// points to, copied afresh after every change.
#include "fake_firmware_internal.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace fakefw {

namespace {
using I = fake_firmware::impl;

// Keeps the GUID-to-pointer list behind InstallConfigurationTable and shows it to the code under
// test through the system table. The service looks the GUID up in config_, then replaces, removes
// or appends, and sync_config_array publishes the result as a new array. A successful change
// through the service also raises map_key_, so an ExitBootServices with an earlier key fails.
// Preinstalling bypasses the dispatcher: no count, no log entry, no key change.
EFI_STATUS EFIAPI s_install_configuration_table(EFI_GUID* g, VOID* table) {
    return I::run(svc::InstallConfigurationTable, {u(g), u(table)}, [=](fake_firmware& f) {
        if (g == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        for (auto it = f.config_.begin(); it != f.config_.end(); ++it) {
            if (efi_guid_equal(it->VendorGuid, *g)) {
                // A null table means removal; the erase invalidates the iterator, which is not
                // used again before the return.
                if (table == nullptr) {
                    f.config_.erase(it);
                } else {
                    it->VendorTable = table;
                }
                f.sync_config_array();
                ++f.map_key_;
                return EFI_SUCCESS;
            }
        }
        if (table == nullptr) {
            return EFI_NOT_FOUND;
        }
        f.config_.push_back(EFI_CONFIGURATION_TABLE{*g, table});
        f.sync_config_array();
        ++f.map_key_;
        return EFI_SUCCESS;
    });
}

}  // namespace

void fake_firmware::impl::wire_config_table_services(fake_firmware& f) {
    f.bs_.InstallConfigurationTable = s_install_configuration_table;
}

void fake_firmware::sync_config_array() {
    if (!config_arrays_.empty()) {
        // The old array stays owned by config_arrays_ but is retired, so callers must reread
        // st_.ConfigurationTable after a change. Once the list has become empty, the next change
        // retires the same array a second time.
        config_arrays_.back()->retire();
    }
    st_.NumberOfTableEntries = static_cast<UINTN>(config_.size());
    st_.ConfigurationTable = nullptr;
    if (!config_.empty()) {
        config_arrays_.push_back(std::make_unique<test_support::guarded_bytes>(
            config_.data(), config_.size() * sizeof(EFI_CONFIGURATION_TABLE), alignof(EFI_CONFIGURATION_TABLE)));
        st_.ConfigurationTable = reinterpret_cast<EFI_CONFIGURATION_TABLE*>(config_arrays_.back()->data());
    }
    // Last, since the CRC has to see the new count and pointer.
    update_crc();
}

const std::vector<installed_table> fake_firmware::config_tables() const {
    std::vector<installed_table> out;
    for (const EFI_CONFIGURATION_TABLE& t : config_) {
        out.push_back(installed_table{t.VendorGuid, t.VendorTable});
    }
    return out;
}

VOID* fake_firmware::find_config_table(const EFI_GUID& guid) const {
    for (const EFI_CONFIGURATION_TABLE& t : config_) {
        if (efi_guid_equal(t.VendorGuid, guid)) {
            return t.VendorTable;
        }
    }
    return nullptr;
}

void fake_firmware::preinstall_config_table(const EFI_GUID& guid, VOID* table) {
    for (EFI_CONFIGURATION_TABLE& t : config_) {
        if (efi_guid_equal(t.VendorGuid, guid)) {
            // Unlike the service, a null table is stored here as an entry, not taken as a removal.
            t.VendorTable = table;
            sync_config_array();
            return;
        }
    }
    // Stops the test instead of letting push_back reallocate config_.
    if (config_.size() == config_.capacity()) {
        fprintf(stderr, "fake firmware: configuration table array full\n");
        abort();
    }
    config_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
    sync_config_array();
}

}  // namespace fakefw
