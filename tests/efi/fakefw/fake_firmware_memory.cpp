// The fake firmware's memory: its RAM and the memory map, page allocation,
// and pool blocks in pages of their own between canary fences.
#include "fake_firmware_internal.h"

#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fakefw {

namespace {

// Fills the bytes around a pool block's data; fences_intact() later looks for any byte that has
// changed.
constexpr uint8_t FENCE_BYTE = 0xA5;
// No stored type can read as free: valid_pool_type() ends the small range at EfiMaxMemoryType, and
// vendor types are stored as EfiLoaderData.
constexpr uint8_t TYPE_FREE = 0xff;  // a RAM page of EfiConventionalMemory

// Address space reserved once per process and reused by every fake: the RAM
// and the pool arena. qemu-arm hands out mappings top-down from below the
// program; large ones there would crowd out the sanitizer's heap and push it
// to addresses above 3 GiB, which the sanitizer does not cover. So the two
// regions are asked for above the program (the addresses are hints; on
// other hosts the kernel picks).
struct process_space {
    uint8_t* ram = nullptr;
    size_t ram_size = 0;
    uint8_t* pool = nullptr;
    size_t pool_size = 0;
    size_t pool_next = 0;
};

// Shared by the whole process, so only one fake may use it at a time: set_up_ram() restarts
// pool_next at zero, and a second fake's blocks would land on those of the first.
process_space& space() {
    static process_space s;
    return s;
}

uint8_t* reserve(size_t size, uintptr_t hint) {
    // PROT_NONE makes any touch of a page not yet handed out fault at once. Without MAP_FIXED the
    // hint is only a wish, so callers must use the returned address.
    void* m = mmap(reinterpret_cast<void*>(hint), size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        perror("fake firmware address space");
        abort();
    }
    return static_cast<uint8_t*>(m);
}

// Makes a region inaccessible again and drops its contents.
void scrub(uint8_t* p, size_t size) {
    mprotect(p, size, PROT_NONE);
    madvise(p, size, MADV_DONTNEED);
}

// The least sizes to reserve. With the 32-bit hints in set_up_ram() the regions do not meet:
// 0x50000000 plus 320 MiB ends at 0x64000000, below the pool's 0x68000000.
constexpr size_t RAM_RESERVE = 320u << 20;
constexpr size_t POOL_RESERVE = 256u << 20;

bool valid_pool_type(UINT32 type) {
    if (type >= 0x70000000u) {
        return true;  // OEM and OS-vendor ranges
    }
    return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory &&
           type != EfiUnacceptedMemoryType;
}

}  // namespace

uint64_t fake_firmware::impl::ram_pages(fake_firmware& f) { return f.ram_bytes_ / EFI_PAGE_SIZE; }

bool fake_firmware::impl::range_free(fake_firmware& f, uint64_t first, uint64_t n) {
    if (first + n > ram_pages(f)) {
        return false;
    }
    for (uint64_t i = first; i < first + n; ++i) {
        if (f.page_type_[i] != TYPE_FREE) {
            return false;
        }
    }
    return true;
}

// Picks a run of free pages, then marks and opens it. *memory is the exact place for
// AllocateAddress and the highest usable address for AllocateMaxAddress. It is written on success
// only, and a failed call leaves the map key alone.
EFI_STATUS fake_firmware::impl::allocate_pages(fake_firmware& f, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mtype,
                                               UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
    if (type >= MaxAllocateType || memory == nullptr || !valid_pool_type(mtype)) {
        return EFI_INVALID_PARAMETER;
    }
    if (pages == 0) {
        return EFI_INVALID_PARAMETER;
    }
    uint64_t total = ram_pages(f);
    uint64_t found = UINT64_MAX;
    if (type == AllocateAddress) {
        uint64_t addr = *memory;
        if ((addr & (EFI_PAGE_SIZE - 1)) != 0) {
            return EFI_NOT_FOUND;
        }
        if (addr < f.ram_base_ || addr - f.ram_base_ >= f.ram_bytes_) {
            return EFI_NOT_FOUND;
        }
        uint64_t first = (addr - f.ram_base_) / EFI_PAGE_SIZE;
        if (!range_free(f, first, pages)) {
            return EFI_NOT_FOUND;
        }
        found = first;
    } else {
        uint64_t limit_pages = total;  // pages below the limit
        if (type == AllocateMaxAddress) {
            uint64_t max = *memory;
            if (max < f.ram_base_) {
                return EFI_OUT_OF_RESOURCES;
            }
            // The limit is inclusive, hence the + 1. A max of ram_base_ + 0x2fff leaves 3 whole
            // pages, while ram_base_ + 0x2ffe leaves 2, because the third would reach past the
            // limit.
            uint64_t below = (max - f.ram_base_ + 1) / EFI_PAGE_SIZE;
            if (max - f.ram_base_ + 1 == 0) {
                below = total;  // max = 2^64 - 1
            }
            limit_pages = std::min(total, below);
        }
        if (pages > limit_pages) {
            return EFI_OUT_OF_RESOURCES;
        }
        if (f.opts_.allocate_top_down) {
            // The decrement sits in the condition so that the unsigned index can reach 0 without
            // wrapping. With a limit of 10 pages and 3 wanted, it tries 7, 6 and so on down to 0.
            for (uint64_t first = limit_pages - pages + 1; first-- > 0;) {
                if (range_free(f, first, pages)) {
                    found = first;
                    break;
                }
            }
        } else {
            for (uint64_t first = 0; first + pages <= limit_pages; ++first) {
                if (range_free(f, first, pages)) {
                    found = first;
                    break;
                }
            }
        }
        if (found == UINT64_MAX) {
            return EFI_OUT_OF_RESOURCES;
        }
    }
    for (uint64_t i = found; i < found + pages; ++i) {
        // page_type_ holds one byte a page, so vendor types from 0x70000000 up do not fit and show
        // in the map as EfiLoaderData.
        f.page_type_[i] = static_cast<uint8_t>(mtype < 0x100 ? mtype : EfiLoaderData);
        f.page_allocated_[i] = 1;
        f.page_attr_[i] = EFI_MEMORY_WB;
    }
    // Has to come before the fill: free pages are PROT_NONE and memset would fault.
    f.protect_pages(found, pages, true);
    memset(reinterpret_cast<void*>(static_cast<uintptr_t>(f.ram_base_ + found * EFI_PAGE_SIZE)), 0xCD,
           static_cast<size_t>(pages) * EFI_PAGE_SIZE);  // not zeroed: firmware gives no such promise
    *memory = f.ram_base_ + found * EFI_PAGE_SIZE;
    // A key read by an earlier GetMemoryMap no longer matches from here on.
    ++f.map_key_;
    return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::impl::free_pages(fake_firmware& f, EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    if ((memory & (EFI_PAGE_SIZE - 1)) != 0) {
        return EFI_INVALID_PARAMETER;
    }
    if (pages == 0 || memory < f.ram_base_ || memory - f.ram_base_ >= f.ram_bytes_) {
        return EFI_NOT_FOUND;
    }
    uint64_t first = (memory - f.ram_base_) / EFI_PAGE_SIZE;
    if (first + pages > ram_pages(f)) {
        return EFI_NOT_FOUND;
    }
    // Checked in full before anything changes, so one page that is not allocated leaves the whole
    // range as it was. Only the page flags count: part of an allocation, or a run across two
    // neighbours, may be freed.
    for (uint64_t i = first; i < first + pages; ++i) {
        if (!f.page_allocated_[i]) {
            return EFI_NOT_FOUND;
        }
    }
    for (uint64_t i = first; i < first + pages; ++i) {
        f.page_type_[i] = TYPE_FREE;
        f.page_allocated_[i] = 0;
        f.page_attr_[i] = EFI_MEMORY_WB;
    }
    f.protect_pages(first, pages, false);
    ++f.map_key_;
    return EFI_SUCCESS;
}

// Serves the usual two calls: one with a small *size that learns the size needed, one that gets
// the map and its key. Building the entries uses no fake memory, so asking does not change the
// map.
EFI_STATUS fake_firmware::impl::get_memory_map(fake_firmware& f, UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                               UINTN* desc_size, UINT32* version) {
    if (size == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_MEMORY_DESCRIPTOR> entries = f.memory_map();
    UINTN ds = f.opts_.descriptor_size;
    UINTN need = static_cast<UINTN>(entries.size() * ds);
    if (desc_size != nullptr) {
        *desc_size = ds;
    }
    if (version != nullptr) {
        *version = EFI_MEMORY_DESCRIPTOR_VERSION;
    }
    // Tested before the other pointers, so that a sizing call with *size 0 and a null map gets
    // EFI_BUFFER_TOO_SMALL rather than EFI_INVALID_PARAMETER.
    if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (map == nullptr || key == nullptr || desc_size == nullptr || version == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    uint8_t* out = reinterpret_cast<uint8_t*>(map);
    // Entries lie ds bytes apart: at a stride of 48, the 40-byte descriptor is followed by 8 zero
    // bytes. descriptor_size must not be below the struct size, or each copy would run past its
    // slot.
    for (size_t i = 0; i < entries.size(); ++i) {
        memset(out + i * ds, 0, ds);
        memcpy(out + i * ds, &entries[i], sizeof(EFI_MEMORY_DESCRIPTOR));
    }
    *size = need;
    *key = f.map_key_;
    return EFI_SUCCESS;
}

// Lays out front fence, data, rear fence, then an inaccessible page. On 4096-byte host pages, 20
// bytes round up to 24 and start at offset 4072 of one data page, with 4 fence bytes behind them.
// A size of 4096 takes two data pages, because the front fence needs its 16 bytes.
EFI_STATUS fake_firmware::impl::allocate_pool(fake_firmware& f, EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    if (buffer == nullptr || !valid_pool_type(type)) {
        return EFI_INVALID_PARAMETER;
    }
    size_t ps = page_size();
    size_t fenced = (static_cast<size_t>(size) + 7) & ~static_cast<size_t>(7);
    // The rounding above can wrap for a size close to the UINTN maximum; this test turns such a
    // size away before the rounded value is used.
    if (size > 0x10000000u) {
        return EFI_OUT_OF_RESOURCES;
    }
    size_t data_pages = (fenced + 16 + ps - 1) / ps;  // 16 bytes of front fence at least
    size_t map_size = (data_pages + 1) * ps;
    process_space& sp = space();
    // The arena only moves forward and freed blocks give no room back. Addresses therefore never
    // repeat within one fake, which lets free_pool() tell a second free from an unknown pointer.
    if (sp.pool_next + map_size > sp.pool_size) {
        return EFI_OUT_OF_RESOURCES;
    }
    uint8_t* map = sp.pool + sp.pool_next;
    sp.pool_next += map_size;
    mprotect(map, data_pages * ps, PROT_READ | PROT_WRITE);
    // Ending at the page boundary puts the guard page right behind the block, and the multiple of
    // 8 keeps it 8-byte aligned. For size 0 the block is the start of the guard page itself.
    uint8_t* block = map + data_pages * ps - fenced;  // a guard page follows
    memset(map, FENCE_BYTE, static_cast<size_t>(block - map));
    memset(block, 0xCD, size);  // pool memory is not zeroed
    memset(block + size, FENCE_BYTE, fenced - size);
    uintptr_t addr = reinterpret_cast<uintptr_t>(block);
    f.pool_maps_[addr] = pool_mapping{map, map_size, block, static_cast<size_t>(size), fenced};
    f.pool_live_.push_back(pool_block{addr, static_cast<size_t>(size), type});
    *buffer = block;
    ++f.map_key_;
    return EFI_SUCCESS;
}

bool fake_firmware::impl::fences_intact(const pool_mapping& pm) {
    for (uint8_t* p = pm.map; p < pm.block; ++p) {
        if (*p != FENCE_BYTE) {
            return false;
        }
    }
    for (size_t i = pm.size; i < pm.fenced_size; ++i) {
        if (pm.block[i] != FENCE_BYTE) {
            return false;
        }
    }
    return true;
}

// pool_maps_ keeps its entry after a free, so pool_live_ decides whether the pointer may still be
// freed. Damaged fences are reported, but the free still succeeds.
EFI_STATUS fake_firmware::impl::free_pool(fake_firmware& f, VOID* buffer) {
    uintptr_t addr = reinterpret_cast<uintptr_t>(buffer);
    auto it = f.pool_maps_.find(addr);
    auto live = std::find_if(f.pool_live_.begin(), f.pool_live_.end(),
                             [addr](const pool_block& b) { return b.address == addr; });
    if (it == f.pool_maps_.end() || live == f.pool_live_.end()) {
        bool freed = std::any_of(f.pool_freed_.begin(), f.pool_freed_.end(),
                                 [addr](const pool_block& b) { return b.address == addr; });
        char buf[96];
        snprintf(buf, sizeof buf, "FreePool of %s pointer 0x%llx", freed ? "an already freed" : "an unknown",
                 static_cast<unsigned long long>(addr));
        f.add_violation(buf);
        return EFI_INVALID_PARAMETER;
    }
    // Must come before scrub(), which takes away the bytes to compare.
    if (!fences_intact(it->second)) {
        char buf[96];
        snprintf(buf, sizeof buf, "pool block 0x%llx of %zu bytes was written outside its bounds",
                 static_cast<unsigned long long>(addr), it->second.size);
        f.add_violation(buf);
    }
    scrub(it->second.map, it->second.map_size);
    f.pool_freed_.push_back(*live);
    f.pool_live_.erase(live);
    ++f.map_key_;
    return EFI_SUCCESS;
}

namespace {
using I = fake_firmware::impl;

EFI_STATUS EFIAPI s_allocate_pages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN pages, EFI_PHYSICAL_ADDRESS* mem) {
    // The address the caller passed in (a limit or a placement) is logged as
    // the fifth argument: the call overwrites it.
    return I::run(svc::AllocatePages, {t, m, pages, u(mem), mem != nullptr ? *mem : 0},
                  [=](fake_firmware& f) { return I::allocate_pages(f, t, m, pages, mem); });
}
EFI_STATUS EFIAPI s_free_pages(EFI_PHYSICAL_ADDRESS mem, UINTN pages) {
    return I::run(svc::FreePages, {mem, pages}, [=](fake_firmware& f) { return I::free_pages(f, mem, pages); });
}
EFI_STATUS EFIAPI s_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* ds, UINT32* ver) {
    return I::run(svc::GetMemoryMap, {u(size), u(map), u(key), u(ds), u(ver)},
                  [=](fake_firmware& f) { return I::get_memory_map(f, size, map, key, ds, ver); });
}
EFI_STATUS EFIAPI s_allocate_pool(EFI_MEMORY_TYPE t, UINTN size, VOID** buf) {
    return I::run(svc::AllocatePool, {t, size, u(buf)},
                  [=](fake_firmware& f) { return I::allocate_pool(f, t, size, buf); });
}
EFI_STATUS EFIAPI s_free_pool(VOID* buf) {
    return I::run(svc::FreePool, {u(buf)}, [=](fake_firmware& f) { return I::free_pool(f, buf); });
}

#if defined(__arm__)
// 64-bit address in r0:r1 (see fake_firmware_internal.h).
EFI_STATUS w_free_pages(uint32_t mem_low, uint32_t mem_high, uint32_t pages) {
    return s_free_pages(pair(mem_low, mem_high), pages);
}
#endif

}  // namespace

void fake_firmware::impl::wire_memory_services(fake_firmware& f) {
    f.bs_.AllocatePages = s_allocate_pages;
    f.bs_.FreePages = s_free_pages;
    f.bs_.GetMemoryMap = s_get_memory_map;
    f.bs_.AllocatePool = s_allocate_pool;
    f.bs_.FreePool = s_free_pool;
#if defined(__arm__)
    // Replaces the typed entry set above, so it has to stay after it.
    f.bs_.FreePages = as_service<EFI_FREE_PAGES>(w_free_pages);
#endif
}

// RAM: reserve size + alignment, keep an aligned stretch, leave it
// inaccessible until pages are allocated.
void fake_firmware::set_up_ram() {
    ram_bytes_ = opts_.ram_bytes & ~static_cast<uint64_t>(EFI_PAGE_SIZE - 1);
    // Has to be a power of two for the mask that computes ram_base_ to work.
    uint64_t align = opts_.ram_alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : opts_.ram_alignment;
    size_t needed = static_cast<size_t>(ram_bytes_ + align);
    process_space& sp = space();
    if (sp.ram_size < needed) {
        if (sp.ram != nullptr) {
            munmap(sp.ram, sp.ram_size);
        }
        sp.ram_size = needed > RAM_RESERVE ? needed : RAM_RESERVE;
        sp.ram = reserve(sp.ram_size, sizeof(void*) == 4 ? 0x50000000u : 0);
    }
    if (sp.pool == nullptr) {
        sp.pool_size = POOL_RESERVE;
        sp.pool = reserve(sp.pool_size, sizeof(void*) == 4 ? 0x68000000u : 0);
    }
    sp.pool_next = 0;
    ram_map_ = sp.ram;
    ram_map_size_ = sp.ram_size;
    // Rounds up: a mapping at 0x50001000 with a 2 MiB alignment gives 0x50200000. The skipped part
    // is shorter than align, so ram_bytes_ still fit behind it.
    ram_base_ = (u(ram_map_) + align - 1) & ~(align - 1);
    uint64_t pages = ram_bytes_ / EFI_PAGE_SIZE;
    page_type_.assign(pages, TYPE_FREE);
    page_allocated_.assign(pages, 0);
    page_attr_.assign(pages, EFI_MEMORY_WB);
}

// Empties the regions without unmapping them, for the next fake to reuse. Blocks were opened only
// below pool_next, so that much of the pool is scrubbed, before pool_next is reset.
void fake_firmware::release_memory() {
    process_space& sp = space();
    scrub(sp.pool, sp.pool_next);
    sp.pool_next = 0;
    scrub(ram_map_, ram_map_size_);
}

void fake_firmware::protect_pages(uint64_t first, uint64_t count, bool accessible) {
    void* start = reinterpret_cast<void*>(static_cast<uintptr_t>(ram_base_ + first * EFI_PAGE_SIZE));
    if (mprotect(start, static_cast<size_t>(count * EFI_PAGE_SIZE), accessible ? PROT_READ | PROT_WRITE : PROT_NONE) !=
        0) {
        perror("fake firmware mprotect");
        abort();
    }
}

// offset counts bytes from the start of RAM. Pages given a type other than EfiConventionalMemory
// are accessible but not marked allocated: allocate_pages() avoids them, free_pages() refuses them
// and allocated_pages() leaves them out.
void fake_firmware::set_ram_type(uint64_t offset, uint64_t pages, EFI_MEMORY_TYPE type, uint64_t attribute) {
    uint64_t first = offset / EFI_PAGE_SIZE;
    if (offset % EFI_PAGE_SIZE != 0 || first + pages > page_type_.size()) {
        fprintf(stderr, "fake firmware: set_ram_type outside RAM\n");
        abort();
    }
    for (uint64_t i = first; i < first + pages; ++i) {
        page_type_[i] = type == EfiConventionalMemory ? TYPE_FREE : static_cast<uint8_t>(type);
        page_allocated_[i] = 0;
        page_attr_[i] = attribute;
    }
    protect_pages(first, pages, type != EfiConventionalMemory);
    ++map_key_;
}

// Only the map shows this entry: no memory is set aside for it and allocate_pages() never looks at
// it.
void fake_firmware::add_map_entry(EFI_MEMORY_TYPE type, uint64_t start, uint64_t pages, uint64_t attribute) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    d.Attribute = attribute;
    extra_entries_.push_back(d);
    ++map_key_;
}

// Joins neighbouring pages of equal type and attribute, whatever allocation they came from: two
// free pages followed by two single-page EfiLoaderData allocations give two entries of 2 pages
// each.
std::vector<EFI_MEMORY_DESCRIPTOR> fake_firmware::memory_map() const {
    std::vector<EFI_MEMORY_DESCRIPTOR> out = extra_entries_;
    uint64_t pages = page_type_.size();
    uint64_t i = 0;
    while (i < pages) {
        uint64_t j = i + 1;
        while (j < pages && page_type_[j] == page_type_[i] && page_attr_[j] == page_attr_[i]) {
            ++j;
        }
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = page_type_[i] == TYPE_FREE ? static_cast<UINT32>(EfiConventionalMemory) : page_type_[i];
        d.PhysicalStart = ram_base_ + i * EFI_PAGE_SIZE;
        d.NumberOfPages = j - i;
        d.Attribute = page_attr_[i];
        out.push_back(d);
        i = j;
    }
    std::sort(out.begin(), out.end(), [](const EFI_MEMORY_DESCRIPTOR& a, const EFI_MEMORY_DESCRIPTOR& b) {
        return a.PhysicalStart < b.PhysicalStart;
    });
    return out;
}

// Unlike memory_map() this ignores attributes. Adjoining allocations of one type come out as a
// single range, so the ranges do not count the AllocatePages calls.
std::vector<page_range> fake_firmware::allocated_pages() const {
    std::vector<page_range> out;
    uint64_t pages = page_type_.size();
    for (uint64_t i = 0; i < pages;) {
        if (!page_allocated_[i]) {
            ++i;
            continue;
        }
        uint64_t j = i + 1;
        while (j < pages && page_allocated_[j] && page_type_[j] == page_type_[i]) {
            ++j;
        }
        out.push_back(page_range{ram_base_ + i * EFI_PAGE_SIZE, j - i, static_cast<EFI_MEMORY_TYPE>(page_type_[i])});
        i = j;
    }
    return out;
}

uint64_t fake_firmware::allocated_page_count() const {
    uint64_t n = 0;
    for (uint8_t a : page_allocated_) {
        n += a;
    }
    return n;
}

// Matches the start address only, not a pointer into the block. The result points into pool_live_
// and is good only until the next pool allocation or free.
const pool_block* fake_firmware::find_pool_block(const void* address) const {
    uintptr_t a = reinterpret_cast<uintptr_t>(address);
    for (const pool_block& b : pool_live_) {
        if (b.address == a) {
            return &b;
        }
    }
    return nullptr;
}

void fake_firmware::check_pool_fences() {
    for (auto& kv : pool_maps_) {
        // Freed blocks are still in pool_maps_, but their pages are inaccessible and comparing
        // their fences would fault.
        bool live = find_pool_block(reinterpret_cast<void*>(kv.first)) != nullptr;
        if (live && !impl::fences_intact(kv.second)) {
            char buf[96];
            snprintf(buf, sizeof buf, "pool block 0x%llx of %zu bytes was written outside its bounds",
                     static_cast<unsigned long long>(kv.first), kv.second.size);
            add_violation(buf);
        }
    }
}

}  // namespace fakefw
