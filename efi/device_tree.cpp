#include "device_tree.h"

#include <libfdt.h>
#include <string.h>

#include "cmdline.h"
#include "config_table.h"
#include "console.h"
#include "cpu_state.h"
#include "exit_boot.h"
#include "file_loader.h"
#include "handover.h"
#include "owners.h"
#include "pages.h"
#include "secure_boot.h"
#include "stack_guard.h"

namespace {

// The option that names a device-tree file, and its size without the NUL.
const CHAR16 DTB_OPTION[] = u"dtb=";
// Four UTF-16 units of two bytes each.
constexpr int DTB_OPTION_BYTES = 8;
constexpr uint32_t NO_LIMIT = 0xffffffffu;

const char ERROR_CONSTRUCT_TREE[] = MSG_ERR "ERROR: Unable to construct new device tree.\n";
const char ERROR_UPDATE_AND_EXIT[] = MSG_ERR "ERROR: Failed to update FDT and exit boot services\n";

// The library's stack-protected routines read their canary through a slot
// that holds a link-time address until it is set to the run-time one.
void prepare_libfdt() { fix_stack_guard_slot(); }

// Copies (or creates) the tree in new_tree, empties its reservation block and
// writes the command line and the UEFI placeholders under /chosen. A tree
// from_file is checked whole before it is used.
bool build_tree(void* new_tree, const void* old_tree, uint32_t old_size, bool from_file, const char* command_line) {
    if (old_tree != nullptr) {
        if (fdt_check_header(old_tree) != 0) {
            console_printf(MSG_ERR "ERROR: Device Tree header not valid!\n");
            return false;
        }
        if (old_size != 0 && old_size < read_be32(static_cast<const uint8_t*>(old_tree) + 4)) {
            console_printf(MSG_ERR "ERROR: Truncated device tree! foo!\n");
            return false;
        }
        // A tree from a file is untrusted beyond its header: a broken
        // structure block (an unknown token, a name outside the strings
        // block, nodes that do not nest) would be copied as it is and reach
        // the kernel. The firmware's tree is taken as it comes.
        if (from_file && fdt_check_full(old_tree, old_size) != 0) {
            console_printf(MSG_ERR "ERROR: Device Tree structure not valid!\n");
            return false;
        }
        if (fdt_open_into(old_tree, new_tree, NEW_TREE_SIZE) != 0) {
            return false;
        }
    } else {
        if (fdt_create_empty_tree(new_tree, NEW_TREE_SIZE) != 0) {
            return false;
        }
        uint8_t two[4];
        write_be32(two, 2);
        const int root = fdt_path_offset(new_tree, "/");
        fdt_setprop(new_tree, root, "#address-cells", two, sizeof(two));
        fdt_setprop(new_tree, root, "#size-cells", two, sizeof(two));
    }

    for (int i = fdt_num_mem_rsv(new_tree) - 1; i >= 0; --i) {
        fdt_del_mem_rsv(new_tree, i);
    }

    int chosen = fdt_subnode_offset(new_tree, 0, "chosen");
    if (chosen < 0) {
        chosen = fdt_add_subnode(new_tree, 0, "chosen");
        if (chosen < 0) {
            return false;
        }
    }
    if (command_line[0] != '\0' &&
        fdt_setprop(new_tree, chosen, "bootargs", command_line, static_cast<int>(strlen(command_line) + 1)) != 0) {
        return false;
    }

    chosen = fdt_subnode_offset(new_tree, 0, "chosen");
    uint8_t system_table[8];
    write_be64(system_table, reinterpret_cast<uintptr_t>(system_table_ptr));
    uint8_t placeholder[8];
    memset(placeholder, 0xff, sizeof(placeholder));
    if (fdt_setprop(new_tree, chosen, "velno,uefi-system-table", system_table, 8) != 0 ||
        fdt_setprop(new_tree, chosen, "velno,uefi-mmap-start", placeholder, 8) != 0 ||
        fdt_setprop(new_tree, chosen, "velno,uefi-mmap-size", placeholder, 4) != 0 ||
        fdt_setprop(new_tree, chosen, "velno,uefi-mmap-desc-size", placeholder, 4) != 0 ||
        fdt_setprop(new_tree, chosen, "velno,uefi-mmap-desc-ver", placeholder, 4) != 0) {
        return false;
    }
    fdt_pack(new_tree);
    return true;
}

}  // namespace

// *out_size is written only when a tree is returned; on NULL it keeps the caller's value.
const void* find_firmware_device_tree(uint32_t* out_size) {
    const void* tree = find_config_table(EFI_DTB_TABLE_GUID);
    if (tree == nullptr) {
        return nullptr;
    }
    prepare_libfdt();
    if (fdt_check_header(tree) != 0) {
        console_printf(MSG_ERR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *out_size = read_be32(static_cast<const uint8_t*>(tree) + 4);
    return tree;
}

// Can run twice, as exit_boot_services_retry calls its callback again for a changed map; the
// second run overwrites the first one's values. It neither allocates nor prints, which the second
// run requires.
EFI_STATUS fill_memory_map_properties(void* tree, boot_memory_map* map) {
    const int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen < 0) {
        return EFI_LOAD_ERROR;
    }
    // Big-endian, as device-tree values are; the address is widened to 64 bits to fill its 8-byte
    // property.
    uint8_t start[8];
    write_be64(start, reinterpret_cast<uintptr_t>(map_descriptors(map)));
    uint8_t size[4];
    uint8_t stride[4];
    uint8_t version[4];
    write_be32(size, map->memory_map_size);
    write_be32(stride, map->descriptor_size);
    write_be32(version, map->descriptor_version);
    if (fdt_setprop_inplace(tree, chosen, "velno,uefi-mmap-start", start, 8) != 0 ||
        fdt_setprop_inplace(tree, chosen, "velno,uefi-mmap-size", size, 4) != 0 ||
        fdt_setprop_inplace(tree, chosen, "velno,uefi-mmap-desc-size", stride, 4) != 0 ||
        fdt_setprop_inplace(tree, chosen, "velno,uefi-mmap-desc-ver", version, 4) != 0) {
        return EFI_LOAD_ERROR;
    }
    return EFI_SUCCESS;
}

EFI_STATUS prepare_device_tree_and_exit(EFI_HANDLE image_handle, const EFI_LOADED_IMAGE_PROTOCOL* loaded_image,
                                        uint32_t kernel_address, const char* command_line) {
    prepare_libfdt();
    exit_context context{};

    // 1. Room for the runtime map, sized by the memory map as it is now.
    pool_owner runtime_map;
    uint32_t descriptor_size = 0;
    uint32_t descriptor_version = 0;
    if (flag_novamap == 0) {
        uint8_t* buffer = nullptr;
        EFI_STATUS status = alloc_runtime_map_buffer(&buffer, &context.runtime_map_capacity, &descriptor_size,
                                                     &descriptor_version);
        if (status != EFI_SUCCESS) {
            console_printf(MSG_ERR "ERROR: Unable to retrieve UEFI memory map.\n");
            console_printf(ERROR_UPDATE_AND_EXIT);
            return status;
        }
        runtime_map.adopt(buffer);
        context.runtime_map_buffer = buffer;
    }

    // 2, 3. Which tree to start from.
    pages_owner tree_file;
    const void* old_tree = nullptr;
    uint32_t old_size = 0;
    if (query_secure_boot_state() == SECURE_BOOT_DISABLED) {
        uint32_t address = 0;
        uint32_t size = 0;
        EFI_STATUS status =
            load_files_named_by_option(loaded_image, DTB_OPTION, DTB_OPTION_BYTES, NO_LIMIT, NO_LIMIT, &address, &size);
        if (status == EFI_SUCCESS) {
            tree_file.adopt(address, size);
            old_tree = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
            old_size = size;
        } else if (status != EFI_NOT_READY) {
            console_printf(MSG_ERR "ERROR: Failed to load device tree!\n");
            console_printf(ERROR_UPDATE_AND_EXIT);
            return EFI_LOAD_ERROR;
        } else if (option_names_a_file(loaded_image, DTB_OPTION, DTB_OPTION_BYTES)) {
            // Named, but empty: booting the firmware's tree instead would
            // give the kernel a tree the user did not ask for.
            console_printf(MSG_ERR "ERROR: Device tree file is empty!\n");
            console_printf(MSG_ERR "ERROR: Failed to load device tree!\n");
            console_printf(ERROR_UPDATE_AND_EXIT);
            return EFI_LOAD_ERROR;
        }
    } else if (strstr(command_line, "dtb=") != nullptr) {
        console_printf(MSG_ERR "ERROR: Ignoring DTB from command line.\n");
    }
    if (old_tree != nullptr) {
        console_printf(MSG_INFO "Using DTB from command line\n");
    } else {
        old_tree = find_firmware_device_tree(&old_size);
        console_printf(old_tree != nullptr ? MSG_INFO "Using DTB from configuration table\n"
                                           : MSG_INFO "Generating empty DTB\n");
    }

    // 4, 5 ... 9. The new tree.
    console_printf(MSG_INFO "Exiting boot services...\n");
    uint32_t tree_address = 0;
    if (alloc_pages_below(NEW_TREE_SIZE, &tree_address, NO_LIMIT) != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Unable to allocate memory for new device tree.\n");
        console_printf(ERROR_UPDATE_AND_EXIT);
        return EFI_LOAD_ERROR;
    }
    pages_owner new_tree(tree_address, NEW_TREE_SIZE);
    void* tree = reinterpret_cast<void*>(static_cast<uintptr_t>(tree_address));
    if (!build_tree(tree, old_tree, old_size, tree_file.size() != 0, command_line)) {
        console_printf(ERROR_CONSTRUCT_TREE);
        console_printf(ERROR_UPDATE_AND_EXIT);
        return EFI_LOAD_ERROR;
    }

    // 10. Exit. After the first ExitBootServices call only memory is given
    // back on failure, and nothing is printed.
    context.new_tree = tree;
    EFI_STATUS status = exit_boot_services_retry(image_handle, &context, final_memory_map_callback);
    if (status != EFI_SUCCESS) {
        console_printf(MSG_ERR "ERROR: Exit boot services failed.\n");
        console_printf(ERROR_UPDATE_AND_EXIT);
        return EFI_LOAD_ERROR;
    }
    // Boot services are gone: what the kernel receives stays where it is.
    runtime_map.release();
    tree_file.release();
    new_tree.release();

    // 11. The runtime services' virtual addresses.
    set_runtime_virtual_map(&context);

    // 12.
    cpu_state_record_exit();
    uefi_handover_entry(kernel_address, tree, read_be32(static_cast<const uint8_t*>(tree) + 4));
}
