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

// BL from word index to word target.
uint32_t arm_word_bl(uint32_t index, uint32_t target) {
    return 0xeb000000u | ((target - index - 2) & 0xffffffu);
}

// One word of plausible ARM code: registers and immediates mostly from small
// sets, BL instructions to a pool of "functions" (which the ARM branch
// filter turns into repeated absolute targets), like a real kernel's text.
uint32_t arm_word(rng& r, uint32_t index, const uint32_t* functions, uint32_t function_count) {
    const uint32_t rd = r.next() % 4 == 0 ? r.next() % 13 : r.next() % 4;
    const uint32_t rn = r.next() % 4 == 0 ? r.next() % 13 : 4 + r.next() % 3;
    const uint32_t imm = (r.next() % 8) * 4;
    switch (r.next() % 10) {
    case 0:
    case 1: return arm_word_bl(index, functions[r.next() % function_count]);
    case 2:
    case 3: return 0xe5900000u | (rn << 16) | (rd << 12) | imm;  // ldr
    case 4: return 0xe5800000u | (rn << 16) | (rd << 12) | imm;  // str
    case 5: return 0xe0800000u | (rn << 16) | (rd << 12) | rd;   // add
    case 6: return 0xe1a00000u | (rd << 12) | (r.next() % 4);    // mov
    case 7: return 0xe3500000u | (rd << 16) | (r.next() % 16);   // cmp
    case 8: return 0x1a000000u | (0x1000000u - 2 - (r.next() % 32));  // bne back
    default: return r.next() % 2 ? 0xe92d4010u : 0xe8bd8010u;    // push/pop {r4, lr}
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
    constexpr uint32_t FUNCTIONS = 1024;
    uint32_t functions[FUNCTIONS];
    for (uint32_t& f : functions) {
        f = r.next() % words;  // word index of a "function"
    }
    // A pool of basic blocks that the code stretches repeat, as compiled
    // code repeats its idioms; a BL is re-aimed wherever a block lands.
    constexpr uint32_t BLOCKS = 2048;
    constexpr uint32_t BLOCK_WORDS = 12;
    std::vector<uint32_t> pool(BLOCKS * BLOCK_WORDS);
    for (uint32_t k = 0; k < pool.size(); ++k) {
        pool[k] = arm_word(r, 0, functions, FUNCTIONS);
    }
    uint32_t i = static_cast<uint32_t>((code.size() + 15) / 16 * 4);
    while (i < words) {
        // Stretches of 1 KiB: fifteen of code to one of random bytes.
        const uint32_t end = i + 256 < words ? i + 256 : words;
        const bool random_bytes = r.next() % 16 == 0;
        while (i < end) {
            if (random_bytes) {
                body[i++] = r.next();
                continue;
            }
            const uint32_t* block = &pool[(r.next() % BLOCKS) * BLOCK_WORDS];
            const uint32_t len = 4 + r.next() % (BLOCK_WORDS - 3);
            for (uint32_t k = 0; k < len && i < end; ++k, ++i) {
                const bool is_bl = (block[k] & 0xff000000u) == 0xeb000000u;
                body[i] = is_bl ? arm_word_bl(i, functions[r.next() % FUNCTIONS]) : block[k];
            }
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
