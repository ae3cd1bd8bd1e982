// The loader of files named in the load options against the fake firmware,
// fake volumes and a fake device-path-from-text converter: the search and
// the name grammar (separators, terminators, the 255-unit cut, odd option
// sizes), device-path volumes and the fallback to the image's volume, the
// growing run of pages, short and empty reads, sizes that do not fit in 32
// bits, and every failure with its message, its status, its outputs left
// alone and nothing left behind (pages, pool blocks, open files). The load
// options end in front of a guard page, so a read past them faults.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_files.h"
#include "file_loader.h"
#include "pages.h"
#include "fixture.h"

using fakefw::fake_volume;
using fakefw::svc;

namespace {

// Both outputs are set to this before a call. It differs from 0, so a test can tell outputs that
// were left alone (failures) from outputs set to zero (nothing to load).
constexpr uint32_t UNTOUCHED = 0x5a5a5a5a;
constexpr uint32_t NO_LIMIT = 0xffffffff;
constexpr uint64_t UNLIMITED = ~uint64_t{0};

// Since 7 is odd, i * 7 runs through all 256 byte values before repeating, and the i >> 8 term
// shifts each following block by one. With seed 1, byte 0 is 1 and byte 256 is 1 + 1792 + 1 = 2
// modulo 256, so data misplaced by a whole block is noticed.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// The expected contents of a run that holds two files back to back, with no padding between them.
std::vector<uint8_t> joined(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The console text of one levelled message as the firmware receives it.
std::string shown(const std::string& message) {
    std::string out = "EFI stub: ";
    for (char c : message) {
        // A line feed reaches the console as CR LF, so "ERROR: x\n" is expected as "EFI stub:
        // ERROR: x\r\n".
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// For readable comparisons and traces. Units from 0x80 up all become '?', so names that differ
// only in such units would compare equal here.
std::string ascii(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Volume 1 stands for the device the image was loaded from; names that give no volume of their own
// are opened there. Tests set up files and failures, run load() or call_loader(), and then look at
// address_, size_ and the logs of the fakes.
class FileLoader : public fake_firmware_test {
protected:
    // text_to_path_protocol is a global in which the loader keeps the converter it found. It must
    // start out null, or a pointer kept by an earlier test would be used in place of a look-up.
    void SetUp() override {
        fake_firmware_test::SetUp();
        text_to_path_protocol = nullptr;
        image_volume = add_volume(1);
        fw().loaded_image().DeviceHandle = image_volume->handle();
    }

    // The open-handle check covers each volume a test added, so individual tests need not repeat
    // it. The global is cleared before the converter it may point to is destroyed, and both happen
    // before the base class tears down.
    void TearDown() override {
        for (const auto& v : volumes_) EXPECT_EQ(v->open_handles(), 0u) << "a root directory or file was left open";
        text_to_path_protocol = nullptr;
        converter_.reset();
        fake_firmware_test::TearDown();
    }

    // The volumes are held through unique_ptr, so the pointers handed out stay valid when the
    // vector grows. The fixture keeps ownership.
    fake_volume* add_volume(uint8_t id) {
        volumes_.push_back(std::make_unique<fake_volume>(fw(), id));
        return volumes_.back().get();
    }

    // Created on first use. A test that does not call this has no converter to be found, which is
    // how the failing look-up is exercised.
    fakefw::fake_text_to_path& converter() {
        if (!converter_) converter_.emplace(fw());
        return *converter_;
    }

    EFI_STATUS load(const std::u16string& options, const std::u16string& option = u"dtb=",
                    uint32_t soft_limit = NO_LIMIT, uint32_t hard_limit = NO_LIMIT) {
        fw().set_load_options_utf16(options, false);
        return call_loader(option, soft_limit, hard_limit);
    }

    // Runs the loader on whatever options are already set, for tests that install them with an odd
    // size or a null pointer. The option's length is passed in bytes without a terminator: u"dtb="
    // is 4 units, so 8.
    EFI_STATUS call_loader(const std::u16string& option = u"dtb=", uint32_t soft_limit = NO_LIMIT,
                           uint32_t hard_limit = NO_LIMIT) {
        address_ = UNTOUCHED;
        size_ = UNTOUCHED;
        return load_files_named_by_option(&fw().loaded_image(), option.c_str(), static_cast<int>(option.size() * 2),
                                          soft_limit, hard_limit, &address_, &size_);
    }

    // The bytes of a successful load; the run is then given back the way the
    // caller does it, so the ledger sees whether it was of the right size.
    std::vector<uint8_t> take_loaded() {
        // The bytes are copied out before the pages go back. Call this once per successful load
        // and before the next one, because call_loader() overwrites address_ and size_.
        const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address_));
        std::vector<uint8_t> out(p, p + size_);
        free_pages_of_size(size_, address_);
        return out;
    }

    // The volume's list of opens grows over the whole test and clear_log() does not shorten it, so
    // tests with several loads remember its length beforehand.
    static std::vector<std::string> opened(const fake_volume& v) {
        std::vector<std::string> out;
        for (const auto& o : v.opens()) out.push_back(ascii(o.name));
        return out;
    }

    // Calls of s since the log was last cleared.
    size_t logged(svc s) { return fw().calls_of(s).size(); }

    // The third argument of AllocatePages is the number of pages, so the result shows how large a
    // run was asked for each time.
    std::vector<uint64_t> alloc_page_counts() {
        std::vector<uint64_t> out;
        for (const fakefw::call& c : fw().calls_of(svc::AllocatePages)) out.push_back(c.args[2]);
        return out;
    }

    // Not owned here; it points into volumes_.
    fake_volume* image_volume = nullptr;
    uint32_t address_ = UNTOUCHED;
    uint32_t size_ = UNTOUCHED;

private:
    std::vector<std::unique_ptr<fake_volume>> volumes_;
    std::optional<fakefw::fake_text_to_path> converter_;
};

// --- the main path ----------------------------------------------------------------

TEST_F(FileLoader, TwoFilesLandBackToBackInOnePage) {
    // 100 + 200 bytes stay within one 4096-byte page, so the second file must need neither a new
    // run nor a copy.
    std::vector<uint8_t> a = pattern(100, 1);
    std::vector<uint8_t> b = pattern(200, 2);
    image_volume->add_file(u"a", a);
    image_volume->add_file(u"b", b);

    ASSERT_EQ(load(u"initrd=a initrd=b", u"initrd="), EFI_SUCCESS);
    EXPECT_EQ(size_, 300u);
    EXPECT_EQ(address_ & 0xfffu, 0u);
    EXPECT_EQ(alloc_page_counts(), std::vector<uint64_t>{1}) << "the second file fits the page already held";
    EXPECT_EQ(fw().count(svc::FreePages), 0u);
    // An ASSERT, because the next line indexes the second read and would go out of bounds if it
    // were missing.
    ASSERT_EQ(image_volume->reads().size(), 2u);
    EXPECT_EQ(image_volume->reads()[1].buffer, address_ + 100u) << "b starts right after a's last byte";
    EXPECT_EQ(opened(*image_volume), (std::vector<std::string>{"a", "b"}));
    for (const auto& o : image_volume->opens()) {
        EXPECT_EQ(o.mode, EFI_FILE_MODE_READ);
        EXPECT_EQ(o.attributes, 0u);
    }
    for (UINTN s : image_volume->info_buffer_sizes()) EXPECT_EQ(s, 0x250u);
    EXPECT_EQ(fw().console_ascii(), "");
    EXPECT_EQ(take_loaded(), joined(a, b));
}

TEST_F(FileLoader, GrowingRunCopiesWhatIsLoadedAndGivesTheOldRunBack) {
    // 3000 bytes take one page. Adding 2000 makes 5000, which passes 4096, so the loader has to
    // move to a run of two pages.
    std::vector<uint8_t> a = pattern(3000, 3);
    std::vector<uint8_t> b = pattern(2000, 4);
    image_volume->add_file(u"a", a);
    image_volume->add_file(u"b", b);

    ASSERT_EQ(load(u"dtb=a dtb=b"), EFI_SUCCESS);
    EXPECT_EQ(size_, 5000u);
    EXPECT_EQ(alloc_page_counts(), (std::vector<uint64_t>{1, 2}));
    std::vector<fakefw::call> allocs = fw().calls_of(svc::AllocatePages);
    std::vector<fakefw::call> frees = fw().calls_of(svc::FreePages);
    ASSERT_EQ(allocs.size(), 2u);
    ASSERT_EQ(frees.size(), 1u);
    uint32_t first_run = image_volume->reads()[0].buffer;
    EXPECT_NE(first_run, address_);
    EXPECT_EQ(frees[0].args[0], first_run) << "the old one-page run is given back";
    EXPECT_EQ(frees[0].args[1], 1u);
    // The old run may be freed only after the new one is allocated, since its 3000 bytes have to
    // be copied across in between.
    EXPECT_GT(call_index(svc::FreePages, 1), call_index(svc::AllocatePages, 2));
    ASSERT_EQ(image_volume->reads().size(), 2u);
    EXPECT_EQ(image_volume->reads()[1].buffer, address_ + 3000u);
    EXPECT_EQ(take_loaded(), joined(a, b)) << "the first 3000 bytes were copied into the new run";
}

TEST_F(FileLoader, EmptyFilesTakeNoPagesBetweenOthers) {
    std::vector<uint8_t> a = pattern(10, 5);
    std::vector<uint8_t> b = pattern(20, 6);
    image_volume->add_file(u"a", a);
    image_volume->add_file(u"e", {});
    image_volume->add_file(u"b", b);
    // The empty file comes first as well as in the middle: with the total still 0 there is nothing
    // to allocate, and later it must not disturb the place where b lands, 10 bytes in.
    ASSERT_EQ(load(u"dtb=e dtb=a dtb=e dtb=b"), EFI_SUCCESS);
    EXPECT_EQ(size_, 30u);
    EXPECT_EQ(alloc_page_counts(), std::vector<uint64_t>{1});
    EXPECT_EQ(image_volume->file_named(u"e").reads, 0u) << "a file of size 0 is not read";
    EXPECT_EQ(take_loaded(), joined(a, b));
}

TEST_F(FileLoader, ShortReadsAreContinuedWhereTheyStopped) {
    std::vector<uint8_t> a = pattern(3000, 7);
    fake_volume::file& f = image_volume->add_file(u"a", a);
    // The three scripted reads deliver 10, 1 and 500 bytes, and the fourth the rest. Each request
    // must shrink by what has arrived, 3000, 2990, 2989 and 2489, while the buffer moves on to
    // offsets 10, 11 and 511.
    f.script = {{10, EFI_SUCCESS}, {1, EFI_SUCCESS}, {500, EFI_SUCCESS}};

    ASSERT_EQ(load(u"dtb=a"), EFI_SUCCESS);
    const auto& reads = image_volume->reads();
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0].asked, 3000u);
    EXPECT_EQ(reads[1].asked, 2990u);
    EXPECT_EQ(reads[2].asked, 2989u);
    EXPECT_EQ(reads[3].asked, 2489u);
    EXPECT_EQ(reads[1].buffer, address_ + 10u);
    EXPECT_EQ(reads[2].buffer, address_ + 11u);
    EXPECT_EQ(reads[3].buffer, address_ + 511u);
    EXPECT_EQ(take_loaded(), a);
}

// --- nothing loaded ---------------------------------------------------------------

struct not_ready_case {
    const char* name;
    std::u16string options;
    // The names that should reach Open, in order. Empty files are still opened, since their size
    // is learned from the open file.
    std::vector<std::string> opened;
};

TEST_F(FileLoader, NothingToLoadIsNotReadyWithZeroOutputsAndNoPages) {
    // An option at the very end of the text has no unit after it, so it names no file and nothing
    // is opened.
    const not_ready_case cases[] = {
        {"no options text", u"", {}},
        {"option absent", u"root=/dev/sda quiet", {}},
        {"options end with the option", u"quiet dtb=", {}},
        {"one empty file", u"dtb=e", {"e"}},
        {"only empty files", u"dtb=e dtb=e", {"e", "e"}},
    };
    for (const not_ready_case& c : cases) {
        SCOPED_TRACE(c.name);
        image_volume->add_file(u"e", {});
        size_t opens_before = image_volume->opens().size();
        // Clears the call log so that the page allocations counted below belong to this case
        // alone.
        fw().clear_log();
        EXPECT_EQ(load(c.options), EFI_NOT_READY);
        // Unlike a failure, which leaves the outputs as they were, having nothing to load sets
        // both to 0.
        EXPECT_EQ(address_, 0u);
        EXPECT_EQ(size_, 0u);
        EXPECT_EQ(logged(svc::AllocatePages), 0u);
        std::vector<std::string> names = opened(*image_volume);
        // Drops the opens of earlier cases, which the volume still lists.
        names.erase(names.begin(), names.begin() + static_cast<long>(opens_before));
        EXPECT_EQ(names, c.opened);
    }
}

TEST_F(FileLoader, NullLoadOptionsAreNotSearched) {
    // The size claims 64 bytes behind a null pointer, so the pointer has to be checked and not
    // just the size.
    fw().set_load_options(nullptr, 64);
    EXPECT_EQ(call_loader(), EFI_NOT_READY);
    EXPECT_EQ(address_, 0u);
    EXPECT_EQ(size_, 0u);
}

TEST_F(FileLoader, NullOutputPointerIsRefusedBeforeAnythingIsDone) {
    // The file exists and the options name it, so the call would succeed but for the missing
    // output pointer. Each half passes one valid pointer and checks that it is not written either.
    image_volume->add_file(u"f", pattern(10, 1));
    fw().set_load_options_utf16(u"dtb=f", false);
    fw().clear_log();
    uint32_t address = UNTOUCHED;
    uint32_t size = UNTOUCHED;
    EXPECT_EQ(load_files_named_by_option(&fw().loaded_image(), u"dtb=", 8, NO_LIMIT, NO_LIMIT, &address, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(address, UNTOUCHED);
    EXPECT_EQ(load_files_named_by_option(&fw().loaded_image(), u"dtb=", 8, NO_LIMIT, NO_LIMIT, nullptr, &size),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(size, UNTOUCHED);
    EXPECT_TRUE(fw().calls().empty());
    EXPECT_TRUE(image_volume->opens().empty());
}

// --- the name grammar ---------------------------------------------------------------

struct name_case {
    const char* name;
    std::u16string options;
    std::u16string file;  // the name that reaches Open
};

TEST_F(FileLoader, NameIsTakenFromTheOptionsAsTheGrammarSays) {
    // Leading slashes and backslashes are dropped and later slashes become backslashes, so
    // //\boot/x.dtb opens as boot\x.dtb. Space, line feed and NUL end a name, but tab and carriage
    // return do not. The NUL case gives its length, 7 units, because the string would otherwise
    // stop at the NUL and the 'g' after it would not be there.
    const name_case cases[] = {
        {"inside a longer word", u"xdtb=f", u"f"},
        {"after other options", u"quiet dtb=f", u"f"},
        {"separators skipped, slashes turned", u"dtb=//\\boot/x.dtb", u"boot\\x.dtb"},
        {"tab belongs to the name", u"dtb=a\tb c", u"a\tb"},
        {"carriage return belongs to the name", u"dtb=a\rb", u"a\rb"},
        {"line feed ends it", u"dtb=f\nroot=x", u"f"},
        {"NUL ends it", std::u16string(u"dtb=f\0g", 7), u"f"},
        {"end of options ends it", u"dtb=some/long/path", u"some\\long\\path"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = pattern(33, 9);
        image_volume->add_file(c.file, bytes);
        size_t opens_before = image_volume->opens().size();
        ASSERT_EQ(load(c.options), EFI_SUCCESS);
        // Exactly one open: text after the terminator must not turn into a second name.
        ASSERT_EQ(image_volume->opens().size(), opens_before + 1);
        EXPECT_EQ(ascii(image_volume->opens().back().name), ascii(c.file));
        EXPECT_EQ(take_loaded(), bytes);
    }
}

TEST_F(FileLoader, NameIsCutAt255UnitsAndTheSearchGoesOnInsideIt) {
    const std::u16string cut(255, u'a');
    // The 256th unit begins the next occurrence: it must not be consumed by
    // the cut. The second case has a 300-unit name.
    const std::u16string tails[] = {u"dtb=g", std::u16string(40, u'b') + u"dtb=g"};
    for (const std::u16string& tail : tails) {
        SCOPED_TRACE(ascii(tail));
        std::vector<uint8_t> a = pattern(70, 10);
        std::vector<uint8_t> g = pattern(80, 11);
        image_volume->add_file(cut, a);
        image_volume->add_file(u"g", g);
        size_t opens_before = image_volume->opens().size();
        // In the second case the name is 255 a's, then 40 b's and "dtb=g", 300 units in all. The
        // search resumes at the first b and has to pass over the b's to find the next occurrence.
        ASSERT_EQ(load(u"dtb=" + cut + tail), EFI_SUCCESS);
        ASSERT_EQ(image_volume->opens().size(), opens_before + 2);
        EXPECT_EQ(image_volume->opens()[opens_before].name, cut);
        EXPECT_EQ(image_volume->opens()[opens_before + 1].name, u"g");
        EXPECT_EQ(take_loaded(), joined(a, g));
    }
}

TEST_F(FileLoader, OddOptionsSizeLeavesTheLastByteUnsearched) {
    // "xdtb=f" less the high byte of 'f': 5 whole units, so "dtb=" is not
    // followed by a unit; and "dtb=ab" less the high byte of 'b' names "a".
    std::u16string text = u"xdtb=f";
    fw().set_load_options(text.data(), static_cast<uint32_t>(text.size() * 2 - 1));
    // The file is there to be opened, so EFI_NOT_READY together with no open shows that the search
    // itself found no name.
    image_volume->add_file(u"f", pattern(5, 1));
    EXPECT_EQ(call_loader(), EFI_NOT_READY);
    EXPECT_TRUE(image_volume->opens().empty());

    text = u"dtb=ab";
    fw().set_load_options(text.data(), static_cast<uint32_t>(text.size() * 2 - 1));
    std::vector<uint8_t> a = pattern(6, 2);
    image_volume->add_file(u"a", a);
    ASSERT_EQ(call_loader(), EFI_SUCCESS);
    EXPECT_EQ(opened(*image_volume), std::vector<std::string>{"a"});
    EXPECT_EQ(take_loaded(), a);
}

// --- volumes ----------------------------------------------------------------------

TEST_F(FileLoader, DevicePathTextOpensTheNodesPathOnItsVolume) {
    fake_volume* disk = add_volume(2);
    converter().add_volume(u"fs1:", *disk);
    std::vector<uint8_t> x = pattern(64, 12);
    disk->add_file(u"\\dir\\x.dtb", x);
    // A decoy with the same path but other bytes: opening the wrong volume would show in the
    // contents as well as in the logs.
    image_volume->add_file(u"\\dir\\x.dtb", pattern(64, 99));

    ASSERT_EQ(load(u"dtb=fs1:/dir/x.dtb"), EFI_SUCCESS);
    // The converter gets the text as written, with its forward slashes.
    EXPECT_EQ(converter().texts(), std::vector<std::u16string>{u"fs1:/dir/x.dtb"});
    EXPECT_EQ(opened(*disk), std::vector<std::string>{"\\dir\\x.dtb"});
    EXPECT_EQ(image_volume->open_volume_calls(), 0u);
    EXPECT_EQ(text_to_path_protocol, converter().protocol());
    // The pointer the converter returned is given back, not the one that
    // LocateDevicePath moved on.
    std::vector<fakefw::call> frees = fw().calls_of(svc::FreePool);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].args[0], converter().results()[0]);
    EXPECT_EQ(take_loaded(), x);
}

TEST_F(FileLoader, ConverterIsLookedUpOnceAndKeptAcrossCalls) {
    fake_volume* disk = add_volume(2);
    converter().add_volume(u"fs1:", *disk);
    std::vector<uint8_t> a = pattern(40, 13);
    std::vector<uint8_t> b = pattern(50, 14);
    disk->add_file(u"\\a", a);
    image_volume->add_file(u"b", b);

    ASSERT_EQ(load(u"dtb=fs1:\\a dtb=b"), EFI_SUCCESS);
    EXPECT_EQ(take_loaded(), joined(a, b)) << "a from the named volume, b (no volume) from the image's";
    ASSERT_EQ(load(u"dtb=b"), EFI_SUCCESS);
    EXPECT_EQ(take_loaded(), b);
    // Three names are converted over two load() calls, but the protocol is looked up for the first
    // one only.
    EXPECT_EQ(fw().count(svc::LocateProtocol), 1u);
    // A plain name such as b is converted too. Its path leads to no volume, yet it was allocated
    // and has to be freed like the one for fs1:.
    EXPECT_EQ(fw().count(svc::FreePool), 3u) << "every converted path is given back";
    EXPECT_EQ(opened(*image_volume), (std::vector<std::string>{"b", "b"}));
}

TEST_F(FileLoader, WithoutConverterNamesOpenOnTheImageVolumeAndTheLookUpIsRetried) {
    std::vector<uint8_t> a = pattern(40, 15);
    std::vector<uint8_t> c = pattern(50, 16);
    // With no converter, the "fs1:" prefix means nothing special and the whole text, its slashes
    // turned, is the name on the image's volume.
    image_volume->add_file(u"fs1:\\a\\b", a);
    image_volume->add_file(u"c", c);

    ASSERT_EQ(load(u"dtb=fs1:/a/b dtb=c"), EFI_SUCCESS);
    EXPECT_EQ(opened(*image_volume), (std::vector<std::string>{"fs1:\\a\\b", "c"}));
    EXPECT_EQ(fw().count(svc::LocateProtocol), 2u) << "a failed look-up is tried again for the next name";
    EXPECT_EQ(text_to_path_protocol, nullptr);
    EXPECT_EQ(fw().count(svc::LocateDevicePath), 0u);
    EXPECT_EQ(take_loaded(), joined(a, c));
}

TEST_F(FileLoader, TextsNamingNoVolumeFallBackToTheImageVolume) {
    fake_volume* disk = add_volume(2);
    converter().add_volume(u"fs1:", *disk);
    converter().map_text_to_null(u"null");
    std::vector<uint8_t> a = pattern(11, 17);
    std::vector<uint8_t> b = pattern(12, 18);
    image_volume->add_file(u"boot\\x.dtb", a);
    image_volume->add_file(u"null", b);

    // Two ways to end up without a volume: boot/x.dtb converts to a path that matches no device,
    // while the text "null" converts to NULL. Only the first leaves a path to free.
    ASSERT_EQ(load(u"dtb=boot/x.dtb dtb=null"), EFI_SUCCESS);
    EXPECT_EQ(opened(*image_volume), (std::vector<std::string>{"boot\\x.dtb", "null"}));
    EXPECT_EQ(disk->open_volume_calls(), 0u);
    EXPECT_EQ(fw().count(svc::FreePool), 1u) << "a NULL conversion gives nothing back";
    EXPECT_EQ(fw().console_ascii(), "");
    EXPECT_EQ(take_loaded(), joined(a, b));
}

TEST_F(FileLoader, VolumeWithoutFileSystemInterfaceFallsBackWithTheOriginalName) {
    fake_volume* disk = add_volume(2);
    converter().add_volume(u"fs1:", *disk);
    disk->add_file(u"\\x", pattern(9, 1));
    std::vector<uint8_t> x = pattern(9, 19);
    image_volume->add_file(u"fs1:\\x", x);
    // The first HandleProtocol call asks for the file system of the named volume. It fails once,
    // so the later call for the image's volume goes through.
    fw().fail_call(svc::HandleProtocol, 1, EFI_UNSUPPORTED);

    ASSERT_EQ(load(u"dtb=fs1:/x"), EFI_SUCCESS);
    // The loader had not yet reached the file path node, so the name is still the text from the
    // options. Compare the OpenVolume failures below, where the node's text has already replaced
    // it.
    EXPECT_EQ(opened(*image_volume), std::vector<std::string>{"fs1:\\x"});
    EXPECT_TRUE(disk->opens().empty());
    EXPECT_EQ(take_loaded(), x);
}

struct node_case {
    uint8_t type;
    uint8_t subtype;
    // The pair as the warning prints it: hexadecimal without leading zeros.
    const char* shown;
};

TEST_F(FileLoader, RemainderThatIsNoFilePathNodeIsALoadErrorWithoutFallback) {
    const node_case cases[] = {
        {0x7f, 0xff, "(7f, ff)"},  // the volume's path alone: the end node remains
        {0x03, 0x04, "(3, 4)"},    // right subtype, wrong type
        {0x04, 0x03, "(4, 3)"},    // right type, wrong subtype
    };
    fake_volume* disk = add_volume(2);
    converter().add_volume(u"fs1:", *disk);
    // Files under both names exist on the image's volume, so a fallback by mistake would succeed
    // and be noticed.
    image_volume->add_file(u"fs1:", pattern(4, 1));
    image_volume->add_file(u"odd", pattern(4, 1));
    for (const node_case& c : cases) {
        SCOPED_TRACE(c.shown);
        std::u16string text = u"fs1:";
        // The first case needs no crafted path, because "fs1:" alone converts to the volume's path
        // and its end node. The others put one odd node after the volume's path.
        if (c.type != 0x7f) {
            std::vector<uint8_t> path = disk->device_path();
            // Takes off the 4-byte end node so that the new node can follow the volume's own; a
            // fresh end node closes the path again.
            path.resize(path.size() - 4);
            // The header is well formed: type, subtype, then the length 8 as a little-endian
            // 16-bit value, followed by 4 bytes of payload. Only the type or subtype can be the
            // reason for refusing it.
            const uint8_t node[] = {c.type, c.subtype, 8, 0, 'x', 0, 0, 0};
            path.insert(path.end(), node, node + sizeof node);
            std::vector<uint8_t> end = fakefw::end_node();
            path.insert(path.end(), end.begin(), end.end());
            converter().map_text(u"odd", path);
            text = u"odd";
        }
        fw().clear_log();
        fw().clear_console();
        // The second name must not be tried after the error. One HandleProtocol call and one
        // FreePool call below show that the loader stopped at the first and still gave its path
        // back.
        EXPECT_EQ(load(u"dtb=" + text + u" dtb=odd"), EFI_LOAD_ERROR);
        EXPECT_EQ(fw().console_ascii(),
                  shown(std::string("WARNING: Unexpected device path node type: ") + c.shown + "\n"));
        EXPECT_EQ(address_, UNTOUCHED);
        EXPECT_EQ(size_, UNTOUCHED);
        EXPECT_EQ(image_volume->open_volume_calls(), 0u) << "the image's volume is not tried";
        EXPECT_EQ(disk->open_volume_calls(), 0u);
        EXPECT_EQ(logged(svc::HandleProtocol), 1u);
        EXPECT_EQ(logged(svc::FreePool), 1u);
    }
}

struct volume_failure_case {
    EFI_STATUS status;
    // True if the loader goes on to the image's volume after this status, false if it returns the
    // status to its caller.
    bool falls_back;
};

TEST_F(FileLoader, OpenVolumeFailureOnTheNamedVolume) {
    const volume_failure_case cases[] = {
        {EFI_NOT_FOUND, true},
        {EFI_UNSUPPORTED, true},
        {EFI_DEVICE_ERROR, false},
        {EFI_MEDIA_CHANGED, false},
    };
    fake_volume* disk = add_volume(2);
    converter().add_volume(u"fs1:", *disk);
    std::vector<uint8_t> x = pattern(21, 20);
    // Stored under the node's text, with its leading backslash, since that is the name left when
    // the fallback happens this late.
    image_volume->add_file(u"\\x", x);
    for (const volume_failure_case& c : cases) {
        SCOPED_TRACE(fakefw::status_name(c.status));
        disk->open_volume_status = c.status;
        fw().clear_console();
        size_t opens_before = image_volume->opens().size();
        EFI_STATUS status = load(u"dtb=fs1:/x");
        // The message is printed even when the fallback then succeeds.
        EXPECT_EQ(fw().console_ascii(), shown("ERROR: Failed to open volume\n"));
        if (c.falls_back) {
            ASSERT_EQ(status, EFI_SUCCESS);
            // The name is now the node's text.
            ASSERT_EQ(image_volume->opens().size(), opens_before + 1);
            EXPECT_EQ(image_volume->opens().back().name, u"\\x");
            EXPECT_EQ(take_loaded(), x);
        } else {
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(image_volume->opens().size(), opens_before);
            EXPECT_EQ(address_, UNTOUCHED);
            EXPECT_EQ(size_, UNTOUCHED);
        }
    }
}

TEST_F(FileLoader, FilePathNodeTextIsCutTo255Units) {
    fake_volume* disk = add_volume(2);
    struct {
        // units is the length of the text in the path node, opened_units the length that must
        // reach Open: the smaller of units and 255.
        size_t units;
        size_t opened_units;
    } cases[] = {{10, 10}, {255, 255}, {256, 255}, {300, 255}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.units);
        std::u16string text(c.units, u'n');
        std::vector<uint8_t> path = disk->device_path();
        path.resize(path.size() - 4);
        std::vector<uint8_t> node = fakefw::file_path_node(text);
        path.insert(path.end(), node.begin(), node.end());
        std::vector<uint8_t> end = fakefw::end_node();
        path.insert(path.end(), end.begin(), end.end());
        converter().map_text(u"p", path);
        // The last three cases open the same 255-unit name, so the contents are given a length of
        // their own in each case to tell them apart.
        std::vector<uint8_t> bytes = pattern(c.units, 21);
        disk->add_file(std::u16string(c.opened_units, u'n'), bytes);
        size_t opens_before = disk->opens().size();
        ASSERT_EQ(load(u"dtb=p"), EFI_SUCCESS);
        ASSERT_EQ(disk->opens().size(), opens_before + 1);
        EXPECT_EQ(disk->opens().back().name, std::u16string(c.opened_units, u'n'));
        EXPECT_EQ(take_loaded(), bytes);
    }
}

// --- page placement --------------------------------------------------------------------

TEST_F(FileLoader, SoftLimitIsTriedFirstOnlyBelowTheHardLimit) {
    std::vector<uint8_t> a = pattern(5000, 22);
    image_volume->add_file(u"a", a);
    // A limit is the last address that may be used, hence the - 1. The run must end at or below
    // it, which is why the checks compare the address of its last byte.
    const uint32_t low = static_cast<uint32_t>(fw().ram_base()) + (8u << 20) - 1;

    // Below: the soft limit holds it.
    ASSERT_EQ(load(u"dtb=a", u"dtb=", low, NO_LIMIT), EFI_SUCCESS);
    // Computed in 64 bits so that a run near the top of the 32-bit range cannot wrap and pass the
    // check.
    EXPECT_LE(uint64_t{address_} + 2 * 4096 - 1, low);
    EXPECT_EQ(alloc_page_counts(), std::vector<uint64_t>{2});
    EXPECT_EQ(take_loaded(), a);

    // Out of resources below the soft limit: the hard limit next.
    fw().clear_log();
    // fail_call() takes the number of the call counted over the whole test, not since clear_log(),
    // so count + 1 is the next one.
    fw().fail_call(svc::AllocatePages, fw().count(svc::AllocatePages) + 1, EFI_OUT_OF_RESOURCES);
    ASSERT_EQ(load(u"dtb=a", u"dtb=", low, NO_LIMIT), EFI_SUCCESS);
    EXPECT_EQ(logged(svc::AllocatePages), 2u);
    // An address above the soft limit proves that the second attempt really used the hard one.
    EXPECT_GT(address_, low);
    EXPECT_EQ(take_loaded(), a);

    // Any other failure is not retried.
    fw().clear_log();
    fw().clear_console();
    fw().fail_call(svc::AllocatePages, fw().count(svc::AllocatePages) + 1, EFI_NOT_FOUND);
    EXPECT_EQ(load(u"dtb=a", u"dtb=", low, NO_LIMIT), EFI_NOT_FOUND);
    EXPECT_EQ(logged(svc::AllocatePages), 1u);
    EXPECT_EQ(fw().console_ascii(), shown("ERROR: Failed to allocate memory for files\n"));

    // Soft limit not below the hard one: the hard limit alone, no retry.
    fw().clear_log();
    ASSERT_EQ(load(u"dtb=a", u"dtb=", NO_LIMIT, low), EFI_SUCCESS);
    EXPECT_LE(uint64_t{address_} + 2 * 4096 - 1, low);
    EXPECT_EQ(logged(svc::AllocatePages), 1u);
    EXPECT_EQ(take_loaded(), a);
    fw().clear_log();
    fw().fail_call(svc::AllocatePages, fw().count(svc::AllocatePages) + 1, EFI_OUT_OF_RESOURCES);
    // Equal limits count as not below, so there is a single attempt; a second would ask for the
    // same thing again.
    EXPECT_EQ(load(u"dtb=a", u"dtb=", low, low), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(logged(svc::AllocatePages), 1u);
}

// --- sizes beyond 32 bits -----------------------------------------------------------------

TEST_F(FileLoader, TotalThatWouldPass4GiBIsRefusedNotWrapped) {
    image_volume->add_file(u"ok", pattern(100, 23));
    fake_volume::file& big = image_volume->add_file(u"big", {});
    big.file_size = 0xffffffffu;  // 100 + this wraps to 99
    image_volume->add_file(u"later", pattern(4, 1));

    EXPECT_EQ(load(u"dtb=ok dtb=big dtb=later"), EFI_BAD_BUFFER_SIZE);
    EXPECT_EQ(fw().console_ascii(), shown("ERROR: File too large\n"));
    EXPECT_EQ(address_, UNTOUCHED);
    EXPECT_EQ(size_, UNTOUCHED);
    EXPECT_EQ(fw().count(svc::AllocatePages), 1u) << "no run is sized from a wrapped total";
    // The name after the refused file is not opened, and the page already held for "ok" must be
    // back by the end of the test.
    EXPECT_EQ(opened(*image_volume), (std::vector<std::string>{"ok", "big"}));
}

TEST_F(FileLoader, TotalOfExactly4GiBLessOneIsStillTried) {
    image_volume->add_file(u"ok", pattern(100, 23));
    fake_volume::file& big = image_volume->add_file(u"big", {});
    // 100 plus this is 0xffffffff, the largest total that a 32-bit size can hold.
    big.file_size = 0xffffffffu - 100;
    // The fake has far less memory: the run for the whole total is asked for
    // and refused.
    EXPECT_NE(load(u"dtb=ok dtb=big"), EFI_SUCCESS);
    EXPECT_EQ(fw().console_ascii(), shown("ERROR: Failed to allocate memory for files\n"));
    std::vector<uint64_t> pages = alloc_page_counts();
    ASSERT_EQ(pages.size(), 2u);
    // Rounding up 0xffffffff bytes gives 0x100000 pages. If 0xfff were added in 32 bits, the sum
    // would wrap to 0xffe and give 0 pages, so the rounding has to avoid that.
    EXPECT_EQ(pages[1], 0x100000u);
}

// --- the failure table ---------------------------------------------------------------------

struct failure_row {
    const char* name;
    // nth is 1 when the failing file is the first one named, 2 when a file
    // was loaded before it.
    void (*arrange)(fakefw::fake_firmware& fw, fake_volume& volume, unsigned nth);
    // The message as the loader words it; the test adds the prefix and the carriage return through
    // shown().
    const char* message;
    EFI_STATUS status;
    bool reaches_open;  // the failing file's name gets as far as Open
};

const failure_row FAILURES[] = {
    {"image_device_without_file_system",
     [](fakefw::fake_firmware& fw, fake_volume& v, unsigned nth) {
         // The file is present in the rows that fail earlier than Open, so a missing file cannot
         // be what ends the load.
         v.add_file(u"bad", pattern(10, 1));
         // The loader asks for the file system once per name here, so the nth call belongs to the
         // nth file.
         fw.fail_call(svc::HandleProtocol, nth, EFI_UNSUPPORTED);
     },
     "ERROR: Failed to handle fs_proto\n", EFI_UNSUPPORTED, false},
    {"image_volume_does_not_open",
     [](fakefw::fake_firmware&, fake_volume& v, unsigned nth) {
         v.add_file(u"bad", pattern(10, 1));
         v.open_volume_status = EFI_NO_MEDIA;
         v.open_volume_fail_from = nth;
     },
     "ERROR: Failed to open volume\n", EFI_NO_MEDIA, false},
    {"file_missing", [](fakefw::fake_firmware&, fake_volume&, unsigned) {}, "ERROR: Failed to open file: bad\n",
     EFI_NOT_FOUND, true},
    {"open_refused",
     [](fakefw::fake_firmware&, fake_volume& v, unsigned) {
         v.add_file(u"bad", pattern(10, 1)).open_status = EFI_ACCESS_DENIED;
     },
     "ERROR: Failed to open file: bad\n", EFI_ACCESS_DENIED, true},
    {"get_info_fails",
     [](fakefw::fake_firmware&, fake_volume& v, unsigned) {
         v.add_file(u"bad", pattern(10, 1)).info_status = EFI_DEVICE_ERROR;
     },
     "ERROR: Failed to get file info\n", EFI_DEVICE_ERROR, true},
    {"allocation_fails",
     [](fakefw::fake_firmware& fw, fake_volume& v, unsigned nth) {
         // 5000 bytes make sure the failing file needs an allocation of its own. After the 100
         // bytes of "ok", a small file would fit the page already held and the second
         // AllocatePages call would not happen.
         v.add_file(u"bad", pattern(5000, 1));
         fw.fail_call(svc::AllocatePages, nth, EFI_OUT_OF_RESOURCES);
     },
     "ERROR: Failed to allocate memory for files\n", EFI_OUT_OF_RESOURCES, true},
    {"read_fails",
     [](fakefw::fake_firmware&, fake_volume& v, unsigned) {
         v.add_file(u"bad", pattern(5000, 1)).script = {{UNLIMITED, EFI_DEVICE_ERROR}};
     },
     "ERROR: Failed to read file\n", EFI_DEVICE_ERROR, true},
    {"read_fails_after_a_short_read",
     [](fakefw::fake_firmware&, fake_volume& v, unsigned) {
         v.add_file(u"bad", pattern(5000, 1)).script = {{1000, EFI_SUCCESS}, {UNLIMITED, EFI_VOLUME_CORRUPTED}};
     },
     "ERROR: Failed to read file\n", EFI_VOLUME_CORRUPTED, true},
    {"read_delivers_nothing",
     [](fakefw::fake_firmware&, fake_volume& v, unsigned) {
         // A successful read of 0 bytes makes no progress. It must end the load with
         // EFI_LOAD_ERROR, because repeating it could go on without end.
         v.add_file(u"bad", pattern(5000, 1)).script = {{1000, EFI_SUCCESS}, {0, EFI_SUCCESS}};
     },
     "ERROR: Failed to read file\n", EFI_LOAD_ERROR, true},
    {"read_claims_more_than_asked",  // taken at its word, the next Read would run past the pages
     [](fakefw::fake_firmware&, fake_volume& v, unsigned) {
         fake_volume::file& f = v.add_file(u"bad", pattern(5000, 1));
         // After 1000 of 4000 bytes, 3000 are asked for and the reply claims 3001. Subtracting
         // that from the remainder would wrap below zero.
         f.file_size = 4000;
         f.script = {{1000, EFI_SUCCESS}, {UNLIMITED, EFI_SUCCESS, 1}};
     },
     "ERROR: Failed to read file\n", EFI_LOAD_ERROR, true},
    {"file_shorter_than_its_size",
     [](fakefw::fake_firmware&, fake_volume& v, unsigned) {
         // The first read can give 3000 bytes, leaving 100 that the file does not have, so the
         // next read comes back empty.
         v.add_file(u"bad", pattern(3000, 1)).file_size = 3100;
     },
     "ERROR: Failed to read file\n", EFI_LOAD_ERROR, true},
    // A folder opens like a file; what Read would give is no file's data.
    {"name_is_a_folder",
     [](fakefw::fake_firmware&, fake_volume& v, unsigned) { v.add_directory(u"bad"); },
     "ERROR: Not a file: bad\n", EFI_NOT_FOUND, true},
    {"name_is_a_folder_with_a_size",  // a FAT folder reports its clusters' size
     [](fakefw::fake_firmware&, fake_volume& v, unsigned) { v.add_directory(u"bad", 8192); },
     "ERROR: Not a file: bad\n", EFI_NOT_FOUND, true},
    // GetInfo succeeds with fewer bytes than its record's fixed part: the
    // size and attribute the loader would read are not this file's (after a
    // file, they would be the last file's, and a folder would be Read).
    {"info_of_only_its_size_field",
     [](fakefw::fake_firmware&, fake_volume& v, unsigned) { v.add_directory(u"bad", 100).info_bytes = 8; },
     "ERROR: Failed to get file info\n", EFI_LOAD_ERROR, true},
    {"info_one_byte_short_of_its_fixed_part",
     [](fakefw::fake_firmware&, fake_volume& v, unsigned) {
         // The boundary case: the fixed part ends where the name begins, and one byte less must
         // already be refused.
         v.add_file(u"bad", pattern(50, 1)).info_bytes = EFI_FILE_INFO_NAME_OFFSET - 1;
     },
     "ERROR: Failed to get file info\n", EFI_LOAD_ERROR, true},
    {"size_above_4GiB",
     [](fakefw::fake_firmware&, fake_volume& v, unsigned) {
         // The low 32 bits are 0x32, which is 50, exactly the bytes present. A size cut to 32 bits
         // would load without complaint.
         v.add_file(u"bad", pattern(50, 1)).file_size = 0x100000032ull;
     },
     "ERROR: File too large\n", EFI_BAD_BUFFER_SIZE, true},
    {"size_of_exactly_4GiB",  // its low 32 bits are 0: it must not pass as empty
     [](fakefw::fake_firmware&, fake_volume& v, unsigned) {
         v.add_file(u"bad", {}).file_size = 0x100000000ull;
     },
     "ERROR: File too large\n", EFI_BAD_BUFFER_SIZE, true},
};

// GoogleTest calls this when it prints a parameter, so a failing case shows the row's name and not
// its raw bytes.
void PrintTo(const failure_row& row, std::ostream* os) { *os << row.name; }

// The bool tells whether a file is loaded before the failing one, so each row runs once with
// nothing held and once with pages that have to be given back.
class FileLoaderFailure : public FileLoader,
                          public ::testing::WithParamInterface<std::tuple<failure_row, bool>> {};

TEST_P(FileLoaderFailure, ReportsGivesEverythingBackAndStops) {
    const failure_row& row = std::get<0>(GetParam());
    const bool after_a_file = std::get<1>(GetParam());
    image_volume->add_file(u"ok", pattern(100, 24));
    // Present and loadable, so a loader that carried on after the failure would show up as an
    // extra open.
    image_volume->add_file(u"later", pattern(8, 25));
    row.arrange(fw(), *image_volume, after_a_file ? 2 : 1);

    std::u16string options = after_a_file ? u"dtb=ok dtb=bad dtb=later" : u"dtb=bad dtb=later";
    EXPECT_EQ(load(options), row.status);
    EXPECT_EQ(fw().console_ascii(), shown(row.message));
    // The outputs stay as they were even when "ok" was loaded first: a partial result is not
    // handed out.
    EXPECT_EQ(address_, UNTOUCHED);
    EXPECT_EQ(size_, UNTOUCHED);
    std::vector<std::string> expected;
    if (after_a_file) expected.push_back("ok");
    if (row.reaches_open) expected.push_back("bad");
    EXPECT_EQ(opened(*image_volume), expected) << "the rest of the options is not searched";
    // Pages, pool blocks and open files are checked when the case ends.
}

INSTANTIATE_TEST_SUITE_P(Rows, FileLoaderFailure, ::testing::Combine(::testing::ValuesIn(FAILURES), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<failure_row, bool>>& info) {
                             // The row's name goes into the test's name, so it must be unique and
                             // made of letters, digits and underscores.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_after_a_file" : "_first");
                         });

// Whether a file is named is decided by the loader's own search: an
// occurrence anywhere, followed by at least one unit.
TEST_F(FileLoader, OptionNamesAFileAsTheSearchFindsIt) {
    struct row {
        const char16_t* options;
        bool named;
    };
    // One unit after the option is enough, even a single space, but "dtb=" at the end of the text
    // names nothing.
    const row rows[] = {
        {u"dtb=x.dtb", true},     {u"quiet dtb=a", true}, {u"xdtb=f", true}, {u"dtb= ", true},
        {u"initrd=a", false},     {u"dtb=", false},       {u"", false},      {u"dt b=x", false},
    };
    const size_t calls_before = fw().calls().size();
    for (const row& r : rows) {
        SCOPED_TRACE(ascii(r.options));
        fw().set_load_options_utf16(r.options, false);
        EXPECT_EQ(option_names_a_file(&fw().loaded_image(), u"dtb=", 8), r.named);
    }
    // Options pointer NULL: nothing is named.
    fw().loaded_image().LoadOptions = nullptr;
    EXPECT_FALSE(option_names_a_file(&fw().loaded_image(), u"dtb=", 8));
    // Asking calls no firmware service: nothing is opened or read.
    EXPECT_EQ(fw().calls().size(), calls_before);
}

TEST_F(FileLoader, OptionsHookChangesNothing) {
    int anything = 0;
    const void* options = &anything;
    uint32_t size = 123;
    // The hook gets the addresses of the pointer and the size and so could replace both; the test
    // holds it to leaving each as it was.
    load_options_hook(&options, &size);
    EXPECT_EQ(options, &anything);
    EXPECT_EQ(size, 123u);
}

}  // namespace
