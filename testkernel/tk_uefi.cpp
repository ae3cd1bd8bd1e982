// The "TKU" report of the test kernel (see tk_uefi.h). Everything is read
// with the MMU off, through physical addresses: where the firmware has
// turned a pointer into a virtual address (SetVirtualAddressMap converts the
// system table's ConfigurationTable pointer), the runtime descriptors of the
// final memory map translate it back. All numbers are printed in hex.
#include "tk_uefi.h"

#include "tk_fdt.h"
#include "tk_report.h"
#include "tk_uefi_tables.h"

namespace tk {

namespace {

// Bit 63 of a descriptor's attribute word; only descriptors that carry it take part in address
// translation and in the runtime layout checks.
constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;
constexpr uint64_t SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
// The fields read by memory_map::next end at byte 32 + 8 = 40, so a smaller stride would make one
// descriptor run into the next.
constexpr uint32_t MIN_DESCRIPTOR_SIZE = 40;
// Bounds each walk over the map, and keeps offset + stride in 32 bits: an offset above 0 is only
// reached when the stride is itself no larger than this limit.
constexpr uint32_t MAX_MAP_SIZE = 0x100000;
// The limits on listed items also keep the index given to indexed_key below 100, which is all that
// its two digits can show.
constexpr uint32_t MAX_CONFIG_TABLES = 48;
constexpr uint32_t MAX_LISTED_RUNTIME = 16;
constexpr uint32_t MAX_LISTED_PCI = 24;
// A chunk becomes 320 hex digits, so the token still fits in one 600-byte line of the report;
// eight chunks show at most 1280 bytes.
constexpr uint32_t BOOTARGS_CHUNK = 160;  // bytes per bootargs_hexN token
constexpr uint32_t BOOTARGS_CHUNKS = 8;
constexpr uint8_t NO_REGION = 0xff;

// Sixteen hex digits of a 64-bit value (two 32-bit halves: no 64-bit
// shifts by a variable amount, which would need a library helper).
void put_hex64(char* v, uint32_t& n, uint64_t x) {
    // Appends exactly 16 characters and moves n on by 16, without a closing NUL: the caller
    // provides the room and ends the string. hex_digit masks its argument to four bits, so the
    // shifted halves need no mask.
    const uint32_t hi = static_cast<uint32_t>(x >> 32);
    const uint32_t lo = static_cast<uint32_t>(x);
    for (int i = 28; i >= 0; i -= 4) v[n++] = hex_digit(hi >> i);
    for (int i = 28; i >= 0; i -= 4) v[n++] = hex_digit(lo >> i);
}

// key built from a prefix, a decimal index (below 100) and a suffix.
struct indexed_key {
    char text[32];
    // The text lives inside the object, so a temporary may be passed straight to a report call: it
    // lasts until the call ends, and the report copies the key into its line.
    indexed_key(const char* prefix, uint32_t index, const char* suffix) {
        // The longest prefix in use, "bootargs_hex", has exactly 12 characters; a longer one would
        // be cut here and could make two keys alike.
        uint32_t n = 0;
        while (*prefix != 0 && n < 12) text[n++] = *prefix++;
        uint32_t tens = 0;
        // Splits the index by subtraction: 23 leaves tens = 2 and index = 3. The limit of 9 tens
        // is why the index must stay below 100, as a larger rest would not give a decimal digit.
        while (index >= 10 && tens < 9) {
            index -= 10;
            ++tens;
        }
        // No leading zero is written, so index 7 gives "cfg7_ptr" and index 12 gives "cfg12_ptr".
        if (tens != 0) text[n++] = static_cast<char>('0' + tens);
        text[n++] = static_cast<char>('0' + index);
        while (*suffix != 0 && n < sizeof(text) - 1) text[n++] = *suffix++;
        text[n] = 0;
    }
};

// The loop stops at the first difference or at the end of a; the last comparison is then true only
// if both strings ended together, so a mere prefix does not match.
bool text_equal(const char* a, const char* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

uint32_t root_child_count(const fdt& tree) {
    uint32_t n = 0;
    // A negative offset ends the list of siblings; the bound on n ends the walk even if the list
    // were longer than 65535 nodes.
    for (int32_t c = tree.first_child(tree.root()); c >= 0 && n < 0xffff; c = tree.next_sibling(c)) ++n;
    return n;
}

// FNV-1a over the names of the root's children, in order, each with its NUL.
uint32_t root_child_names_hash(const fdt& tree) {
    uint32_t h = 0x811c9dc5u;
    uint32_t n = 0;
    for (int32_t c = tree.first_child(tree.root()); c >= 0 && n < 0xffff; c = tree.next_sibling(c), ++n) {
        // node_name cuts a name to 63 characters here, so two longer names that differ only after
        // that point hash alike.
        char name[64];
        tree.node_name(c, name, sizeof(name));
        for (uint32_t i = 0;; ++i) {
            // The NUL is hashed before the loop ends, which keeps the borders between names in the
            // sum: "ab", "c" and "a", "bc" give different input.
            h = (h ^ static_cast<uint8_t>(name[i])) * 0x01000193u;
            if (name[i] == 0) break;
        }
    }
    return h;
}

// ---- memory map ------------------------------------------------------------

struct descriptor {
    // Held in memory as a 32-bit type at offset 0, then 64-bit fields at 8, 16, 24 and 32; bytes 4
    // to 7 are padding and are not read.
    uint32_t type;
    uint64_t physical;
    // Equal to the physical address under an identity mapping; all ones is taken to mean that no
    // virtual address was given.
    uint64_t virt;
    // Counted in 4 KiB units whatever the processor's page size, hence the shifts by 12 wherever a
    // length in bytes is needed.
    uint64_t pages;
    uint64_t attribute;
};

// A view of the memory map in place: it holds only address, size and stride, and decodes one
// descriptor at a time. A default-built or rejected map acts as an empty one: count gives 0,
// type_at gives NO_REGION and to_physical returns its argument, so callers may use it without
// asking valid() first.
class memory_map {
public:
    memory_map() = default;
    memory_map(uint32_t address, uint32_t size, uint32_t descriptor_size)
        : base_(address), size_(size), stride_(descriptor_size) {
        // The stride comes from the tree and may exceed the 40 bytes known here, so the walk steps
        // by it and not by the size of a C++ struct. A size of 0 is accepted and gives a valid map
        // with no descriptors.
        valid_ = address != 0 && descriptor_size >= MIN_DESCRIPTOR_SIZE && size <= MAX_MAP_SIZE &&
                 (descriptor_size & 7) == 0;
    }
    bool valid() const { return valid_; }
    uint32_t count() const {
        uint32_t n = 0;
        // valid_ has to be tested in the loop: a default-built map has size and stride 0, and 0 +
        // 0 <= 0 would hold forever. A partial descriptor at the end is not counted: size 100 with
        // stride 48 gives 2.
        for (uint32_t o = 0; valid_ && o + stride_ <= size_; o += stride_) ++n;
        return n;
    }
    // Walks descriptors; `offset` starts at 0 and moves on by the stride.
    bool next(uint32_t& offset, descriptor& d) const {
        // At the end d and offset are left as they were. On success offset has already moved on,
        // so a caller's loop body may use continue without reading the same descriptor twice.
        if (!valid_ || offset + stride_ > size_) return false;
        const volatile uint8_t* p = at(base_ + offset);
        d.type = le32(p);
        d.physical = le64(p + 8);
        d.virt = le64(p + 16);
        d.pages = le64(p + 24);
        d.attribute = le64(p + 32);
        offset += stride_;
        return true;
    }
    // Type of the region holding the physical address, NO_REGION when none.
    uint8_t type_at(uint64_t address) const {
        descriptor d;
        for (uint32_t o = 0; next(o, d);) {
            // Comparing the distance from the start avoids computing the region's end. With
            // physical 0x40000000 and 2 pages, 0x40001fff is inside (0x1fff < 0x2000) and
            // 0x40002000 is not. The first matching descriptor decides.
            if (address >= d.physical && address - d.physical < (d.pages << 12)) {
                return static_cast<uint8_t>(d.type);
            }
        }
        return NO_REGION;
    }
    // A virtual address inside a runtime region that was given one, turned
    // back into the physical address; any other address as it is.
    uint64_t to_physical(uint64_t address) const {
        descriptor d;
        for (uint32_t o = 0; next(o, d);) {
            // Regions left at their physical address need no translation, and an all-ones virtual
            // address is no mapping at all, so neither may capture an address.
            if ((d.attribute & EFI_MEMORY_RUNTIME) == 0 || d.virt == d.physical ||
                d.virt == ~0ull) {
                continue;
            }
            if (address >= d.virt && address - d.virt < (d.pages << 12)) {
                // Keeps the offset within the region: with virt 0x20010000, physical 0x7f000000
                // and 16 pages, 0x20010018 becomes 0x7f000018.
                return d.physical + (address - d.virt);
            }
        }
        return address;
    }

private:
    uint32_t base_ = 0;
    uint32_t size_ = 0;
    uint32_t stride_ = 0;
    bool valid_ = false;
};

// What the boot sequence placed where, for the memory-type checks.
struct kernel_view {
    // r2 is the address of the device tree and run that of the kernel's body; extent and tree_size
    // are lengths in bytes from those two addresses.
    uint32_t r2;
    uint32_t run;
    uint32_t extent;
    uint32_t tree_size;
};

void report_region_types(const memory_map& map, const kernel_view& k, uint64_t system_table,
                         report& out) {
    // Only the first and the last byte of each range are looked up, so a different region lying
    // wholly between them does not show. Type ff means that no descriptor holds the address.
    out.hex("run_type", map.type_at(k.run), 2);
    // The sum is widened to 64 bits first, so a range that reaches the 4 GiB limit does not wrap
    // to a low address; the -1 gives the last byte inside the range.
    out.hex("run_end_type", map.type_at(uint64_t{k.run} + k.extent - 1), 2);
    out.hex("r2_type", map.type_at(k.r2), 2);
    out.hex("r2_end_type", map.type_at(uint64_t{k.r2} + k.tree_size - 1), 2);
    // The address is 0 when the tree did not give the system table, and the type shown is then
    // that of address 0.
    out.hex("st_type", map.type_at(system_table), 2);
}

// The runtime descriptors: how many, where their virtual addresses lie, and
// whether they follow the stub's layout rule (from 0x20000000 up, each
// region measured from its start aligned down to 64 KiB, 2 MiB granules for
// 2 MiB-aligned regions of at least 2 MiB, else 64 KiB).
void report_runtime(const memory_map& map, report& out) {
    uint32_t count = 0;
    uint32_t listed = 0;
    // The flags start at the value that an empty list would satisfy and are changed by the first
    // descriptor that breaks or meets them; vmin starts at the maximum so that the first address
    // replaces it.
    bool identity = true;
    bool any_ones = false;
    bool ascending = true;
    bool rule = true;
    uint32_t rule_first_bad = 0xffffffff;
    uint64_t vmin = ~0ull;
    uint64_t prev_end = 0;
    // The next free virtual address by the rule. It advances from the expected layout and not from
    // the address found, so a misplaced region does not shift what is expected of those after it.
    uint64_t next_v = 0x20000000;
    descriptor d;
    for (uint32_t o = 0; map.next(o, d);) {
        if ((d.attribute & EFI_MEMORY_RUNTIME) == 0) continue;
        if (count == 0) {
            out.hex64("rt_p0", d.physical);
            out.hex64("rt_v0", d.virt);
        }
        if (d.virt != d.physical) identity = false;
        if (d.virt == ~0ull) any_ones = true;
        if (d.virt < vmin) vmin = d.virt;
        // Compares with the end of the region before, so an overlap counts as not ascending while
        // a gap is allowed.
        if (d.virt < prev_end) ascending = false;
        prev_end = d.virt + (d.pages << 12);

        // Counts from the 64 KiB boundary below the start. For physical 0x7f6e5000 with 3 pages
        // this is 0x3000 + 0x5000 = 0x8000: placed first, the region is expected at 0x20005000,
        // next_v becomes 0x20008000, and the next region starts from 0x20010000.
        const uint64_t size = (d.pages << 12) + (d.physical & 0xffff);
        if ((d.physical & 0x1fffff) == 0 && size >= 0x200000) {
            // Rounds up to 2 MiB, so 0x20010000 becomes 0x20200000; an address already on the
            // boundary stays.
            next_v = (next_v + 0x1fffff) & ~0x1fffffull;
        } else {
            next_v = (next_v + 0xffff) & ~0xffffull;
        }
        // Testing rule as well keeps the index of the first mismatch. That index counts runtime
        // descriptors only, so it matches the K of rtK and not a position in the whole map.
        if (d.virt != next_v + (d.physical & 0xffff) && rule) {
            rule = false;
            rule_first_bad = count;
        }
        next_v += size;

        // Ends only the listing: the count and the checks go on over the remaining descriptors.
        if (listed < MAX_LISTED_RUNTIME) {
            // rtK=PHYSICAL/VIRTUAL/PAGES/TYPE
            char v[64];
            uint32_t n = 0;
            put_hex64(v, n, d.physical);
            v[n++] = '/';
            put_hex64(v, n, d.virt);
            v[n++] = '/';
            // Only the low 32 bits of the page count are shown, as eight digits; the whole token
            // is 45 characters and fits in v with its NUL.
            for (int i = 28; i >= 0; i -= 4) v[n++] = hex_digit(static_cast<uint32_t>(d.pages) >> i);
            v[n++] = '/';
            v[n++] = hex_digit(d.type >> 4);
            v[n++] = hex_digit(d.type);
            v[n] = 0;
            const indexed_key key("rt", listed, "");
            out.token(key.text, v, n);
            ++listed;
        }
        ++count;
    }
    out.hex("rt_count", count);
    // With no runtime descriptor the flags and vmin still hold their starting values and would say
    // nothing, so only the count is printed.
    if (count != 0) {
        out.hex64("rt_vmin", vmin);
        out.flag("rt_identity", identity);
        out.flag("rt_ones", any_ones);
        out.flag("rt_ascending", ascending);
        out.flag("rt_rule", rule);
        if (!rule) out.hex("rt_rule_bad", rule_first_bad);
    }
    out.newline();
}

// ---- configuration tables --------------------------------------------------

void format_guid(const volatile uint8_t* g, char* out) {
    // In memory: Data1 (u32), Data2, Data3 (u16) little-endian, then 8 bytes.
    static constexpr uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    // order[i] is the place in memory of the i-th byte printed: the bytes aa e4 79 ef come out as
    // "ef79e4aa". The result is lower case, as KNOWN_TABLES needs for its text comparison, and
    // takes 36 characters and a NUL in out.
    uint32_t n = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out[n++] = '-';
        const uint8_t b = g[order[i]];
        out[n++] = hex_digit(b >> 4);
        out[n++] = hex_digit(b);
    }
    out[n] = 0;
}

struct known_table {
    char guid[37];
    // Room for 11 characters and the NUL, which "framebuffer" uses up; key buffers built from
    // these names count on that limit.
    char name[12];
};

// Tables the test kernel knows by name (the name is used as a key prefix).
constexpr known_table KNOWN_TABLES[] = {
    {"ef79e4aa-3c3d-4989-b902-07a943e550d2", "csb"},
    {"888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2", "memrsv"},
    {"800f683f-d08b-423a-a293-965c3c6fe2b4", "fmm"},
    {"b1b621d5-f19c-41a5-830b-d9152c69aae0", "fwdtb"},
    {"5568e427-68fc-4f3d-ac74-ca555231cc68", "initrd"},
    {"1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b", "seed"},
    {"e03fc20a-85dc-406e-b90e-4ab502371d95", "framebuffer"},
    {"b7799cb0-eca2-4943-9667-1fae07b747fa", "tpmlog"},
    {"eb66918a-7eef-402a-842e-931d21c38ae9", "rtprop"},
    {"1e2ed096-30e2-4254-bd89-863bbef82325", "tpmfinal"},
};
// These are positions in KNOWN_TABLES, as are the case labels in report_table_contents, so
// inserting or moving a row there means changing both.
constexpr uint32_t TABLE_INITRD = 4;
constexpr uint32_t TABLE_SEED = 5;
constexpr uint32_t TABLE_FRAMEBUFFER = 6;
constexpr uint32_t TABLE_TPM_LOG = 7;
constexpr uint32_t TABLE_TPM_FINAL = 9;
constexpr uint32_t KNOWN_COUNT = sizeof(KNOWN_TABLES) / sizeof(KNOWN_TABLES[0]);

void report_cpu_state(uint32_t address, report& out) {
    const volatile uint8_t* p = at(address);
    out.hex("csb_entry_cpsr", le32(p));
    out.hex("csb_entry_ctrl", le32(p + 4));
    out.hex("csb_hand_cpsr", le32(p + 8));
    out.hex("csb_hand_ctrl", le32(p + 12));
}

void report_memreserve(uint32_t address, report& out) {
    const volatile uint8_t* p = at(address);
    char v[33];
    bool zero = true;
    for (uint32_t i = 0; i < 16; ++i) {
        // Byte i fills places 2i and 2i + 1, in memory order: 0x4f at i = 1 puts '4' in v[2] and
        // 'f' in v[3].
        v[2 * i] = hex_digit(p[i] >> 4);
        v[2 * i + 1] = hex_digit(p[i]);
        if (p[i] != 0) zero = false;
    }
    v[32] = 0;
    out.token("memrsv_hex", v, 32);
    out.flag("memrsv_zero", zero);
}

// The published final memory map: a 24-byte header, then the descriptors.
void report_final_map(uint32_t address, report& out) {
    const volatile uint8_t* p = at(address);
    // The address of the first descriptor, just past the header, in a form that can be compared
    // with the mmap_start value read from the handed-over tree.
    out.hex("fmm_desc", address + 24);
    out.hex("fmm_size", le32(p));
    out.hex("fmm_dsize", le32(p + 4));
    out.hex("fmm_dver", le32(p + 8));
    out.hex("fmm_key", le32(p + 12));
    out.hex("fmm_room", le32(p + 16));
}

// The firmware's own device tree: its size and the names of its root's
// children, to compare with the tree the kernel was handed.
void report_firmware_tree(uint32_t address, report& out) {
    const fdt tree(address);
    out.flag("fwdtb_valid", tree.valid());
    // The validity flag is already in the report, so a damaged tree shows as fwdtb_valid=0 with no
    // further fwdtb values.
    if (!tree.valid()) return;
    out.hex("fwdtb_size", tree.total_size());
    out.hex("fwdtb_nodes", root_child_count(tree));
    out.hex("fwdtb_names", root_child_names_hash(tree));
    const int32_t chosen = tree.child(tree.root(), "chosen");
    // The marker counts as present on either node, the same rule as for "marker" in uefi_report,
    // so the two flags can be compared.
    out.flag("fwdtb_marker", tree.property(tree.root(), "velno,test-marker").found ||
                                 tree.property(chosen, "velno,test-marker").found);
    out.flag("fwdtb_bootargs", tree.property(chosen, "bootargs").found);
}

void report_table_contents(uint32_t which, uint32_t address, report& out) {
    switch (which) {
    case 0: report_cpu_state(address, out); break;
    case 1: report_memreserve(address, out); break;
    case 2: report_final_map(address, out); break;
    case 3: report_firmware_tree(address, out); break;
    default: break;  // listed by GUID and address only
    }
}

// The tables whose contents point elsewhere: what they hold, and the
// memory types of what they point at.
void report_pointed_contents(const uint32_t* first, const memory_map& map, report& out) {
    // An entry of first is 0 when the table was not listed or its address lies above 4 GiB; in
    // both cases there is nothing to read.
    if (first[TABLE_INITRD] != 0) {
        const extent_of rd = report_initrd_table(first[TABLE_INITRD], out);
        // A size of 0 has to be left out: base + size - 1 would then name the byte before the
        // range.
        if (rd.valid && rd.size != 0) {
            out.hex("initrd_base_type", map.type_at(rd.base), 2);
            out.hex("initrd_end_type", map.type_at(uint64_t{rd.base} + rd.size - 1), 2);
        }
        out.newline();
    }
    if (first[TABLE_SEED] != 0) {
        report_seed_table(first[TABLE_SEED], out);
        out.newline();
    }
    if (first[TABLE_FRAMEBUFFER] != 0) {
        const extent_of fb = report_display_table(first[TABLE_FRAMEBUFFER], out);
        if (fb.valid) out.hex("fb_mem_type", map.type_at(fb.base), 2);
        out.newline();
    }
    // Both addresses go in one call, and either may be 0 here, unlike for the tables above.
    report_tpm_tables(first[TABLE_TPM_LOG], first[TABLE_TPM_FINAL], out);
}

// Lists each entry, reads the contents of the first of each known table as it goes, and notes its
// address in first. The tables that point elsewhere are reported only after the loop, when all
// those addresses have been gathered.
void report_config_tables(uint32_t table, uint32_t entries, const memory_map& map, report& out) {
    uint32_t seen[KNOWN_COUNT] = {};
    uint32_t first[KNOWN_COUNT] = {};  // address of the first of each, when below 4 GiB
    // The caller has already printed the unlimited number as st_ncfg, so a cut list can be told
    // from a short one.
    if (entries > MAX_CONFIG_TABLES) entries = MAX_CONFIG_TABLES;
    for (uint32_t k = 0; k < entries; ++k) {
        // An entry on 32-bit UEFI is 20 bytes: the 16-byte GUID and a 32-bit pointer.
        const volatile uint8_t* e = at(table + 20 * k);
        char guid[37];
        format_guid(e, guid);
        const uint32_t pointer = le32(e + 16);
        // The pointer may or may not have been converted by the firmware; to_physical changes it
        // only if it falls inside a remapped runtime region, and with no valid map leaves it
        // alone.
        const uint64_t physical = map.to_physical(pointer);
        out.newline();
        out.text(indexed_key("cfg", k, "_guid").text, guid);
        out.hex(indexed_key("cfg", k, "_ptr").text, pointer);
        out.hex64(indexed_key("cfg", k, "_phys").text, physical);
        for (uint32_t t = 0; t < KNOWN_COUNT; ++t) {
            if (!text_equal(guid, KNOWN_TABLES[t].guid)) continue;
            const char* name = KNOWN_TABLES[t].name;
            out.text(indexed_key("cfg", k, "_name").text, name);
            // The increment happens for repeats too, so the count printed at the end includes
            // entries whose contents were skipped.
            if (seen[t]++ != 0) continue;  // contents of the first only
            char key[24];
            uint32_t n = 0;
            while (name[n] != 0) {
                key[n] = name[n];
                ++n;
            }
            key[n] = 0;
            out.flag(key, true);
            const char addr[] = "_addr";
            // Copies the suffix with its NUL to place n, after the name. "_type" is later written
            // over "_addr" at the same place, giving "seed", "seed_addr" and "seed_type" from one
            // buffer.
            for (uint32_t i = 0; i < sizeof(addr); ++i) key[n + i] = addr[i];
            // A 32-bit kernel with the MMU off cannot reach such an address; first[t] stays 0, so
            // report_pointed_contents skips the table as well.
            if ((physical >> 32) != 0) {
                out.hex64(key, physical);
                continue;
            }
            out.hex(key, static_cast<uint32_t>(physical));
            first[t] = static_cast<uint32_t>(physical);
            const char type[] = "_type";
            for (uint32_t i = 0; i < sizeof(type); ++i) key[n + i] = type[i];
            out.hex(key, map.type_at(physical), 2);
            report_table_contents(t, static_cast<uint32_t>(physical), out);
        }
    }
    out.newline();
    // Prints a count for each known table, also when it is 0, so that an absent table shows as
    // "seed_n=0" and not as a missing key.
    for (uint32_t t = 0; t < KNOWN_COUNT; ++t) {
        char key[24];
        uint32_t n = 0;
        for (const char* s = KNOWN_TABLES[t].name; *s != 0; ++s) key[n++] = *s;
        key[n++] = '_';
        key[n++] = 'n';
        key[n] = 0;
        out.hex(key, seen[t], 1);
    }
    out.newline();
    report_pointed_contents(first, map, out);
}

// ---- PCI -------------------------------------------------------------------

uint32_t ecam_read(uint32_t base, uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg) {
    // Each bus takes 1 MiB, each device 32 KiB and each function 4 KiB. With base 0x10000000, bus
    // 1, device 2, function 3 and register 8 the address is 0x10113008. reg must be a multiple of
    // 4, as a whole word is read.
    const uint32_t a = base + (bus << 20) + (dev << 15) + (fn << 12) + reg;
    return *reinterpret_cast<const volatile uint32_t*>(a);
}

// Scans the configuration space of the host bridge in the tree (when it lies
// below 4 GiB) and lists every function with its class and Command word;
// bridges (class 0x0604) are counted with their bus-master bits.
void report_pci(const fdt& tree, uint32_t address_cells, uint32_t size_cells, report& out) {
    int32_t host = -1;
    for (int32_t c = tree.first_child(tree.root()); c >= 0; c = tree.next_sibling(c)) {
        // Seven characters are enough for the test below: "pcie@10000000" is cut to "pcie@10" and
        // still matches, while a name such as "pciex" does not.
        char name[8];
        tree.node_name(c, name, sizeof(name));
        if (name[0] == 'p' && name[1] == 'c' && name[2] == 'i' && name[3] == 'e' &&
            (name[4] == '@' || name[4] == 0)) {
            host = c;
            break;
        }
    }
    if (host < 0) return;
    const fdt_prop reg = tree.property(host, "reg");
    // Missing cell counts arrive as 0xffffffff and are refused here. The range tests come before
    // the product, so 4 * (address_cells + size_cells) is at most 16 when it is evaluated.
    if (!reg.found || address_cells < 1 || address_cells > 2 || size_cells < 1 || size_cells > 2 ||
        reg.length < 4 * (address_cells + size_cells)) {
        out.text("pci", "badreg");
        return;
    }
    const uint64_t base = address_cells == 2 ? be64(reg.value) : be32(reg.value);
    // The size follows the address, so it starts at byte 4 or 8 of the property depending on the
    // address cells.
    const uint64_t size = size_cells == 2 ? be64(reg.value + 4 * address_cells)
                                          : be32(reg.value + 4 * address_cells);
    out.hex64("pci_ecam", base);
    // The whole window must lie below 4 GiB, and it must hold at least one bus (1 MiB); the limit
    // on last further down relies on the latter.
    if ((base >> 32) != 0 || base + size > 0x100000000ull || size < 0x100000) {
        out.flag("pci_scan", false);
        out.newline();
        return;
    }
    // Buses 0 to 255 are assumed when bus-range is absent or is not two cells long; the size of
    // the window then narrows this.
    uint32_t first = 0;
    uint32_t last = 0xff;
    const fdt_prop range = tree.property(host, "bus-range");
    if (range.found && range.length == 8) {
        first = be32(range.value);
        last = be32(range.value + 4);
    }
    uint64_t buses = size >> 20;
    if (buses > 16) buses = 16;
    // A window of 0x10000000 bytes holds 256 buses, cut to 16, so with first = 0 the scan ends at
    // bus 15. As buses is at least 1, the -1 cannot take the limit below first.
    if (last > first + static_cast<uint32_t>(buses) - 1) last = first + static_cast<uint32_t>(buses) - 1;
    out.flag("pci_scan", true);
    out.hex("pci_buses", last - first + 1);
    const uint32_t ecam = static_cast<uint32_t>(base);
    uint32_t functions = 0;
    uint32_t bridges = 0;
    uint32_t bridges_bm = 0;
    for (uint32_t bus = first; bus <= last; ++bus) {
        for (uint32_t dev = 0; dev < 32; ++dev) {
            for (uint32_t fn = 0; fn < 8; ++fn) {
                // The window starts with bus first, while ecam_read adds the full bus number, so
                // first is taken off the base: with first = 0x10, bus 0x10 lands on the start of
                // the window. A wrap below 0 is undone by the addition in ecam_read.
                const uint32_t id = ecam_read(ecam - (first << 20), bus, dev, fn, 0);
                // A vendor ID of 0xffff means that nothing answers. If function 0 is missing the
                // device is absent and its other functions are not tried; a hole at a higher
                // number is only passed over.
                if ((id & 0xffff) == 0xffff) {
                    if (fn == 0) break;
                    continue;
                }
                const uint32_t command = ecam_read(ecam - (first << 20), bus, dev, fn, 4) & 0xffff;
                // The upper half of the word at 8 is base class and subclass; programming
                // interface and revision are dropped.
                const uint32_t cls = ecam_read(ecam - (first << 20), bus, dev, fn, 8) >> 16;
                const uint32_t header = (ecam_read(ecam - (first << 20), bus, dev, fn, 0xc) >> 16) & 0xff;
                if (cls == 0x0604) {
                    ++bridges;
                    // Bit 2 of the Command register is the bus-master enable.
                    if ((command & 4) != 0) ++bridges_bm;
                }
                // Only the listing is limited; functions and the bridge counters go on, so pci_fns
                // may exceed the number of pciK tokens.
                if (functions < MAX_LISTED_PCI) {
                    // pciK=BB:DD.F/CLASS/COMMAND
                    char v[20];
                    uint32_t n = 0;
                    v[n++] = hex_digit(bus >> 4);
                    v[n++] = hex_digit(bus);
                    v[n++] = ':';
                    v[n++] = hex_digit(dev >> 4);
                    v[n++] = hex_digit(dev);
                    v[n++] = '.';
                    v[n++] = hex_digit(fn);
                    v[n++] = '/';
                    for (int i = 12; i >= 0; i -= 4) v[n++] = hex_digit(cls >> i);
                    v[n++] = '/';
                    for (int i = 12; i >= 0; i -= 4) v[n++] = hex_digit(command >> i);
                    v[n] = 0;
                    out.token(indexed_key("pci", functions, "").text, v, n);
                }
                ++functions;
                // Tested after the function was counted, so a single-function device is still
                // listed once. Bit 7 of the header type is asked of function 0 only, as it speaks
                // for the whole device.
                if (fn == 0 && (header & 0x80) == 0) break;  // not multi-function
            }
        }
    }
    out.hex("pci_fns", functions);
    out.hex("pci_bridges", bridges);
    out.hex("pci_bridges_bm", bridges_bm);
    out.newline();
}

// ---- the tree --------------------------------------------------------------

void report_bootargs(const fdt_prop& p, report& out) {
    out.flag("has_bootargs", p.found);
    if (!p.found) return;
    out.hex("bootargs_len", p.length);
    // From here on text is the length without the closing NUL. An empty property gives
    // bootargs_nul=0 and no chunks, and NULs before the last byte stay in the hex.
    uint32_t text = p.length;
    const bool nul = text != 0 && p.value[text - 1] == 0;
    out.flag("bootargs_nul", nul);
    if (nul) --text;
    uint32_t chunk = 0;
    // 400 bytes of text give chunks of 160, 160 and 80 bytes as bootargs_hex0 to bootargs_hex2;
    // joined in order they restore the text.
    for (uint32_t start = 0; start < text && chunk < BOOTARGS_CHUNKS; start += BOOTARGS_CHUNK, ++chunk) {
        char v[2 * BOOTARGS_CHUNK + 1];
        uint32_t n = 0;
        for (uint32_t i = start; i < text && i < start + BOOTARGS_CHUNK; ++i) {
            v[n++] = hex_digit(p.value[i] >> 4);
            v[n++] = hex_digit(p.value[i]);
        }
        v[n] = 0;
        out.token(indexed_key("bootargs_hex", chunk, "").text, v, n);
    }
    out.flag("bootargs_cut", text > BOOTARGS_CHUNK * BOOTARGS_CHUNKS);
}

// One of the 64-bit or 32-bit /chosen properties: key=value when it has its
// width, KEY_len=N when it has another.
bool chosen_value(const fdt& tree, int32_t chosen, const char* prop, const char* key,
                  uint32_t width, uint64_t& value, report& out) {
    const fdt_prop p = tree.property(chosen, prop);
    char has[32] = "has_";
    uint32_t n = 4;
    // Stops early enough to leave five bytes free, which is what "_len" and its NUL need when they
    // are appended below.
    for (const char* s = key; *s != 0 && n < sizeof(has) - 5; ++s) has[n++] = *s;
    has[n] = 0;
    out.flag(has, p.found);
    if (!p.found) return false;
    if (p.length != width) {
        const char len[] = "_len";
        for (uint32_t i = 0; i < sizeof(len); ++i) has[n + i] = len[i];
        // Skipping the four characters of "has_" reuses the buffer for the other key: "has_st"
        // with "_len" added is read from has + 4 as "st_len".
        out.hex(has + 4, p.length);
        return false;
    }
    // Assigned only on the path that returns true; otherwise the caller's value stays, which is
    // why uefi_report starts them all at 0.
    value = width == 8 ? be64(p.value) : be32(p.value);
    if (width == 8) {
        out.hex64(key, value);
    } else {
        out.hex(key, static_cast<uint32_t>(value));
    }
    return true;
}

}  // namespace

void uefi_report(uint32_t r2, uint32_t run, uint32_t extent) {
    // The destructor sends the last line, so the early return for a damaged tree still prints
    // fdt=0.
    report out("TKU");
    const fdt tree(r2);
    out.flag("fdt", tree.valid());
    if (!tree.valid()) return;
    const int32_t root = tree.root();
    const int32_t chosen = tree.child(root, "chosen");
    // All ones stands for "absent or not one cell": it shows in the report as ffffffff and makes
    // report_pci refuse the host bridge's reg.
    const uint32_t address_cells = tree.cell(root, "#address-cells", 0xffffffff);
    const uint32_t size_cells = tree.cell(root, "#size-cells", 0xffffffff);
    out.hex("fdt_size", tree.total_size());
    out.hex("fdt_version", tree.version(), 2);
    out.flag("fdt_root", root >= 0);
    out.hex("rsv", tree.reservation_count());
    out.hex("acells", address_cells);
    out.hex("scells", size_cells);
    out.flag("chosen", chosen >= 0);
    out.hex("nodes", root_child_count(tree));
    out.hex("names", root_child_names_hash(tree));
    const bool marker_root = tree.property(root, "velno,test-marker").found;
    const bool marker_chosen = tree.property(chosen, "velno,test-marker").found;
    out.flag("marker", marker_root || marker_chosen);
    out.flag("marker_root", marker_root);
    out.flag("marker_chosen", marker_chosen);
    out.newline();
    report_bootargs(tree.property(chosen, "bootargs"), out);
    out.newline();

    uint64_t st = 0;
    uint64_t mmap_start = 0;
    uint64_t mmap_size = 0;
    uint64_t desc_size = 0;
    uint64_t desc_ver = 0;
    const bool has_st = chosen_value(tree, chosen, "velno,uefi-system-table", "st", 8, st, out);
    const bool has_start = chosen_value(tree, chosen, "velno,uefi-mmap-start", "mmap_start", 8, mmap_start, out);
    const bool has_size = chosen_value(tree, chosen, "velno,uefi-mmap-size", "mmap_size", 4, mmap_size, out);
    const bool has_dsize = chosen_value(tree, chosen, "velno,uefi-mmap-desc-size", "mmap_dsize", 4, desc_size, out);
    // The result is not needed: the version is only reported, and the map is walked without it.
    chosen_value(tree, chosen, "velno,uefi-mmap-desc-ver", "mmap_dver", 4, desc_ver, out);
    out.newline();

    // Stays invalid unless address, size and stride were all given and the address fits in 32
    // bits; the table reports below still run then, without translation or region types.
    memory_map map;
    if (has_start && has_size && has_dsize && (mmap_start >> 32) == 0) {
        map = memory_map(static_cast<uint32_t>(mmap_start), static_cast<uint32_t>(mmap_size),
                         static_cast<uint32_t>(desc_size));
    }
    out.flag("map", map.valid());
    if (map.valid()) {
        out.hex("map_count", map.count());
        const kernel_view k{r2, run, extent, tree.total_size()};
        report_region_types(map, k, st, out);
        out.newline();
        report_runtime(map, out);
    }

    // The table is read through a 32-bit address with the MMU off, so it must be below 4 GiB, not
    // null and aligned to a word.
    if (has_st && (st >> 32) == 0 && st != 0 && (st & 3) == 0) {
        const uint32_t t = static_cast<uint32_t>(st);
        const uint64_t signature = le64(at(t));
        out.hex64("st_sig", signature);
        out.flag("st_sig_ok", signature == SYSTEM_TABLE_SIGNATURE);
        if (signature == SYSTEM_TABLE_SIGNATURE) {
            // The offsets are those of the 32-bit system table, where pointers and counts take 4
            // bytes: runtime services at 56, the number of configuration tables at 64 and their
            // array at 68. They are read only once the signature has matched.
            out.hex("st_rev", le32(at(t + 8)));
            out.hex("st_rt", le32(at(t + 56)));
            const uint32_t entries = le32(at(t + 64));
            const uint32_t table = le32(at(t + 68));
            const uint64_t table_phys = map.valid() ? map.to_physical(table) : table;
            out.hex("st_ncfg", entries);
            out.hex("st_cfg", table);
            out.hex64("st_cfg_phys", table_phys);
            // st_cfg_phys has been printed by now, so an address that is refused here can still be
            // seen in the report.
            if ((table_phys >> 32) == 0 && table_phys != 0) {
                report_config_tables(static_cast<uint32_t>(table_phys), entries, map, out);
            }
        }
        out.newline();
    }

    report_pci(tree, address_cells, size_cells, out);
    report_ramfb(tree, address_cells, out);
}

}  // namespace tk

// The compiler calls these for array initialisers and record copies; the
// test kernel has no library. Stores through a volatile pointer keep the
// loops from being turned back into calls to themselves.
extern "C" void* memset(void* dest, int c, unsigned int n) {
    // Only the low byte of c is stored, n times; with n = 0 nothing is written.
    volatile uint8_t* d = static_cast<uint8_t*>(dest);
    for (unsigned int i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(c);
    return dest;
}

extern "C" void* memcpy(void* dest, const void* src, unsigned int n) {
    volatile uint8_t* d = static_cast<uint8_t*>(dest);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    // Copies upwards from the first byte, so the two ranges must not overlap, as for the standard
    // memcpy.
    for (unsigned int i = 0; i < n; ++i) d[i] = s[i];
    return dest;
}
