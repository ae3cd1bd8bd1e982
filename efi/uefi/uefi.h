// The whole UEFI binding of the stub: base types and status codes, memory
// descriptors, boot and runtime services, the consoles, the loaded-image
// protocol, the system table with its configuration tables, the protocols
// for graphics, random numbers, LoadFile2, files and device paths, PCI I/O,
// TCG2 and memory attributes, and the GUIDs of the configuration tables.
//
// Every GUID is a namespace-scope `constexpr EFI_GUID` (not `inline`): each
// translation unit that uses one gets its own local copy, which the image
// reaches relative to the program counter. An `inline` variable would be one
// shared symbol, and a function that copies it would load its address from
// the global offset table, whose absolute entries nothing fixes up under UEFI.
#pragma once

#include "base.h"
#include "boot_services.h"
#include "console.h"
#include "loaded_image.h"
#include "memory.h"
#include "memory_attribute.h"
#include "pci_io.h"
#include "protocols.h"
#include "runtime_services.h"
#include "system_table.h"
#include "tables.h"
#include "tcg2.h"
