// The .xz container around the blocks: every header, index and footer field
// that is refused, the order of the checks, declared sizes, several blocks,
// trailing data and the one-shot restart.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "reference.h"
#include "stream_builder.h"

using namespace xztest;

namespace {

// Cuts the data into stored chunks of at most 65536 bytes, the limit of a chunk's two-byte size
// field, and resets the dictionary with the first one. 70000 bytes give chunks of 65536 and 4464,
// each behind a 3-byte header, then the end marker. Empty data gives the end marker alone.
bytes stored_lzma2(const bytes& data) {
    bytes l;
    for (size_t at = 0; at < data.size(); at += 65536) {
        const bytes piece(data.begin() + at, data.begin() + std::min(data.size(), at + 65536));
        const bytes c = lzma2_stored_chunk(at == 0, piece);
        l.insert(l.end(), c.begin(), c.end());
    }
    l.push_back(0);
    return l;
}

// The other fields keep their defaults: no ARM filter, dictionary byte 16 (1 MiB) and no sizes
// declared in the block header.
block_spec stored_block(const bytes& data) {
    block_spec b;
    b.uncompressed = data;
    b.lzma2 = stored_lzma2(data);
    return b;
}

// One block from xz itself (ARM filter and LZMA2), with its real data.
block_spec xz_block(const bytes& data, bool arm) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    filter_chain chain = lzma2_filter_chain(&opt, arm);
    // Data that does not shrink comes out slightly longer than it went in, and liblzma fails when
    // the output is full, hence the spare 4096 bytes.
    bytes raw(data.size() + 4096);
    size_t pos = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(chain.filters, nullptr, data.data(), data.size(), raw.data(), &pos, raw.size()),
              LZMA_OK);
    raw.resize(pos);
    block_spec b;
    // The check and the index describe the data before the ARM filter, so the original bytes go
    // here and not the filtered ones.
    b.uncompressed = data;
    // The raw encoder has already written the LZMA2 end marker; adding another, as stored_lzma2
    // does, would break the block.
    b.lzma2 = raw;
    b.arm = arm;
    // Byte 18 declares 2 MiB, less than the 8 MiB of preset 6. This holds while the data is no
    // longer than 2 MiB, because no distance can then reach further back; longer data needs a
    // larger byte.
    b.dict_byte = 18;
    return b;
}

// build runs inside the test loop under the case's trace, so a failed expectation within a builder
// is reported with the case's name.
struct container_case {
    const char* name;
    std::function<bytes()> build;
    decode_status expected;
};

// As one stored chunk this takes 3 + 3000 + 1 = 3004 bytes, a multiple of four, so the block has
// no padding. Its index sizes, 3020 and 3000, take two bytes each. Offsets in the cases below
// depend on this length.
const bytes PAYLOAD_TEXT = text_payload(3000);

// l may be null when a case needs no offsets beyond the fixed ones of the stream header.
bytes base_stream(stream_layout* l, uint8_t check = 1) {
    return build_stream({check, {stored_block(PAYLOAD_TEXT)}}, l);
}

// Sets one byte of a stream and repairs the CRC32 that covers it.
bytes with_header_fields(const bytes& fields) {
    block_spec b = stored_block(PAYLOAD_TEXT);
    // The fields start at the block flags. Because the builder adds the size byte and a matching
    // CRC32, the decoder gets past the CRC and judges the fields themselves.
    b.header_fields = fields;
    return build_stream({1, {b}});
}

// Two stored blocks of 100 and 200 bytes, whose index records are written
// again with the unpadded and/or the uncompressed sizes of the two swapped
// (and the index CRC32 repaired).
bytes two_blocks_index_swapped(bool swap_unpadded, bool swap_uncompressed) {
    stream_layout l;
    bytes s = build_stream({1, {stored_block(bytes(100, 'a')), stored_block(bytes(200, 'b'))}}, &l);
    // Unpadded size is header, data and check without block padding. Measuring it from the
    // positions works because 104 and 204 bytes of LZMA2 data need no padding: 12 + 104 + 4 = 120
    // and 12 + 204 + 4 = 220. Other block lengths could make this count padding as well.
    const uint64_t unpadded[2] = {l.block_check[0] + 4 - l.block_header[0], l.block_check[1] + 4 - l.block_header[1]};
    const uint64_t uncompressed[2] = {100, 200};
    // The index indicator (0) and the record count (2).
    bytes records = {0x00, 0x02};
    for (int i = 0; i < 2; ++i) {
        // Each size is picked on its own, so with one flag set the records pair a size of one
        // block with a size of the other. 120 and 100 take one byte, 220 and 200 take two, so the
        // records fill 6 bytes in either order.
        put_multibyte(&records, unpadded[swap_unpadded ? 1 - i : i]);
        put_multibyte(&records, uncompressed[swap_uncompressed ? 1 - i : i]);
    }
    // Indicator, count and the records fill the index exactly: no padding to
    // keep, and the same length whatever is swapped.
    EXPECT_EQ(records.size(), l.footer - 4 - l.index);
    // Overwrites in place, which is valid because the new records are exactly as long as the old
    // ones.
    std::copy(records.begin(), records.end(), s.begin() + l.index);
    fix_index_crc(&s, l.index, l.footer);
    return s;
}

}  // namespace

TEST(Container, FieldsAndChecks) {
    // In the stream header, bytes 0 to 5 are the magic, 6 and 7 the flags, 8 to 11 their CRC32. A
    // case repairs the CRC32 when the field itself is to be judged and leaves it broken to show
    // which check comes first: byte 6 set to 1 is CORRUPT without the repair and UNSUPPORTED with
    // it.
    const std::vector<container_case> cases = {
        {"valid", [] { return base_stream(nullptr); }, DECODE_DONE},
        {"valid without check", [] { return base_stream(nullptr, 0); }, DECODE_DONE},
        {"no blocks", [] { return build_stream({1, {}}); }, DECODE_DONE},
        {"magic", [] { bytes s = base_stream(nullptr); s[0] = 0xFE; return s; }, DECODE_NOT_XZ},
        {"magic before CRC", [] { bytes s = base_stream(nullptr); s[5] = 1; s[8] ^= 1; return s; }, DECODE_NOT_XZ},
        {"header CRC", [] { bytes s = base_stream(nullptr); s[9] ^= 0x40; return s; }, DECODE_CORRUPT},
        {"header CRC before unsupported flags", [] { bytes s = base_stream(nullptr); s[6] = 1; return s; },
         DECODE_CORRUPT},
        {"stream flags byte 6", [] { bytes s = base_stream(nullptr); s[6] = 1; fix_stream_header_crc(&s); return s; },
         DECODE_UNSUPPORTED},
        {"check type 4 (CRC64)", [] { bytes s = base_stream(nullptr); s[7] = 4; fix_stream_header_crc(&s); return s; },
         DECODE_UNSUPPORTED},
        {"check type 10 (SHA-256)",
         [] { bytes s = base_stream(nullptr); s[7] = 10; fix_stream_header_crc(&s); return s; }, DECODE_UNSUPPORTED},
        {"check type 16", [] { bytes s = base_stream(nullptr); s[7] = 16; fix_stream_header_crc(&s); return s; },
         DECODE_UNSUPPORTED},
        {"block header CRC",
         [] { stream_layout l; bytes s = base_stream(&l); s[l.block_header[0] + 5] ^= 1; return s; }, DECODE_CORRUPT},
        {"largest block header (1024 bytes)",
         [] {
             block_spec b = stored_block(PAYLOAD_TEXT);
             // The smallest header here is 12 bytes, and 12 + 253 * 4 = 1024. The size byte stores
             // length / 4 - 1, which gives 255, the largest value it can hold.
             b.extra_header_padding = 253;
             bytes s = build_stream({1, {b}});
             EXPECT_EQ(s[12], 255);
             return s;
         },
         DECODE_DONE},
        {"block flags three filters", [] { return with_header_fields({0x02, 0x21, 0x01, 0x10}); }, DECODE_UNSUPPORTED},
        {"block flags reserved 0x04", [] { return with_header_fields({0x04, 0x21, 0x01, 0x10}); }, DECODE_UNSUPPORTED},
        {"block flags reserved 0x20", [] { return with_header_fields({0x20, 0x21, 0x01, 0x10}); }, DECODE_UNSUPPORTED},
        {"filter id 0x03 alone", [] { return with_header_fields({0x00, 0x03, 0x01, 0x10}); }, DECODE_UNSUPPORTED},
        {"filter id 0x04 first of two",
         [] { return with_header_fields({0x01, 0x04, 0x00, 0x21, 0x01, 0x10}); }, DECODE_UNSUPPORTED},
        {"ARM filter with a start offset",
         [] { return with_header_fields({0x01, 0x07, 0x04, 0, 0, 0, 0, 0x21, 0x01, 0x10}); }, DECODE_UNSUPPORTED},
        {"LZMA2 twice", [] { return with_header_fields({0x01, 0x21, 0x01, 0x10, 0x21, 0x01, 0x10}); },
         DECODE_UNSUPPORTED},
        {"LZMA2 property size 2", [] { return with_header_fields({0x00, 0x21, 0x02, 0x10, 0x00}); },
         DECODE_UNSUPPORTED},
        {"dictionary byte 40", [] { return with_header_fields({0x00, 0x21, 0x01, 40}); }, DECODE_UNSUPPORTED},
        {"dictionary byte 39 (3 GiB, one-shot needs no window)",
         [] { return with_header_fields({0x00, 0x21, 0x01, 39}); }, DECODE_DONE},
        {"no room for the LZMA2 entry",
         [] { return with_header_fields({0x40, 0x80, 0x80, 0x80, 0x80, 0x01, 0x21}); }, DECODE_CORRUPT},
        {"no room for the LZMA2 property",
         [] { return with_header_fields({0x40, 0x80, 0x80, 0x80, 0x80, 0x01, 0x21, 0x01}); }, DECODE_CORRUPT},
        {"one byte left for the branch filter",
         [] { return with_header_fields({0x41, 0x80, 0x80, 0x80, 0x80, 0x01, 0x07}); }, DECODE_UNSUPPORTED},
        {"compressed size runs into the CRC32",
         [] { return with_header_fields({0x40, 0x80, 0x80}); }, DECODE_CORRUPT},
        {"compressed size not minimal", [] { return with_header_fields({0x40, 0x80, 0x00, 0x21, 0x01, 0x10}); },
         DECODE_CORRUPT},
        {"non-zero header padding", [] { return with_header_fields({0x00, 0x21, 0x01, 0x10, 0x00, 0x00, 0x00, 0x01}); },
         DECODE_UNSUPPORTED},
        {"declared sizes right",
         [] {
             block_spec b = stored_block(PAYLOAD_TEXT);
             // With header_fields unset the builder writes both sizes itself, so this is the valid
             // counterpart of the four wrong sizes that follow.
             b.header_csize = b.header_usize = true;
             return build_stream({1, {b}});
         },
         DECODE_DONE},
        {"declared compressed size one larger",
         [] {
             block_spec b = stored_block(PAYLOAD_TEXT);
             // Flag 0x40 announces a compressed size. The real one is 3004, so 3005 is written, as
             // 0xBD 0x17; then come the filter id, its property size and the dictionary byte. The
             // LZMA2 data ends one byte before the declared size.
             b.header_fields = bytes{0x40};
             put_multibyte(&*b.header_fields, b.lzma2.size() + 1);
             b.header_fields->insert(b.header_fields->end(), {0x21, 0x01, 0x10});
             return build_stream({1, {b}});
         },
         DECODE_CORRUPT},
        {"declared compressed size one smaller",
         [] {
             block_spec b = stored_block(PAYLOAD_TEXT);
             b.header_fields = bytes{0x40};
             // 3003 stops just short of the end marker, the last of the 3004 bytes.
             put_multibyte(&*b.header_fields, b.lzma2.size() - 1);
             b.header_fields->insert(b.header_fields->end(), {0x21, 0x01, 0x10});
             return build_stream({1, {b}});
         },
         DECODE_CORRUPT},
        {"declared uncompressed size one larger",
         [] {
             block_spec b = stored_block(PAYLOAD_TEXT);
             // Flag 0x80 announces an uncompressed size alone. It says 3001 while the block yields
             // 3000.
             b.header_fields = bytes{0x80};
             put_multibyte(&*b.header_fields, PAYLOAD_TEXT.size() + 1);
             b.header_fields->insert(b.header_fields->end(), {0x21, 0x01, 0x10});
             return build_stream({1, {b}});
         },
         DECODE_CORRUPT},
        {"declared uncompressed size one smaller",
         [] {
             block_spec b = stored_block(PAYLOAD_TEXT);
             b.header_fields = bytes{0x80};
             // Declares 2999, so the block produces one byte more than its header allows.
             put_multibyte(&*b.header_fields, PAYLOAD_TEXT.size() - 1);
             b.header_fields->insert(b.header_fields->end(), {0x21, 0x01, 0x10});
             return build_stream({1, {b}});
         },
         DECODE_CORRUPT},
        {"block padding not zero",
         [] {
             // data of 1005 bytes
             block_spec b = stored_block(bytes(PAYLOAD_TEXT.begin(), PAYLOAD_TEXT.begin() + 1001));
             stream_layout l;
             bytes s = build_stream({1, {b}}, &l);
             // Three padding bytes: the stored chunk's 1001 bytes, its 3-byte
             // header and the end marker.
             EXPECT_EQ((l.block_check[0] - l.block_data[0]) % 4, 0u);
             EXPECT_EQ(s[l.block_check[0] - 1], 0);
             // Changes the last padding byte. No CRC32 covers block padding, so nothing is
             // repaired and the decoder has to look at the byte itself.
             s[l.block_check[0] - 1] = 1;
             return s;
         },
         DECODE_CORRUPT},
        {"block check", [] { stream_layout l; bytes s = base_stream(&l); s[l.block_check[0] + 3] ^= 0x80; return s; },
         DECODE_CORRUPT},
        {"index record count",
         [] {
             stream_layout l;
             bytes s = base_stream(&l);
             // The count follows the indicator byte. The stream has one block, and with the CRC32
             // repaired only the count is wrong.
             s[l.index + 1] = 2;
             fix_index_crc(&s, l.index, l.footer);
             return s;
         },
         DECODE_CORRUPT},
        // Sizes moved between the two records keep both sums: only the
        // chained CRC32 over each record's sizes tells them apart.
        {"index records in another order", [] { return two_blocks_index_swapped(true, true); }, DECODE_CORRUPT},
        {"index unpadded sizes swapped", [] { return two_blocks_index_swapped(true, false); }, DECODE_CORRUPT},
        {"index uncompressed sizes swapped", [] { return two_blocks_index_swapped(false, true); }, DECODE_CORRUPT},
        {"index rewritten as built", [] { return two_blocks_index_swapped(false, false); }, DECODE_DONE},
        {"index padding not zero",
         [] {
             stream_layout l;
             bytes s = base_stream(&l);
             // Indicator, count and two 2-byte sizes, then 2 bytes of padding.
             EXPECT_EQ(l.footer - 4 - l.index, 8u);
             EXPECT_EQ(s[l.footer - 5], 0);
             // The index CRC32 takes the four bytes before the footer, so footer - 5 is the last
             // padding byte.
             s[l.footer - 5] = 1;
             fix_index_crc(&s, l.index, l.footer);
             return s;
         },
         DECODE_CORRUPT},
        {"index CRC32", [] { stream_layout l; bytes s = base_stream(&l); s[l.footer - 1] ^= 1; return s; },
         DECODE_CORRUPT},
        {"index uncompressed size",
         [] {
             stream_layout l;
             // With 100 bytes the unpadded size is 120 and both sizes fit in one byte each, which
             // puts the uncompressed size at index + 3. The usual payload would have the second
             // byte of its unpadded size elsewhere and shift this offset.
             bytes s = build_stream({1, {stored_block(bytes(100, 'a'))}}, &l);
             s[l.index + 3] = 99;
             fix_index_crc(&s, l.index, l.footer);
             return s;
         },
         DECODE_CORRUPT},
        {"footer magic", [] { stream_layout l; bytes s = base_stream(&l); s[l.footer + 11] = 'Y'; return s; },
         DECODE_CORRUPT},
        {"footer CRC32", [] { stream_layout l; bytes s = base_stream(&l); s[l.footer] ^= 1; return s; }, DECODE_CORRUPT},
        {"backward size",
         [] {
             stream_layout l;
             bytes s = base_stream(&l);
             // The footer holds its CRC32 at 0, the backward size at 4, the flags at 8 and the
             // magic at 10. The 12-byte index is stored as 12 / 4 - 1 = 2; 3 claims 16 bytes.
             s[l.footer + 4] += 1;
             fix_footer_crc(&s, l.footer);
             return s;
         },
         DECODE_CORRUPT},
        {"footer flags differ from the header's",
         [] {
             stream_layout l;
             bytes s = base_stream(&l);
             // Check type 0 is valid by itself; it is wrong here because the stream header says 1.
             s[l.footer + 9] = 0;
             fix_footer_crc(&s, l.footer);
             return s;
         },
         DECODE_CORRUPT},
        {"footer reserved flags",
         [] {
             stream_layout l;
             bytes s = base_stream(&l);
             // The same change in the stream header is UNSUPPORTED, but in the footer it counts as
             // CORRUPT.
             s[l.footer + 8] = 1;
             fix_footer_crc(&s, l.footer);
             return s;
         },
         DECODE_CORRUPT},
        {"several blocks of both kinds",
         [] {
             // The ARM filter is on for the second block and off for its neighbours, so its state
             // must not carry over. The requested sizes add up to 120000, within the 200000 bytes
             // of output room used below.
             return build_stream({1,
                                  {stored_block(bytes(70000, 'q')), xz_block(arm_code_payload(40000), true),
                                   xz_block(text_payload(9999), false), stored_block(bytes(1, 'z'))}});
         },
         DECODE_DONE},
        {"empty block", [] { block_spec b; b.lzma2 = {0}; return build_stream({1, {b, stored_block(PAYLOAD_TEXT)}}); },
         DECODE_DONE},
    };
    for (const container_case& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes s = c.build();
        // The expected output is what the blocks hold: the reference decodes
        // it from a stream that xz's library accepts.
        const decode_result r = decode_one_shot(with_size_word(s, 0), 200000);
        EXPECT_EQ(r.status, c.expected);
        EXPECT_EQ(r.live_blocks_after, 0);
        if (r.status == DECODE_DONE) {
            EXPECT_EQ(r.input_pos, s.size());  // the size word is not read
        } else {
            // A failed one-shot call leaves both positions where they began, even for a bad
            // footer, which is found after every block has been decoded.
            EXPECT_EQ(r.input_pos, 0u);
            EXPECT_EQ(r.output_pos, 0u);
        }
        // A 3 GiB dictionary costs the one-shot mode nothing; the multi-call
        // mode refuses it above its window limit (64 MiB here), and liblzma
        // would need the memory.
        const bool huge_dictionary = std::string(c.name).find("3 GiB") != std::string::npos;
        // Pieces of a few bytes split headers, sizes and CRC32 fields between calls, so faults
        // must be found in the same way across a split.
        const decode_result m = decode_multi_call(s, 5, 11, 17);
        // The exception is chosen by the text "3 GiB" in the case name, so renaming that case
        // changes what is expected here.
        EXPECT_EQ(m.status, huge_dictionary ? DECODE_WINDOW_LIMIT : c.expected);
        EXPECT_EQ(m.live_blocks_after, 0);
        const reference_result ref = lzma_reference_decode(s.data(), s.size(), 200000);
        // UNSUPPORTED cases are not compared with liblzma, which knows more check types and
        // filters and may accept them.
        if (c.expected == DECODE_DONE && !huge_dictionary) {
            EXPECT_EQ(m.output, r.output);
            EXPECT_EQ(ref.ret, LZMA_OK);
            EXPECT_EQ(ref.out, r.output);
            EXPECT_EQ(ref.in_pos, s.size());
        } else if (c.expected == DECODE_CORRUPT) {
            // Any error will do, because liblzma divides its error codes differently.
            EXPECT_NE(ref.ret, LZMA_OK);
        } else if (c.expected == DECODE_NOT_XZ) {
            EXPECT_EQ(ref.ret, LZMA_FORMAT_ERROR);
        }
    }
}

TEST(Container, OneShotRestartsAtEveryCall) {
    const bytes s = base_stream(nullptr);
    decode_result first = decode_one_shot(s, 4000);
    ASSERT_EQ(first.status, DECODE_DONE);
    // The same decoder, called twice: the second call decodes from the start.
    std::vector<uint8_t> out(4000);
    stream_decoder_state* d = create_stream_decoder(DECODER_MODE_ONE_SHOT, 0);
    ASSERT_NE(d, nullptr);
    for (int round = 0; round < 2; ++round) {
        // Cutting 10 bytes leaves two of the 12-byte footer, so the call fails after the block and
        // the index have been read. A decoder that kept its state would resume there on the next
        // call.
        decode_buffers b = {s.data(), 0, static_cast<uint32_t>(s.size() - 10), out.data(), 0, 4000};
        EXPECT_EQ(step_stream_decoder(d, &b), DECODE_CORRUPT);  // truncated
        EXPECT_EQ(b.input_pos, 0u);
        b = {s.data(), 0, static_cast<uint32_t>(s.size()), out.data(), 0, 4000};
        // Two rounds cover both orders: a success after a failure, and a failure after a success.
        EXPECT_EQ(step_stream_decoder(d, &b), DECODE_DONE);
        EXPECT_EQ(b.output_pos, PAYLOAD_TEXT.size());
    }
    destroy_stream_decoder(d);
    EXPECT_EQ(bytes(out.begin(), out.begin() + PAYLOAD_TEXT.size()), PAYLOAD_TEXT);
}

TEST(Container, MultiCallStallCount) {
    const bytes s = base_stream(nullptr);
    // A full multi-call decode first; it leaves the harness's arena and the
    // CRC-32 table set up and empty.
    const decode_result warm = decode_multi_call(s, 1, 9, 9);
    ASSERT_EQ(warm.status, DECODE_DONE);
    // 1 MiB is just the dictionary size that the stream's block declares with byte 16.
    stream_decoder_state* d = create_stream_decoder(DECODER_MODE_GROWING_WINDOW, 1 << 20);
    ASSERT_NE(d, nullptr);
    uint8_t out[64];
    // No input at all: the first call continues, the second in a row stalls.
    decode_buffers b = {s.data(), 0, 0, out, 0, sizeof(out)};
    EXPECT_EQ(step_stream_decoder(d, &b), DECODE_CONTINUE);
    // Progress in between starts the count again.
    b = {s.data(), 0, 5, out, 0, sizeof(out)};
    // Five bytes are less than the 12-byte stream header, so they are taken without producing
    // output; taking input is enough to count as progress.
    EXPECT_EQ(step_stream_decoder(d, &b), DECODE_CONTINUE);
    b = {s.data(), 5, 5, out, 0, sizeof(out)};
    // Had the progress not cleared the count, this would be the second idle call and would already
    // stall.
    EXPECT_EQ(step_stream_decoder(d, &b), DECODE_CONTINUE);
    b = {s.data(), 5, 5, out, 0, sizeof(out)};
    EXPECT_EQ(step_stream_decoder(d, &b), DECODE_STALLED);
    destroy_stream_decoder(d);
}
