// What the fake firmware's source files share; tests include fake_firmware.h.
//
// fake_firmware.cpp is the core: the service dispatcher (fake_firmware::impl::
// run: count, refuse after ExitBootServices, fault injection, the service's
// work, hooks, log), the system table and the call log. Each group of
// services lives in a file of its own, with the ledger it keeps and the
// accessors tests read it through, and fills its entries of the service
// tables from one wire_* routine:
//   fake_firmware_memory.cpp         pages, the memory map, pool blocks
//   fake_firmware_events.cpp         events, timers, task priority levels
//   fake_firmware_protocols.cpp      handles, protocols, device-path lookup
//   fake_firmware_config_tables.cpp  configuration tables
//   fake_firmware_image.cpp          load options, image services, the exit
//   fake_firmware_misc.cpp           monotonic count, Stall, watchdog, CRC, CopyMem/SetMem
//   fake_firmware_runtime.cpp        runtime services and variables
//   fake_firmware_consoles.cpp       ConOut/StdErr and ConIn
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "fake_firmware.h"

namespace fakefw {

using test_support::page_size;

// A pointer argument as the call log records it.
inline uint64_t u(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

uint32_t crc32_of(const void* data, size_t size);

// A NUL-terminated UTF-16 string (none for NULL).
std::u16string read_u16(const CHAR16* s);

#if defined(__arm__)
// The services with 64-bit arguments, as the firmware receives them under the
// 32-bit ARM calling convention: word by word from r0-r3 and the stack, a
// 64-bit argument in an even register pair (or 8-byte aligned stack slot),
// low word first. Installed in place of the typed entry points (the w_*
// routines beside each group's services), so that a prototype in the binding
// that passes an argument elsewhere is seen here as a wrong value, not hidden
// by a fake that shares the mistake.
inline uint64_t pair(uint32_t low, uint32_t high) { return static_cast<uint64_t>(high) << 32 | low; }

template <typename T, typename F>
T as_service(F* f) {
    return reinterpret_cast<T>(reinterpret_cast<void (*)()>(f));
}
#endif

// The service entry points go through run(): count, refuse after
// ExitBootServices, fault injection, the service's own work, hooks, log.
struct fake_firmware::impl {
    static fake_firmware& fw();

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

    // Each group's entries of the boot services, the runtime services and
    // the consoles.
    static void wire_memory_services(fake_firmware& f);
    static void wire_event_services(fake_firmware& f);
    static void wire_protocol_services(fake_firmware& f);
    static void wire_config_table_services(fake_firmware& f);
    static void wire_image_services(fake_firmware& f);
    static void wire_misc_services(fake_firmware& f);
    static void wire_runtime_services(fake_firmware& f);
    static void wire_consoles(fake_firmware& f);

    // ---- memory (fake_firmware_memory.cpp) ----
    static uint64_t ram_pages(fake_firmware& f);
    static bool range_free(fake_firmware& f, uint64_t first, uint64_t n);
    static EFI_STATUS allocate_pages(fake_firmware& f, EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mtype, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS* memory);
    static EFI_STATUS free_pages(fake_firmware& f, EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    static EFI_STATUS get_memory_map(fake_firmware& f, UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                     UINTN* desc_size, UINT32* version);
    static EFI_STATUS allocate_pool(fake_firmware& f, EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
    static bool fences_intact(const pool_mapping& pm);
    static EFI_STATUS free_pool(fake_firmware& f, VOID* buffer);

    // ---- events (fake_firmware_events.cpp) ----
    static event_record* find_event(fake_firmware& f, EFI_EVENT e);
    static EFI_STATUS create_event(fake_firmware& f, UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx,
                                   const EFI_GUID* group, EFI_EVENT* event);
    static void signal(event_record* e);

    // ---- protocols (fake_firmware_protocols.cpp) ----
    static handle_record* find_handle(fake_firmware& f, EFI_HANDLE h);
    static void* find_protocol(handle_record* h, const EFI_GUID* g);
    static std::vector<EFI_HANDLE> handles_for(fake_firmware& f, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* g);
};

}  // namespace fakefw
