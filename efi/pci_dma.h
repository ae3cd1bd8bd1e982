// Stopping PCI bus mastering before the kernel takes over.
#pragma once

// Disconnects the firmware's drivers from PCI functions off bus 0 (VGA
// display controllers excepted), then clears Bus Master Enable on every
// PCI-to-PCI bridge. No result: the boot goes on whatever happened.
void pci_bridge_dma_disable();
