#include "secure_boot.h"

#include "console.h"
#include "message_level.h"
#include "uefi_services.h"

namespace {

const CHAR16 SECURE_BOOT_VARIABLE[] = u"SecureBoot";
const CHAR16 SETUP_MODE_VARIABLE[] = u"SetupMode";
const CHAR16 MOK_STATE_VARIABLE[] = u"MokSBStateRT";

// One byte of a variable; the data size is set to 1 afresh for every read.
EFI_STATUS read_byte_variable(const CHAR16* name, const EFI_GUID& vendor, UINT32* attributes,
                              uint8_t* value) {
    EFI_GUID guid = vendor;
    UINTN size = 1;
    return system_table_ptr->RuntimeServices->GetVariable(const_cast<CHAR16*>(name), &guid,
                                                          attributes, &size, value);
}

}  // namespace

secure_boot_state query_secure_boot_state() {
    uint8_t secure_boot = 0;
    EFI_STATUS status = read_byte_variable(SECURE_BOOT_VARIABLE, EFI_GLOBAL_VARIABLE, nullptr,
                                           &secure_boot);
    if (status == EFI_NOT_FOUND) {
        return SECURE_BOOT_DISABLED;
    }
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNKNOWN;
    }

    // A failed read of "SetupMode" leaves its byte 0.
    uint8_t setup_mode = 0;
    read_byte_variable(SETUP_MODE_VARIABLE, EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1) {
        return SECURE_BOOT_DISABLED;
    }

    // Only a volatile "MokSBStateRT" counts: a non-volatile variable of that
    // name could have been planted from the running system.
    uint8_t mok_state = 0;
    UINT32 attributes = 0;
    status = read_byte_variable(MOK_STATE_VARIABLE, MOK_STATE_VENDOR_GUID, &attributes, &mok_state);
    if (status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1) {
        return SECURE_BOOT_DISABLED;
    }

    console_printf(MSG_INFO "UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}
