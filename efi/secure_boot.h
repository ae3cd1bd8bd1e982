// Whether UEFI Secure Boot is in force, from the firmware's variables.
#pragma once

enum secure_boot_state : int {
    SECURE_BOOT_UNKNOWN = 1,   // "SecureBoot" could not be read
    SECURE_BOOT_DISABLED = 2,
    SECURE_BOOT_ENABLED = 3,
};

// Reads "SecureBoot", "SetupMode" and the volatile "MokSBStateRT". Secure Boot
// is off when "SecureBoot" is absent or 0, "SetupMode" is 1, or a volatile
// "MokSBStateRT" is 1; an unreadable "SecureBoot" gives SECURE_BOOT_UNKNOWN
// after an error message, which callers treat as enabled.
secure_boot_state query_secure_boot_state();
