// The whole UEFI binding of the stub: base types and status codes, memory
// descriptors, boot and runtime services, the consoles, the loaded-image
// protocol, the system table with its configuration tables, and the
// protocols for graphics, random numbers, LoadFile2, files and device paths.
#pragma once

#include "base.h"
#include "boot_services.h"
#include "console.h"
#include "loaded_image.h"
#include "memory.h"
#include "pci_io.h"
#include "protocols.h"
#include "runtime_services.h"
#include "system_table.h"
