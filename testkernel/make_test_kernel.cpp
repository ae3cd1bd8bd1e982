// Builds a test kernel of a chosen size: the test kernel's code, then a
// filler of ARM code (many BL instructions, loads, stores, data processing)
// mixed with stretches of random bytes, then records the body size and its
// checksum in the header words. The same seed gives the same kernel.
//
//   make_test_kernel CODE.bin SIZE SEED OUTPUT
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tk_layout.h"

namespace {

constexpr uint32_t MIN_SIZE = 64u << 10;
constexpr uint32_t MAX_SIZE = 24u << 20;

struct rng {
    uint64_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s >> 16);
    }
};

uint32_t arm_word(rng& r, uint32_t index) {
    const uint32_t rd = r.next() % 13;
    const uint32_t rn = r.next() % 13;
    const uint32_t pick = r.next() % 10;
    switch (pick) {
    case 0:
    case 1:
    case 2: {
        // BL to a "function" somewhere within 1 MiB; the ARM branch filter
        // turns the relative offsets of these into absolute ones.
        const int32_t target = static_cast<int32_t>(r.next() % 0x40000) - 0x20000;
        return 0xeb000000u | (static_cast<uint32_t>(target - static_cast<int32_t>(index)) & 0xffffffu);
    }
    case 3: return 0xe5900000u | (rn << 16) | (rd << 12) | ((r.next() % 16) * 4);  // ldr
    case 4: return 0xe5800000u | (rn << 16) | (rd << 12) | ((r.next() % 16) * 4);  // str
    case 5: return 0xe0800000u | (rn << 16) | (rd << 12) | (r.next() % 13);        // add
    case 6: return 0xe1a00000u | (rd << 12) | (r.next() % 13);                     // mov
    case 7: return 0xe3500000u | (rn << 16) | (r.next() % 256);                    // cmp
    case 8: return 0xe92d4000u | (r.next() & 0x0ff0);                              // push
    default: return 0xe8bd8000u | (r.next() & 0x0ff0);                             // pop
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: make_test_kernel CODE.bin SIZE SEED OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned long size = std::strtoul(argv[2], nullptr, 0);
    const unsigned long seed = std::strtoul(argv[3], nullptr, 0);
    if (code.size() < 16 || size < MIN_SIZE || size > MAX_SIZE || size % 4 != 0 ||
        code.size() + 16 > size) {
        std::fprintf(stderr, "make_test_kernel: need code of at least 16 bytes and a size from "
                             "64 KiB to 24 MiB, a multiple of 4\n");
        return 2;
    }
    uint32_t magic;
    std::memcpy(&magic, code.data() + 4 * TK_WORD_MAGIC, 4);
    if (magic != TK_MAGIC) {
        std::fprintf(stderr, "make_test_kernel: %s is not the test kernel's code\n", argv[1]);
        return 2;
    }
    const uint32_t words = static_cast<uint32_t>(size / 4);
    std::vector<uint32_t> body(words, 0);
    std::memcpy(body.data(), code.data(), code.size());
    rng r{0x9e3779b97f4a7c15ull ^ seed};
    uint32_t i = static_cast<uint32_t>((code.size() + 15) / 16 * 4);
    while (i < words) {
        // Stretches of 1 KiB: three of code to one of random bytes.
        const uint32_t end = i + 256 < words ? i + 256 : words;
        const bool random_bytes = r.next() % 4 == 0;
        for (; i < end; ++i) {
            body[i] = random_bytes ? r.next() : arm_word(r, i);
        }
    }
    body[TK_WORD_SIZE] = static_cast<uint32_t>(size);
    body[TK_WORD_CHECKSUM] = tk_checksum(body.data(), words);

    std::FILE* out = std::fopen(argv[4], "wb");
    if (out == nullptr || std::fwrite(body.data(), 4, words, out) != words || std::fclose(out) != 0) {
        std::fprintf(stderr, "make_test_kernel: cannot write %s\n", argv[4]);
        return 1;
    }
    return 0;
}
