#include "fake_cpu.h"

namespace fakefw {
namespace {
cpu_registers g_cpu;
unsigned g_guard_fixes = 0;
}  // namespace
cpu_registers& cpu() { return g_cpu; }
void reset_cpu() {
    g_cpu = cpu_registers();
    g_guard_fixes = 0;
    set_unpacked_size(0x100000);
}
unsigned stack_guard_fixes() { return g_guard_fixes; }
}  // namespace fakefw

// The payload as the image lays it out: the stream from payload_start, the
// size word directly behind it at unpacked_size_word.
asm(".pushsection .data\n"
    ".balign 4\n"
    ".global payload_start\n"
    "payload_start:\n"
    ".space 64\n"
    ".global unpacked_size_word\n"
    "unpacked_size_word:\n"
    ".space 4\n"
    ".popsection\n");
extern "C" uint8_t payload_start[];
extern "C" uint8_t unpacked_size_word[4];

namespace {

constexpr uint32_t STREAM_SIZE = 64;

uint32_t crc32_of(const uint8_t* p, uint32_t n) {
    uint32_t c = 0xffffffffu;
    for (uint32_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint8_t* fakefw::payload_stream() { return payload_start; }
uint32_t fakefw::payload_stream_size() { return STREAM_SIZE; }

void fakefw::set_size_word(uint32_t size) { put_le32(unpacked_size_word, size); }

// A stream whose container is sound: header (CRC32 check), one LZMA2 block
// of filler as its data, the index with one record of size bytes, footer;
// the data fills what the index leaves of the 64 bytes.
void fakefw::set_unpacked_size(uint32_t size) {
    uint8_t index[16] = {0x00, 0x01, 0x00};
    uint32_t n = 3;
    for (uint32_t v = size;; v >>= 7) {
        index[n++] = static_cast<uint8_t>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
        if (v <= 0x7f) break;
    }
    n = (n + 3) & ~3u;
    const uint32_t index_size = n + 4;
    const uint32_t data = STREAM_SIZE - 12 - 12 - 4 - index_size - 12;
    index[2] = static_cast<uint8_t>(12 + data + 4);  // unpadded size
    put_le32(index + n, crc32_of(index, n));

    uint8_t* s = payload_start;
    const uint8_t header[8] = {0xfd, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x01};
    for (int i = 0; i < 8; ++i) s[i] = header[i];
    put_le32(s + 8, crc32_of(s + 6, 2));
    uint8_t* block = s + 12;
    const uint8_t block_header[8] = {0x02, 0x00, 0x21, 0x01, 0x16, 0x00, 0x00, 0x00};
    for (int i = 0; i < 8; ++i) block[i] = block_header[i];
    put_le32(block + 8, crc32_of(block, 8));
    for (uint32_t i = 0; i < data + 4; ++i) block[12 + i] = static_cast<uint8_t>(0xa5 ^ i);
    uint8_t* at = block + 12 + data + 4;
    for (uint32_t i = 0; i < index_size; ++i) at[i] = index[i];
    uint8_t* footer = at + index_size;
    put_le32(footer + 4, index_size / 4 - 1);
    footer[8] = 0x00;
    footer[9] = 0x01;
    put_le32(footer, crc32_of(footer + 4, 6));
    footer[10] = 'Y';
    footer[11] = 'Z';
    set_size_word(size);
}

namespace {
// The payload is sound from the start, as an image's would be.
[[maybe_unused]] const bool payload_ready = (fakefw::set_unpacked_size(0x100000), true);
}  // namespace

extern "C" {
uint32_t read_cpsr() { return fakefw::g_cpu.cpsr; }
uint32_t read_sctlr() { return fakefw::g_cpu.sctlr; }
uint32_t read_hsctlr() { return fakefw::g_cpu.hsctlr; }
uint32_t read_id_mmfr0() { return fakefw::g_cpu.id_mmfr0; }

void fix_stack_guard_slot() { ++fakefw::g_guard_fixes; }

// Leaves by exception, so it keeps its noreturn promise and the test regains control with the
// arguments.
[[noreturn]] void uefi_handover_entry(uint32_t kernel_address, const void* device_tree, uint32_t device_tree_size) {
    throw fakefw::handover_reached{kernel_address, device_tree, device_tree_size};
}
}
