// The test kernel's second report, lines tagged "TKU": what the device tree
// in r2 holds (/chosen, reservation block, cell sizes, a test marker) and,
// when /chosen names a UEFI system table, what the firmware and the EFI stub
// left behind: the system table, its configuration tables, the final memory
// map with its runtime descriptors, the processor-state record, and the
// bus-master bits of PCI bridges.
#pragma once

#include <stdint.h>

namespace tk {

// r2 as the kernel was entered; run: the kernel's own address; extent: the
// bytes from there that the kernel uses (body, its record and its stack).
void uefi_report(uint32_t r2, uint32_t run, uint32_t extent);

}  // namespace tk
