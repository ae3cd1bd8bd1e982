// The payload check: the container of XZ streams made by liblzma and
// xz-utils (the settings of pack-image among them) is accepted; each kind of
// damage to the headers, the index, the footer, the sizes or the size word is
// refused as its fault, with the bytes between guard pages; damage inside the
// compressed data is left to the decoder. Then the check in the boot: a
// refused payload comes back to the firmware as EFI_LOAD_ERROR with its
// message, before anything is installed or the exit is tried.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot_sequence.h"
#include "cpu_state.h"
#include "fake_cpu.h"
#include "fixture.h"
#include "guarded_bytes.h"
#include "option_state.h"
#include "payload_check.h"
#include "payload_streams.h"

using fakefw::svc;

namespace {

using bytes = std::vector<uint8_t>;

uint32_t crc32_of(const uint8_t* p, size_t n) {
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
    }
    return ~c;
}
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t varint(const uint8_t* p, size_t* pos) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t c = p[(*pos)++];
        v |= static_cast<uint64_t>(c & 0x7f) << shift;
        if (!(c & 0x80)) return v;
    }
}
void put_varint(bytes& out, uint64_t v) {
    do {
        out.push_back(static_cast<uint8_t>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
        v >>= 7;
    } while (v != 0);
}

struct record {
    uint64_t unpadded;
    uint64_t uncompressed;
};

// A sound stream taken apart: header and blocks, the index's records, and
// where things lie; put back together with fresh index and footer CRC32s.
struct container {
    bytes head_and_blocks;
    std::vector<record> records;
    uint8_t check = 0;
    std::vector<size_t> block_at;  // offsets of the block headers

    explicit container(const bytes& s) {
        const uint8_t* footer = s.data() + s.size() - 12;
        const size_t index_size = (le32(footer + 4) + 1) * 4;
        const size_t index_at = s.size() - 12 - index_size;
        head_and_blocks.assign(s.begin(), s.begin() + index_at);
        check = s[7];
        size_t pos = 1;
        const uint64_t count = varint(s.data() + index_at, &pos);
        size_t block = 12;
        for (uint64_t k = 0; k < count; ++k) {
            record r;
            r.unpadded = varint(s.data() + index_at, &pos);
            r.uncompressed = varint(s.data() + index_at, &pos);
            records.push_back(r);
            block_at.push_back(block);
            block += (r.unpadded + 3) & ~3ull;
        }
    }
    bytes index() const {
        bytes ix = {0x00};
        put_varint(ix, records.size());
        for (const record& r : records) {
            put_varint(ix, r.unpadded);
            put_varint(ix, r.uncompressed);
        }
        while (ix.size() % 4) ix.push_back(0);
        ix.resize(ix.size() + 4);
        put_le32(&ix[ix.size() - 4], crc32_of(ix.data(), ix.size() - 4));
        return ix;
    }
    bytes stream() const {
        bytes s = head_and_blocks;
        const bytes ix = index();
        s.insert(s.end(), ix.begin(), ix.end());
        const size_t f = s.size();
        s.resize(f + 12);
        put_le32(&s[f + 4], static_cast<uint32_t>(ix.size() / 4 - 1));
        s[f + 8] = 0;
        s[f + 9] = check;
        put_le32(&s[f], crc32_of(&s[f + 4], 6));
        s[f + 10] = 'Y';
        s[f + 11] = 'Z';
        return s;
    }
    size_t header_size(size_t k) const { return (head_and_blocks[block_at[k]] + 1u) * 4; }
    uint32_t data_size(size_t k) const {
        return static_cast<uint32_t>(records[k].unpadded - header_size(k) - (check == 1 ? 4 : 0));
    }
};

// Puts the CRC32 of [from, from + n) behind it.
void fix_crc(bytes& s, size_t from, size_t n) { put_le32(&s[from + n], crc32_of(&s[from], n)); }
void fix_block_header_crc(bytes& s, size_t at) { fix_crc(s, at, (s[at] + 1u) * 4 - 4); }
// The footer's CRC32 comes first, over the six bytes after it.
void fix_footer_crc(bytes& s) { put_le32(&s[s.size() - 12], crc32_of(&s[s.size() - 8], 6)); }
// The offset of the LZMA2 filter's id in the block header at `at`.
size_t lzma2_filter_at(const bytes& s, size_t at) {
    size_t pos = at + 2;
    const uint8_t flags = s[at + 1];
    if (flags & 0x40) varint(s.data(), &pos);
    if (flags & 0x80) varint(s.data(), &pos);
    if ((flags & 3) == 1) pos += 2;
    return pos;
}

payload_fault inspect(const bytes& s, uint32_t size_word) {
    test_support::guarded_bytes g(s);
    return inspect_xz_payload(g.data(), static_cast<uint32_t>(s.size()), size_word);
}

bytes made(const made_stream& m) { return bytes(m.bytes, m.bytes + m.size); }

TEST(payload_check, StreamsOfLiblzmaAndXzUtilsAreSound) {
    bool some_header_sizes = false;
    size_t most_blocks = 0;
    for (const made_stream& m : MADE_STREAMS) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(inspect(made(m), m.unpacked), PAYLOAD_SOUND);
        container c(made(m));
        most_blocks = std::max(most_blocks, c.records.size());
        for (size_t at : c.block_at) some_header_sizes |= (c.head_and_blocks[at + 1] & 0xc0) == 0xc0;
        // The model rebuilds the stream byte for byte.
        EXPECT_EQ(c.stream(), made(m));
    }
    // The table covers block headers with sizes and several blocks.
    EXPECT_TRUE(some_header_sizes);
    EXPECT_GE(most_blocks, 3u);
}

struct damage {
    const char* name;
    // Damages the stream and the size word; false where the stream has no
    // place for this damage.
    std::function<bool(bytes& s, uint32_t& size_word)> apply;
    payload_fault expected;
};

TEST(payload_check, EachDamageIsRefusedAsItsFault) {
    const damage table[] = {
        {"stream magic", [](bytes& s, uint32_t&) { s[1] ^= 1; return true; }, PAYLOAD_STREAM_HEADER},
        {"stream flags CRC32", [](bytes& s, uint32_t&) { s[9] ^= 0x80; return true; }, PAYLOAD_STREAM_HEADER},
        {"CRC64 check type",
         [](bytes& s, uint32_t&) {
             s[7] = 4;
             fix_crc(s, 6, 2);
             s[s.size() - 3] = 4;
             fix_footer_crc(s);
             return true;
         },
         PAYLOAD_STREAM_HEADER},
        {"block header CRC32",
         [](bytes& s, uint32_t&) {
             if (s[12] == 0) return false;
             s[12 + (s[12] + 1) * 4 - 1] ^= 1;
             return true;
         },
         PAYLOAD_BLOCK_HEADER},
        {"block header reserved flag",
         [](bytes& s, uint32_t&) {
             if (s[12] == 0) return false;
             s[13] |= 0x08;
             fix_block_header_crc(s, 12);
             return true;
         },
         PAYLOAD_BLOCK_HEADER},
        {"three filters",
         [](bytes& s, uint32_t&) {
             if (s[12] == 0) return false;
             s[13] = (s[13] & ~3) | 2;
             fix_block_header_crc(s, 12);
             return true;
         },
         PAYLOAD_BLOCK_HEADER},
        {"unknown filter",
         [](bytes& s, uint32_t&) {
             if (s[12] == 0) return false;
             s[lzma2_filter_at(s, 12)] = 0x03;
             fix_block_header_crc(s, 12);
             return true;
         },
         PAYLOAD_BLOCK_HEADER},
        {"dictionary byte 40",
         [](bytes& s, uint32_t&) {
             if (s[12] == 0) return false;
             s[lzma2_filter_at(s, 12) + 2] = 40;
             fix_block_header_crc(s, 12);
             return true;
         },
         PAYLOAD_BLOCK_HEADER},
        {"declared compressed size",
         [](bytes& s, uint32_t&) {
             if (s[12] == 0 || !(s[13] & 0x40)) return false;
             s[14] ^= 1;
             fix_block_header_crc(s, 12);
             return true;
         },
         PAYLOAD_BLOCK_SIZES},
        {"block padding not zero",
         [](bytes& s, uint32_t&) {
             container c(s);
             for (size_t k = 0; k < c.records.size(); ++k) {
                 if (c.data_size(k) % 4 == 0) continue;
                 s[c.block_at[k] + c.header_size(k) + c.data_size(k)] = 1;
                 return true;
             }
             return false;
         },
         PAYLOAD_BLOCK_SIZES},
        {"index counts a block more",
         [](bytes& s, uint32_t&) {
             container c(s);
             c.records.push_back(c.records.empty() ? record{20, 0} : c.records.back());
             c.records.back().uncompressed = 0;
             s = c.stream();
             return true;
         },
         PAYLOAD_BLOCK_COUNT},
        {"index counts a block fewer",
         [](bytes& s, uint32_t& w) {
             container c(s);
             if (c.records.empty()) return false;
             w -= static_cast<uint32_t>(c.records.back().uncompressed);
             c.records.pop_back();
             s = c.stream();
             return true;
         },
         PAYLOAD_BLOCK_COUNT},
        {"unpadded size 4 more",
         [](bytes& s, uint32_t&) {
             container c(s);
             if (c.records.empty()) return false;
             c.records[0].unpadded += 4;
             s = c.stream();
             return true;
         },
         PAYLOAD_BLOCK_SIZES},
        {"unpadded size below a header",
         [](bytes& s, uint32_t&) {
             container c(s);
             if (c.records.empty()) return false;
             c.records[0].unpadded = c.header_size(0);
             s = c.stream();
             return true;
         },
         PAYLOAD_BLOCK_SIZES},
        {"index CRC32", [](bytes& s, uint32_t&) { s[s.size() - 13] ^= 0x10; return true; }, PAYLOAD_INDEX},
        {"index larger than the stream",
         [](bytes& s, uint32_t&) {
             put_le32(&s[s.size() - 8], static_cast<uint32_t>(s.size() / 4));
             fix_footer_crc(s);
             return true;
         },
         PAYLOAD_INDEX},
        {"footer backward size one more",
         [](bytes& s, uint32_t&) {
             put_le32(&s[s.size() - 8], le32(&s[s.size() - 8]) + 1);
             fix_footer_crc(s);
             return true;
         },
         PAYLOAD_INDEX},
        {"footer backward size one less",
         [](bytes& s, uint32_t&) {
             put_le32(&s[s.size() - 8], le32(&s[s.size() - 8]) - 1);
             fix_footer_crc(s);
             return true;
         },
         PAYLOAD_INDEX},
        {"footer CRC32", [](bytes& s, uint32_t&) { s[s.size() - 12] ^= 1; return true; }, PAYLOAD_STREAM_FOOTER},
        {"footer magic", [](bytes& s, uint32_t&) { s[s.size() - 1] = 'z'; return true; }, PAYLOAD_STREAM_FOOTER},
        {"footer flags not the header's",
         [](bytes& s, uint32_t&) {
             s[s.size() - 3] ^= 1;
             fix_footer_crc(s);
             return true;
         },
         PAYLOAD_STREAM_FOOTER},
        {"stream padding behind the footer",
         [](bytes& s, uint32_t&) { s.insert(s.end(), 4, 0); return true; }, PAYLOAD_STREAM_FOOTER},
        {"cut by one byte", [](bytes& s, uint32_t&) { s.pop_back(); return true; }, PAYLOAD_STREAM_FOOTER},
        {"cut by four bytes", [](bytes& s, uint32_t&) { s.erase(s.end() - 4, s.end()); return true; },
         PAYLOAD_STREAM_FOOTER},
        {"cut to 23 bytes", [](bytes& s, uint32_t&) { s.erase(s.begin() + 23, s.end()); return true; }, PAYLOAD_TRUNCATED},
        {"cut to 11 bytes", [](bytes& s, uint32_t&) { s.erase(s.begin() + 11, s.end()); return true; }, PAYLOAD_TRUNCATED},
        {"nothing", [](bytes& s, uint32_t&) { s.clear(); return true; }, PAYLOAD_TRUNCATED},
        {"index records a byte more",
         [](bytes& s, uint32_t&) {
             container c(s);
             if (c.records.empty() || (s[13] & 0x80)) return false;
             c.records[0].uncompressed += 1;
             s = c.stream();
             return true;
         },
         PAYLOAD_SIZE_WORD},
        {"index records a byte more than the block header",
         [](bytes& s, uint32_t& w) {
             container c(s);
             if (c.records.empty() || !(s[13] & 0x80)) return false;
             c.records[0].uncompressed += 1;
             w += 1;
             s = c.stream();
             return true;
         },
         PAYLOAD_BLOCK_SIZES},
        {"size word one more", [](bytes&, uint32_t& w) { w += 1; return true; }, PAYLOAD_SIZE_WORD},
        {"size word one less",
         [](bytes&, uint32_t& w) {
             if (w == 0) return false;
             w -= 1;
             return true;
         },
         PAYLOAD_SIZE_WORD},
        {"size word of all ones", [](bytes&, uint32_t& w) { w = 0xffffffffu; return true; }, PAYLOAD_SIZE_WORD},
    };
    for (const damage& d : table) {
        bool applied = false;
        for (const made_stream& m : MADE_STREAMS) {
            SCOPED_TRACE(std::string(d.name) + " in " + m.name);
            bytes s = made(m);
            uint32_t w = m.unpacked;
            if (!d.apply(s, w)) continue;
            applied = true;
            EXPECT_EQ(inspect(s, w), d.expected);
        }
        EXPECT_TRUE(applied) << d.name << " fits none of the streams";
    }
}

TEST(payload_check, EveryContainerByteMattersAndNoDataByteDoes) {
    // A bit changed anywhere in the headers, the index or the footer is
    // refused (each of them carries a CRC32); in the compressed data and the
    // block checks it is not: that is the decoder's to find after the exit.
    for (const made_stream& m : MADE_STREAMS) {
        SCOPED_TRACE(m.name);
        const bytes good = made(m);
        container c(good);
        std::vector<bool> container_byte(good.size(), true);
        for (size_t k = 0; k < c.records.size(); ++k) {
            const size_t data = c.block_at[k] + c.header_size(k);
            const size_t end = c.block_at[k] + ((c.records[k].unpadded + 3) & ~3ull);
            for (size_t i = data; i < end; ++i) container_byte[i] = false;
            // the block padding is checked: zero bytes before the check
            for (size_t i = data + c.data_size(k); i < data + ((c.data_size(k) + 3) & ~3u); ++i) {
                container_byte[i] = true;
            }
        }
        size_t data_bytes = 0;
        test_support::guarded_bytes g(good);
        for (size_t i = 0; i < good.size(); ++i) {
            for (uint8_t bit : {0x01, 0x80}) {
                g.data()[i] ^= bit;
                const payload_fault f = inspect_xz_payload(g.data(), static_cast<uint32_t>(good.size()), m.unpacked);
                g.data()[i] ^= bit;
                if (container_byte[i]) {
                    EXPECT_NE(f, PAYLOAD_SOUND) << "byte " << i;
                } else {
                    EXPECT_EQ(f, PAYLOAD_SOUND) << "byte " << i;
                }
            }
            data_bytes += !container_byte[i];
        }
        EXPECT_EQ(data_bytes == 0, c.records.empty());
    }
}

// The check as the boot runs it, on the fake firmware's payload.
class payload_check_boot : public fake_firmware_test {
protected:
    void SetUp() override {
        fake_firmware_test::SetUp();
        reset_option_state();
        boot_services_exit_called = 0;
        cpu_state_block_ptr = nullptr;
        fakefw::reset_cpu();
    }
    void TearDown() override {
        fakefw::reset_cpu();
        fake_firmware_test::TearDown();
    }
};

TEST_F(payload_check_boot, RefusedPayloadReturnsLoadErrorBeforeAnythingIsInstalled) {
    struct row {
        const char* name;
        std::function<void()> damage;
        const char* message;
    };
    const row rows[] = {
        {"size word", [] { fakefw::set_size_word(0x100001); },
         "EFI stub: ERROR: Kernel size word 0x100001 does not match the payload index\r\n"},
        {"index", [] { fakefw::payload_stream()[fakefw::payload_stream_size() - 14] ^= 1; },
         "EFI stub: ERROR: Kernel payload index not valid!\r\n"},
        {"stream header", [] { fakefw::payload_stream()[0] = 0; },
         "EFI stub: ERROR: Kernel payload stream header not valid!\r\n"},
        {"block header", [] { fakefw::payload_stream()[13] ^= 0x40; },
         "EFI stub: ERROR: Kernel payload block header not valid!\r\n"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        start_firmware();
        fakefw::reset_cpu();
        c.damage();
        const size_t tables = fw().config_tables().size();
        EFI_STATUS status = EFI_SUCCESS;
        try {
            status = uefi_image_entry(fw().image_handle(), fw().system_table());
        } catch (const fakefw::handover_reached&) {
            ADD_FAILURE() << "handed over";
        }
        EXPECT_EQ(status, EFI_LOAD_ERROR);
        EXPECT_NE(fw().console_ascii().find(c.message), std::string::npos) << fw().console_ascii();
        EXPECT_EQ(fw().count(svc::ExitBootServices), 0u);
        EXPECT_EQ(fw().count(svc::InstallConfigurationTable), 0u);
        EXPECT_EQ(fw().config_tables().size(), tables);
        // the ledger (no pool block or page left) is checked when the next
        // row replaces the firmware
    }
}

TEST_F(payload_check_boot, SoundPayloadOfEverySizeReachesTheHandOver) {
    for (uint32_t size : {0x1u, 0x7fu, 0x80u, 0x100000u, 0x1ffb000u}) {
        SCOPED_TRACE(size);
        start_firmware();
        allow_leftovers();
        fakefw::set_unpacked_size(size);
        EXPECT_EQ(inspect_xz_payload(fakefw::payload_stream(), fakefw::payload_stream_size(), size), PAYLOAD_SOUND);
        bool handed_over = false;
        try {
            uefi_image_entry(fw().image_handle(), fw().system_table());
        } catch (const fakefw::handover_reached&) {
            handed_over = true;
        }
        EXPECT_TRUE(handed_over) << fw().console_ascii();
        boot_services_exit_called = 0;
        cpu_state_block_ptr = nullptr;
        reset_option_state();
    }
}

}  // namespace
