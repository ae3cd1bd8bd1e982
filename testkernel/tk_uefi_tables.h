// Contents of the configuration tables that the EFI stub hands the kernel
// for its initial RAM disk, random seed, framebuffer and TPM event log, and
// of the firmware's TPM final-events table; plus what QEMU's ramfb device
// was programmed with (read back through fw_cfg), to compare the
// framebuffer table with. Part of the test kernel's "TKU" report.
#pragma once

#include <stdint.h>

#include "tk_fdt.h"
#include "tk_report.h"

namespace tk {

// A stretch of memory a table points at; valid when the table could be read.
struct extent_of {
    uint32_t base = 0;
    uint32_t size = 0;
    bool valid = false;
};

// initrd_base, initrd_size, initrd_crc (CRC-32 as zlib computes it over the
// RAM disk's bytes), initrd_page (base 4 KiB-aligned).
extent_of report_initrd_table(uint32_t address, report& out);

// seed_count, seed_zero (all seed bytes 0), seed_fnv (FNV-1a of the bytes).
void report_seed_table(uint32_t address, report& out);

// fb_type, fb_width, fb_height, fb_depth, fb_base, fb_size, fb_line, the
// colour fields fb_rs/fb_rp (red size/position), fb_gs/fb_gp, fb_bs/fb_bp,
// fb_xs/fb_xp (reserved), fb_pages, fb_caps, fb_base_hi and fb_zero (every
// byte the layout leaves unnamed is 0). The extent is the framebuffer.
extent_of report_display_table(uint32_t address, report& out);

// The stub's TPM log table (at log_table, 0 when absent): tpmlog_size,
// tpmlog_final, tpmlog_format, tpmlog_tail_zero, the Spec ID event of a
// crypto-agile log (tpmlog_specid, tpmlog_algs, tpmlog_alg_ids), the walk
// over its entries (tpmlog_events, tpmlog_walk_end: where it stopped) and
// its PCR 9 events (tpmlog_p9 = count, then tpmlog_p9_K_tag, _sha256,
// _data). The firmware's final-events table (at final_table, 0 when
// absent): tpmfinal_ver, tpmfinal_count, tpmfinal_walked, tpmfinal_bytes,
// tpmfinal_bound (tpmlog_final falls on an entry boundary), the same PCR 9
// keys under tpmfinal_p9.
void report_tpm_tables(uint32_t log_table, uint32_t final_table, report& out);

// The ramfb device's configuration as the firmware wrote it through
// fw_cfg: ramfb (found), ramfb_addr, ramfb_fourcc, ramfb_width,
// ramfb_height, ramfb_stride. fwcfg=0 when the tree names no fw_cfg.
void report_ramfb(const fdt& tree, uint32_t address_cells, report& out);

}  // namespace tk
