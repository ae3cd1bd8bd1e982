// The initial RAM disk against the fake firmware: a LoadFile2 provider on the
// initrd media path (sizing and loading calls, every answer that is refused,
// each allocation failing, the pages given back with the size they were
// taken for), the measurement into PCR 9 through a fake TCG2, the table for
// the kernel, "noinitrd", and the fall-back to the "initrd=" files through
// the real file loader when nobody offers the path.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "cmdline.h"
#include "fake_files.h"
#include "fake_load_file2.h"
#include "fake_tcg2.h"
#include "initrd.h"
#include "fixture.h"

using fakefw::fake_load_file2;
using fakefw::fake_volume;
using fakefw::svc;

namespace {

// Written out from the published values, not taken from the stub.
const EFI_GUID INITRD_MEDIA_GUID = {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
const uint8_t LOAD_FILE2_GUID_BYTES[16] = {0xc1, 0xc0, 0x06, 0x40, 0xb3, 0xfc, 0x3e, 0x40,
                                           0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d};
const std::vector<uint8_t> END_NODE = {0x7f, 0xff, 0x04, 0x00};

const char LOADED_FROM_MEDIA[] = "EFI stub: Loaded initrd from VELNO_EFI_INITRD_MEDIA_GUID device path\r\n";
const char MEASURED[] = "EFI stub: Measured initrd data into PCR 9\r\n";
const char LOADED_FROM_OPTION[] = "EFI stub: Loaded initrd from command line option\r\n";

std::string load_error(const char* hex) { return std::string("EFI stub: ERROR: Failed to load initrd: ") + hex + "\r\n"; }

std::vector<uint8_t> ramdisk(size_t size) {
    std::vector<uint8_t> d(size);
    for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(i * 7 + (i >> 8) + 1);
    return d;
}

const uint8_t* at(uint64_t address) { return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address)); }

class Initrd : public fake_firmware_test {
protected:
    void SetUp() override {
        fake_firmware_test::SetUp();
        flag_noinitrd = 0;
    }
    void TearDown() override {
        flag_noinitrd = 0;
        fake_firmware_test::TearDown();
    }

    // The image with load options that name a RAM disk file, the image
    // on a volume that holds the file, so that the file road, if taken,
    // would succeed.
    const EFI_LOADED_IMAGE_PROTOCOL* image_with_initrd_option() {
        volume_ = std::make_unique<fake_volume>(fw(), 9);
        volume_->add_file(u"boot\\initrd.img", ramdisk(77));
        fw().loaded_image().DeviceHandle = volume_->handle();
        fw().set_load_options_utf16(u"root=/dev/sda initrd=\\boot\\initrd.img", true);
        return &fw().loaded_image();
    }

    // The file road was not taken: the volume was never opened, and the
    // only HandleProtocol calls went to the provider's handle.
    void expect_no_file_road(const fake_load_file2& provider) {
        for (const fakefw::call& c : fw().calls_of(svc::HandleProtocol)) {
            EXPECT_EQ(c.args[0], reinterpret_cast<uintptr_t>(provider.handle()));
        }
        if (volume_) {
            EXPECT_EQ(volume_->open_volume_calls(), 0u);
        }
    }

    // What LocateDevicePath saw: the protocol GUID and the 24 bytes of the
    // path (the pointer it advanced, 20 bytes back).
    void capture_locate(std::vector<uint8_t>* guid, std::vector<uint8_t>* path) {
        fw().after_call(svc::LocateDevicePath, 1, [guid, path](fakefw::call_context& c) {
            const uint8_t* g = c.arg_ptr<uint8_t>(0);
            guid->assign(g, g + 16);
            if (c.status == EFI_SUCCESS) {
                const uint8_t* p = *c.arg_ptr<const uint8_t*>(1) - 20;
                path->assign(p, p + 24);
            }
        });
    }

    std::unique_ptr<fake_volume> volume_;

    // The installed initrd_table: 8 bytes of EfiLoaderData pool, kept for
    // the kernel with the pages it names. {base, size}.
    bool installed_table(uint32_t* base, uint32_t* size) {
        void* t = fw().find_config_table(INITRD_MEDIA_GUID);
        if (t == nullptr) return false;
        const fakefw::pool_block* block = fw().find_pool_block(t);
        EXPECT_NE(block, nullptr);
        if (block == nullptr) return false;
        EXPECT_EQ(block->size, 8u);
        EXPECT_EQ(block->type, EfiLoaderData);
        keep_pool(t);
        *base = read_le32(static_cast<const uint8_t*>(t));
        *size = read_le32(static_cast<const uint8_t*>(t) + 4);
        return true;
    }

    void expect_nothing_published() {
        EXPECT_EQ(fw().find_config_table(INITRD_MEDIA_GUID), nullptr);
        EXPECT_EQ(fw().count(svc::InstallConfigurationTable), 0u);
    }
};

// ---------------------------------------------------------------------------
// LoadFile2 road

TEST_F(Initrd, ProviderRamDiskIsLoadedMeasuredAndPublished) {
    struct limit_case {
        uint32_t size;
        uint64_t hard_limit_offset;  // from the top of RAM down; 0: 0xffffffff
    };
    const limit_case cases[] = {{5000, 0}, {4096, 0}, {1, 0x123456}, {3 * 4096 + 5, 0x200000}};
    for (const limit_case& lc : cases) {
        SCOPED_TRACE(testing::Message() << lc.size << " bytes, limit offset 0x" << std::hex << lc.hard_limit_offset);
        start_firmware();
        fake_load_file2 provider(fw(), ramdisk(lc.size));
        fake_tcg2 tcg2(fw());
        uint32_t hard_limit = lc.hard_limit_offset == 0
                                  ? 0xffffffffu
                                  : static_cast<uint32_t>(fw().ram_base() + fw().ram_bytes() - lc.hard_limit_offset);
        initrd_table* out = nullptr;
        std::vector<uint8_t> guid, path;
        capture_locate(&guid, &path);
        ASSERT_EQ(load_initial_ramdisk(image_with_initrd_option(), 0xffffffffu, hard_limit, &out), EFI_SUCCESS);

        // Found through LocateDevicePath with the LoadFile2 GUID and the
        // 24-byte media path; the remaining path handed to LoadFile is its
        // end node.
        EXPECT_EQ(fw().count(svc::LocateDevicePath), 1u);
        EXPECT_EQ(guid, std::vector<uint8_t>(LOAD_FILE2_GUID_BYTES, LOAD_FILE2_GUID_BYTES + 16));
        EXPECT_EQ(path, fake_load_file2::initrd_media_path());
        ASSERT_EQ(provider.calls.size(), 2u);
        for (const fake_load_file2::load_call& c : provider.calls) {
            EXPECT_TRUE(c.right_this);
            EXPECT_EQ(c.boot_policy, 0);
            EXPECT_EQ(c.file_path_node, END_NODE);
        }
        EXPECT_EQ(provider.calls[0].size_in, 0u);
        EXPECT_EQ(provider.calls[0].buffer, 0u);
        EXPECT_EQ(provider.calls[1].size_in, lc.size);

        uint32_t base = 0, size = 0;
        ASSERT_TRUE(installed_table(&base, &size));
        EXPECT_EQ(size, lc.size);
        EXPECT_EQ(provider.calls[1].buffer, base);
        EXPECT_EQ(out, fw().find_config_table(INITRD_MEDIA_GUID));
        EXPECT_EQ(base % EFI_PAGE_SIZE, 0u);
        uint32_t pages = (lc.size + 4095) / 4096;
        EXPECT_LE(static_cast<uint64_t>(base) + pages * EFI_PAGE_SIZE - 1, hard_limit);
        EXPECT_EQ(std::vector<uint8_t>(at(base), at(base) + lc.size), provider.data());
        keep_pages(base, pages);
        bool found = false;
        for (const fakefw::page_range& r : fw().allocated_pages()) {
            if (r.address == base) {
                found = true;
                EXPECT_EQ(r.type, EfiLoaderData);
                EXPECT_EQ(r.pages, pages);
            }
        }
        EXPECT_TRUE(found);

        // Measured: the RAM disk's bytes into PCR 9 under the initrd event.
        ASSERT_EQ(tcg2.hashes.size(), 1u);
        EXPECT_EQ(tcg2.hashes[0].data, base);
        EXPECT_EQ(tcg2.hashes[0].length, lc.size);
        ASSERT_GE(tcg2.hashes[0].event.size(), 26u);
        EXPECT_EQ(read_le32(tcg2.hashes[0].event.data() + 10), 9u);
        EXPECT_EQ(read_le32(tcg2.hashes[0].event.data() + 18), 0x8F3B22ECu);
        EXPECT_EQ(fw().console_ascii(), std::string(LOADED_FROM_MEDIA) + MEASURED);
        // The "initrd=" option was not looked at.
        expect_no_file_road(provider);
    }
}

TEST_F(Initrd, TableLayoutIsBaseThenSize) {
    static_assert(sizeof(initrd_table) == 8);
    fake_load_file2 provider(fw(), ramdisk(0x1234));
    initrd_table* out = nullptr;
    ASSERT_EQ(load_initial_ramdisk(nullptr, 0xffffffffu, 0xffffffffu, &out), EFI_SUCCESS);
    uint32_t base = 0, size = 0;
    ASSERT_TRUE(installed_table(&base, &size));
    ASSERT_EQ(static_cast<void*>(out), fw().find_config_table(INITRD_MEDIA_GUID));
    EXPECT_EQ(out->base, base);
    EXPECT_EQ(out->size, 0x1234u);
    EXPECT_EQ(size, 0x1234u);
    EXPECT_EQ(base, provider.calls[1].buffer);
    keep_pages(base, 2);
}

TEST_F(Initrd, WithoutTpmTheRamDiskIsPublishedSilently) {
    fake_load_file2 provider(fw(), ramdisk(100));
    // No out_table: the boot sequence passes none.
    ASSERT_EQ(load_initial_ramdisk(nullptr, 0xffffffffu, 0xffffffffu, nullptr), EFI_SUCCESS);
    uint32_t base = 0, size = 0;
    ASSERT_TRUE(installed_table(&base, &size));
    EXPECT_EQ(size, 100u);
    keep_pages(base, 1);
    EXPECT_EQ(fw().console_ascii(), LOADED_FROM_MEDIA);
}

TEST_F(Initrd, FailedMeasurementOnlyWarnsAndTheTableIsInstalled) {
    fake_load_file2 provider(fw(), ramdisk(100));
    fake_tcg2 tcg2(fw());
    tcg2.hash_status = EFI_DEVICE_ERROR;
    ASSERT_EQ(load_initial_ramdisk(nullptr, 0xffffffffu, 0xffffffffu, nullptr), EFI_SUCCESS);
    uint32_t base = 0, size = 0;
    ASSERT_TRUE(installed_table(&base, &size));
    keep_pages(base, 1);
    EXPECT_EQ(tcg2.hashes.size(), 1u);
    EXPECT_EQ(fw().console_ascii(),
              std::string(LOADED_FROM_MEDIA) + "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\r\n");
}

// A loading call that succeeds but leaves size 0: nothing to measure, the
// table records size 0 (and the pages taken for the sizing answer).
TEST_F(Initrd, LoadingCallLeavingSizeZeroIsPublishedUnmeasured) {
    fake_load_file2 provider(fw(), ramdisk(6000));
    fake_tcg2 tcg2(fw());
    provider.script(2, {EFI_SUCCESS, 0});
    ASSERT_EQ(load_initial_ramdisk(nullptr, 0xffffffffu, 0xffffffffu, nullptr), EFI_SUCCESS);
    uint32_t base = 0, size = 0;
    ASSERT_TRUE(installed_table(&base, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(base, provider.calls[1].buffer);
    keep_pages(base, 2);
    EXPECT_TRUE(tcg2.hashes.empty());
    EXPECT_EQ(fw().console_ascii(), LOADED_FROM_MEDIA);
}

// The sizing call must answer EFI_BUFFER_TOO_SMALL. Anything else, success
// and "not found" included, is a load error, without any allocation and
// without turning to the "initrd=" files.
TEST_F(Initrd, SizingAnswerOtherThanBufferTooSmallIsALoadError) {
    struct sizing_case {
        EFI_STATUS status;
        UINTN size;
    };
    const sizing_case cases[] = {
        {EFI_SUCCESS, 0},          {EFI_SUCCESS, 4096},         {EFI_NOT_FOUND, 0},
        {EFI_DEVICE_ERROR, 100},   {EFI_INVALID_PARAMETER, 0},  {EFI_UNSUPPORTED, 0},
        {EFI_WARN_BUFFER_TOO_SMALL, 100},
    };
    for (const sizing_case& sc : cases) {
        SCOPED_TRACE(fakefw::status_name(sc.status) + " with size " + std::to_string(sc.size));
        start_firmware();
        fake_load_file2 provider(fw(), ramdisk(100));
        provider.script(1, {sc.status, sc.size});
        EXPECT_EQ(load_initial_ramdisk(image_with_initrd_option(), 0xffffffffu, 0xffffffffu, nullptr),
                  EFI_LOAD_ERROR);
        EXPECT_EQ(provider.calls.size(), 1u);
        EXPECT_EQ(fw().count(svc::AllocatePages), 0u);
        EXPECT_EQ(fw().count(svc::AllocatePool), 0u);
        expect_nothing_published();
        expect_no_file_road(provider);
        EXPECT_EQ(fw().console_ascii(), load_error("0x80000001"));
    }
}

// A failing loading call: the pages are given back with the size they were
// allocated for, whatever the call left in its size argument (0, a larger or
// a smaller size), then a load error. A call that claims success with more
// bytes than the buffer held is refused the same way.
TEST_F(Initrd, FailedLoadingCallGivesThePagesBackWithTheirAllocatedSize) {
    struct load_case {
        const char* what;
        fake_load_file2::answer answer;
    };
    const load_case cases[] = {
        {"device error, size 0", {EFI_DEVICE_ERROR, 0, true}},
        {"device error, size untouched", {EFI_DEVICE_ERROR, 9000}},
        {"buffer too small, a size of 64 pages", {EFI_BUFFER_TOO_SMALL, 64 * 4096}},
        {"volume corrupted, size of one page", {EFI_VOLUME_CORRUPTED, 4096}},
        {"not found, size 1", {EFI_NOT_FOUND, 1}},
        {"success beyond the buffer", {EFI_SUCCESS, 9001, true}},
    };
    for (const load_case& lc : cases) {
        SCOPED_TRACE(lc.what);
        start_firmware();
        fake_load_file2 provider(fw(), ramdisk(9000));  // three pages
        fake_tcg2 tcg2(fw());
        provider.script(2, lc.answer);
        EXPECT_EQ(load_initial_ramdisk(image_with_initrd_option(), 0xffffffffu, 0xffffffffu, nullptr),
                  EFI_LOAD_ERROR);
        ASSERT_EQ(provider.calls.size(), 2u);
        std::vector<fakefw::call> frees = fw().calls_of(svc::FreePages);
        ASSERT_EQ(frees.size(), 1u);
        EXPECT_EQ(frees[0].args[0], provider.calls[1].buffer);
        EXPECT_EQ(frees[0].args[1], 3u);
        EXPECT_EQ(frees[0].status, EFI_SUCCESS);
        EXPECT_TRUE(tcg2.hashes.empty());
        expect_nothing_published();
        expect_no_file_road(provider);
        EXPECT_EQ(fw().console_ascii(), load_error("0x80000001"));
    }
}

// Every failing page allocation is reported with its status. EFI_NOT_FOUND
// (no page at or below the hard limit) included: the provider is there, so
// this is no reason to read the "initrd=" files instead.
TEST_F(Initrd, FailedPageAllocationIsReportedAndNeverFallsBackToTheFiles) {
    struct alloc_case {
        const char* what;
        uint32_t hard_limit;
        EFI_STATUS injected;  // 0: none
        EFI_STATUS expected;
        const char* hex;
    };
    const alloc_case cases[] = {
        {"limit below the first page", 0x800, 0, EFI_NOT_FOUND, "0x8000000e"},
        {"firmware finds no pages", 0xffffffffu, EFI_NOT_FOUND, EFI_NOT_FOUND, "0x8000000e"},
        {"out of resources", 0xffffffffu, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, "0x80000009"},
        {"limit below all RAM", 0x100000, 0, EFI_OUT_OF_RESOURCES, "0x80000009"},
    };
    for (const alloc_case& ac : cases) {
        SCOPED_TRACE(ac.what);
        start_firmware();
        ASSERT_GT(fw().ram_base(), 0x100000u);
        fake_load_file2 provider(fw(), ramdisk(100));
        if (ac.injected != 0) fw().fail_call(svc::AllocatePages, 1, ac.injected);
        EXPECT_EQ(load_initial_ramdisk(image_with_initrd_option(), 0xffffffffu, ac.hard_limit, nullptr),
                  ac.expected);
        EXPECT_EQ(provider.calls.size(), 1u);  // sizing only
        expect_nothing_published();
        expect_no_file_road(provider);
        EXPECT_EQ(fw().console_ascii(), load_error(ac.hex));
    }
}

// The sizing answer of 0 bytes asks for no pages, which the firmware refuses.
TEST_F(Initrd, SizingAnswerOfZeroBytesEndsInTheAllocationError) {
    fake_load_file2 provider(fw(), ramdisk(100));
    provider.script(1, {EFI_BUFFER_TOO_SMALL, 0});
    EXPECT_EQ(load_initial_ramdisk(nullptr, 0xffffffffu, 0xffffffffu, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(provider.calls.size(), 1u);
    expect_nothing_published();
    EXPECT_EQ(fw().console_ascii(), load_error("0x80000002"));
}

// Publishing fails: the pages (and the table, once allocated) are given back.
TEST_F(Initrd, FailedTablePublicationGivesEverythingBack) {
    struct publish_case {
        const char* what;
        svc service;
        EFI_STATUS status;
        const char* hex;
    };
    const publish_case cases[] = {
        {"table allocation", svc::AllocatePool, EFI_OUT_OF_RESOURCES, "0x80000009"},
        {"installation", svc::InstallConfigurationTable, EFI_OUT_OF_RESOURCES, "0x80000009"},
        {"installation refused", svc::InstallConfigurationTable, EFI_INVALID_PARAMETER, "0x80000002"},
    };
    for (const publish_case& pc : cases) {
        SCOPED_TRACE(pc.what);
        start_firmware();
        fake_load_file2 provider(fw(), ramdisk(5000));
        fw().fail_call(pc.service, 1, pc.status);
        initrd_table* out = reinterpret_cast<initrd_table*>(uintptr_t{0x5a5a5a5a});
        EXPECT_EQ(load_initial_ramdisk(nullptr, 0xffffffffu, 0xffffffffu, &out), pc.status);
        EXPECT_EQ(out, reinterpret_cast<initrd_table*>(uintptr_t{0x5a5a5a5a}));
        EXPECT_EQ(fw().find_config_table(INITRD_MEDIA_GUID), nullptr);
        std::vector<fakefw::call> frees = fw().calls_of(svc::FreePages);
        ASSERT_EQ(frees.size(), 1u);
        EXPECT_EQ(frees[0].args[0], provider.calls[1].buffer);
        EXPECT_EQ(frees[0].args[1], 2u);
        if (pc.service == svc::InstallConfigurationTable) {
            std::vector<fakefw::call> pools = fw().calls_of(svc::FreePool);
            ASSERT_EQ(pools.size(), 1u);
            EXPECT_EQ(pools[0].args[0], fw().calls_of(svc::InstallConfigurationTable)[0].args[1]);
        }
        EXPECT_EQ(fw().console_ascii(), std::string(LOADED_FROM_MEDIA) + load_error(pc.hex));
    }
}

// ---------------------------------------------------------------------------
// Looking for the provider

// A lookup that fails with anything but EFI_NOT_FOUND is reported and ends
// the step; EFI_NOT_FOUND means nobody offers the path.
TEST_F(Initrd, FailedProviderLookupIsReportedUnlessNotFound) {
    struct lookup_case {
        const char* what;
        svc service;
        EFI_STATUS status;
        const char* console;  // NULL: silent success
    };
    const lookup_case cases[] = {
        {"LocateDevicePath device error", svc::LocateDevicePath, EFI_DEVICE_ERROR, "0x80000007"},
        {"LocateDevicePath invalid", svc::LocateDevicePath, EFI_INVALID_PARAMETER, "0x80000002"},
        {"HandleProtocol unsupported", svc::HandleProtocol, EFI_UNSUPPORTED, "0x80000003"},
        {"HandleProtocol not found", svc::HandleProtocol, EFI_NOT_FOUND, nullptr},
        {"LocateDevicePath not found", svc::LocateDevicePath, EFI_NOT_FOUND, nullptr},
    };
    for (const lookup_case& lc : cases) {
        SCOPED_TRACE(lc.what);
        start_firmware();
        fake_load_file2 provider(fw(), ramdisk(100));
        fw().fail_call(lc.service, 1, lc.status);
        EFI_STATUS expected = lc.console ? lc.status : EFI_SUCCESS;
        initrd_table* out = nullptr;
        EXPECT_EQ(load_initial_ramdisk(nullptr, 0xffffffffu, 0xffffffffu, &out), expected);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(provider.calls.empty());
        EXPECT_EQ(fw().count(svc::AllocatePages), 0u);
        expect_nothing_published();
        EXPECT_EQ(fw().console_ascii(), lc.console ? load_error(lc.console) : std::string());
    }
}

// Nobody offers the media path (no LoadFile2 at all, or a provider on
// another vendor path) and there is no image to take "initrd=" from.
TEST_F(Initrd, NoProviderAndNoImageLoadsNothing) {
    std::vector<uint8_t> other_path = fake_load_file2::initrd_media_path();
    other_path[19] ^= 1;  // the last byte of the vendor GUID
    for (int with_other : {0, 1}) {
        SCOPED_TRACE(with_other ? "provider on another vendor path" : "no provider");
        start_firmware();
        std::optional<fake_load_file2> other;
        if (with_other) other.emplace(fw(), ramdisk(100), other_path);
        initrd_table* out = reinterpret_cast<initrd_table*>(uintptr_t{0x1234});
        EXPECT_EQ(load_initial_ramdisk(nullptr, 0xffffffffu, 0xffffffffu, &out), EFI_SUCCESS);
        EXPECT_EQ(out, reinterpret_cast<initrd_table*>(uintptr_t{0x1234}));
        EXPECT_EQ(fw().count(svc::LocateDevicePath), 1u);
        EXPECT_EQ(fw().count(svc::HandleProtocol), 0u);
        if (other) {
            EXPECT_TRUE(other->calls.empty());
        }
        EXPECT_EQ(fw().count(svc::AllocatePages), 0u);
        EXPECT_EQ(fw().count(svc::AllocatePool), 0u);
        expect_nothing_published();
        EXPECT_EQ(fw().console_ascii(), "");
    }
}

// "noinitrd": not even the firmware is asked, whatever is on offer.
TEST_F(Initrd, NoinitrdLoadsNothing) {
    fake_load_file2 provider(fw(), ramdisk(100));
    fake_tcg2 tcg2(fw());
    flag_noinitrd = 1;
    initrd_table* out = nullptr;
    EXPECT_EQ(load_initial_ramdisk(image_with_initrd_option(), 0xffffffffu, 0xffffffffu, &out), EFI_SUCCESS);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(fw().calls().empty());
    EXPECT_TRUE(provider.calls.empty());
    EXPECT_TRUE(tcg2.hashes.empty());
    EXPECT_EQ(fw().find_config_table(INITRD_MEDIA_GUID), nullptr);
    EXPECT_EQ(fw().console_ascii(), "");
}

// ---------------------------------------------------------------------------
// "initrd=" road, through the real file loader

// What the file loader answers without a usable volume decides the outcome:
// no option (EFI_NOT_READY) and an image device without a file system
// (EFI_UNSUPPORTED, after the loader's own message) load nothing; any other
// failure is reported with its status.
TEST_F(Initrd, FileLoaderAnswersWithoutAVolume) {
    struct file_case {
        const char* what;
        const char16_t* options;  // NULL: no load options
        bool device_without_fs;   // else the image's DeviceHandle is NULL
        EFI_STATUS expected;
        const char* console;
    };
    const file_case cases[] = {
        {"no load options", nullptr, true, EFI_SUCCESS, ""},
        {"no initrd= option", u"root=/dev/sda dtb=x.dtb", true, EFI_SUCCESS, ""},
        {"option without a name at the end", u"root=/dev/sda initrd=", true, EFI_SUCCESS, ""},
        {"image device without a file system", u"initrd=a.img", true, EFI_SUCCESS,
         "EFI stub: ERROR: Failed to handle fs_proto\r\n"},
        {"image device handle unknown", u"initrd=a.img", false, EFI_INVALID_PARAMETER,
         "EFI stub: ERROR: Failed to handle fs_proto\r\n"
         "EFI stub: ERROR: Failed to load initrd: 0x80000002\r\n"},
    };
    for (const file_case& fc : cases) {
        SCOPED_TRACE(fc.what);
        start_firmware();
        if (fc.options) {
            fw().set_load_options_utf16(fc.options, false);
        } else {
            fw().set_load_options(nullptr, 0);
        }
        fw().loaded_image().DeviceHandle = fc.device_without_fs ? fw().add_handle() : nullptr;
        EXPECT_EQ(load_initial_ramdisk(&fw().loaded_image(), 0xffffffffu, 0xffffffffu, nullptr), fc.expected);
        EXPECT_EQ(fw().count(svc::AllocatePages), 0u);
        expect_nothing_published();
        EXPECT_EQ(fw().console_ascii(), fc.console);
    }
}

// No provider: the files named by "initrd=" are read back to back into one
// run of pages at or below the hard limit and published unmeasured.
TEST_F(Initrd, InitrdFilesAreLoadedBackToBackWhenNobodyOffersThePath) {
    struct files_case {
        uint32_t a_size;
        uint32_t b_size;
        uint64_t hard_limit_offset;  // from the top of RAM down; 0: 0xffffffff
    };
    const files_case cases[] = {{3000, 2000, 0}, {100, 200, 0x300000}, {8192, 1, 0}};
    for (const files_case& fc : cases) {
        SCOPED_TRACE(testing::Message() << fc.a_size << " + " << fc.b_size);
        start_firmware();
        fake_tcg2 tcg2(fw());
        fake_volume volume(fw(), 1);
        std::vector<uint8_t> a = ramdisk(fc.a_size);
        std::vector<uint8_t> b(fc.b_size, 0xb7);
        volume.add_file(u"a", a);
        volume.add_file(u"boot\\b", b);
        fw().loaded_image().DeviceHandle = volume.handle();
        fw().set_load_options_utf16(u"initrd=a root=/dev/vda initrd=/boot/b", false);
        uint32_t hard_limit = fc.hard_limit_offset == 0
                                  ? 0xffffffffu
                                  : static_cast<uint32_t>(fw().ram_base() + fw().ram_bytes() - fc.hard_limit_offset);
        initrd_table* out = nullptr;
        ASSERT_EQ(load_initial_ramdisk(&fw().loaded_image(), 0xffffffffu, hard_limit, &out), EFI_SUCCESS);
        uint32_t base = 0, size = 0;
        ASSERT_TRUE(installed_table(&base, &size));
        EXPECT_EQ(static_cast<void*>(out), fw().find_config_table(INITRD_MEDIA_GUID));
        EXPECT_EQ(size, fc.a_size + fc.b_size);
        std::vector<uint8_t> both = a;
        both.insert(both.end(), b.begin(), b.end());
        EXPECT_EQ(std::vector<uint8_t>(at(base), at(base) + size), both);
        uint32_t pages = (size + 4095) / 4096;
        EXPECT_LE(static_cast<uint64_t>(base) + pages * EFI_PAGE_SIZE - 1, hard_limit);
        keep_pages(base, pages);
        EXPECT_TRUE(tcg2.hashes.empty());
        EXPECT_EQ(fw().console_ascii(), LOADED_FROM_OPTION);
    }
}

// The provider wins: with a provider and a loadable "initrd=" file only the
// provider's RAM disk is loaded and measured; the volume is never opened.
TEST_F(Initrd, ProviderIsPreferredOverTheInitrdOption) {
    fake_tcg2 tcg2(fw());
    fake_volume volume(fw(), 1);
    volume.add_file(u"a", ramdisk(50));
    fw().loaded_image().DeviceHandle = volume.handle();
    fw().set_load_options_utf16(u"initrd=a", false);
    fake_load_file2 provider(fw(), std::vector<uint8_t>(300, 0x42));
    ASSERT_EQ(load_initial_ramdisk(&fw().loaded_image(), 0xffffffffu, 0xffffffffu, nullptr), EFI_SUCCESS);
    uint32_t base = 0, size = 0;
    ASSERT_TRUE(installed_table(&base, &size));
    EXPECT_EQ(size, 300u);
    EXPECT_EQ(std::vector<uint8_t>(at(base), at(base) + size), provider.data());
    keep_pages(base, 1);
    EXPECT_EQ(volume.open_volume_calls(), 0u);
    EXPECT_EQ(tcg2.hashes.size(), 1u);
    EXPECT_EQ(fw().console_ascii(), std::string(LOADED_FROM_MEDIA) + MEASURED);
}

TEST_F(Initrd, MissingInitrdFileIsReportedAfterTheLoadersMessage) {
    fake_volume volume(fw(), 1);
    volume.add_file(u"a", ramdisk(50));
    fw().loaded_image().DeviceHandle = volume.handle();
    fw().set_load_options_utf16(u"initrd=a initrd=missing", false);
    EXPECT_EQ(load_initial_ramdisk(&fw().loaded_image(), 0xffffffffu, 0xffffffffu, nullptr), EFI_NOT_FOUND);
    expect_nothing_published();
    EXPECT_EQ(volume.open_handles(), 0u);
    EXPECT_EQ(fw().console_ascii(),
              "EFI stub: ERROR: Failed to open file: missing\r\n" + load_error("0x8000000e"));
}

// Publishing the files' run fails: the whole run (three pages for the two
// files) is given back, and the table too once it was allocated.
TEST_F(Initrd, FailedPublicationGivesTheFilesPagesBack) {
    for (svc failing : {svc::AllocatePool, svc::InstallConfigurationTable}) {
        SCOPED_TRACE(fakefw::svc_name(failing));
        start_firmware();
        fake_volume volume(fw(), 1);
        volume.add_file(u"a", ramdisk(5000));
        volume.add_file(u"b", ramdisk(5000));
        fw().loaded_image().DeviceHandle = volume.handle();
        fw().set_load_options_utf16(u"initrd=a initrd=b", false);
        uint64_t run = 0;
        fw().after_call(svc::AllocatePages, 2, [&run](fakefw::call_context& c) {
            if (c.status == EFI_SUCCESS) run = *c.arg_ptr<uint64_t>(3);
        });
        fw().fail_call(failing, fw().count(failing) + 1, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(load_initial_ramdisk(&fw().loaded_image(), 0xffffffffu, 0xffffffffu, nullptr),
                  EFI_OUT_OF_RESOURCES);
        ASSERT_NE(run, 0u);
        std::vector<fakefw::call> frees = fw().calls_of(svc::FreePages);
        ASSERT_FALSE(frees.empty());
        EXPECT_EQ(frees.back().args[0], run);
        EXPECT_EQ(frees.back().args[1], 3u);
        EXPECT_EQ(fw().find_config_table(INITRD_MEDIA_GUID), nullptr);
        EXPECT_EQ(fw().console_ascii(), std::string(LOADED_FROM_OPTION) + load_error("0x80000009"));
    }
}

}  // namespace
