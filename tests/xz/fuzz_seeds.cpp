// Writes seed inputs for the fuzz target into a directory: raw LZMA2 data in
// the fuzzer's container form, and whole .xz streams, from small payloads.
//
//   xz-fuzz-seeds DIR
#include <lzma.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "payloads.h"
#include "reference.h"

using namespace xztest;

namespace {

// Numbers the seed files across all payloads and variants. It advances even when a file can't be
// opened, so no name repeats within a run, while a second run into the same directory overwrites
// the first one's files.
int g_count = 0;

bool write_seed(const std::string& dir, const bytes& b) {
    const std::string path = dir + "/seed-" + std::to_string(g_count++);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        return false;
    }
    // Buffered bytes may reach the disk only in fclose, so both results count, and the file is
    // closed even after a short write.
    const bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

bytes raw_lzma2(const bytes& data, bool arm, uint8_t dict_byte, uint32_t preset) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, preset);
    // The .xz dictionary size code: the low bit picks a factor of 2 or 3, the rest the shift. Byte
    // 12 gives 2 << 17 = 256 KiB, byte 0 gives 2 << 11 = 4 KiB.
    opt.dict_size = (2u + (dict_byte & 1u)) << (dict_byte / 2 + 11);
    filter_chain chain = lzma2_filter_chain(&opt, arm);
    bytes out(data.size() + data.size() / 2 + 1024);
    size_t pos = 0;
    if (lzma_raw_buffer_encode(chain.filters, nullptr, data.data(), data.size(), out.data(), &pos, out.size()) != LZMA_OK) {
        return {};
    }
    out.resize(pos);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: xz-fuzz-seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    bytes mixed = random_payload(300, 5);
    const bytes text = text_payload(3000);
    mixed.insert(mixed.end(), text.begin(), text.begin() + 1500);
    const std::vector<bytes> payloads = {
        text_payload(2000), arm_code_payload(6000), random_payload(700, 9), bytes(3000, 0), mixed, {},
    };
    bool ok = true;
    for (size_t i = 0; i < payloads.size(); ++i) {
        for (int variant = 0; variant < 4; ++variant) {
            const bool arm = variant & 1;
            const uint8_t dict_byte = variant & 2 ? 0 : 12;
            const bytes raw = raw_lzma2(payloads[i], arm, dict_byte, variant == 3 ? 9 : 1);
            // Empty means that encoding failed. The empty payload still passes, since its LZMA2
            // data holds the end marker.
            if (raw.empty()) {
                continue;
            }
            // Container form: flags byte, dictionary byte, raw data.
            bytes seed = {static_cast<uint8_t>((arm ? 1 : 0) | (variant << 1) | ((i & 1) << 5)), dict_byte};
            // In the flags byte, bit 0 is the ARM choice, the variant starts at bit 1 and bit 5 is
            // the payload's parity: payload 1 with variant 3 gives 1 | 6 | 32 = 0x27.
            seed.insert(seed.end(), raw.begin(), raw.end());
            // Calling write_seed before testing ok lets the remaining seeds be written after a
            // failure.
            ok = write_seed(dir, seed) && ok;
        }
        for (lzma_check check : {LZMA_CHECK_CRC32, LZMA_CHECK_NONE}) {
            lzma_options_lzma opt;
            lzma_lzma_preset(&opt, 2);
            opt.dict_size = 1 << 16;
            bytes out(payloads[i].size() * 2 + 1024);
            size_t pos = 0;
            filter_chain chain = lzma2_filter_chain(&opt, i % 2 != 0);
            if (lzma_stream_buffer_encode(chain.filters, check, nullptr, payloads[i].data(),
                                          payloads[i].size(), out.data(), &pos, out.size()) == LZMA_OK) {
                out.resize(pos);
                // The top bit marks a whole stream; the flags bytes above never exceed 0x27.
                bytes seed = {0x80};
                seed.insert(seed.end(), out.begin(), out.end());
                ok = write_seed(dir, seed) && ok;
            }
        }
    }
    return ok ? 0 : 1;
}
