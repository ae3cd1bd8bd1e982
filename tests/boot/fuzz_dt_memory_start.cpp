// libFuzzer target: dt_pick_memory_start over mutated device-tree blobs.
// Input: 4 bytes of guess, then the blob. The blob is handed over only when
// its header does not claim more bytes than there are (the boot loader's tree
// is as long as its header says). Whatever the tree holds, the result is the
// guess or a 2 MiB-aligned start rounded up from a cell of the tree, and the
// tree is never written.

#include "dt_memory_start.h"

#include <libfdt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 + sizeof(fdt_header)) return 0;
    uint32_t guess;
    std::memcpy(&guess, data, 4);
    const size_t blob_size = size - 4;
    // 8-byte aligned private copy, exactly as long as the input.
    std::vector<uint64_t> store((blob_size + 7) / 8);
    uint8_t* blob = reinterpret_cast<uint8_t*>(store.data());
    std::memcpy(blob, data + 4, blob_size);
    if (fdt_magic(blob) == FDT_MAGIC && fdt_totalsize(blob) > blob_size) return 0;

    const uint32_t got = dt_pick_memory_start(guess, blob);
    if (got != guess) {
        if ((got & 0x1fffff) != 0) std::abort();
        // Taken from the tree: some big-endian cell of the blob (a
        // region start or the usable range's base) rounds up to it.
        bool found = false;
        for (size_t off = 0; off + 4 <= blob_size && !found; ++off) {
            const uint32_t cell = (uint32_t(blob[off]) << 24) | (uint32_t(blob[off + 1]) << 16) |
                                  (uint32_t(blob[off + 2]) << 8) | uint32_t(blob[off + 3]);
            found = cell <= got && got - cell < 0x200000 && (cell != 0 || got == 0);
        }
        if (!found) std::abort();
    }
    if (std::memcmp(blob, data + 4, blob_size) != 0) std::abort();
    return 0;
}
