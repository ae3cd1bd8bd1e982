// Start of RAM from the boot loader's flattened device tree (see the header).
//
// Everything here is plain code over three libfdt look-ups: no global or static
// data, no tree writes, every cell read byte by byte (the image is built
// without unaligned access; the magic is read before libfdt has looked at the
// pointer).
//
// A tree that is not 8-byte aligned is refused here, before libfdt sees it.
// libfdt would refuse it too, but the image links Debian's ARMv5TE build of
// libfdt, whose alignment refusal returns with BX, which ARMv4 processors do
// not have: keeping such a tree away keeps the boot on them off that path
// (every other instruction libfdt runs here is ARMv4; the post-link check
// tests/boot/check_boot_road_isa.py holds both to that).

#include "dt_memory_start.h"

#include "bytes.h"

// The three libfdt look-ups used here (the image links Debian's libfdt.a; the
// host tests link the host's libfdt, whose header declares the same).
extern "C" {
int fdt_path_offset(const void* fdt, const char* path);
const void* fdt_getprop(const void* fdt, int nodeoffset, const char* name, int* lenp);
int fdt_next_node(const void* fdt, int offset, int* depth);
}

namespace {

constexpr uint32_t DT_MAGIC = 0xd00dfeedu;
constexpr uintptr_t DT_ALIGN_MASK = 7;  // libfdt reads only 8-byte aligned trees
constexpr uint32_t NO_REGION = 0xffffffffu;
constexpr uint32_t ALIGN_2M_MASK = 0x1fffffu;
constexpr uint64_t U64_MAX = ~static_cast<uint64_t>(0);

// Sums a region start and size without wrapping: a size that would carry past
// 2^64 reaches to the top instead.
uint64_t end_of(uint64_t start, uint64_t size) {
    return size > U64_MAX - start ? U64_MAX : start + size;
}

// True when the property value, length bytes long, is the NUL-terminated string
// "memory". The terminator must lie inside the value: a value that stops short
// of it is not read past its end.
bool is_memory_type(const void* value, int length) {
    static_assert(sizeof("memory") == 7);
    if (value == nullptr || length < 7) return false;
    const uint8_t* v = static_cast<const uint8_t*>(value);
    return v[0] == 'm' && v[1] == 'e' && v[2] == 'm' && v[3] == 'o' && v[4] == 'r' && v[5] == 'y' &&
           v[6] == 0;
}

// One "reg"-style entry: the address is the last address cell; with two
// address cells the first must be 0, else the entry lies above 4 GiB.
struct reg_entry {
    bool below_4g;
    uint32_t start;
    uint64_t size;
};

reg_entry read_entry(const uint8_t* cells, uint32_t ac, uint32_t sc) {
    reg_entry e;
    e.below_4g = ac != 2 || read_be32(cells) == 0;
    e.start = read_be32(cells + 4 * (ac - 1));
    e.size = dt_read_cells_u64(cells + 4 * ac, sc);
    return e;
}

}  // namespace

uint64_t dt_read_cells_u64(const void* cells, uint32_t count) {
    const uint8_t* c = static_cast<const uint8_t*>(cells);
    if (count > 1) return read_be64(c);
    return read_be32(c);
}

uint32_t dt_root_cell_count(const void* fdt, const char* name) {
    int root = fdt_path_offset(fdt, "/");
    if (root < 0) return 1;
    int length = 0;
    const void* value = fdt_getprop(fdt, root, name, &length);
    if (value == nullptr || length < 4) return 1;
    return read_be32(value);
}

extern "C" uint32_t dt_pick_memory_start(uint32_t guess, const void* fdt) {
    if (fdt == nullptr || read_be32(fdt) != DT_MAGIC) return guess;
    if ((reinterpret_cast<uintptr_t>(fdt) & DT_ALIGN_MASK) != 0) return guess;

    const uint32_t ac = dt_root_cell_count(fdt, "#address-cells");
    const uint32_t sc = dt_root_cell_count(fdt, "#size-cells");
    if (ac == 0 || ac > 2 || sc == 0 || sc > 2) return guess;
    const uint32_t entry_cells = ac + sc;
    const int entry_bytes = static_cast<int>(4 * entry_cells);

    // The usable range of /chosen, first entry only, clips every region.
    bool have_range = false;
    uint64_t ubase = 0;
    uint64_t uend = 0;
    const int chosen = fdt_path_offset(fdt, "/chosen");
    if (chosen >= 0) {
        int length = 0;
        const void* value = fdt_getprop(fdt, chosen, "velno,usable-memory-range", &length);
        if (value != nullptr && length >= entry_bytes) {
            const reg_entry r = read_entry(static_cast<const uint8_t*>(value), ac, sc);
            if (r.size == 0 || !r.below_4g) return guess;
            have_range = true;
            ubase = r.start;
            uend = end_of(r.start, r.size);
        }
    }

    int node = fdt_next_node(fdt, -1, nullptr);
    if (node < 0) return guess;
    uint32_t best = NO_REGION;
    for (; node >= 0; node = fdt_next_node(fdt, node, nullptr)) {
        int type_length = 0;
        const void* type = fdt_getprop(fdt, node, "device_type", &type_length);
        if (!is_memory_type(type, type_length)) continue;

        int length = 0;
        const void* regions = fdt_getprop(fdt, node, "velno,usable-memory", &length);
        if (regions == nullptr) regions = fdt_getprop(fdt, node, "reg", &length);
        if (regions == nullptr) continue;

        // Whole entries only: trailing bytes short of a cell, and a trailing
        // partial entry, are not read.
        // (Counted down by subtraction: the image links no division helper.)
        const uint8_t* cells = static_cast<const uint8_t*>(regions);
        for (int left = length; left >= entry_bytes; left -= entry_bytes, cells += entry_bytes) {
            const reg_entry r = read_entry(cells, ac, sc);
            if (r.size == 0 || !r.below_4g) continue;
            const uint64_t end = end_of(r.start, r.size);
            if (have_range) {
                const uint64_t lo = r.start > ubase ? r.start : ubase;
                const uint64_t hi = end < uend ? end : uend;
                if (lo < hi && lo < best) best = static_cast<uint32_t>(lo);
            } else {
                if (r.start <= guess && guess < end) return guess;
                if (r.start < best) best = r.start;
            }
        }
    }

    if (best == NO_REGION) return guess;
    const uint32_t aligned = ((best - 1) | ALIGN_2M_MASK) + 1;
    // A start in the topmost 2 MiB would round up past 4 GiB to 0: keep the guess.
    if (aligned == 0 && best != 0) return guess;
    return aligned;
}
