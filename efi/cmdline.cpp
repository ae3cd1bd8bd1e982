// Load options to command line: a length walk over the UTF-16 units (which
// also finds where a too-long line is cut), then one conversion by the
// formatter, which writes at most that many bytes and never splits a
// character. Options: one pass over a copy of the line, token by token.
#include "cmdline.h"

#include <stddef.h>
#include <string.h>

#include "cmdline_tokens.h"
#include "console.h"
#include "format.h"
#include "tpm.h"
#include "utf.h"
#include "video.h"
#include "word_ops.h"

[[gnu::section(".data")]] uint8_t flag_nokaslr = 1;
[[gnu::section(".data")]] uint8_t flag_cleared_by_efi = 0;
[[gnu::section(".data")]] uint8_t flag_noinitrd = 0;
[[gnu::section(".data")]] uint8_t flag_nochunk = 0;
[[gnu::section(".data")]] uint8_t flag_novamap = 0;
[[gnu::section(".data")]] uint8_t flag_pci_dma_off = 0;

namespace {

constexpr uint32_t LINE_LIMIT = 1024;  // bytes of UTF-8, the NUL included

// UTF-8 bytes of the options up to their end, a NUL or a line feed; a line
// that reaches the limit is cut at its last unquoted blank.
uint32_t command_line_length(const CHAR16* options, uint32_t units, bool* too_long) {
    uint32_t count = 0;
    uint32_t cut = 0;
    bool quoted = false;
    *too_long = false;
    for (uint32_t i = 0; i < units; ++i) {
        uint32_t u = options[i];
        if (u == 0x0000 || u == 0x000a) {
            break;
        }
        if (u == '"') {
            quoted = !quoted;
            count += 1;
        } else if (u < 0x80) {
            if (!quoted && is_blank_char(static_cast<char>(u))) {
                cut = count;
            }
            count += 1;
        } else if (u < 0x800) {
            count += 2;
        } else if (is_high_surrogate(u)) {
            if (i + 1 == units) {
                // A high surrogate that ends the options is dropped.
            } else if (is_low_surrogate(options[i + 1])) {
                count += 4;
                ++i;
            } else {
                count += 3;
            }
        } else {
            count += 3;
        }
        if (count >= LINE_LIMIT) {
            *too_long = true;
            return cut;
        }
    }
    return count;
}

void apply_option(const char* param, const char* value) {
    if (strcmp(param, "nokaslr") == 0) {
        flag_nokaslr = 1;
    } else if (strcmp(param, "quiet") == 0) {
        log_threshold = 4;
    } else if (strcmp(param, "noinitrd") == 0) {
        flag_noinitrd = 1;
    } else if (strcmp(param, "efi") == 0 && value != nullptr) {
        flag_nochunk = option_list_contains(value, "nochunk") ? 1 : 0;
        flag_novamap |= option_list_contains(value, "novamap") ? 1 : 0;
        flag_cleared_by_efi = 0;
        if (option_list_contains(value, "disable_early_pci_dma")) {
            flag_pci_dma_off = 1;
        }
        if (option_list_contains(value, "no_disable_early_pci_dma")) {
            flag_pci_dma_off = 0;
        }
        if (option_list_contains(value, "debug")) {
            log_threshold = 10;
        }
    } else if (strcmp(param, "video") == 0 && value != nullptr && text_has_prefix(value, "efifb:")) {
        parse_video_mode_request(value + 6);
    }
}

}  // namespace

char* load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image, uint32_t* out_size) {
    const CHAR16* options = static_cast<const CHAR16*>(loaded_image->LoadOptions);
    uint32_t options_size = loaded_image->LoadOptionsSize;
    if (options_size != 0 && options != nullptr) {
        // The result does not matter: without a TPM nothing is measured.
        tpm_measure_range(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(options)), options_size,
                          TAGGED_EVENT_LOAD_OPTIONS);
    }
    uint32_t length = 0;
    if (options != nullptr && options_size >= 2) {
        bool too_long = false;
        length = command_line_length(options, options_size / 2, &too_long);
        if (too_long) {
            console_printf(MSG_ERR "ERROR: Command line is too long: truncated to %d bytes\n",
                           static_cast<int>(length));
        }
    }
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    void* buffer = nullptr;
    if (bs->AllocatePool(EfiLoaderData, length + 1, &buffer) != EFI_SUCCESS) {
        return nullptr;
    }
    char* line = static_cast<char*>(buffer);
    // With no options the format's precision 0 writes nothing, not "(null)".
    format_text(line, length + 1, "%.*ls", static_cast<int>(length), options);
    *out_size = length + 1;
    return line;
}

EFI_STATUS parse_boot_options(const char* command_line) {
    if (command_line == nullptr) {
        return EFI_SUCCESS;
    }
    size_t n = bounded_length(command_line, LINE_LIMIT - 1);
    EFI_BOOT_SERVICES* bs = system_table_ptr->BootServices;
    void* buffer = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiLoaderData, n + 1, &buffer);
    if (status != EFI_SUCCESS) {
        return status;
    }
    char* copy = static_cast<char*>(buffer);
    memcpy(copy, command_line, n);
    copy[n] = '\0';
    char* cursor = skip_blanks(copy);
    while (*cursor != '\0') {
        char* param = nullptr;
        char* value = nullptr;
        cursor = split_param_value(cursor, &param, &value);
        if (strcmp(param, "--") == 0 && value == nullptr) {
            break;
        }
        apply_option(param, value);
    }
    bs->FreePool(copy);
    return EFI_SUCCESS;
}

uint8_t query_unset_option_flag() { return flag_cleared_by_efi == 0 ? 1 : 0; }
