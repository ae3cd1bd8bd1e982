// GUIDs of the configuration tables the stub installs for the kernel or looks
// up, and of the variable vendors it reads. (The protocols' GUIDs stand with
// their protocols.)
#pragma once

#include "base.h"

// 800f683f-d08b-423a-a293-965c3c6fe2b4: the final memory map (boot_memory_map).
constexpr EFI_GUID FINAL_MEMORY_MAP_TABLE_GUID = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
// ef79e4aa-3c3d-4989-b902-07a943e550d2: the processor-state record.
constexpr EFI_GUID CPU_STATE_BLOCK_GUID = {
    0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
// e03fc20a-85dc-406e-b90e-4ab502371d95: the framebuffer description.
constexpr EFI_GUID DISPLAY_INFO_TABLE_GUID = {
    0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
// 888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2: the memory-reservation record.
constexpr EFI_GUID MEMRESERVE_CONFIG_TABLE_GUID = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
// eb66918a-7eef-402a-842e-931d21c38ae9: the firmware's runtime-properties table.
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};
// b1b621d5-f19c-41a5-830b-d9152c69aae0: the firmware's device tree.
constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
// 1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b: the seed table (the new one and one
// an earlier boot stage installed) and the vendor of the "RandomSeed"
// variable.
constexpr EFI_GUID SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
// b7799cb0-eca2-4943-9667-1fae07b747fa: the copy of the TPM event log.
constexpr EFI_GUID TPM_LOG_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
// 5568e427-68fc-4f3d-ac74-ca555231cc68: the vendor node of the media path on
// which a loader offers the RAM disk, and the GUID of initrd_table.
constexpr EFI_GUID VELNO_EFI_INITRD_MEDIA_GUID = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// 8be4df61-93ca-11d2-aa0d-00e098032b8c: the vendor of the standard variables
// ("SecureBoot", "SetupMode").
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// 605dab50-e046-4300-abb6-3dd810dd8b23: the vendor of "MokSBStateRT".
constexpr EFI_GUID MOK_STATE_VENDOR_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
