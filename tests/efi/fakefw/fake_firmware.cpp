#include "fake_firmware.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fakefw {

namespace {

fake_firmware* g_active = nullptr;

constexpr uint8_t FENCE_BYTE = 0xA5;
constexpr uint8_t TYPE_FREE = 0xff;  // a RAM page of EfiConventionalMemory

const char* const k_names[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
    "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent",
    "InstallProtocolInterface", "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
    "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath", "InstallConfigurationTable", "LoadImage",
    "StartImage", "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem",
    "SetMem", "CreateEventEx", "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap",
    "ConvertPointer", "GetVariable", "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount",
    "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities", "QueryVariableInfo", "TextReset",
    "OutputString", "TestString", "TextQueryMode", "TextSetMode", "SetAttribute", "ClearScreen",
    "SetCursorPosition", "EnableCursor", "InputReset", "ReadKeyStroke",
};
static_assert(sizeof(k_names) / sizeof(k_names[0]) == static_cast<size_t>(svc::COUNT));

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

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

process_space& space() {
    static process_space s;
    return s;
}

uint8_t* reserve(size_t size, uintptr_t hint) {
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

constexpr size_t k_ram_reserve = 320u << 20;
constexpr size_t k_pool_reserve = 256u << 20;

uint64_t u(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

uint32_t crc32_of(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::string guid_key(const EFI_GUID* g) { return std::string(reinterpret_cast<const char*>(g), sizeof(EFI_GUID)); }

bool valid_pool_type(UINT32 type) {
    if (type >= 0x70000000u) {
        return true;  // OEM and OS-vendor ranges
    }
    return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory &&
           type != EfiUnacceptedMemoryType;
}

std::u16string read_u16(const CHAR16* s) {
    std::u16string out;
    if (s != nullptr) {
        while (*s != 0) {
            out.push_back(*s++);
        }
    }
    return out;
}

}  // namespace

const char* svc_name(svc s) {
    int i = static_cast<int>(s);
    return (i >= 0 && i < static_cast<int>(svc::COUNT)) ? k_names[i] : "?";
}

bool is_boot_service(svc s) { return static_cast<int>(s) <= static_cast<int>(svc::CreateEventEx); }

std::string guid_text(const EFI_GUID& g) {
    char buf[40];
    snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(g.Data1),
             g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
             g.Data4[7]);
    return buf;
}

std::string status_name(EFI_STATUS status) {
    static const char* const errors[] = {
        "EFI_SUCCESS", "EFI_LOAD_ERROR", "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED", "EFI_BAD_BUFFER_SIZE",
        "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY", "EFI_DEVICE_ERROR", "EFI_WRITE_PROTECTED", "EFI_OUT_OF_RESOURCES",
        "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL", "EFI_NO_MEDIA", "EFI_MEDIA_CHANGED", "EFI_NOT_FOUND",
        "EFI_ACCESS_DENIED", "EFI_NO_RESPONSE", "EFI_NO_MAPPING", "EFI_TIMEOUT", "EFI_NOT_STARTED",
        "EFI_ALREADY_STARTED", "EFI_ABORTED"};
    if (status == EFI_SUCCESS) {
        return errors[0];
    }
    if (EFI_ERROR(status)) {
        UINTN code = status & ~EFI_ERROR_BIT;
        if (code > 0 && code < sizeof(errors) / sizeof(errors[0])) {
            return errors[code];
        }
    }
    char buf[32];
    snprintf(buf, sizeof buf, "status 0x%llx", static_cast<unsigned long long>(status));
    return buf;
}

// ---------------------------------------------------------------------------
// guarded_bytes

guarded_bytes::guarded_bytes(size_t size, size_t alignment) : size_(size) {
    size_t ps = page_size();
    size_t data_pages = (size + alignment - 1 + ps - 1) / ps;
    map_size_ = (data_pages + 1) * ps;
    void* m = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        perror("guarded_bytes mmap");
        abort();
    }
    map_ = static_cast<uint8_t*>(m);
    uint8_t* guard = map_ + data_pages * ps;
    mprotect(guard, ps, PROT_NONE);
    data_ = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(guard - size) & ~(alignment - 1));
}

guarded_bytes::guarded_bytes(const void* data, size_t size, size_t alignment) : guarded_bytes(size, alignment) {
    if (size != 0) {
        memcpy(data_, data, size);
    }
}

guarded_bytes::~guarded_bytes() { munmap(map_, map_size_); }

void guarded_bytes::retire() { mprotect(map_, map_size_, PROT_NONE); }

// ---------------------------------------------------------------------------
// The service entry points. Each one goes through run(): count, refuse after
// ExitBootServices, fault injection, the service's own work, hooks, log.

struct fake_firmware::impl {
    static fake_firmware& fw() {
        if (g_active == nullptr) {
            fprintf(stderr, "fake firmware: a service was called with no fake active\n");
            abort();
        }
        return *g_active;
    }

    // What a caller may still use between a failed ExitBootServices and its
    // retry: the memory allocation services, GetMemoryMap, ExitBootServices
    // and the runtime services.
    static bool allowed_while_exiting(svc s) {
        switch (s) {
        case svc::AllocatePages:
        case svc::FreePages:
        case svc::GetMemoryMap:
        case svc::AllocatePool:
        case svc::FreePool:
        case svc::ExitBootServices:
            return true;
        default:
            return !is_boot_service(s) && static_cast<int>(s) < static_cast<int>(svc::TextReset);
        }
    }

    template <typename Body>
    static EFI_STATUS run(svc s, std::array<uint64_t, 6> args, Body body) {
        fake_firmware& f = fw();
        unsigned nth = ++f.counts_[static_cast<int>(s)];
        EFI_STATUS status = EFI_SUCCESS;
        bool injected = false;
        for (const injection& inj : f.injections_) {
            if (inj.service == s && (inj.nth == nth || (inj.from && nth >= inj.nth))) {
                status = inj.status;
                injected = true;
            }
        }
        if (!injected) {
            bool refused = false;
            if (f.exited_ && (is_boot_service(s) || static_cast<int>(s) >= static_cast<int>(svc::TextReset))) {
                f.add_violation(std::string(svc_name(s)) + " called after ExitBootServices");
                status = EFI_UNSUPPORTED;
                refused = true;
            } else if (f.exit_attempted_ && !f.exited_ && !allowed_while_exiting(s)) {
                // Firmware may shut down part of its boot services on a first
                // ExitBootServices that fails: only the memory services and
                // the retry are left to the caller.
                f.add_violation(std::string(svc_name(s)) + " called after a failed ExitBootServices");
                status = EFI_UNSUPPORTED;
                refused = true;
            }
            if (!refused) {
                status = body(f);
            }
        }
        if (s == svc::ExitBootServices) {
            f.exit_attempted_ = true;  // a failure, injected or not, counts as well
        }
        call_context ctx{s, nth, args, status};
        for (hook_entry& h : f.hooks_) {
            if (h.service == s && h.nth == nth) {
                h.hook(ctx);
            }
        }
        f.log_.push_back(call{s, nth, args, ctx.status, injected});
        return ctx.status;
    }

    // ---- memory ----
    static uint64_t ram_pages(fake_firmware& f) { return f.ram_bytes_ / EFI_PAGE_SIZE; }

    static bool range_free(fake_firmware& f, uint64_t first, uint64_t n) {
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

    static EFI_STATUS allocate_pages(fake_firmware& f, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mtype, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS* memory) {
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
            f.page_type_[i] = static_cast<uint8_t>(mtype < 0x100 ? mtype : EfiLoaderData);
            f.page_allocated_[i] = 1;
            f.page_attr_[i] = EFI_MEMORY_WB;
        }
        f.protect_pages(found, pages, true);
        memset(reinterpret_cast<void*>(static_cast<uintptr_t>(f.ram_base_ + found * EFI_PAGE_SIZE)), 0xCD,
               static_cast<size_t>(pages) * EFI_PAGE_SIZE);  // not zeroed: firmware gives no such promise
        *memory = f.ram_base_ + found * EFI_PAGE_SIZE;
        ++f.map_key_;
        return EFI_SUCCESS;
    }

    static EFI_STATUS free_pages(fake_firmware& f, EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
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

    static EFI_STATUS get_memory_map(fake_firmware& f, UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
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
        if (*size < need) {
            *size = need;
            return EFI_BUFFER_TOO_SMALL;
        }
        if (map == nullptr || key == nullptr || desc_size == nullptr || version == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        uint8_t* out = reinterpret_cast<uint8_t*>(map);
        for (size_t i = 0; i < entries.size(); ++i) {
            memset(out + i * ds, 0, ds);
            memcpy(out + i * ds, &entries[i], sizeof(EFI_MEMORY_DESCRIPTOR));
        }
        *size = need;
        *key = f.map_key_;
        return EFI_SUCCESS;
    }

    static EFI_STATUS allocate_pool(fake_firmware& f, EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
        if (buffer == nullptr || !valid_pool_type(type)) {
            return EFI_INVALID_PARAMETER;
        }
        size_t ps = page_size();
        size_t fenced = (static_cast<size_t>(size) + 7) & ~static_cast<size_t>(7);
        if (size > 0x10000000u) {
            return EFI_OUT_OF_RESOURCES;
        }
        size_t data_pages = (fenced + 16 + ps - 1) / ps;  // 16 bytes of front fence at least
        size_t map_size = (data_pages + 1) * ps;
        process_space& sp = space();
        if (sp.pool_next + map_size > sp.pool_size) {
            return EFI_OUT_OF_RESOURCES;
        }
        uint8_t* map = sp.pool + sp.pool_next;
        sp.pool_next += map_size;
        mprotect(map, data_pages * ps, PROT_READ | PROT_WRITE);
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

    static bool fences_intact(const pool_mapping& pm) {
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

    static EFI_STATUS free_pool(fake_firmware& f, VOID* buffer) {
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

    // ---- events ----
    static event_record* find_event(fake_firmware& f, EFI_EVENT e) {
        for (auto& rec : f.events_) {
            if (rec.get() == e && !rec->closed) {
                return rec.get();
            }
        }
        return nullptr;
    }

    static EFI_STATUS create_event(fake_firmware& f, UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx,
                                   const EFI_GUID* group, EFI_EVENT* event) {
        if (event == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0 && fn == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        if ((type & EVT_NOTIFY_WAIT) != 0 && (type & EVT_NOTIFY_SIGNAL) != 0) {
            return EFI_INVALID_PARAMETER;
        }
        auto rec = std::make_unique<event_record>();
        *rec = event_record{type, tpl, fn, ctx, group != nullptr, group ? *group : EFI_GUID{}, false, TimerCancel, 0,
                            false};
        *event = rec.get();
        f.events_.push_back(std::move(rec));
        return EFI_SUCCESS;
    }

    static void signal(event_record* e) {
        e->signaled = true;
        if ((e->type & EVT_NOTIFY_SIGNAL) != 0 && e->notify != nullptr) {
            e->notify(e, e->context);
        }
    }

    // ---- protocols ----
    static handle_record* find_handle(fake_firmware& f, EFI_HANDLE h) {
        for (auto& rec : f.handles_) {
            if (rec.get() == h) {
                return rec.get();
            }
        }
        return nullptr;
    }

    static void* find_protocol(handle_record* h, const EFI_GUID* g) {
        for (auto& p : h->protocols) {
            if (efi_guid_equal(p.first, *g)) {
                return p.second;
            }
        }
        return nullptr;
    }

    static std::vector<EFI_HANDLE> handles_for(fake_firmware& f, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* g) {
        std::vector<EFI_HANDLE> out;
        for (auto& rec : f.handles_) {
            if (type == AllHandles ? !rec->protocols.empty() : find_protocol(rec.get(), g) != nullptr) {
                out.push_back(rec.get());
            }
        }
        return out;
    }
};

// ---------------------------------------------------------------------------
// Thunks with the firmware's signatures.

namespace {
using I = fake_firmware::impl;

EFI_TPL EFIAPI s_raise_tpl(EFI_TPL t) {
    EFI_TPL old = TPL_APPLICATION;
    I::run(svc::RaiseTPL, {t}, [](fake_firmware&) { return EFI_SUCCESS; });
    return old;
}
VOID EFIAPI s_restore_tpl(EFI_TPL t) {
    I::run(svc::RestoreTPL, {t}, [](fake_firmware&) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI s_allocate_pages(EFI_ALLOCATE_TYPE t, EFI_MEMORY_TYPE m, UINTN pages, EFI_PHYSICAL_ADDRESS* mem) {
    return I::run(svc::AllocatePages, {t, m, pages, u(mem)},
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
EFI_STATUS EFIAPI s_create_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx, EFI_EVENT* ev) {
    return I::run(svc::CreateEvent, {type, tpl, u(reinterpret_cast<void*>(fn)), u(ctx), u(ev)},
                  [=](fake_firmware& f) { return I::create_event(f, type, tpl, fn, ctx, nullptr, ev); });
}
EFI_STATUS EFIAPI s_create_event_ex(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx,
                                    const EFI_GUID* group, EFI_EVENT* ev) {
    return I::run(svc::CreateEventEx, {type, tpl, u(reinterpret_cast<void*>(fn)), u(ctx), u(group), u(ev)},
                  [=](fake_firmware& f) {
                      return I::create_event(f, type, tpl, fn, const_cast<VOID*>(ctx), group, ev);
                  });
}
EFI_STATUS EFIAPI s_set_timer(EFI_EVENT ev, EFI_TIMER_DELAY type, UINT64 trigger) {
    return I::run(svc::SetTimer, {u(ev), type, trigger}, [=](fake_firmware& f) {
        event_record* e = I::find_event(f, ev);
        if (e == nullptr || (e->type & EVT_TIMER) == 0 || type > TimerRelative) {
            return EFI_INVALID_PARAMETER;
        }
        e->timer_type = type;
        e->trigger_time = trigger;
        if (type == TimerCancel) {
            e->signaled = false;
        }
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_wait_for_event(UINTN n, EFI_EVENT* evs, UINTN* index) {
    return I::run(svc::WaitForEvent, {n, u(evs), u(index)}, [=](fake_firmware& f) {
        if (n == 0 || evs == nullptr || index == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        std::vector<event_record*> recs;
        for (UINTN i = 0; i < n; ++i) {
            event_record* e = I::find_event(f, evs[i]);
            if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) {
                *index = i;
                return EFI_INVALID_PARAMETER;
            }
            recs.push_back(e);
        }
        // Keys already typed and signalled events end the wait at once; else
        // the earliest armed timer fires after its delay of virtual time.
        for (UINTN i = 0; i < n; ++i) {
            if (recs[i]->signaled || (evs[i] == f.wait_for_key_ && !f.keys_.empty())) {
                recs[i]->signaled = false;
                *index = i;
                return EFI_SUCCESS;
            }
        }
        UINTN best = n;
        for (UINTN i = 0; i < n; ++i) {
            if ((recs[i]->type & EVT_TIMER) != 0 && recs[i]->timer_type != TimerCancel &&
                (best == n || recs[i]->trigger_time < recs[best]->trigger_time)) {
                best = i;
            }
        }
        if (best == n) {
            f.add_violation("WaitForEvent on events that can never be signalled");
            return EFI_UNSUPPORTED;
        }
        f.time_100ns_ += recs[best]->trigger_time;
        if (recs[best]->timer_type == TimerRelative) {
            recs[best]->timer_type = TimerCancel;
        }
        *index = best;
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_signal_event(EFI_EVENT ev) {
    return I::run(svc::SignalEvent, {u(ev)}, [=](fake_firmware& f) {
        event_record* e = I::find_event(f, ev);
        if (e == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        I::signal(e);
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_close_event(EFI_EVENT ev) {
    return I::run(svc::CloseEvent, {u(ev)}, [=](fake_firmware& f) {
        event_record* e = I::find_event(f, ev);
        if (e == nullptr) {
            f.add_violation("CloseEvent of an unknown or closed event");
            return EFI_INVALID_PARAMETER;
        }
        e->closed = true;
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_check_event(EFI_EVENT ev) {
    return I::run(svc::CheckEvent, {u(ev)}, [=](fake_firmware& f) {
        event_record* e = I::find_event(f, ev);
        if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) {
            return EFI_INVALID_PARAMETER;
        }
        if (e->signaled || (ev == f.wait_for_key_ && !f.keys_.empty())) {
            e->signaled = false;
            return EFI_SUCCESS;
        }
        return EFI_NOT_READY;
    });
}
EFI_STATUS EFIAPI s_install_protocol_interface(EFI_HANDLE* h, EFI_GUID* g, EFI_INTERFACE_TYPE t, VOID* iface) {
    return I::run(svc::InstallProtocolInterface, {u(h), u(g), t, u(iface)}, [=](fake_firmware& f) {
        if (h == nullptr || g == nullptr || t != EFI_NATIVE_INTERFACE) {
            return EFI_INVALID_PARAMETER;
        }
        if (*h == nullptr) {
            *h = f.add_handle();
        }
        fake_firmware::handle_record* rec = I::find_handle(f, *h);
        if (rec == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        for (auto& p : rec->protocols) {
            if (efi_guid_equal(p.first, *g)) {
                return EFI_INVALID_PARAMETER;
            }
        }
        rec->protocols.emplace_back(*g, iface);
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_reinstall_protocol_interface(EFI_HANDLE h, EFI_GUID* g, VOID* old_iface, VOID* new_iface) {
    return I::run(svc::ReinstallProtocolInterface, {u(h), u(g), u(old_iface), u(new_iface)}, [=](fake_firmware& f) {
        fake_firmware::handle_record* rec = I::find_handle(f, h);
        if (rec == nullptr || g == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        for (auto& p : rec->protocols) {
            if (efi_guid_equal(p.first, *g) && p.second == old_iface) {
                p.second = new_iface;
                return EFI_SUCCESS;
            }
        }
        return EFI_NOT_FOUND;
    });
}
EFI_STATUS EFIAPI s_uninstall_protocol_interface(EFI_HANDLE h, EFI_GUID* g, VOID* iface) {
    return I::run(svc::UninstallProtocolInterface, {u(h), u(g), u(iface)}, [=](fake_firmware& f) {
        fake_firmware::handle_record* rec = I::find_handle(f, h);
        if (rec == nullptr || g == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        for (auto it = rec->protocols.begin(); it != rec->protocols.end(); ++it) {
            if (efi_guid_equal(it->first, *g) && it->second == iface) {
                rec->protocols.erase(it);
                return EFI_SUCCESS;
            }
        }
        return EFI_NOT_FOUND;
    });
}
EFI_STATUS EFIAPI s_handle_protocol(EFI_HANDLE h, EFI_GUID* g, VOID** iface) {
    return I::run(svc::HandleProtocol, {u(h), u(g), u(iface)}, [=](fake_firmware& f) {
        if (g == nullptr || iface == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        fake_firmware::handle_record* rec = I::find_handle(f, h);
        if (rec == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        void* p = I::find_protocol(rec, g);
        if (p == nullptr) {
            *iface = nullptr;
            return EFI_UNSUPPORTED;
        }
        *iface = p;
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_register_protocol_notify(EFI_GUID* g, EFI_EVENT ev, VOID** reg) {
    return I::run(svc::RegisterProtocolNotify, {u(g), u(ev), u(reg)},
                  [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_locate_handle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* g, VOID* key, UINTN* size,
                                  EFI_HANDLE* buf) {
    return I::run(svc::LocateHandle, {type, u(g), u(key), u(size), u(buf)}, [=](fake_firmware& f) {
        if (size == nullptr || type == ByRegisterNotify || type > ByProtocol || (type == ByProtocol && g == nullptr)) {
            return type == ByRegisterNotify ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
        }
        std::vector<EFI_HANDLE> hs = I::handles_for(f, type, g);
        if (hs.empty()) {
            return EFI_NOT_FOUND;
        }
        UINTN need = static_cast<UINTN>(hs.size() * sizeof(EFI_HANDLE));
        if (*size < need) {
            *size = need;
            return EFI_BUFFER_TOO_SMALL;
        }
        if (buf == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        memcpy(buf, hs.data(), need);
        *size = need;
        return EFI_SUCCESS;
    });
}
// Bytes of a device path before its first end node (end of instance or of the
// entire path); SIZE_MAX for a node shorter than its header or a path that
// runs on past 64 KiB without an end.
size_t device_path_prefix_bytes(const EFI_DEVICE_PATH_PROTOCOL* path) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
    size_t at = 0;
    while (at < 0x10000) {
        if (p[at] == END_DEVICE_PATH_TYPE) {
            return at;
        }
        size_t len = p[at + 2] | static_cast<size_t>(p[at + 3]) << 8;
        if (len < 4) {
            return SIZE_MAX;
        }
        at += len;
    }
    return SIZE_MAX;
}

// As the firmware does it: of the handles that carry both the protocol and a
// device path, the one whose device path (its end node aside) is the longest
// byte prefix of *dp; *dp is advanced past that prefix to the remaining nodes.
EFI_STATUS EFIAPI s_locate_device_path(EFI_GUID* g, EFI_DEVICE_PATH_PROTOCOL** dp, EFI_HANDLE* dev) {
    return I::run(svc::LocateDevicePath, {u(g), u(dp), u(dev)}, [=](fake_firmware& f) {
        if (g == nullptr || dp == nullptr || *dp == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        size_t source = device_path_prefix_bytes(*dp);
        if (source == SIZE_MAX) {
            return EFI_INVALID_PARAMETER;
        }
        EFI_HANDLE best = nullptr;
        size_t best_size = 0;
        for (auto& rec : f.handles_) {
            if (I::find_protocol(rec.get(), g) == nullptr) {
                continue;
            }
            auto* path = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(
                I::find_protocol(rec.get(), &device_path_protocol_guid));
            if (path == nullptr) {
                continue;
            }
            size_t size = device_path_prefix_bytes(path);
            if (size == SIZE_MAX || size > source || (best != nullptr && size <= best_size)) {
                continue;
            }
            if (memcmp(path, *dp, size) == 0) {
                best = rec.get();
                best_size = size;
            }
        }
        if (best == nullptr) {
            return EFI_NOT_FOUND;
        }
        if (dev == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *dev = best;
        *dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*dp) + best_size);
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_install_configuration_table(EFI_GUID* g, VOID* table) {
    return I::run(svc::InstallConfigurationTable, {u(g), u(table)}, [=](fake_firmware& f) {
        if (g == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        for (auto it = f.config_.begin(); it != f.config_.end(); ++it) {
            if (efi_guid_equal(it->VendorGuid, *g)) {
                if (table == nullptr) {
                    f.config_.erase(it);
                } else {
                    it->VendorTable = table;
                }
                f.sync_config_array();
                ++f.map_key_;
                return EFI_SUCCESS;
            }
        }
        if (table == nullptr) {
            return EFI_NOT_FOUND;
        }
        f.config_.push_back(EFI_CONFIGURATION_TABLE{*g, table});
        f.sync_config_array();
        ++f.map_key_;
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_load_image(BOOLEAN policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL* dp, VOID* src,
                               UINTN size, EFI_HANDLE* out) {
    return I::run(svc::LoadImage, {policy, u(parent), u(dp), u(src), size, u(out)},
                  [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_start_image(EFI_HANDLE h, UINTN* size, CHAR16** data) {
    return I::run(svc::StartImage, {u(h), u(size), u(data)}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_exit(EFI_HANDLE h, EFI_STATUS st, UINTN size, CHAR16* data) {
    return I::run(svc::Exit, {u(h), st, size, u(data)}, [](fake_firmware& f) {
        f.add_violation("Exit called: the stub returns its status instead");
        return EFI_UNSUPPORTED;
    });
}
EFI_STATUS EFIAPI s_unload_image(EFI_HANDLE h) {
    return I::run(svc::UnloadImage, {u(h)}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_exit_boot_services(EFI_HANDLE h, UINTN key) {
    return I::run(svc::ExitBootServices, {u(h), key}, [=](fake_firmware& f) {
        if (h != f.image_handle_ || key != f.map_key_) {
            return EFI_INVALID_PARAMETER;
        }
        f.exited_ = true;
        for (auto& e : f.events_) {
            bool in_group = e->has_group && efi_guid_equal(e->group, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES) &&
                            (e->type & EVT_NOTIFY_SIGNAL) != 0;
            if (!e->closed && (e->type == EVT_SIGNAL_EXIT_BOOT_SERVICES || in_group)) {
                I::signal(e.get());
            }
        }
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_get_next_monotonic_count(UINT64* count) {
    return I::run(svc::GetNextMonotonicCount, {u(count)}, [=](fake_firmware& f) {
        if (count == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *count = ++f.monotonic_;
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_stall(UINTN us) {
    return I::run(svc::Stall, {us}, [=](fake_firmware& f) {
        f.time_100ns_ += static_cast<uint64_t>(us) * 10;
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_set_watchdog_timer(UINTN timeout, UINT64 code, UINTN size, CHAR16* data) {
    return I::run(svc::SetWatchdogTimer, {timeout, code, size, u(data)}, [](fake_firmware&) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI s_connect_controller(EFI_HANDLE c, EFI_HANDLE* d, EFI_DEVICE_PATH_PROTOCOL* dp, BOOLEAN r) {
    return I::run(svc::ConnectController, {u(c), u(d), u(dp), r}, [](fake_firmware&) { return EFI_NOT_FOUND; });
}
EFI_STATUS EFIAPI s_disconnect_controller(EFI_HANDLE c, EFI_HANDLE d, EFI_HANDLE ch) {
    return I::run(svc::DisconnectController, {u(c), u(d), u(ch)}, [](fake_firmware&) { return EFI_NOT_FOUND; });
}
EFI_STATUS EFIAPI s_open_protocol(EFI_HANDLE h, EFI_GUID* g, VOID** iface, EFI_HANDLE agent, EFI_HANDLE ctl,
                                  UINT32 attrs) {
    return I::run(svc::OpenProtocol, {u(h), u(g), u(iface), u(agent), u(ctl), attrs}, [=](fake_firmware& f) {
        if (g == nullptr || (iface == nullptr && attrs != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) {
            return EFI_INVALID_PARAMETER;
        }
        fake_firmware::handle_record* rec = I::find_handle(f, h);
        if (rec == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        void* p = I::find_protocol(rec, g);
        if (p == nullptr) {
            if (iface != nullptr) {
                *iface = nullptr;
            }
            return EFI_UNSUPPORTED;
        }
        if (iface != nullptr && attrs != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
            *iface = p;
        }
        ++f.open_protocols_;
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_close_protocol(EFI_HANDLE h, EFI_GUID* g, EFI_HANDLE agent, EFI_HANDLE ctl) {
    return I::run(svc::CloseProtocol, {u(h), u(g), u(agent), u(ctl)}, [=](fake_firmware& f) {
        fake_firmware::handle_record* rec = I::find_handle(f, h);
        if (rec == nullptr || g == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        if (I::find_protocol(rec, g) == nullptr || f.open_protocols_ == 0) {
            return EFI_NOT_FOUND;
        }
        --f.open_protocols_;
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_open_protocol_information(EFI_HANDLE h, EFI_GUID* g, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** b,
                                              UINTN* n) {
    return I::run(svc::OpenProtocolInformation, {u(h), u(g), u(b), u(n)},
                  [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_protocols_per_handle(EFI_HANDLE h, EFI_GUID*** b, UINTN* n) {
    return I::run(svc::ProtocolsPerHandle, {u(h), u(b), u(n)}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* g, VOID* key, UINTN* n,
                                         EFI_HANDLE** buf) {
    return I::run(svc::LocateHandleBuffer, {type, u(g), u(key), u(n), u(buf)}, [=](fake_firmware& f) {
        if (n == nullptr || buf == nullptr || type > ByProtocol || (type == ByProtocol && g == nullptr)) {
            return EFI_INVALID_PARAMETER;
        }
        if (type == ByRegisterNotify) {
            return EFI_UNSUPPORTED;
        }
        std::vector<EFI_HANDLE> hs = I::handles_for(f, type, g);
        if (hs.empty()) {
            *n = 0;
            return EFI_NOT_FOUND;
        }
        VOID* block = nullptr;
        EFI_STATUS st = I::allocate_pool(f, EfiBootServicesData, hs.size() * sizeof(EFI_HANDLE), &block);
        if (st != EFI_SUCCESS) {
            return st;
        }
        memcpy(block, hs.data(), hs.size() * sizeof(EFI_HANDLE));
        *n = static_cast<UINTN>(hs.size());
        *buf = static_cast<EFI_HANDLE*>(block);
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_locate_protocol(EFI_GUID* g, VOID* reg, VOID** iface) {
    return I::run(svc::LocateProtocol, {u(g), u(reg), u(iface)}, [=](fake_firmware& f) {
        if (g == nullptr || iface == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        for (auto& rec : f.handles_) {
            void* p = I::find_protocol(rec.get(), g);
            if (p != nullptr) {
                *iface = p;
                return EFI_SUCCESS;
            }
        }
        *iface = nullptr;
        return EFI_NOT_FOUND;
    });
}
EFI_STATUS EFIAPI s_install_multiple(EFI_HANDLE* h, ...) {
    return I::run(svc::InstallMultipleProtocolInterfaces, {u(h)}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_uninstall_multiple(EFI_HANDLE h, ...) {
    return I::run(svc::UninstallMultipleProtocolInterfaces, {u(h)},
                  [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_calculate_crc32(VOID* data, UINTN size, UINT32* crc) {
    return I::run(svc::CalculateCrc32, {u(data), size, u(crc)}, [=](fake_firmware&) {
        if (data == nullptr || crc == nullptr || size == 0) {
            return EFI_INVALID_PARAMETER;
        }
        *crc = crc32_of(data, size);
        return EFI_SUCCESS;
    });
}
VOID EFIAPI s_copy_mem(VOID* dst, VOID* src, UINTN len) {
    I::run(svc::CopyMem, {u(dst), u(src), len}, [=](fake_firmware&) {
        memmove(dst, src, len);
        return EFI_SUCCESS;
    });
}
VOID EFIAPI s_set_mem(VOID* buf, UINTN size, UINT8 value) {
    I::run(svc::SetMem, {u(buf), size, value}, [=](fake_firmware&) {
        memset(buf, value, size);
        return EFI_SUCCESS;
    });
}

// Runtime services.
EFI_STATUS EFIAPI s_get_time(EFI_TIME* t, EFI_TIME_CAPABILITIES* cap) {
    return I::run(svc::GetTime, {u(t), u(cap)}, [=](fake_firmware&) {
        if (t == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *t = EFI_TIME{2026, 12, 27, 12, 0, 0, 0, 0, 0x7ff, 0, 0};
        if (cap != nullptr) {
            *cap = EFI_TIME_CAPABILITIES{1, 0, 0};
        }
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_set_time(EFI_TIME* t) {
    return I::run(svc::SetTime, {u(t)}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_get_wakeup_time(BOOLEAN* e, BOOLEAN* p, EFI_TIME* t) {
    return I::run(svc::GetWakeupTime, {u(e), u(p), u(t)}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_set_wakeup_time(BOOLEAN e, EFI_TIME* t) {
    return I::run(svc::SetWakeupTime, {e, u(t)}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_set_virtual_address_map(UINTN size, UINTN ds, UINT32 ver, EFI_MEMORY_DESCRIPTOR* map) {
    return I::run(svc::SetVirtualAddressMap, {size, ds, ver, u(map)}, [=](fake_firmware& f) {
        if (!f.exited_) {
            f.add_violation("SetVirtualAddressMap before ExitBootServices");
            return EFI_UNSUPPORTED;
        }
        if (!f.vmap_calls_.empty()) {
            return EFI_UNSUPPORTED;
        }
        if (map == nullptr || ds == 0 || ver != EFI_MEMORY_DESCRIPTOR_VERSION) {
            return EFI_INVALID_PARAMETER;
        }
        const uint8_t* p = reinterpret_cast<const uint8_t*>(map);
        f.vmap_calls_.push_back(virtual_map_call{size, ds, ver, std::vector<uint8_t>(p, p + size)});
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_convert_pointer(UINTN d, VOID** a) {
    return I::run(svc::ConvertPointer, {d, u(a)}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_get_variable(CHAR16* name, EFI_GUID* g, UINT32* attrs, UINTN* size, VOID* data) {
    return I::run(svc::GetVariable, {u(name), u(g), u(attrs), u(size), u(data)}, [=](fake_firmware& f) {
        if (name == nullptr || g == nullptr || size == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        auto it = f.variables_.find({read_u16(name), guid_key(g)});
        if (it == f.variables_.end()) {
            return EFI_NOT_FOUND;
        }
        UINTN len = static_cast<UINTN>(it->second.data.size());
        if (*size < len) {
            *size = len;
            return EFI_BUFFER_TOO_SMALL;
        }
        if (data == nullptr && len != 0) {
            return EFI_INVALID_PARAMETER;
        }
        if (len != 0) {
            memcpy(data, it->second.data.data(), len);
        }
        *size = len;
        if (attrs != nullptr) {
            *attrs = it->second.attributes;
        }
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_get_next_variable_name(UINTN* size, CHAR16* name, EFI_GUID* g) {
    return I::run(svc::GetNextVariableName, {u(size), u(name), u(g)}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_set_variable(CHAR16* name, EFI_GUID* g, UINT32 attrs, UINTN size, VOID* data) {
    return I::run(svc::SetVariable, {u(name), u(g), attrs, size, u(data)}, [=](fake_firmware& f) {
        if (name == nullptr || g == nullptr || *name == 0 || (size != 0 && data == nullptr)) {
            return EFI_INVALID_PARAMETER;
        }
        auto key = std::make_pair(read_u16(name), guid_key(g));
        if (size == 0 || attrs == 0) {
            return f.variables_.erase(key) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
        }
        const uint8_t* p = static_cast<const uint8_t*>(data);
        f.variables_[key] = fake_firmware::variable{attrs, std::vector<uint8_t>(p, p + size)};
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_get_next_high_monotonic_count(UINT32* c) {
    return I::run(svc::GetNextHighMonotonicCount, {u(c)}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
VOID EFIAPI s_reset_system(EFI_RESET_TYPE t, EFI_STATUS st, UINTN size, VOID* data) {
    I::run(svc::ResetSystem, {t, st, size, u(data)}, [](fake_firmware& f) {
        f.add_violation("ResetSystem called");
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_update_capsule(EFI_CAPSULE_HEADER** c, UINTN n, EFI_PHYSICAL_ADDRESS sg) {
    return I::run(svc::UpdateCapsule, {u(c), n, sg}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_query_capsule_capabilities(EFI_CAPSULE_HEADER** c, UINTN n, UINT64* max, EFI_RESET_TYPE* t) {
    return I::run(svc::QueryCapsuleCapabilities, {u(c), n, u(max), u(t)},
                  [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_query_variable_info(UINT32 a, UINT64* m, UINT64* r, UINT64* v) {
    return I::run(svc::QueryVariableInfo, {a, u(m), u(r), u(v)}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}

// Consoles.
EFI_STATUS EFIAPI s_text_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN ext) {
    return I::run(svc::TextReset, {u(self), ext}, [](fake_firmware&) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI s_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, CHAR16* text) {
    return I::run(svc::OutputString, {u(self), u(text)}, [=](fake_firmware& f) {
        if (self != &f.con_out_ || text == nullptr) {
            f.add_violation("OutputString with a wrong protocol pointer or no text");
            return EFI_INVALID_PARAMETER;
        }
        f.console_.push_back(read_u16(text));
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, CHAR16* text) {
    return I::run(svc::TestString, {u(self), u(text)}, [](fake_firmware&) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI s_text_query_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode, UINTN* cols, UINTN* rows) {
    return I::run(svc::TextQueryMode, {u(self), mode, u(cols), u(rows)}, [=](fake_firmware&) {
        if (mode != 0 || cols == nullptr || rows == nullptr) {
            return EFI_UNSUPPORTED;
        }
        *cols = 80;
        *rows = 25;
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_text_set_mode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode) {
    return I::run(svc::TextSetMode, {u(self), mode},
                  [=](fake_firmware&) { return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_set_attribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN attr) {
    return I::run(svc::SetAttribute, {u(self), attr}, [=](fake_firmware& f) {
        f.con_out_mode_.Attribute = static_cast<INT32>(attr);
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self) {
    return I::run(svc::ClearScreen, {u(self)}, [](fake_firmware&) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI s_set_cursor_position(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN c, UINTN r) {
    return I::run(svc::SetCursorPosition, {u(self), c, r}, [](fake_firmware&) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI s_enable_cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN v) {
    return I::run(svc::EnableCursor, {u(self), v}, [](fake_firmware&) { return EFI_SUCCESS; });
}
EFI_STATUS EFIAPI s_input_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, BOOLEAN ext) {
    return I::run(svc::InputReset, {u(self), ext}, [](fake_firmware& f) {
        f.keys_.clear();
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key) {
    return I::run(svc::ReadKeyStroke, {u(self), u(key)}, [=](fake_firmware& f) {
        if (key == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        if (f.keys_.empty()) {
            return EFI_NOT_READY;
        }
        *key = f.keys_.front();
        f.keys_.erase(f.keys_.begin());
        return EFI_SUCCESS;
    });
}

#if defined(__arm__)
// The services with 64-bit arguments, as the firmware receives them under the
// 32-bit ARM calling convention: word by word from r0-r3 and the stack, a
// 64-bit argument in an even register pair (or 8-byte aligned stack slot),
// low word first. Installed in place of the typed entry points, so that a
// prototype in the binding that passes an argument elsewhere is seen here
// as a wrong value, not hidden by a fake that shares the mistake.
uint64_t pair(uint32_t low, uint32_t high) { return static_cast<uint64_t>(high) << 32 | low; }

EFI_STATUS w_free_pages(uint32_t mem_low, uint32_t mem_high, uint32_t pages) {
    return s_free_pages(pair(mem_low, mem_high), pages);
}
EFI_STATUS w_set_timer(uint32_t event, uint32_t type, uint32_t trigger_low, uint32_t trigger_high) {
    return s_set_timer(reinterpret_cast<EFI_EVENT>(event), static_cast<EFI_TIMER_DELAY>(type),
                       pair(trigger_low, trigger_high));
}
// timeout in r0, r1 skipped for the pair, the code in r2:r3, size and data on
// the stack.
EFI_STATUS w_set_watchdog_timer(uint32_t timeout, uint32_t, uint32_t code_low, uint32_t code_high, uint32_t size,
                                uint32_t data) {
    return s_set_watchdog_timer(timeout, pair(code_low, code_high), size, reinterpret_cast<CHAR16*>(data));
}
EFI_STATUS w_update_capsule(uint32_t headers, uint32_t count, uint32_t list_low, uint32_t list_high) {
    return s_update_capsule(reinterpret_cast<EFI_CAPSULE_HEADER**>(headers), count, pair(list_low, list_high));
}

template <typename T, typename F>
T as_service(F* f) {
    return reinterpret_cast<T>(reinterpret_cast<void (*)()>(f));
}
#endif

}  // namespace

// ---------------------------------------------------------------------------
// fake_firmware

fake_firmware* fake_firmware::active() { return g_active; }

fake_firmware::fake_firmware(const options& opts) : opts_(opts), vendor_(u"Fake firmware") {
    if (g_active != nullptr) {
        fprintf(stderr, "fake firmware: two fakes active at once\n");
        abort();
    }
    g_active = this;

    // RAM: reserve size + alignment, keep an aligned stretch, leave it
    // inaccessible until pages are allocated.
    ram_bytes_ = opts_.ram_bytes & ~static_cast<uint64_t>(EFI_PAGE_SIZE - 1);
    uint64_t align = opts_.ram_alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : opts_.ram_alignment;
    size_t needed = static_cast<size_t>(ram_bytes_ + align);
    process_space& sp = space();
    if (sp.ram_size < needed) {
        if (sp.ram != nullptr) {
            munmap(sp.ram, sp.ram_size);
        }
        sp.ram_size = needed > k_ram_reserve ? needed : k_ram_reserve;
        sp.ram = reserve(sp.ram_size, sizeof(void*) == 4 ? 0x50000000u : 0);
    }
    if (sp.pool == nullptr) {
        sp.pool_size = k_pool_reserve;
        sp.pool = reserve(sp.pool_size, sizeof(void*) == 4 ? 0x68000000u : 0);
    }
    sp.pool_next = 0;
    ram_map_ = sp.ram;
    ram_map_size_ = sp.ram_size;
    ram_base_ = (u(ram_map_) + align - 1) & ~(align - 1);
    uint64_t pages = ram_bytes_ / EFI_PAGE_SIZE;
    page_type_.assign(pages, TYPE_FREE);
    page_allocated_.assign(pages, 0);
    page_attr_.assign(pages, EFI_MEMORY_WB);

    bs_.Hdr = EFI_TABLE_HEADER{EFI_BOOT_SERVICES_SIGNATURE, 0x0002004a, sizeof(EFI_BOOT_SERVICES), 0, 0};
    bs_.RaiseTPL = s_raise_tpl;
    bs_.RestoreTPL = s_restore_tpl;
    bs_.AllocatePages = s_allocate_pages;
    bs_.FreePages = s_free_pages;
    bs_.GetMemoryMap = s_get_memory_map;
    bs_.AllocatePool = s_allocate_pool;
    bs_.FreePool = s_free_pool;
    bs_.CreateEvent = s_create_event;
    bs_.SetTimer = s_set_timer;
    bs_.WaitForEvent = s_wait_for_event;
    bs_.SignalEvent = s_signal_event;
    bs_.CloseEvent = s_close_event;
    bs_.CheckEvent = s_check_event;
    bs_.InstallProtocolInterface = s_install_protocol_interface;
    bs_.ReinstallProtocolInterface = s_reinstall_protocol_interface;
    bs_.UninstallProtocolInterface = s_uninstall_protocol_interface;
    bs_.HandleProtocol = s_handle_protocol;
    bs_.Reserved = nullptr;
    bs_.RegisterProtocolNotify = s_register_protocol_notify;
    bs_.LocateHandle = s_locate_handle;
    bs_.LocateDevicePath = s_locate_device_path;
    bs_.InstallConfigurationTable = s_install_configuration_table;
    bs_.LoadImage = s_load_image;
    bs_.StartImage = s_start_image;
    bs_.Exit = s_exit;
    bs_.UnloadImage = s_unload_image;
    bs_.ExitBootServices = s_exit_boot_services;
    bs_.GetNextMonotonicCount = s_get_next_monotonic_count;
    bs_.Stall = s_stall;
    bs_.SetWatchdogTimer = s_set_watchdog_timer;
    bs_.ConnectController = s_connect_controller;
    bs_.DisconnectController = s_disconnect_controller;
    bs_.OpenProtocol = s_open_protocol;
    bs_.CloseProtocol = s_close_protocol;
    bs_.OpenProtocolInformation = s_open_protocol_information;
    bs_.ProtocolsPerHandle = s_protocols_per_handle;
    bs_.LocateHandleBuffer = s_locate_handle_buffer;
    bs_.LocateProtocol = s_locate_protocol;
    bs_.InstallMultipleProtocolInterfaces = s_install_multiple;
    bs_.UninstallMultipleProtocolInterfaces = s_uninstall_multiple;
    bs_.CalculateCrc32 = s_calculate_crc32;
    bs_.CopyMem = s_copy_mem;
    bs_.SetMem = s_set_mem;
    bs_.CreateEventEx = s_create_event_ex;
    bs_.Hdr.CRC32 = crc32_of(&bs_, sizeof bs_);

    rt_.Hdr = EFI_TABLE_HEADER{EFI_RUNTIME_SERVICES_SIGNATURE, 0x0002004a, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
    rt_.GetTime = s_get_time;
    rt_.SetTime = s_set_time;
    rt_.GetWakeupTime = s_get_wakeup_time;
    rt_.SetWakeupTime = s_set_wakeup_time;
    rt_.SetVirtualAddressMap = s_set_virtual_address_map;
    rt_.ConvertPointer = s_convert_pointer;
    rt_.GetVariable = s_get_variable;
    rt_.GetNextVariableName = s_get_next_variable_name;
    rt_.SetVariable = s_set_variable;
    rt_.GetNextHighMonotonicCount = s_get_next_high_monotonic_count;
    rt_.ResetSystem = s_reset_system;
    rt_.UpdateCapsule = s_update_capsule;
    rt_.QueryCapsuleCapabilities = s_query_capsule_capabilities;
    rt_.QueryVariableInfo = s_query_variable_info;
#if defined(__arm__)
    bs_.FreePages = as_service<EFI_FREE_PAGES>(w_free_pages);
    bs_.SetTimer = as_service<EFI_SET_TIMER>(w_set_timer);
    bs_.SetWatchdogTimer = as_service<EFI_SET_WATCHDOG_TIMER>(w_set_watchdog_timer);
    rt_.UpdateCapsule = as_service<EFI_UPDATE_CAPSULE>(w_update_capsule);
    bs_.Hdr.CRC32 = 0;
    bs_.Hdr.CRC32 = crc32_of(&bs_, sizeof bs_);
#endif
    rt_.Hdr.CRC32 = crc32_of(&rt_, sizeof rt_);

    con_out_mode_ = SIMPLE_TEXT_OUTPUT_MODE{1, 0, 0x07, 0, 0, 1};
    con_out_.Reset = s_text_reset;
    con_out_.OutputString = s_output_string;
    con_out_.TestString = s_test_string;
    con_out_.QueryMode = s_text_query_mode;
    con_out_.SetMode = s_text_set_mode;
    con_out_.SetAttribute = s_set_attribute;
    con_out_.ClearScreen = s_clear_screen;
    con_out_.SetCursorPosition = s_set_cursor_position;
    con_out_.EnableCursor = s_enable_cursor;
    con_out_.Mode = &con_out_mode_;

    auto key_event = std::make_unique<event_record>();
    *key_event = event_record{EVT_NOTIFY_WAIT, TPL_NOTIFY, nullptr, nullptr, false, EFI_GUID{}, false, TimerCancel, 0,
                              false};
    wait_for_key_ = key_event.get();
    events_.push_back(std::move(key_event));
    con_in_.Reset = s_input_reset;
    con_in_.ReadKeyStroke = s_read_key_stroke;
    con_in_.WaitForKey = wait_for_key_;

    console_handle_ = add_handle();
    image_handle_ = add_handle();
    loaded_image_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded_image_.SystemTable = &st_;
    loaded_image_.ImageCodeType = EfiLoaderCode;
    loaded_image_.ImageDataType = EfiLoaderData;
    install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);

    st_.Hdr = EFI_TABLE_HEADER{EFI_SYSTEM_TABLE_SIGNATURE, 0x0002004a, sizeof(EFI_SYSTEM_TABLE), 0, 0};
    st_.FirmwareVendor = vendor_.data();
    st_.FirmwareRevision = 0x00010000;
    st_.ConsoleInHandle = console_handle_;
    st_.ConIn = &con_in_;
    st_.ConsoleOutHandle = console_handle_;
    st_.ConOut = &con_out_;
    st_.StandardErrorHandle = console_handle_;
    st_.StdErr = &con_out_;
    st_.RuntimeServices = &rt_;
    st_.BootServices = &bs_;
    config_.reserve(64);
    sync_config_array();
}

fake_firmware::~fake_firmware() {
    process_space& sp = space();
    scrub(sp.pool, sp.pool_next);
    sp.pool_next = 0;
    scrub(ram_map_, ram_map_size_);
    g_active = nullptr;
}

void fake_firmware::update_crc() {
    st_.Hdr.CRC32 = 0;
    st_.Hdr.CRC32 = crc32_of(&st_, sizeof st_);
}

void fake_firmware::sync_config_array() {
    if (!config_arrays_.empty()) {
        config_arrays_.back()->retire();
    }
    st_.NumberOfTableEntries = static_cast<UINTN>(config_.size());
    st_.ConfigurationTable = nullptr;
    if (!config_.empty()) {
        config_arrays_.push_back(std::make_unique<guarded_bytes>(
            config_.data(), config_.size() * sizeof(EFI_CONFIGURATION_TABLE), alignof(EFI_CONFIGURATION_TABLE)));
        st_.ConfigurationTable = reinterpret_cast<EFI_CONFIGURATION_TABLE*>(config_arrays_.back()->data());
    }
    update_crc();
}

void fake_firmware::set_system_table_signature(UINT64 signature) {
    st_.Hdr.Signature = signature;
    update_crc();
}

void fake_firmware::set_load_options(const void* data, uint32_t size) {
    if (data == nullptr) {
        load_options_.reset();
        loaded_image_.LoadOptions = nullptr;
        loaded_image_.LoadOptionsSize = size;
        return;
    }
    load_options_ = std::make_unique<guarded_bytes>(data, size, 2);
    loaded_image_.LoadOptions = load_options_->data();
    loaded_image_.LoadOptionsSize = size;
}

void fake_firmware::set_load_options_utf16(const std::u16string& text, bool with_terminator) {
    std::u16string t = text;
    if (with_terminator) {
        t.push_back(u'\0');
    }
    set_load_options(t.data(), static_cast<uint32_t>(t.size() * sizeof(char16_t)));
}

std::vector<call> fake_firmware::calls_of(svc s) const {
    std::vector<call> out;
    for (const call& c : log_) {
        if (c.service == s) {
            out.push_back(c);
        }
    }
    return out;
}

void fake_firmware::clear_log() { log_.clear(); }

void fake_firmware::fail_call(svc s, unsigned nth, EFI_STATUS status) {
    injections_.push_back(injection{s, nth, false, status});
}

void fake_firmware::fail_calls_from(svc s, unsigned nth, EFI_STATUS status) {
    injections_.push_back(injection{s, nth, true, status});
}

void fake_firmware::after_call(svc s, unsigned nth, call_hook hook) {
    hooks_.push_back(hook_entry{s, nth, std::move(hook)});
}

void fake_firmware::rewrite_out_u32(svc s, unsigned nth, int arg_index, uint32_t value) {
    after_call(s, nth, [=](call_context& c) { *c.arg_ptr<uint32_t>(arg_index) = value; });
}

void fake_firmware::rewrite_out_u64(svc s, unsigned nth, int arg_index, uint64_t value) {
    after_call(s, nth, [=](call_context& c) { *c.arg_ptr<uint64_t>(arg_index) = value; });
}

void fake_firmware::rewrite_out_ptr(svc s, unsigned nth, int arg_index, const void* value) {
    after_call(s, nth, [=](call_context& c) { *c.arg_ptr<const void*>(arg_index) = value; });
}

void fake_firmware::rewrite_status(svc s, unsigned nth, EFI_STATUS status) {
    after_call(s, nth, [=](call_context& c) { c.status = status; });
}

void fake_firmware::protect_pages(uint64_t first, uint64_t count, bool accessible) {
    void* start = reinterpret_cast<void*>(static_cast<uintptr_t>(ram_base_ + first * EFI_PAGE_SIZE));
    if (mprotect(start, static_cast<size_t>(count * EFI_PAGE_SIZE), accessible ? PROT_READ | PROT_WRITE : PROT_NONE) !=
        0) {
        perror("fake firmware mprotect");
        abort();
    }
}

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

void fake_firmware::add_map_entry(EFI_MEMORY_TYPE type, uint64_t start, uint64_t pages, uint64_t attribute) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    d.Attribute = attribute;
    extra_entries_.push_back(d);
    ++map_key_;
}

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
        bool live = find_pool_block(reinterpret_cast<void*>(kv.first)) != nullptr;
        if (live && !impl::fences_intact(kv.second)) {
            char buf[96];
            snprintf(buf, sizeof buf, "pool block 0x%llx of %zu bytes was written outside its bounds",
                     static_cast<unsigned long long>(kv.first), kv.second.size);
            add_violation(buf);
        }
    }
}

std::vector<const event_record*> fake_firmware::events() const {
    std::vector<const event_record*> out;
    for (size_t i = 1; i < events_.size(); ++i) {  // the console's key event is the firmware's own
        out.push_back(events_[i].get());
    }
    return out;
}

size_t fake_firmware::open_event_count() const {
    size_t n = 0;
    for (size_t i = 1; i < events_.size(); ++i) {
        n += events_[i]->closed ? 0 : 1;
    }
    return n;
}

EFI_HANDLE fake_firmware::add_handle() {
    handles_.push_back(std::make_unique<handle_record>());
    return handles_.back().get();
}

void fake_firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
    handle_record* rec = impl::find_handle(*this, handle);
    if (rec == nullptr) {
        fprintf(stderr, "fake firmware: install_protocol on an unknown handle\n");
        abort();
    }
    for (auto& p : rec->protocols) {
        if (efi_guid_equal(p.first, guid)) {
            p.second = interface;
            return;
        }
    }
    rec->protocols.emplace_back(guid, interface);
}

void fake_firmware::uninstall_protocol(EFI_HANDLE handle, const EFI_GUID& guid) {
    handle_record* rec = impl::find_handle(*this, handle);
    if (rec == nullptr) {
        return;
    }
    for (auto it = rec->protocols.begin(); it != rec->protocols.end(); ++it) {
        if (efi_guid_equal(it->first, guid)) {
            rec->protocols.erase(it);
            return;
        }
    }
}

bool fake_firmware::handle_has(EFI_HANDLE handle, const EFI_GUID& guid) const {
    for (auto& rec : handles_) {
        if (rec.get() == handle) {
            return impl::find_protocol(rec.get(), &guid) != nullptr;
        }
    }
    return false;
}

unsigned fake_firmware::open_protocol_count() const { return open_protocols_; }

const std::vector<installed_table> fake_firmware::config_tables() const {
    std::vector<installed_table> out;
    for (const EFI_CONFIGURATION_TABLE& t : config_) {
        out.push_back(installed_table{t.VendorGuid, t.VendorTable});
    }
    return out;
}

VOID* fake_firmware::find_config_table(const EFI_GUID& guid) const {
    for (const EFI_CONFIGURATION_TABLE& t : config_) {
        if (efi_guid_equal(t.VendorGuid, guid)) {
            return t.VendorTable;
        }
    }
    return nullptr;
}

void fake_firmware::preinstall_config_table(const EFI_GUID& guid, VOID* table) {
    for (EFI_CONFIGURATION_TABLE& t : config_) {
        if (efi_guid_equal(t.VendorGuid, guid)) {
            t.VendorTable = table;
            sync_config_array();
            return;
        }
    }
    if (config_.size() == config_.capacity()) {
        fprintf(stderr, "fake firmware: configuration table array full\n");
        abort();
    }
    config_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
    sync_config_array();
}

void fake_firmware::set_variable(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                                 const std::vector<uint8_t>& data) {
    variables_[{name, guid_key(&guid)}] = variable{attributes, data};
}

bool fake_firmware::get_variable(const std::u16string& name, const EFI_GUID& guid, std::vector<uint8_t>* data) const {
    auto it = variables_.find({name, guid_key(&guid)});
    if (it == variables_.end()) {
        return false;
    }
    if (data != nullptr) {
        *data = it->second.data;
    }
    return true;
}

std::u16string fake_firmware::console_text() const {
    std::u16string out;
    for (const std::u16string& s : console_) {
        out += s;
    }
    return out;
}

std::string fake_firmware::console_ascii() const {
    std::string out;
    for (char16_t c : console_text()) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[16];
            snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

void fake_firmware::push_key(UINT16 scan_code, CHAR16 unicode_char) {
    keys_.push_back(EFI_INPUT_KEY{scan_code, unicode_char});
}

}  // namespace fakefw
