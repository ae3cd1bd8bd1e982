// The table contents of the "TKU" report (see tk_uefi_tables.h). Every
// record is read byte by byte through physical addresses (the MMU is off);
// every walk over firmware data is bounded, so a damaged record gives odd
// numbers in the report, never a fault or a hang. Numbers are printed in
// hex, digests and event data as hex strings.
#include "tk_uefi_tables.h"

namespace tk {

namespace {

constexpr uint32_t MAX_INITRD = 0x10000000;      // 256 MiB: larger is taken as damaged
constexpr uint32_t MAX_SEED = 0x10000;
constexpr uint32_t MAX_LOG = 0x100000;
// Caps the number of final events walked, while MAX_FINAL_BYTES caps their bytes, so neither a
// damaged count nor damaged sizes can prolong the walk.
constexpr uint32_t MAX_FINAL_EVENTS = 256;
constexpr uint32_t MAX_FINAL_BYTES = 0x40000;
// Capacity of the arrays in algorithms, and also the most digests read_event2 accepts in one
// entry.
constexpr uint32_t MAX_ALGORITHMS = 8;
constexpr uint32_t MAX_LISTED_EVENTS = 8;        // PCR 9 events listed per log
constexpr uint32_t MAX_EVENT_DATA_SHOWN = 64;    // bytes of tagged-event data shown
constexpr uint16_t ALG_SHA256 = 0x000b;
constexpr uint32_t EV_EVENT_TAG = 6;
constexpr uint32_t KERNEL_DATA_PCR = 9;
constexpr uint16_t FWCFG_SIGNATURE = 0x0000;
constexpr uint16_t FWCFG_FILE_DIR = 0x0019;
constexpr uint32_t FWCFG_MAX_FILES = 512;

// "PREFIX" + decimal index + "SUFFIX", for keys of listed entries.
struct key_text {
    // Holds up to 24 prefix characters, 4 digits and as much of the suffix as leaves room for the
    // final zero; the rest is cut off.
    char text[40];
    key_text(const char* prefix, uint32_t index, const char* suffix) {
        uint32_t n = 0;
        while (*prefix != 0 && n < 24) text[n++] = *prefix++;
        char digits[4];
        uint32_t d = 0;
        // Digits come out lowest first and are copied back in reverse. Index 12 leaves 2 with q =
        // 1, then 1 with q = 0, so digits holds "21" and the text gets "12". The do loop gives
        // index 0 its one digit.
        do {
            uint32_t q = 0;
            while (index >= 10) {  // no division helper in the test kernel
                index -= 10;
                ++q;
            }
            digits[d++] = static_cast<char>('0' + index);
            index = q;
        } while (index != 0 && d < sizeof(digits));
        while (d > 0) text[n++] = digits[--d];
        while (*suffix != 0 && n < sizeof(text) - 1) text[n++] = *suffix++;
        text[n] = 0;
    }
};

// Bytes as one hex token (at most `limit` bytes shown).
void hex_bytes(report& out, const char* key, const volatile uint8_t* p, uint32_t count, uint32_t limit) {
    // Two digits a byte plus the final zero. Whatever limit the caller passes, count is also cut
    // to MAX_EVENT_DATA_SHOWN, so the buffer cannot overflow.
    char v[2 * MAX_EVENT_DATA_SHOWN + 1];
    if (count > limit) count = limit;
    if (count > MAX_EVENT_DATA_SHOWN) count = MAX_EVENT_DATA_SHOWN;
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        v[n++] = hex_digit(p[i] >> 4);
        v[n++] = hex_digit(p[i]);
    }
    v[n] = 0;
    out.token(key, v, n);
}

// ---- CRC-32 (the polynomial and bit order of zlib's crc32) -----------------

uint32_t crc32_of(const uint8_t* p, uint32_t count) {
    // Built on the stack at each call (1 KiB), so that the second loop needs one lookup per byte
    // instead of eight bit steps.
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    // Starting from all ones makes leading zero bytes count; with the inversion at the end, an
    // empty range gives 0.
    uint32_t crc = 0xffffffffu;
    for (uint32_t i = 0; i < count; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}

// ---- TPM event logs ----------------------------------------------------------

// Digest sizes by algorithm: the Spec ID event's list when the log gave
// one, else the sizes of the algorithms the TCG registry defines for PCR
// banks (SHA-1, SHA-256, SHA-384, SHA-512, SM3-256).
struct algorithms {
    uint32_t count = 0;
    uint16_t id[MAX_ALGORITHMS] = {};
    uint16_t size[MAX_ALGORITHMS] = {};

    // A result of 0 means the size is unknown, which ends a walk, since what follows the digest
    // cannot be found. Once a list was read it alone decides: an algorithm missing from it gives 0
    // even when the switch below knows it.
    uint32_t digest_size(uint32_t alg) const {
        for (uint32_t k = 0; k < count; ++k) {
            if (id[k] == alg) return size[k];
        }
        if (count != 0) return 0;
        switch (alg) {
        case 0x0004: return 20;
        case 0x000b: return 32;
        case 0x000c: return 48;
        case 0x000d: return 64;
        case 0x0012: return 32;
        default: return 0;
        }
    }
};

// One TCG_PCR_EVENT2 entry as read.
struct event2 {
    uint32_t size = 0;  // 0: not an entry (or not within the room)
    uint32_t pcr = 0;
    uint32_t type = 0;
    uint32_t sha256 = 0;      // offset of the SHA-256 digest, 0 when none
    uint32_t data = 0;        // offset of the event data
    uint32_t data_size = 0;
};

// Checks each length against room before reading on, and sets size last, so every early return
// leaves it 0. With a single SHA-256 digest, the digest is at 14, the data size at 46 and the data
// at 50, so 10 data bytes make a size of 60.
event2 read_event2(const volatile uint8_t* e, uint32_t room, const algorithms& algs) {
    event2 ev;
    if (room < 16) return ev;
    const uint32_t digests = le32(e + 8);
    if (digests == 0 || digests > MAX_ALGORITHMS) return ev;
    uint32_t o = 12;
    for (uint32_t d = 0; d < digests; ++d) {
        if (o + 2 > room) return ev;
        const uint32_t alg = le16(e + o);
        const uint32_t size = algs.digest_size(alg);
        if (size == 0 || o + 2 + size > room) return ev;
        // Offset 0 can stand for no digest because the first one cannot start below 14.
        if (alg == ALG_SHA256 && ev.sha256 == 0) ev.sha256 = o + 2;
        o += 2 + size;
    }
    if (o + 4 > room) return ev;
    const uint32_t data_size = le32(e + o);
    // Compared by subtraction, which cannot wrap because o + 4 <= room was just checked; adding a
    // damaged data_size to o could.
    if (data_size > room - o - 4) return ev;
    ev.pcr = le32(e);
    ev.type = le32(e + 4);
    ev.data = o + 4;
    ev.data_size = data_size;
    ev.size = o + 4 + data_size;
    return ev;
}

// The PCR 9 events of one log, listed under PREFIX_p9_K_*.
class pcr9_list {
public:
    pcr9_list(const char* prefix, report& out) : out_(out) {
        uint32_t n = 0;
        while (prefix[n] != 0 && n < 16) {
            prefix_[n] = prefix[n];
            ++n;
        }
        const char tail[] = "_p9_";
        for (uint32_t i = 0; i < sizeof(tail); ++i) prefix_[n + i] = tail[i];
    }

    // ev must come from read_event2 on the same e, because its offsets are used here without
    // further checks.
    void add(const volatile uint8_t* e, const event2& ev) {
        if (ev.pcr != KERNEL_DATA_PCR) return;
        if (count_ < MAX_LISTED_EVENTS) {
            out_.hex(key_text(prefix_, count_, "_type").text, ev.type);
            // The tag id and size take 8 bytes; with a shorter event, data_size - 8 below would
            // wrap.
            if (ev.type == EV_EVENT_TAG && ev.data_size >= 8) {
                // TCG_PCClientTaggedEvent: id, data size, data.
                const volatile uint8_t* d = e + ev.data;
                const uint32_t tagged_size = le32(d + 4);
                out_.hex(key_text(prefix_, count_, "_tag").text, le32(d));
                out_.hex(key_text(prefix_, count_, "_tag_size").text, tagged_size);
                // The tagged size may claim more than the event holds, so the bytes left in the
                // event are the limit: a tagged size of 100 in an event of 40 bytes shows 32.
                hex_bytes(out_, key_text(prefix_, count_, "_data").text, d + 8,
                          tagged_size, ev.data_size - 8);
            }
            if (ev.sha256 != 0) {
                hex_bytes(out_, key_text(prefix_, count_, "_sha256").text, e + ev.sha256, 32, 32);
            }
            out_.newline();
        }
        // Counts on past the listed events, so 11 PCR 9 events give 8 listings and a count of 11.
        ++count_;
    }

    uint32_t count() const { return count_; }

private:
    report& out_;
    char prefix_[24] = {};
    uint32_t count_ = 0;
};

// Recognises the log's first event, which has a layout of its own: a 32-byte header, the signature
// at 0x20, the algorithm count at 0x38 and 4 bytes per algorithm from 0x3c. algs is changed only
// on success, so after a failure digest_size still uses its built-in sizes.
bool spec_id_event(const volatile uint8_t* log, uint32_t log_size, algorithms& algs) {
    static constexpr char SIGNATURE[16] = "Spec ID Event03";
    if (log_size < 0x3c || le32(log) != 0 || le32(log + 4) != 3) return false;
    for (uint32_t i = 0; i < 16; ++i) {
        if (log[0x20 + i] != static_cast<uint8_t>(SIGNATURE[i])) return false;
    }
    const uint32_t count = le32(log + 0x38);
    // The count is limited first, so 4 * count cannot overflow. Two algorithms need a log of at
    // least 0x44 bytes.
    if (count == 0 || count > MAX_ALGORITHMS || 0x3c + 4 * count > log_size) return false;
    algs.count = count;
    for (uint32_t k = 0; k < count; ++k) {
        algs.id[k] = static_cast<uint16_t>(le16(log + 0x3c + 4 * k));
        algs.size[k] = static_cast<uint16_t>(le16(log + 0x3e + 4 * k));
    }
    return true;
}

// Hands algs and final_size on to report_final_events. final_size is set before any early return,
// so it is there even when the log itself cannot be walked.
void report_tpm_log(uint32_t address, algorithms& algs, uint32_t& final_size, report& out) {
    const volatile uint8_t* t = at(address);
    const uint32_t size = le32(t);
    final_size = le32(t + 4);
    const uint32_t format = t[8];
    out.hex("tpmlog_size", size);
    out.hex("tpmlog_final", final_size);
    out.hex("tpmlog_format", format, 2);
    if (size > MAX_LOG) {
        out.flag("tpmlog_bad", true);
        out.newline();
        return;
    }
    const volatile uint8_t* log = t + 9;
    // Reads three bytes behind the log, so it has to stay after the check of size against MAX_LOG.
    out.flag("tpmlog_tail_zero", log[size] == 0 && log[size + 1] == 0 && log[size + 2] == 0);
    if (format != 2) {
        out.newline();
        return;
    }
    const bool id_event_valid = spec_id_event(log, size, algs);
    out.flag("tpmlog_specid", id_event_valid);
    if (!id_event_valid) {
        out.newline();
        return;
    }
    out.hex("tpmlog_algs", algs.count);
    // For 8 algorithms, four digits each, the slashes between them and the final zero fill exactly
    // 40 characters. Two algorithms give, for example, "0004/000b".
    char ids[MAX_ALGORITHMS * 5];
    uint32_t n = 0;
    for (uint32_t k = 0; k < algs.count; ++k) {
        if (k != 0) ids[n++] = '/';
        for (int s = 12; s >= 0; s -= 4) ids[n++] = hex_digit(algs.id[k] >> s);
    }
    ids[n] = 0;
    out.token("tpmlog_alg_ids", ids, n);
    out.newline();

    pcr9_list listed("tpmlog", out);
    // Offset 28 holds the size of the Spec ID event's data; a value of 37 puts the next entry at
    // 69.
    uint32_t offset = 32 + le32(log + 28);  // behind the Spec ID event (a TCG_PCR_EVENT)
    uint32_t events = 1;
    // Each accepted entry has a size above 0 and ends within the log, so the walk always advances.
    // A walk end below size is the offset of the entry that could not be read.
    while (offset < size) {
        const event2 ev = read_event2(log + offset, size - offset, algs);
        if (ev.size == 0) break;
        listed.add(log + offset, ev);
        offset += ev.size;
        ++events;
    }
    out.hex("tpmlog_events", events);
    out.hex("tpmlog_walk_end", offset);
    out.hex("tpmlog_p9", listed.count());
    out.newline();
}

// algs and log_final_size come from report_tpm_log. Without a usable log, algs is empty and
// read_event2 works with the built-in digest sizes.
void report_final_events(uint32_t address, const algorithms& algs, uint32_t log_final_size, bool have_log,
                         report& out) {
    const volatile uint8_t* t = at(address);
    const uint32_t version = le32(t);
    const uint32_t count = le32(t + 8);
    const uint32_t count_hi = le32(t + 12);
    out.hex("tpmfinal_ver", version);
    out.hex("tpmfinal_count", count);
    out.flag("tpmfinal_count_hi", count_hi != 0);
    out.newline();
    pcr9_list listed("tpmfinal", out);
    uint32_t walked = 0;
    uint32_t bytes = 0;
    // 0 is the boundary before the first entry; the walk finds the others. Entries of 100 and 120
    // bytes match 100 or 220, while 150 leaves the flag false.
    bool bound = log_final_size == 0;
    // The count has 64 bits; a non-zero upper half exceeds the cap whatever the lower half says.
    const uint32_t limit = count_hi != 0 || count > MAX_FINAL_EVENTS ? MAX_FINAL_EVENTS : count;
    while (walked < limit) {
        // Entries start behind the 16 bytes of version and count. An accepted entry fits its room,
        // so bytes stays within MAX_FINAL_BYTES and the subtraction cannot wrap.
        const event2 ev = read_event2(t + 16 + bytes, MAX_FINAL_BYTES - bytes, algs);
        if (ev.size == 0) break;
        listed.add(t + 16 + bytes, ev);
        bytes += ev.size;
        ++walked;
        if (bytes == log_final_size) bound = true;
    }
    out.hex("tpmfinal_walked", walked);
    out.hex("tpmfinal_bytes", bytes);
    if (have_log) out.flag("tpmfinal_bound", bound);
    out.hex("tpmfinal_p9", listed.count());
    out.newline();
}

// ---- fw_cfg (MMIO: data at +0, selector at +8, both big-endian) -------------

void fwcfg_select(uint32_t base, uint16_t key) {
    *reinterpret_cast<volatile uint16_t*>(base + 8) = static_cast<uint16_t>((key >> 8) | (key << 8));
}

// Each read takes the next byte of the selected item, so volatile is needed to keep the compiler
// from dropping or merging reads.
uint8_t fwcfg_byte(uint32_t base) {
    return *reinterpret_cast<volatile uint8_t*>(base);
}

uint32_t fwcfg_be32(uint32_t base) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | fwcfg_byte(base);
    return v;
}

}  // namespace

// The fields are printed before they are checked, so a damaged table still shows in the report;
// only the CRC depends on the check.
extent_of report_initrd_table(uint32_t address, report& out) {
    const volatile uint8_t* t = at(address);
    extent_of e;
    e.base = le32(t);
    e.size = le32(t + 4);
    out.hex("initrd_base", e.base);
    out.hex("initrd_size", e.size);
    out.flag("initrd_page", (e.base & 0xfff) == 0);
    // The sum is taken in 32 bits, so a range reaching the top of the address space fails:
    // 0xf8000000 + 0x08000000 gives 0, which is below the base. A size of 0 passes, with a CRC of
    // 0.
    e.valid = e.base != 0 && e.size <= MAX_INITRD && e.base + e.size >= e.base;
    if (e.valid) out.hex("initrd_crc", crc32_of(reinterpret_cast<const uint8_t*>(e.base), e.size));
    return e;
}

void report_seed_table(uint32_t address, report& out) {
    const volatile uint8_t* t = at(address);
    const uint32_t count = le32(t);
    out.hex("seed_count", count);
    if (count > MAX_SEED) {
        out.flag("seed_bad", true);
        return;
    }
    // With a count of 0 the loop does not run: seed_zero is true and seed_fnv is the start value
    // 0x811c9dc5.
    bool zero = true;
    uint32_t h = 0x811c9dc5u;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t b = t[4 + i];
        if (b != 0) zero = false;
        h = (h ^ b) * 0x01000193u;
    }
    out.flag("seed_zero", zero);
    out.hex("seed_fnv", h);
}

extent_of report_display_table(uint32_t address, report& out) {
    const volatile uint8_t* t = at(address);
    out.hex("fb_type", t[0x0f], 2);
    out.hex("fb_width", le16(t + 0x12));
    out.hex("fb_height", le16(t + 0x14));
    out.hex("fb_depth", le16(t + 0x16));
    out.hex("fb_base", le32(t + 0x18));
    out.hex("fb_size", le32(t + 0x1c));
    out.hex("fb_line", le16(t + 0x24));
    out.hex("fb_rs", t[0x26], 2);
    out.hex("fb_rp", t[0x27], 2);
    out.hex("fb_gs", t[0x28], 2);
    out.hex("fb_gp", t[0x29], 2);
    out.hex("fb_bs", t[0x2a], 2);
    out.hex("fb_bp", t[0x2b], 2);
    out.hex("fb_xs", t[0x2c], 2);
    out.hex("fb_xp", t[0x2d], 2);
    out.hex("fb_pages", le16(t + 0x32));
    out.hex("fb_caps", le32(t + 0x36));
    out.hex("fb_base_hi", le32(t + 0x3a));
    // The bytes the layout leaves unnamed.
    static constexpr uint8_t unnamed[][2] = {{0x00, 0x0f}, {0x10, 0x12}, {0x20, 0x24},
                                             {0x2e, 0x32}, {0x34, 0x36}, {0x3e, 0x40}};
    bool zero = true;
    for (const auto& r : unnamed) {
        // The second number is the offset behind the last byte: {0x10, 0x12} covers 0x10 and 0x11.
        for (uint32_t i = r[0]; i < r[1]; ++i) zero = zero && t[i] == 0;
    }
    out.flag("fb_zero", zero);
    extent_of e;
    e.base = le32(t + 0x18);
    e.size = le32(t + 0x1c);
    // An extent holds 32-bit addresses, so a framebuffer with a non-zero upper base half is not
    // valid.
    e.valid = le32(t + 0x3a) == 0 && e.size != 0;
    return e;
}

// The log goes first because algs and final_size carry its findings into the final-events report.
// Without a log table they keep their defaults, an empty list and 0.
void report_tpm_tables(uint32_t log_table, uint32_t final_table, report& out) {
    algorithms algs;
    uint32_t final_size = 0;
    if (log_table != 0) report_tpm_log(log_table, algs, final_size, out);
    if (final_table != 0) report_final_events(final_table, algs, final_size, log_table != 0, out);
    out.newline();
}

// Finds the device in the tree, checks its signature, looks up "etc/ramfb" in the file directory
// and reads that item field by field. Each step needs the one before.
void report_ramfb(const fdt& tree, uint32_t address_cells, report& out) {
    const int32_t node = tree.child(tree.root(), "fw-cfg");
    const fdt_prop reg = tree.property(node, "reg");
    // Only the address part of reg has to be present. Two cells 0 and 0x09020000 give the base
    // 0x09020000.
    const bool usable = node >= 0 && reg.found && (address_cells == 1 || address_cells == 2) &&
                        reg.length >= 4 * address_cells;
    uint64_t base = 0;
    if (usable) base = address_cells == 2 ? be64(reg.value) : be32(reg.value);
    // The registers are reached through 32-bit pointers, so a base of 4 GiB or more counts as no
    // device.
    out.flag("fwcfg", usable && (base >> 32) == 0 && base != 0);
    if (!usable || (base >> 32) != 0 || base == 0) {
        out.newline();
        return;
    }
    const uint32_t fw = static_cast<uint32_t>(base);
    fwcfg_select(fw, FWCFG_SIGNATURE);
    const uint32_t signature = fwcfg_be32(fw);
    out.flag("fwcfg_sig", signature == 0x51454d55u);  // "QEMU"
    if (signature != 0x51454d55u) {
        out.newline();
        return;
    }
    // Selecting an item also sets reading back to its first byte.
    fwcfg_select(fw, FWCFG_FILE_DIR);
    uint32_t files = fwcfg_be32(fw);
    if (files > FWCFG_MAX_FILES) files = FWCFG_MAX_FILES;
    static constexpr char RAMFB[] = "etc/ramfb";
    uint32_t select = 0;
    for (uint32_t f = 0; f < files; ++f) {
        // An entry is 64 bytes: size, selector, reserved and a 56-byte name. The bytes come in
        // sequence, so unneeded fields are read and dropped to stay in step with the next entry.
        fwcfg_be32(fw);  // size
        const uint32_t key = (uint32_t{fwcfg_byte(fw)} << 8) | fwcfg_byte(fw);
        fwcfg_byte(fw);  // reserved
        fwcfg_byte(fw);
        bool match = true;
        // The whole name is read even after a mismatch, for the same reason. The final zero is
        // compared too, so "etc/ramfb2" does not match.
        for (uint32_t i = 0; i < 56; ++i) {
            const uint8_t c = fwcfg_byte(fw);
            const uint8_t want = i < sizeof(RAMFB) ? static_cast<uint8_t>(RAMFB[i]) : 0;
            if (i < sizeof(RAMFB) && c != want) match = false;
        }
        // Selector 0 belongs to the signature item, so it can mean not found here. The first match
        // is kept.
        if (match && select == 0) select = key;
    }
    out.flag("ramfb", select != 0);
    if (select != 0) {
        fwcfg_select(fw, static_cast<uint16_t>(select));
        // The item holds a 64-bit address, upper half first, then five 32-bit values. Each read
        // advances it, so these statements cannot change places.
        const uint32_t hi = fwcfg_be32(fw);
        const uint32_t lo = fwcfg_be32(fw);
        out.hex64("ramfb_addr", (static_cast<uint64_t>(hi) << 32) | lo);
        out.hex("ramfb_fourcc", fwcfg_be32(fw));
        out.hex("ramfb_flags", fwcfg_be32(fw));
        out.hex("ramfb_width", fwcfg_be32(fw));
        out.hex("ramfb_height", fwcfg_be32(fw));
        out.hex("ramfb_stride", fwcfg_be32(fw));
    }
    out.newline();
}

}  // namespace tk
