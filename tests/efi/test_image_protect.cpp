// protect_image_regions with a fake memory-attribute protocol, and
// move_image_to_usable against the fake firmware's pages.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "image_protect.h"
#include "fixture.h"

using fakefw::svc;

namespace {

// Drives protect_image_regions and move_image_to_usable and checks the recorded firmware calls,
// the console text and the memory they leave behind. The fake protocol receives each call as
// 32-bit words, joins them into 64-bit values, logs the call and then answers with a scripted
// status. Its entry points are static and find their object through one shared pointer, so a
// single fake serves at a time, built after the firmware it is installed into. The tests compare
// its log, order included, with short hand-built lists. The move tests use no such protocol: they
// fill real pages of the fake's RAM with a pattern and compare the copy with the original.
enum class attr_op { get, set, clear };

// One logged call. For a get, attributes stays 0, because that service takes a pointer there and
// not a value.
struct attr_call {
    attr_op op;
    uint64_t base;
    uint64_t length;
    uint64_t attributes;
    // Lets whole logs be compared as vectors, so a wrong order or an extra call fails as well as a
    // wrong argument.
    bool operator==(const attr_call&) const = default;
};

class fake_memory_attributes {
public:
    explicit fake_memory_attributes(fakefw::fake_firmware& fw) {
        // Entered as the firmware's own prototypes receive the calls on
        // 32-bit ARM, word by word, not through the stub's declarations.
        protocol_.GetMemoryAttributes =
            reinterpret_cast<EFI_GET_MEMORY_ATTRIBUTES>(reinterpret_cast<void (*)()>(get_words));
        // The step through void (*)() leaves the address as it is; GCC takes that type as a
        // wildcard and gives no warning about mismatched function types.
        protocol_.SetMemoryAttributes =
            reinterpret_cast<EFI_SET_MEMORY_ATTRIBUTES>(reinterpret_cast<void (*)()>(set_words));
        protocol_.ClearMemoryAttributes =
            reinterpret_cast<EFI_CLEAR_MEMORY_ATTRIBUTES>(reinterpret_cast<void (*)()>(clear_words));
        active_ = this;
        const EFI_GUID guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
        // The address of the member itself is installed, and wrong_this compares against it, so
        // the object must stay where it is while the protocol can be called.
        fw.install_protocol(fw.add_handle(), guid, &protocol_);
    }
    // In the loops below each fake dies at the end of its pass, before the next one sets the
    // pointer, so this never clears a successor's.
    ~fake_memory_attributes() { active_ = nullptr; }

    // What a successful get reports. The default lacks EFI_MEMORY_XP, which makes the region count
    // as executable.
    uint64_t region_attributes = EFI_MEMORY_WB;
    // Status of the nth call of the protocol (0-based, over all services).
    std::vector<EFI_STATUS> statuses;
    std::vector<attr_call> calls;
    unsigned wrong_this = 0;

private:
    // Picks the status by the log's length, so the caller must push its call first. With statuses
    // {success, access denied}, the second call sees size 2, takes index 1 and is denied; a third
    // runs past the list and succeeds.
    EFI_STATUS next(fake_memory_attributes& f) {
        size_t n = f.calls.size() - 1;
        return n < f.statuses.size() ? f.statuses[n] : EFI_SUCCESS;
    }
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // The words 0x8000 and 1 give 0x100008000.
    static uint64_t join(uint32_t lo, uint32_t hi) { return static_cast<uint64_t>(hi) << 32 | lo; }
    static EFI_MEMORY_ATTRIBUTE_PROTOCOL* as_this(uint32_t w) {
        return reinterpret_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL*>(static_cast<uintptr_t>(w));
    }
    // This in r0, r1 unused, BaseAddress in r2:r3, then on the stack Length
    // (8-byte aligned) and the attributes pointer or the 64-bit attributes.
    static uint32_t get_words(uint32_t self, uint32_t, uint32_t base_lo, uint32_t base_hi, uint32_t length_lo,
                              uint32_t length_hi, uint32_t attributes) {
        return static_cast<uint32_t>(get(as_this(self), join(base_lo, base_hi), join(length_lo, length_hi),
                                         reinterpret_cast<UINT64*>(static_cast<uintptr_t>(attributes))));
    }
    // The attributes arrive by value as two words. A caller passing just one would leave attr_hi
    // to whatever lies on the stack, which the comparison of logged values can expose.
    static uint32_t set_words(uint32_t self, uint32_t, uint32_t base_lo, uint32_t base_hi, uint32_t length_lo,
                              uint32_t length_hi, uint32_t attr_lo, uint32_t attr_hi) {
        return static_cast<uint32_t>(
            set(as_this(self), join(base_lo, base_hi), join(length_lo, length_hi), join(attr_lo, attr_hi)));
    }
    static uint32_t clear_words(uint32_t self, uint32_t, uint32_t base_lo, uint32_t base_hi, uint32_t length_lo,
                                uint32_t length_hi, uint32_t attr_lo, uint32_t attr_hi) {
        return static_cast<uint32_t>(
            clear(as_this(self), join(base_lo, base_hi), join(length_lo, length_hi), join(attr_lo, attr_hi)));
    }
    static EFI_STATUS get(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                          UINT64* attributes) {
        fake_memory_attributes& f = *active_;
        if (self != &f.protocol_) ++f.wrong_this;
        f.calls.push_back({attr_op::get, base, length, 0});
        EFI_STATUS s = f.next(f);
        // A failed call leaves the caller's variable unwritten, so the routine cannot rely on its
        // content after an error.
        if (s == EFI_SUCCESS) *attributes = f.region_attributes;
        return s;
    }
    static EFI_STATUS set(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                          UINT64 attributes) {
        fake_memory_attributes& f = *active_;
        if (self != &f.protocol_) ++f.wrong_this;
        // Only logged: region_attributes does not follow set or clear, so a later get would still
        // report the configured value.
        f.calls.push_back({attr_op::set, base, length, attributes});
        return f.next(f);
    }
    static EFI_STATUS clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                            UINT64 attributes) {
        fake_memory_attributes& f = *active_;
        if (self != &f.protocol_) ++f.wrong_this;
        f.calls.push_back({attr_op::clear, base, length, attributes});
        return f.next(f);
    }

    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol_{};
    static inline fake_memory_attributes* active_ = nullptr;
};

class ImageProtect : public fake_firmware_test {};

attr_call get_(uint64_t b, uint64_t l) { return {attr_op::get, b, l, 0}; }
attr_call set_(uint64_t b, uint64_t l, uint64_t a) { return {attr_op::set, b, l, a}; }
attr_call clear_(uint64_t b, uint64_t l, uint64_t a) { return {attr_op::clear, b, l, a}; }

// f4560cf6-40ec-4b4a-a192-bf1d57d0b189 as it lies in memory, written out
// here so that a wrong constant in the stub's header cannot pass unseen (the
// fake protocol is installed under that same constant).
const uint8_t MEMORY_ATTRIBUTE_GUID_BYTES[16] = {0xf6, 0x0c, 0x56, 0xf4, 0xec, 0x40, 0x4a, 0x4b,
                                                 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89};

TEST_F(ImageProtect, NoProtocolChangesNothing) {
    std::vector<uint8_t> guid;
    // The GUID is copied inside the hook, while the caller's pointer is sure to be valid.
    fw().after_call(svc::LocateProtocol, 1, [&guid](fakefw::call_context& c) {
        const uint8_t* g = c.arg_ptr<uint8_t>(0);
        guid.assign(g, g + 16);
        EXPECT_EQ(c.args[1], 0u);  // no registration
    });
    protect_image_regions(0x40000000, 0x10000, 0x8000);
    EXPECT_EQ(fw().count(svc::LocateProtocol), 1u);
    // Stops here if the hook never ran; memcmp would otherwise read 16 bytes from an empty vector.
    ASSERT_EQ(guid.size(), 16u);
    EXPECT_EQ(0, std::memcmp(guid.data(), MEMORY_ATTRIBUTE_GUID_BYTES, 16));
    // The failed lookup is the only service call made, so a missing protocol costs nothing further
    // and prints nothing.
    EXPECT_EQ(fw().calls().size(), 1u);
    EXPECT_EQ(fw().console_ascii(), "");
}

TEST_F(ImageProtect, CodeReadOnlyAndExecutableDataNonExecutable) {
    struct protect_case {
        const char* what;
        uint32_t base, size, code;
        uint64_t region;
        std::vector<attr_call> expected;
    };
    const uint64_t RO = EFI_MEMORY_RO, XP = EFI_MEMORY_XP, WB = EFI_MEMORY_WB;
    // The image is queried whole, then its code is made read-only, then XP decides: if set, it is
    // cleared on the code; if not, it is set on the data. In the second row the data starts at
    // 0x40000000 + 0x12000 = 0x40012000 and has 0x30000 - 0x12000 = 0x1e000 bytes. In the third,
    // 0xffff0000 + 0x18000 = 0x100008000 needs more than 32 bits. Once the code fills the image,
    // no data call is expected.
    const protect_case cases[] = {
        {"region non-executable: read-only and clear XP on the code", 0x40000000, 0x30000, 0x12000, WB | XP,
         {get_(0x40000000, 0x30000), set_(0x40000000, 0x12000, RO), clear_(0x40000000, 0x12000, XP)}},
        {"region executable: read-only code, XP on the data", 0x40000000, 0x30000, 0x12000, WB,
         {get_(0x40000000, 0x30000), set_(0x40000000, 0x12000, RO), set_(0x40012000, 0x1e000, XP)}},
        {"data part reaching past 4 GiB is not cut", 0xffff0000u, 0x20000, 0x18000, WB,
         {get_(0xffff0000u, 0x20000), set_(0xffff0000u, 0x18000, RO), set_(0x100008000ull, 0x8000, XP)}},
        // A code size beyond the image is cut to the image.
        {"code larger than the image, executable region", 0x40000000, 0x10000, 0x18000, WB,
         {get_(0x40000000, 0x10000), set_(0x40000000, 0x10000, RO)}},
        {"code larger than the image, non-executable region", 0x40000000, 0x10000, 0xffffffffu, WB | XP,
         {get_(0x40000000, 0x10000), set_(0x40000000, 0x10000, RO), clear_(0x40000000, 0x10000, XP)}},
        {"code exactly the image", 0x40000000, 0x10000, 0x10000, WB,
         {get_(0x40000000, 0x10000), set_(0x40000000, 0x10000, RO)}},
    };
    for (const protect_case& c : cases) {
        SCOPED_TRACE(c.what);
        start_firmware();
        fake_memory_attributes memattr(fw());
        memattr.region_attributes = c.region;
        protect_image_regions(c.base, c.size, c.code);
        EXPECT_EQ(memattr.calls, c.expected);
        EXPECT_EQ(memattr.wrong_this, 0u);
        EXPECT_EQ(fw().console_ascii(), "");
        // Nothing outside [base, base + size) is touched.
        for (const attr_call& a : memattr.calls) {
            EXPECT_GE(a.base, c.base);
            // The sum is made in 64 bits: 0xffff0000 + 0x20000 would wrap to 0x10000 in 32 bits
            // and fail a correct call.
            EXPECT_LE(a.base + a.length, uint64_t{c.base} + c.size);
        }
    }
}

TEST_F(ImageProtect, EachFailedServiceWarnsAndEndsTheRoutine) {
    struct failure_case {
        uint64_t region;
        std::vector<EFI_STATUS> statuses;
        size_t calls;
        const char* message;
    };
    const uint64_t XP = EFI_MEMORY_XP;
    // The failing status is the last in each list and calls equals the list's length, so going on
    // after a failure would show as one call too many. The region value selects which third step
    // is reached, and with it the message.
    const failure_case cases[] = {
        {0, {EFI_UNSUPPORTED}, 1,
         "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x80000003\r\n"},
        {XP, {EFI_SUCCESS, EFI_ACCESS_DENIED}, 2, "EFI stub: WARNING: Failed to remap code region read-only\r\n"},
        {0, {EFI_SUCCESS, EFI_ACCESS_DENIED}, 2, "EFI stub: WARNING: Failed to remap code region read-only\r\n"},
        {XP, {EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR}, 3,
         "EFI stub: WARNING: Failed to remap code region executable\r\n"},
        {0, {EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR}, 3,
         "EFI stub: WARNING: Failed to remap data region non-executable\r\n"},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.message);
        start_firmware();
        fake_memory_attributes memattr(fw());
        memattr.region_attributes = c.region;
        memattr.statuses = c.statuses;
        // Code smaller than the image leaves a data part, without which the executable region
        // would have no third call to fail.
        protect_image_regions(0x40000000, 0x20000, 0x8000);
        EXPECT_EQ(memattr.calls.size(), c.calls);
        EXPECT_EQ(fw().console_ascii(), c.message);
    }
}

class MoveImage : public fake_firmware_test {
protected:
    // An image of size bytes in pages of the fake's RAM, filled with a pattern.
    uint32_t make_image(uint32_t size) {
        EFI_PHYSICAL_ADDRESS a = 0;
        // Rounds up to whole pages: 0x2001 + 0xfff = 0x3000, so 3 pages.
        uint64_t pages = (size + 0xfffu) / 0x1000;
        // EXPECT and not ASSERT, because ASSERT returns void and this function returns a value.
        EXPECT_EQ(fw().boot_services()->AllocatePages(AllocateAnyPages, EfiLoaderCode, pages, &a), EFI_SUCCESS);
        keep_pages(a, pages);
        uint8_t* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(a));
        // Neighbouring bytes differ and the pattern repeats after 256 bytes, so a copy shifted by
        // less than that is noticed.
        for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
        // Drops the helper's own AllocatePages from the log; the tests below take entry 0 as the
        // routine's first attempt.
        fw().clear_log();
        return static_cast<uint32_t>(a);
    }
    void expect_copy(uint32_t from, uint32_t to, uint32_t size) {
        EXPECT_EQ(0, std::memcmp(reinterpret_cast<void*>(static_cast<uintptr_t>(from)),
                                 reinterpret_cast<void*>(static_cast<uintptr_t>(to)), size));
    }
};

// Covers a null image pointer, an image size of zero, and an image size (0x1001) above the
// allocation size (0x1000). The made-up image address is harmless only because refusal comes
// before any copying.
TEST_F(MoveImage, BadArgumentsAreRefusedWithoutAllocating) {
    uint32_t image = 0x40000000;
    EXPECT_EQ(move_image_to_usable(nullptr, 0x1000, 0x1000, 0, 0x1000, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(move_image_to_usable(&image, 0, 0x1000, 0, 0x1000, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(move_image_to_usable(&image, 0x1001, 0x1000, 0, 0x1000, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ(image, 0x40000000u);
    EXPECT_TRUE(fw().calls().empty());
    EXPECT_EQ(fw().console_ascii(), "");
}

TEST_F(MoveImage, PreferredAddressWhenItIsFree) {
    uint32_t old = make_image(0x3000);
    uint32_t image = old;
    uint32_t preferred = static_cast<uint32_t>(fw().ram_base()) + 0x100000;
    ASSERT_EQ(move_image_to_usable(&image, 0x3000, 0x3000, preferred, 0x1000, 0), EFI_SUCCESS);
    keep_pages(preferred, 3);
    EXPECT_EQ(image, preferred);
    expect_copy(old, image, 0x3000);
    std::vector<fakefw::call> calls = fw().calls_of(svc::AllocatePages);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[0], static_cast<uint64_t>(AllocateAddress));
    EXPECT_EQ(calls[0].args[1], static_cast<uint64_t>(EfiLoaderData));
    EXPECT_EQ(calls[0].args[2], 3u);
    // The memory map is not read when the preferred address is granted; that belongs to the
    // fallback search.
    EXPECT_EQ(fw().count(svc::GetMemoryMap), 0u);
}

TEST_F(MoveImage, LowestFitWhenThePreferredAddressIsTaken) {
    uint32_t old = make_image(0x2001);
    uint32_t image = old;
    // alloc_size rounds up to 3 pages; the lowest fit at or above min_address,
    // 64 KiB aligned.
    uint32_t min_address = static_cast<uint32_t>(fw().ram_base()) + 0x20000;
    // The preferred address is the image's own, hence taken. The minimum passed is RAM base +
    // 0x10100, just past one 64 KiB boundary, so the lowest aligned fit is the next one, base +
    // 0x20000.
    ASSERT_EQ(move_image_to_usable(&image, 0x2001, 0x2800, old, 0x10000, min_address - 0xff00), EFI_SUCCESS);
    keep_pages(image, 3);
    EXPECT_EQ(image, min_address);
    expect_copy(old, image, 0x2001);
    EXPECT_EQ(fw().calls_of(svc::AllocatePages)[0].status, EFI_NOT_FOUND);
    EXPECT_EQ(fw().count(svc::GetMemoryMap), 2u);
}

TEST_F(MoveImage, BothAllocationsFailing) {
    uint32_t old = make_image(0x1000);
    uint32_t image = old;
    // Nothing conventional left in RAM.
    fw().set_ram_type(0, 16, EfiBootServicesData);
    uint32_t top = static_cast<uint32_t>(fw().ram_base() + fw().ram_bytes());
    // The first attempt fails because old holds the image itself, and the search fails because its
    // minimum is the end of RAM.
    EXPECT_EQ(move_image_to_usable(&image, 0x1000, 0x1000, old, 0x1000, top), EFI_NOT_FOUND);
    // On failure the caller's address is left alone and still names the image where it was.
    EXPECT_EQ(image, old);
    EXPECT_EQ(fw().console_ascii(), "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
}

}  // namespace
