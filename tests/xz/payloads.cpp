/*
 * Produces payload bytes from files on the host and from a small generator. The file-based
 * payloads list directories in sorted order, append whole files until the wanted size is reached,
 * then cut the excess, so the same installed files give the same bytes. A missing directory or
 * unreadable file adds nothing and raises no error.
 */
#include "payloads.h"

#include <dirent.h>
#include <stdio.h>

#include <algorithm>

namespace xztest {

namespace {

std::vector<std::string> list_dir(const std::string& dir, bool (*keep)(const std::string&)) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && keep(name)) {
            names.push_back(dir + "/" + name);
        }
    }
    closedir(d);
    // readdir returns names in no fixed order; without the sort, payloads could differ between
    // machines holding the same files.
    std::sort(names.begin(), names.end());
    return names;
}

void append_until(bytes* out, const std::vector<std::string>& files, size_t size) {
    for (const std::string& f : files) {
        // Tested before each file, so the last one may overshoot and callers trim. A buffer that
        // is already full makes a later call read nothing.
        if (out->size() >= size) {
            break;
        }
        const bytes b = read_file(f);
        out->insert(out->end(), b.begin(), b.end());
    }
}

}  // namespace

bytes read_file(const std::string& path) {
    bytes data;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return data;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        data.insert(data.end(), buf, buf + n);
    }
    fclose(f);
    return data;
}

bytes arm_code_payload(size_t size) {
    bytes out;
    // Linked ARM-state shared objects (armel, ARMv5TE): real BL targets.
    append_until(&out,
                 list_dir("/usr/arm-linux-gnueabi/lib",
                          [](const std::string& n) { return n.find(".so.") != std::string::npos; }),
                 size);
    // Adds to the payload only when the shared objects above fell short.
    append_until(&out,
                 list_dir("/usr/lib/arm-none-eabi/lib",
                          [](const std::string& n) { return n.size() > 2 && n.substr(n.size() - 2) == ".a"; }),
                 size);
    if (out.size() > size) {
        out.resize(size);
    }
    return out;
}

bytes text_payload(size_t size) {
    bytes out;
    // The length test comes first because substr would throw for a name shorter than two
    // characters.
    auto is_header = [](const std::string& n) { return n.size() > 2 && n.substr(n.size() - 2) == ".h"; };
    append_until(&out, list_dir("/usr/include", is_header), size);
    append_until(&out, list_dir("/usr/include/linux", is_header), size);
    append_until(&out, list_dir("/usr/include/x86_64-linux-gnu/bits", is_header), size);
    // Repeat what there is when the headers fall short.
    const size_t have = out.size();
    while (have > 0 && out.size() < size) {
        out.insert(out.end(), out.begin(), out.begin() + std::min(have, size - out.size()));
    }
    if (out.size() > size) {
        out.resize(size);
    }
    return out;
}

bytes random_payload(size_t size, uint32_t seed) {
    bytes out(size);
    // The seed changes only the low 32 bits, so the state can't start at zero, where the generator
    // would stick.
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // One byte per step, so a shorter payload is a prefix of a longer one with the same seed.
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

}  // namespace xztest
