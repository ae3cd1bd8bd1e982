// Streams that xz never writes, built by the test-side encoder: chunk control
// classes, resets, distance limits, the end-marker distance, the matched
// literal, repeats, chunk size faults and every refused header field. Each
// comes out with its status, in one-shot mode (also at non-zero start
// positions, which a failure must leave as they were) and in multi-call mode;
// liblzma is asked for its verdict wherever the format leaves no choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "reference.h"
#include "stream_builder.h"

using namespace xztest;

namespace {

// Lets a failed comparison print a name instead of a number. The switch has no default, so a
// compiler can warn about an enumerator without a case; a value outside the enumeration comes out
// as "?".
const char* status_name(decode_status s) {
    switch (s) {
        case DECODE_CONTINUE: return "CONTINUE";
        case DECODE_DONE: return "DONE";
        case DECODE_NO_MEMORY: return "NO_MEMORY";
        case DECODE_WINDOW_LIMIT: return "WINDOW_LIMIT";
        case DECODE_NOT_XZ: return "NOT_XZ";
        case DECODE_UNSUPPORTED: return "UNSUPPORTED";
        case DECODE_CORRUPT: return "CORRUPT";
        case DECODE_STALLED: return "STALLED";
    }
    return "?";
}

// A stream of one block around the given LZMA2 data.
bytes one_block(const bytes& lzma2, const bytes& plain, uint8_t dict_byte = 16, bool arm = false, uint8_t check = 1) {
    // plain supplies the block check and the index sizes, so for a stream that should decode it
    // must be exactly what lzma2 expands to. The default dictionary byte 16 means 1 MiB.
    block_spec b;
    b.lzma2 = lzma2;
    b.uncompressed = plain;
    b.dict_byte = dict_byte;
    b.arm = arm;
    return build_stream({check, {b}});
}

struct chunk_parts {
    bytes lzma2;  // chunks without the end marker
    bytes plain;
};

// Runs the checks for one crafted stream. expected_out is compared when the
// status is DONE.
void check_stream(const std::string& name, const bytes& stream, decode_status expected, const bytes& expected_out,
                  bool reference_agrees = true) {
    SCOPED_TRACE(name);
    // The spare room lets a decoder that produces too much show it in the output instead of
    // stopping at the end of the buffer.
    const uint32_t room = static_cast<uint32_t>(expected_out.size()) + 4096;
    const decode_result r = decode_one_shot(stream, room);
    // One side is a std::string because EXPECT_EQ on two char pointers would compare addresses,
    // not text.
    EXPECT_EQ(status_name(r.status), std::string(status_name(expected)));
    EXPECT_EQ(r.live_blocks_after, 0);
    if (expected == DECODE_DONE && r.status == DECODE_DONE) {
        EXPECT_EQ(r.output, expected_out);
        EXPECT_EQ(r.input_pos, stream.size());
    }
    // The same stream placed behind 7 bytes of other input and 5 bytes of
    // output, with a size word after it.
    bytes shifted(7, 0xEE);
    // The filler 0xEE is not the start of the magic, so a decoder that ignored the start position
    // and read from 0 would refuse a valid stream.
    shifted.insert(shifted.end(), stream.begin(), stream.end());
    shifted = with_size_word(shifted, static_cast<uint32_t>(expected_out.size()));
    const decode_result s = decode_one_shot(shifted, room + 5, 7, 5);
    // Compared with the first run, not with expected: the start positions must not change the
    // verdict, whatever it was.
    EXPECT_EQ(s.status, r.status);
    if (s.status == DECODE_DONE) {
        EXPECT_EQ(s.input_pos, 7 + stream.size());
        EXPECT_EQ(s.output_pos, 5 + expected_out.size());
    } else {
        // On failure the positions return to the caller's 7 and 5, not to zero.
        EXPECT_EQ(s.input_pos, 7u);
        EXPECT_EQ(s.output_pos, 5u);
    }
    // Multi-call mode, two different splits; pieces grow with the stream so
    // that large ones stay quick.
    const uint32_t max_in = std::max<uint32_t>(7, static_cast<uint32_t>(stream.size() / 300));
    const uint32_t max_out = std::max<uint32_t>(13, static_cast<uint32_t>(expected_out.size() / 300));
    for (uint32_t seed : {1u, 2u}) {
        const decode_result m = decode_multi_call(stream, seed, max_in, max_out);
        if (expected == DECODE_DONE) {
            EXPECT_EQ(status_name(m.status), std::string("DONE")) << "split " << seed;
            EXPECT_EQ(m.output, expected_out) << "split " << seed;
        } else {
            EXPECT_EQ(status_name(m.status), std::string(status_name(expected))) << "split " << seed;
        }
        EXPECT_EQ(m.live_blocks_after, 0);
    }
    // UNSUPPORTED is left out because liblzma may well decode what this decoder declines.
    if (reference_agrees && (expected == DECODE_DONE || expected == DECODE_CORRUPT)) {
        const reference_result ref = lzma_reference_decode(stream.data(), stream.size(), room);
        // Compares two truth values: liblzma must accept exactly when DONE is expected, and its
        // particular error code does not matter.
        EXPECT_EQ(ref.ret == LZMA_OK, expected == DECODE_DONE) << "liblzma returned " << ref.ret;
        if (ref.ret == LZMA_OK) {
            EXPECT_EQ(ref.out, expected_out);
        }
    }
}

// build fills both results. A builder sets out before stream, because the container's check and
// index are computed from the plain bytes.
struct crafted_case {
    const char* name;
    std::function<void(bytes* stream, bytes* out)> build;
    decode_status expected;
};

// Helpers for LZMA chunks.
struct lzma_writer {
    // lc 3, lp 0, pb 2 give the properties byte (2 * 5 + 0) * 9 + 3 = 93. A case that wants others
    // must replace enc before its first chunk, since the new encoder has neither history nor
    // output.
    lzma_symbol_encoder enc{3, 0, 2};
    bytes lzma2;
    // One chunk with the given reset class; fill() emits its symbols.
    void chunk(int reset, const std::function<void(lzma_symbol_encoder&)>& fill, uint8_t first_byte = 0) {
        // The reset classes build on each other: 3 also resets the model, and 1 and 2 keep the
        // history. The encoder has to reset just what the control byte tells the decoder to reset,
        // or their probabilities and distances part and later symbols decode differently.
        if (reset == 3) {
            enc.reset_dictionary();
        }
        if (reset >= 1) {
            enc.reset_model();
        }
        enc.begin_chunk(first_byte);
        fill(enc);
        uint32_t produced = 0;
        // The chunk header holds both sizes, so it can be framed only after the flush has fixed
        // the coded length and the produced count.
        const bytes c = enc.end_chunk(&produced);
        const bytes framed = lzma2_lzma_chunk(reset, produced, c, enc.properties());
        lzma2.insert(lzma2.end(), framed.begin(), framed.end());
    }
    void stored(bool reset, const bytes& data) {
        // A stored chunk resets the dictionary but brings no properties, so the next LZMA chunk
        // has to be of class 2 or 3 to be valid.
        if (reset) {
            enc.reset_dictionary();
        }
        // Stored bytes are history for later chunks: the encoder learns them
        // as literals would be learnt, but without coding.
        const bytes framed = lzma2_stored_chunk(reset, data);
        lzma2.insert(lzma2.end(), framed.begin(), framed.end());
        enc_stored(data);
    }
    void enc_stored(const bytes& data);
    bytes finish() {
        // Works on a copy, so lzma2 stays without the end marker and can still be extended or
        // joined to another writer's chunks.
        bytes l = lzma2;
        l.push_back(0);
        return l;
    }
};

}  // namespace

void lzma_writer::enc_stored(const bytes& data) { enc.stored(data); }

namespace {

void literals(lzma_symbol_encoder& e, const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        // The cast keeps bytes such as 0x81 from being sign-extended where char is signed. The
        // text ends at its first zero byte, so a zero cannot be sent this way.
        e.literal(static_cast<uint8_t>(*p));
    }
}

}  // namespace

TEST(Crafted, LzmaSymbolsAndChunks) {
    const std::vector<crafted_case> cases = {
        {"literals only",
         [](bytes* s, bytes* out) {
             lzma_writer w;
             w.chunk(3, [](lzma_symbol_encoder& e) { literals(e, "the first literal uses coder 0 and byte 0"); });
             *out = w.enc.output();
             *s = one_block(w.finish(), *out);
         },
         DECODE_DONE},
        {"match reaching the oldest byte",
         [](bytes* s, bytes* out) {
             lzma_writer w;
             w.chunk(3, [](lzma_symbol_encoder& e) {
                 literals(e, "0123456789");
                 // Distances are zero-based: 9 means ten bytes back, the '0', so this copies
                 // "01234".
                 e.match(9, 5);
             });
             *out = w.enc.output();
             *s = one_block(w.finish(), *out);
         },
         DECODE_DONE},
        {"match one byte before the history",
         [](bytes* s, bytes* out) {
             lzma_writer w;
             w.chunk(3, [](lzma_symbol_encoder& e) {
                 literals(e, "0123456789");
                 // Eleven bytes back with ten in the history: the first distance that must be
                 // refused.
                 e.match(10, 5);
             });
             *out = w.enc.output();
             *s = one_block(w.finish(), *out);
         },
         DECODE_CORRUPT},
        {"match at the dictionary size limit",
         [](bytes* s, bytes* out) {
             lzma_writer w;
             w.stored(true, random_payload(5000, 4));
             // 4095 means 4096 bytes back, exactly the 4 KiB dictionary. The 5000 stored bytes
             // ensure that the dictionary size is the limit here and not the history.
             w.chunk(2, [](lzma_symbol_encoder& e) { e.match(4095, 10); });
             *out = w.enc.output();
             *s = one_block(w.finish(), *out, 0);  // 4 KiB dictionary
         },
         DECODE_DONE},
        {"match past the dictionary size with more history present",
         [](bytes* s, bytes* out) {
             lzma_writer w;
             w.stored(true, random_payload(5000, 4));
             // The byte 4097 back exists, and in one-shot mode it is still in the output buffer,
             // so it takes an explicit comparison with the dictionary size to refuse it.
             w.chunk(2, [](lzma_symbol_encoder& e) { e.match(4096, 10); });
             *out = w.enc.output();
             *s = one_block(w.finish(), *out, 0);
         },
         DECODE_CORRUPT},
        {"end-marker distance",
         [](bytes* s, bytes* out) {
             lzma_writer w;
             w.chunk(3, [](lzma_symbol_encoder& e) {
                 literals(e, "abcdefgh");
                 // This distance marks the end in plain LZMA, but LZMA2 does not allow it. Adding
                 // one to it wraps to 0 in 32 bits, so a bounds check done on distance + 1 would
                 // let it through.
                 e.match(0xFFFFFFFF, 2);
             });
             *out = w.enc.output();
             *s = one_block(w.finish(), *out);
         },
         DECODE_CORRUPT},
        {"matched literals after a match, repeats of all four distances, short repeat",
         [](bytes* s, bytes* out) {
             lzma_writer w;
             w.chunk(3, [](lzma_symbol_encoder& e) {
                 // 300 literals first, so that the longest distance used below, 250, stays inside
                 // the history.
                 const bytes r = random_payload(300, 8);
                 for (uint8_t b : r) {
                     e.literal(b);
                 }
                 e.match(17, 4);
                 literals(e, "xyz");  // matched form: lz_state >= 7
                 e.match(100, 3);
                 e.match(200, 7);
                 e.match(35, 12);
                 // The recent distances are now 35, 200, 100, 17. rep(2) makes them 100, 35, 200,
                 // 17; rep(3) makes them 17, 100, 35, 200; rep(1) makes them 100, 17, 35, 200. The
                 // short repeats and rep(0) then copy from 101 bytes back without changing the
                 // order.
                 e.rep(2, 5);   // 100 moves to the front
                 e.rep(3, 9);   // 17 rotates all four
                 e.rep(1, 2);
                 e.short_rep();
                 e.literal('q');
                 e.short_rep();
                 e.rep(0, 30);
                 e.match(0, 273);  // distance 0: the last byte 273 times
                 e.match(250, 150);
                 literals(e, "end");
             });
             *out = w.enc.output();
             *s = one_block(w.finish(), *out);
         },
         DECODE_DONE},
        {"every distance slot",
         [](bytes* s, bytes* out) {
             lzma_writer w;
             w.stored(true, random_payload(65536, 11));
             // Stored without a reset, so the history grows to 131072 bytes, enough for the
             // largest distance in the loop.
             w.stored(false, random_payload(65536, 12));
             w.chunk(2, [](lzma_symbol_encoder& e) {
                 // d grows by about half each round: 1, 2, 4, 7, 11, 17 and so on up to 92168.
                 // Starting at 1 keeps d - 1 from wrapping. The lengths run from 2 to 201 and from
                 // 18 to 272, inside the permitted 2 to 273.
                 for (uint32_t d = 1; d < 131072; d = d * 3 / 2 + 1) {
                     e.match(d, 2 + d % 200);
                     e.match(d - 1, 18 + d % 255);
                 }
             });
             *out = w.enc.output();
             *s = one_block(w.finish(), *out, 18);
         },
         DECODE_DONE},
        {"lc 0 lp 4 pb 4, then a dictionary reset to lc 4",
         [](bytes* s, bytes* out) {
             lzma_writer v;
             v.enc = lzma_symbol_encoder(4, 0, 0);
             // With lc 4 the upper four bits of the previous byte choose the literal coder; 0x81
             // and 0xF0 select contexts 8 and 15, which plain ASCII text never reaches.
             v.chunk(3, [](lzma_symbol_encoder& e) { literals(e, "high-bit context: \x81\x82\xf0\xf1 done"); });
             lzma_writer both;
             both.enc = lzma_symbol_encoder(0, 4, 4);
             both.chunk(3, [](lzma_symbol_encoder& e) {
                 literals(e, "position bits matter here: 0123456789abcdef");
                 // Copies the 16 characters before it and then four bytes of its own output, as
                 // the length 20 exceeds the distance of 16.
                 e.match(15, 20);
             });
             *out = both.enc.output();
             const bytes v_out = v.enc.output();
             bytes l = both.lzma2;
             // Two separately encoded sequences can be joined because the second opens with a
             // class 3 chunk, which resets dictionary, state and properties. The expected output
             // is joined in the same order.
             l.insert(l.end(), v.lzma2.begin(), v.lzma2.end());
             l.push_back(0);
             out->insert(out->end(), v_out.begin(), v_out.end());
             *s = one_block(l, *out);
         },
         DECODE_DONE},
        {"dictionary reset inside a block, match within the new history",
         [](bytes* s, bytes* out) {
             lzma_writer w;
             w.chunk(3, [](lzma_symbol_encoder& e) { literals(e, "before the reset"); });
             w.stored(true, {'x', 'y', 'z'});
             // Three bytes back, length 6: "xyz" twice, using just the bytes written since the
             // reset.
             w.chunk(2, [](lzma_symbol_encoder& e) { e.match(2, 6); });
             *out = w.enc.output();
             *s = one_block(w.finish(), *out);
         },
         DECODE_DONE},
        {"dictionary reset inside a block, match reaching before it",
         [](bytes* s, bytes* out) {
             lzma_writer w;
             w.chunk(3, [](lzma_symbol_encoder& e) { literals(e, "before the reset"); });
             w.stored(true, {'x', 'y', 'z'});
             // Six bytes back, but three have been written since the reset. The block has 19 bytes
             // of output by then, so the limit must be counted from the reset and not from the
             // start of the block.
             w.chunk(2, [](lzma_symbol_encoder& e) { e.match(5, 6); });
             *out = w.enc.output();
             *s = one_block(w.finish(), *out);
         },
         DECODE_CORRUPT},
        {"LZMA chunks continuing the state, then a state reset without properties",
         [](bytes* s, bytes* out) {
             lzma_writer w;
             w.chunk(3, [](lzma_symbol_encoder& e) { literals(e, "first chunk "); });
             w.chunk(0, [](lzma_symbol_encoder& e) {
                 literals(e, "second ");
                 // Seven bytes back, the start of "second ", so this copies "seco".
                 e.match(6, 4);
             });
             w.chunk(1, [](lzma_symbol_encoder& e) {
                 literals(e, "third");
                 // 28 bytes precede this match, so 21 back is the 'h' of "chunk": a state reset
                 // clears the model but keeps the history.
                 e.match(20, 8);
             });
             *out = w.enc.output();
             *s = one_block(w.finish(), *out);
         },
         DECODE_DONE},
        {"stored bytes copied by a later LZMA chunk",
         [](bytes* s, bytes* out) {
             lzma_writer w;
             w.stored(true, {'s', 't', 'o', 'r', 'e', 'd'});
             w.stored(false, {'!', '!'});
             // Eight bytes back and eight long: the match spans both stored chunks.
             w.chunk(2, [](lzma_symbol_encoder& e) { e.match(7, 8); });
             *out = w.enc.output();
             *s = one_block(w.finish(), *out);
         },
         DECODE_DONE},
        {"largest chunk: 2 MiB out, 64 KiB stored",
         [](bytes* s, bytes* out) {
             lzma_writer w;
             w.stored(true, random_payload(65536, 13));
             w.chunk(2, [](lzma_symbol_encoder& e) {
                 uint32_t n = 0;
                 e.match(65535, 200);
                 n += 200;
                 // 2 MiB is the most a chunk's 21-bit size field can declare. After the 200 bytes,
                 // 7681 repeats of 273 leave 39 bytes, which literals fill to reach it exactly.
                 // Long repeats cost few bits, so the coded data stays under its own 64 KiB limit.
                 while (n + 273 <= (2u << 20)) {
                     e.rep(0, 273);
                     n += 273;
                 }
                 while (n < (2u << 20)) {
                     e.literal(static_cast<uint8_t>(n));
                     ++n;
                 }
             });
             *out = w.enc.output();
             *s = one_block(w.finish(), *out, 20);
         },
         DECODE_DONE},
    };
    for (const crafted_case& c : cases) {
        bytes stream;
        bytes out;
        c.build(&stream, &out);
        check_stream(c.name, stream, c.expected, out);
    }
}

TEST(Crafted, ControlBytesAndChunkFaults) {
    struct control_case {
        const char* name;
        std::vector<int> pieces;  // see below
        decode_status expected;
    };
    // Piece codes: 0 end marker, 1 stored with reset, 2 stored, 3 LZMA 0xE0,
    // 4 LZMA 0xC0, 5 LZMA 0xA0, 6 LZMA 0x80, 7 raw 0x03, 8 raw 0x7F.
    const std::vector<control_case> cases = {
        {"end marker alone", {0}, DECODE_DONE},
        {"stored without reset first", {2, 0}, DECODE_CORRUPT},
        {"LZMA 0x80 first", {6, 0}, DECODE_CORRUPT},
        {"LZMA 0xA0 first", {5, 0}, DECODE_CORRUPT},
        {"LZMA 0xC0 first", {4, 0}, DECODE_CORRUPT},
        {"reset by stored, then 0x80 without properties", {1, 6, 0}, DECODE_CORRUPT},
        {"reset by stored, then 0xA0 without properties", {1, 5, 0}, DECODE_CORRUPT},
        {"reset by stored, then 0xC0", {1, 4, 0}, DECODE_DONE},
        {"stored 0x02 keeps properties needed", {1, 2, 6, 0}, DECODE_CORRUPT},
        {"stored, stored, 0xC0", {1, 2, 4, 0}, DECODE_DONE},
        {"0xE0 then 0x80 and 0xA0", {3, 6, 5, 0}, DECODE_DONE},
        {"0xE0 then 0x02 then 0x80", {3, 2, 6, 0}, DECODE_DONE},
        {"0x03 after a chunk", {3, 7, 0}, DECODE_CORRUPT},
        {"0x7F after a chunk", {3, 8, 0}, DECODE_CORRUPT},
        {"0x03 first", {7, 0}, DECODE_CORRUPT},
        {"0xE0 after 0xE0 resets again", {3, 3, 0}, DECODE_DONE},
        {"0xC0 after 0xE0 keeps the dictionary", {3, 4, 0}, DECODE_DONE},
    };
    for (const control_case& c : cases) {
        // The encoder follows the pieces even where the order is invalid, so in a CORRUPT case the
        // chunks themselves are well formed and the sequence or a raw control byte is at fault.
        lzma_writer w;
        for (int p : c.pieces) {
            switch (p) {
                case 0: w.lzma2.push_back(0); break;
                case 1: w.stored(true, {'a', 'b', 'c'}); break;
                case 2: w.stored(false, {'d', 'e'}); break;
                case 3: w.chunk(3, [](lzma_symbol_encoder& e) { literals(e, "reset all "); e.match(3, 4); }); break;
                case 4: w.chunk(2, [](lzma_symbol_encoder& e) { literals(e, "new props "); e.match(1, 3); }); break;
                case 5: w.chunk(1, [](lzma_symbol_encoder& e) { literals(e, "state reset "); }); break;
                // The repeat uses the most recent distance. After 0xE0 and a stored chunk that is
                // still the 3 set by the match, so it shows that distances survive stored data.
                case 6: w.chunk(0, [](lzma_symbol_encoder& e) { literals(e, "go on "); e.rep(0, 2); }); break;
                // Raw bytes bypass the encoder, so its output does not change. Control values 0x03
                // to 0x7F are undefined in LZMA2.
                case 7: w.lzma2.insert(w.lzma2.end(), {0x03, 0x00, 0x00}); break;
                case 8: w.lzma2.insert(w.lzma2.end(), {0x7F, 0x00, 0x00}); break;
            }
        }
        // Passes lzma2 directly instead of calling finish(), because piece 0 has already added the
        // end marker.
        check_stream(c.name, one_block(w.lzma2, w.enc.output()), c.expected, w.enc.output());
    }

    // Chunk size faults on one LZMA chunk of literals.
    lzma_symbol_encoder e(3, 0, 2);
    e.begin_chunk();
    literals(e, "a chunk whose sizes are tampered with");
    // 37 literals and this match of 9 make 46 bytes. Ending on a match lets the case with produced
    // - 3 stop at 43, in the middle of it.
    e.match(5, 9);
    uint32_t produced = 0;
    const bytes coded = e.end_chunk(&produced);
    const bytes plain = e.output();
    struct size_case {
        const char* name;
        std::function<bytes()> build;
        decode_status expected;
    };
    // Four compressed bytes cannot hold the range coder's five initial bytes. Properties run up to
    // (4 * 5 + 4) * 9 + 8 = 224, so 225 is out of range; 21 is 2 * 9 + 3, lp 2 and lc 3, whose sum
    // of 5 exceeds LZMA2's limit of 4.
    const std::vector<size_case> size_cases = {
        {"as encoded", [&] { return lzma2_lzma_chunk(3, produced, coded, e.properties()); }, DECODE_DONE},
        {"compressed size 4",
         [&] { return lzma2_lzma_chunk(3, produced, bytes(coded.begin(), coded.begin() + 4), e.properties()); },
         DECODE_CORRUPT},
        {"compressed bytes left when the output is complete",
         [&] {
             bytes c = coded;
             // The output is complete before this byte is needed, so the decoder must notice that
             // compressed input is left over.
             c.push_back(0);
             return lzma2_lzma_chunk(3, produced, c, e.properties());
         },
         DECODE_CORRUPT},
        {"uncompressed size ends inside the last match",
         [&] { return lzma2_lzma_chunk(3, produced - 3, coded, e.properties()); }, DECODE_CORRUPT},
        {"uncompressed size larger than the symbols",
         [&] { return lzma2_lzma_chunk(3, produced + 1, coded, e.properties()); }, DECODE_CORRUPT},
        {"range coder not at zero at the end",
         [&] {
             bytes c = coded;
             // The symbols still have their declared size; the fault shows in the range coder's
             // final value, which must be zero.
             c.back() ^= 0x01;
             return lzma2_lzma_chunk(3, produced, c, e.properties());
         },
         DECODE_CORRUPT},
        {"properties byte 225", [&] { return lzma2_lzma_chunk(3, produced, coded, 225); }, DECODE_CORRUPT},
        {"lc + lp above 4", [&] { return lzma2_lzma_chunk(3, produced, coded, 21); }, DECODE_CORRUPT},
    };
    for (const size_case& c : size_cases) {
        bytes lzma2 = c.build();
        lzma2.push_back(0);
        check_stream(c.name, one_block(lzma2, plain), c.expected, plain);
    }
}

TEST(Crafted, SmallestLzmaChunk) {
    // A short repeat after a literal costs four bits at about even odds: the
    // chunk that holds only it needs no byte beyond the five of the flush, a
    // compressed size of 5 with nothing after the priming bytes.
    lzma_writer w;
    // Puts one byte into the history for the short repeat to copy; after the reset the most recent
    // distance is 0, the byte just written.
    w.chunk(3, [](lzma_symbol_encoder& e) { e.literal('z'); });
    const size_t before = w.lzma2.size();
    // Class 0 keeps the history and the model, and its header has no properties byte: one control
    // byte and two 2-byte sizes.
    w.chunk(0, [](lzma_symbol_encoder& e) { e.short_rep(); });
    // An ASSERT, because the lines below index into this chunk and mean nothing if its length
    // differs.
    ASSERT_EQ(w.lzma2.size() - before, 5u + 5u);  // chunk header + 5 bytes
    // The size is stored high byte first, less one.
    EXPECT_EQ(w.lzma2[before + 3], 0);            // compressed size - 1 = 4
    EXPECT_EQ(w.lzma2[before + 4], 4);
    check_stream("five bytes", one_block(w.finish(), w.enc.output()), DECODE_DONE, w.enc.output());
}
