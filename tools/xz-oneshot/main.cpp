// xz-oneshot: runs the XZ decoder over a file as the boot wrapper's driver
// does, or in multi-call mode with fixed input and output piece sizes.
//
//   xz-oneshot [--limit N] IN OUT
//       IN is a payload as the image carries it: one XZ stream followed by the
//       decompressed size as a 32-bit little-endian word, which bounds the
//       output (--limit N gives the bound instead, and then no size word is
//       taken off). CRC-32 table, a 64 KiB arena, one one-shot decoder, one
//       step, teardown.
//   xz-oneshot --multi IN_PIECE OUT_PIECE [--window-max N] IN OUT
//       Growing-window mode: the input is given IN_PIECE bytes at a time and
//       the output room OUT_PIECE bytes at a time; the arena holds the records
//       and one window of up to N bytes (default 64 MiB).
//
// Exit status 0 on DECODE_DONE; otherwise the driver's message for the status
// goes to stderr and the status value is the exit status.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "decoder.h"
#include "host_got.h"
#include "image_layout.h"
#include "xz_step.h"

namespace {

bool read_file(const char* path, std::vector<uint8_t>* data) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        perror(path);
        return false;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        data->insert(data->end(), buf, buf + n);
    }
    const bool ok = ferror(f) == 0;
    fclose(f);
    if (!ok) {
        fprintf(stderr, "%s: read error\n", path);
    }
    return ok;
}

bool write_file(const char* path, const uint8_t* data, size_t len) {
    FILE* f = fopen(path, "wb");
    if (f == nullptr) {
        perror(path);
        return false;
    }
    const bool ok = fwrite(data, 1, len, f) == len && fclose(f) == 0;
    if (!ok) {
        fprintf(stderr, "%s: write error\n", path);
    }
    return ok;
}

bool parse_u32(const char* text, uint32_t* value) {
    char* end = nullptr;
    const unsigned long long v = strtoull(text, &end, 0);
    if (end == text || *end != '\0' || v > 0xFFFFFFFFull) {
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// The boot wrapper's words with an arena of the given size.
void set_up_arena(std::vector<uint64_t>* arena, size_t size) {
    arena->assign(size / 8 + 1, 0);
    host_boot_words* words = host_boot_words_reset();
    words->arena_start = reinterpret_cast<uintptr_t>(arena->data());
    words->arena_end = words->arena_start + size;
}

int finish(uint32_t status) {
    const char* message = decode_status_message(status);
    if (message == nullptr) {
        return 0;
    }
    fprintf(stderr, "%s\n", message);
    return static_cast<int>(status);
}

int run_one_shot(const std::vector<uint8_t>& in, bool have_limit, uint32_t limit, const char* out_path) {
    uint32_t input_len = static_cast<uint32_t>(in.size());
    if (!have_limit) {
        if (in.size() < 4) {
            fprintf(stderr, "input too short for a size word\n");
            return 2;
        }
        const uint8_t* w = in.data() + in.size() - 4;
        limit = w[0] | (w[1] << 8) | (w[2] << 16) | (static_cast<uint32_t>(w[3]) << 24);
    }
    // The bound comes from the input and may be up to 4 GiB: the room is
    // mapped, not filled, so only pages the decoder writes are ever touched
    // and a damaged size word costs neither time nor memory.
    const size_t room = limit > 0 ? limit : 1;
    void* map = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) {
        perror("mmap");
        return 2;
    }
    auto* out = static_cast<uint8_t*>(map);
    std::vector<uint64_t> arena;
    set_up_arena(&arena, ARENA_SIZE);
    const uint32_t status = xz_single_call_status(in.data(), input_len, out, limit);
    const bool written = status != DECODE_DONE || write_file(out_path, out, limit);
    munmap(map, room);
    if (!written) {
        return 2;
    }
    return finish(status);
}

int run_multi(const std::vector<uint8_t>& in, uint32_t in_piece, uint32_t out_piece, uint32_t window_max,
              const char* out_path) {
    std::vector<uint64_t> arena;
    set_up_arena(&arena, static_cast<size_t>(ARENA_SIZE) + window_max);
    build_crc32_table();
    stream_decoder_state* decoder = create_stream_decoder(DECODER_MODE_GROWING_WINDOW, window_max);
    if (decoder == nullptr) {
        return finish(DECODE_NO_MEMORY);
    }
    std::vector<uint8_t> out;
    std::vector<uint8_t> room(out_piece);
    decode_buffers b = {in.data(), 0, 0, room.data(), 0, 0};
    uint32_t status;
    for (;;) {
        const uint32_t left = static_cast<uint32_t>(in.size()) - b.input_pos;
        b.input_len = b.input_pos + (left < in_piece ? left : in_piece);
        b.output_pos = 0;
        b.output_len = out_piece;
        status = step_stream_decoder(decoder, &b);
        out.insert(out.end(), room.begin(), room.begin() + b.output_pos);
        if (status != DECODE_CONTINUE) {
            break;
        }
    }
    destroy_stream_decoder(decoder);
    if (status == DECODE_DONE && !write_file(out_path, out.data(), out.size())) {
        return 2;
    }
    return finish(status);
}

int usage() {
    fprintf(stderr,
            "usage: xz-oneshot [--limit N] IN OUT\n"
            "       xz-oneshot --multi IN_PIECE OUT_PIECE [--window-max N] IN OUT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    bool multi = false;
    bool have_limit = false;
    uint32_t limit = 0;
    uint32_t in_piece = 0;
    uint32_t out_piece = 0;
    uint32_t window_max = 64u << 20;
    while (i < argc && strncmp(argv[i], "--", 2) == 0) {
        if (strcmp(argv[i], "--limit") == 0 && i + 1 < argc && parse_u32(argv[i + 1], &limit)) {
            have_limit = true;
            i += 2;
        } else if (strcmp(argv[i], "--multi") == 0 && i + 2 < argc && parse_u32(argv[i + 1], &in_piece) &&
                   parse_u32(argv[i + 2], &out_piece) && in_piece > 0 && out_piece > 0) {
            multi = true;
            i += 3;
        } else if (strcmp(argv[i], "--window-max") == 0 && i + 1 < argc && parse_u32(argv[i + 1], &window_max) &&
                   window_max <= (1u << 30)) {
            i += 2;
        } else {
            return usage();
        }
    }
    if (argc - i != 2 || (multi && have_limit)) {
        return usage();
    }
    std::vector<uint8_t> in;
    if (!read_file(argv[i], &in)) {
        return 2;
    }
    if (in.size() > 0xFFFFFFFFu) {
        fprintf(stderr, "input too large\n");
        return 2;
    }
    if (multi) {
        return run_multi(in, in_piece, out_piece, window_max, argv[i + 1]);
    }
    return run_one_shot(in, have_limit, limit, argv[i + 1]);
}
