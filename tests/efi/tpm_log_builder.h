// Builds firmware-style TPM event logs byte by byte for the TPM tests: 1.2
// entries, the Spec ID event and crypto-agile entries, and the final-events
// table. Nothing here uses the stub's own layout definitions, so a wrong
// offset in the stub cannot be mirrored by the fixture.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace tpmlog {

using bytes = std::vector<uint8_t>;

inline void put32(bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put16(bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put64(bytes& b, uint64_t v) {
    put32(b, static_cast<uint32_t>(v));
    put32(b, static_cast<uint32_t>(v >> 32));
}
inline void fill(bytes& b, size_t n, uint8_t v) { b.insert(b.end(), n, v); }

// One TCG_PCR_EVENT: PCR, type, 20-byte SHA-1 digest, size, data.
inline bytes pcr_event(uint32_t pcr, uint32_t type, uint8_t digest_byte, const bytes& data) {
    bytes b;
    put32(b, pcr);
    put32(b, type);
    fill(b, 20, digest_byte);
    put32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The Spec ID event: a TCG_PCR_EVENT on PCR 0 of type EV_NO_ACTION with a zero
// digest, whose data is the signature, platform class, versions, uintn size,
// the algorithm count and pairs, and an empty vendor area.
struct spec_id_options {
    uint32_t pcr = 0;
    uint32_t type = 3;
    uint8_t digest_byte = 0;
    const char* signature = "Spec ID Event03";  // 15 characters and the NUL
    int32_t algorithm_count_override = -1;        // -1: the real count
    int32_t event_size_override = -1;             // -1: the real size
};

inline bytes spec_id_event(const std::vector<std::pair<uint16_t, uint16_t>>& algorithms,
                           const spec_id_options& o = {}) {
    bytes data;
    char sig[16] = {};
    std::memcpy(sig, o.signature, std::strlen(o.signature) < 16 ? std::strlen(o.signature) : 16);
    data.insert(data.end(), sig, sig + 16);
    put32(data, 0);        // platform class
    data.push_back(0);     // version minor
    data.push_back(2);     // version major
    data.push_back(0);     // errata
    data.push_back(2);     // uintn size
    put32(data, o.algorithm_count_override >= 0 ? static_cast<uint32_t>(o.algorithm_count_override)
                                                : static_cast<uint32_t>(algorithms.size()));
    for (auto [id, size] : algorithms) {
        put16(data, id);
        put16(data, size);
    }
    data.push_back(0);  // vendor info size
    bytes b = pcr_event(o.pcr, o.type, o.digest_byte, data);
    if (o.event_size_override >= 0) {
        uint32_t v = static_cast<uint32_t>(o.event_size_override);
        for (int i = 0; i < 4; ++i) b[28 + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return b;
}

// One TCG_PCR_EVENT2 with the given digests (algorithm id, digest length).
inline bytes pcr_event2(uint32_t pcr, uint32_t type,
                        const std::vector<std::pair<uint16_t, uint16_t>>& digests,
                        uint32_t event_size, int32_t digest_count_override = -1) {
    bytes b;
    put32(b, pcr);
    put32(b, type);
    put32(b, digest_count_override >= 0 ? static_cast<uint32_t>(digest_count_override)
                                        : static_cast<uint32_t>(digests.size()));
    uint8_t fill_byte = 0xa0;
    for (auto [id, size] : digests) {
        put16(b, id);
        fill(b, size, fill_byte++);
    }
    put32(b, event_size);
    for (uint32_t i = 0; i < event_size; ++i) b.push_back(static_cast<uint8_t>(0x30 + i));
    return b;
}

inline void append(bytes& to, const bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// EFI_TCG2_FINAL_EVENTS_TABLE: version, number of events, the events.
inline bytes final_events_table(uint64_t count, const std::vector<bytes>& events) {
    bytes b;
    put64(b, 1);
    put64(b, count);
    for (const bytes& e : events) append(b, e);
    return b;
}

}  // namespace tpmlog
