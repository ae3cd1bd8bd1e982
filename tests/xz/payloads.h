// Test payloads built from files that the Debian packages of the build
// install: ARM code (the armel libraries of the cross toolchain and the
// bare-metal toolchain's libraries), text (C headers) and pseudo-random bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace xztest {

using bytes = std::vector<uint8_t>;

// About `size` bytes of real ARM code with many BL instructions; empty when
// none of the libraries is installed.
bytes arm_code_payload(size_t size);
// C header text.
bytes text_payload(size_t size);
// Bytes from a fixed-seed generator.
bytes random_payload(size_t size, uint32_t seed);

bytes read_file(const std::string& path);

}  // namespace xztest
