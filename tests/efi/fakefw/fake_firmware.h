// A fake UEFI firmware for the stub's tests: boot services, runtime services
// and the two consoles in plain C++, backed by a ledger that the tests read
// (pages and the memory map, pool blocks with their memory types, events,
// protocols on handles, configuration tables, variables), a log of every call
// and fault injection ("fail the n-th call of service X with status S",
// "rewrite this out-parameter after the n-th call").
//
// One fake is active at a time (the services are plain function pointers
// without a context); constructing a fake makes it the active one.
//
// Memory: the fake reserves one block of address space, its RAM. The memory
// map describes it (and any descriptor-only entries a test adds); free pages
// are inaccessible, so code that touches pages it has not allocated, or has
// given back, faults. Pool blocks get their own pages, end 8-byte aligned in
// front of an inaccessible guard page and are fenced by canary bytes that are
// checked when the block is freed and by check_pool_fences(); freed blocks
// stay inaccessible. Misuse (double free, unknown pointers, boot services
// after ExitBootServices, anything but the memory services between a failed
// ExitBootServices and its retry, broken fences, a wait that could never
// end) is recorded in violations() and does not stop the test by itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "guarded_bytes.h"
#include "uefi/uefi.h"

namespace fakefw {

// Every service of the fake, in table order.
enum class svc : int {
    // boot services
    RaiseTPL,
    RestoreTPL,
    AllocatePages,
    FreePages,
    GetMemoryMap,
    AllocatePool,
    FreePool,
    CreateEvent,
    SetTimer,
    WaitForEvent,
    SignalEvent,
    CloseEvent,
    CheckEvent,
    InstallProtocolInterface,
    ReinstallProtocolInterface,
    UninstallProtocolInterface,
    HandleProtocol,
    RegisterProtocolNotify,
    LocateHandle,
    LocateDevicePath,
    InstallConfigurationTable,
    LoadImage,
    StartImage,
    Exit,
    UnloadImage,
    ExitBootServices,
    GetNextMonotonicCount,
    Stall,
    SetWatchdogTimer,
    ConnectController,
    DisconnectController,
    OpenProtocol,
    CloseProtocol,
    OpenProtocolInformation,
    ProtocolsPerHandle,
    LocateHandleBuffer,
    LocateProtocol,
    InstallMultipleProtocolInterfaces,
    UninstallMultipleProtocolInterfaces,
    CalculateCrc32,
    CopyMem,
    SetMem,
    CreateEventEx,
    // runtime services
    GetTime,
    SetTime,
    GetWakeupTime,
    SetWakeupTime,
    SetVirtualAddressMap,
    ConvertPointer,
    GetVariable,
    GetNextVariableName,
    SetVariable,
    GetNextHighMonotonicCount,
    ResetSystem,
    UpdateCapsule,
    QueryCapsuleCapabilities,
    QueryVariableInfo,
    // ConOut (also StdErr)
    TextReset,
    OutputString,
    TestString,
    TextQueryMode,
    TextSetMode,
    SetAttribute,
    ClearScreen,
    SetCursorPosition,
    EnableCursor,
    // ConIn
    InputReset,
    ReadKeyStroke,
    COUNT
};

const char* svc_name(svc s);
bool is_boot_service(svc s);

// One call as the firmware saw it: the arguments widened to 64 bits (a
// pointer as its address, a 64-bit argument whole) and the status returned.
struct call {
    svc service;
    unsigned nth;  // 1 for the first call of this service
    std::array<uint64_t, 6> args;
    EFI_STATUS status;
    bool injected;  // a fault injection chose the status
};

// What a rewrite hook sees after the service ran (or was failed): the call's
// arguments, and the status, which the hook may change.
struct call_context {
    svc service;
    unsigned nth;
    std::array<uint64_t, 6> args;
    EFI_STATUS status;
    template <typename T>
    T* arg_ptr(int i) const {
        return reinterpret_cast<T*>(static_cast<uintptr_t>(args[i]));
    }
};

using call_hook = std::function<void(call_context&)>;

struct pool_block {
    uintptr_t address;
    size_t size;
    EFI_MEMORY_TYPE type;
};

struct page_range {
    uint64_t address;
    uint64_t pages;
    EFI_MEMORY_TYPE type;
};

struct event_record {
    UINT32 type;
    EFI_TPL notify_tpl;
    EFI_EVENT_NOTIFY notify;
    VOID* context;
    bool has_group;
    EFI_GUID group;
    bool signaled;
    EFI_TIMER_DELAY timer_type;
    uint64_t trigger_time;
    bool closed;
};

struct installed_table {
    EFI_GUID guid;
    VOID* table;
};

struct virtual_map_call {
    UINTN memory_map_size;
    UINTN descriptor_size;
    UINT32 descriptor_version;
    std::vector<uint8_t> descriptors;  // a copy of what was passed
};

struct options {
    uint32_t ram_bytes = 96u << 20;    // the allocatable RAM of the memory map
    uint32_t ram_alignment = 32u << 20;  // alignment of its start address
    UINTN descriptor_size = 48;        // larger than the structure, as firmware reports it
    bool allocate_top_down = true;     // AllocateAnyPages / MaxAddress take the highest fit
};

class fake_firmware {
public:
    explicit fake_firmware(const options& opts = options());
    ~fake_firmware();
    fake_firmware(const fake_firmware&) = delete;
    fake_firmware& operator=(const fake_firmware&) = delete;

    static fake_firmware* active();

    EFI_SYSTEM_TABLE* system_table() { return &st_; }
    EFI_BOOT_SERVICES* boot_services() { return &bs_; }
    EFI_RUNTIME_SERVICES* runtime_services() { return &rt_; }
    EFI_HANDLE image_handle() const { return image_handle_; }
    EFI_LOADED_IMAGE_PROTOCOL& loaded_image() { return loaded_image_; }

    // Load options of the image, copied so that they end in front of a guard
    // page (UTF-16 aligned: an odd size leaves one byte before the guard);
    // data NULL gives no options (LoadOptions NULL) with the size given.
    void set_load_options(const void* data, uint32_t size);
    void set_load_options_utf16(const std::u16string& text, bool with_terminator);
    void set_system_table_signature(UINT64 signature);

    // --- call log and fault injection ---
    const std::vector<call>& calls() const { return log_; }
    std::vector<call> calls_of(svc s) const;
    unsigned count(svc s) const { return counts_[static_cast<int>(s)]; }
    void clear_log();
    // The nth call of s (1 = the first call since the fake was made) does
    // nothing and returns status.
    void fail_call(svc s, unsigned nth, EFI_STATUS status);
    // That call and every later one.
    void fail_calls_from(svc s, unsigned nth, EFI_STATUS status);
    // After the nth call of s has run (or was failed), hook sees its
    // arguments and may rewrite out-parameters and the status.
    void after_call(svc s, unsigned nth, call_hook hook);
    // Shorthands: store a value through the pointer argument arg_index.
    void rewrite_out_u32(svc s, unsigned nth, int arg_index, uint32_t value);
    void rewrite_out_u64(svc s, unsigned nth, int arg_index, uint64_t value);
    void rewrite_out_ptr(svc s, unsigned nth, int arg_index, const void* value);
    // The call does its work, then reports status.
    void rewrite_status(svc s, unsigned nth, EFI_STATUS status);

    const std::vector<std::string>& violations() const { return violations_; }
    void add_violation(const std::string& what) { violations_.push_back(what); }
    // For tests that provoke a misuse on purpose.
    void clear_violations() { violations_.clear(); }

    // --- memory ---
    uint64_t ram_base() const { return ram_base_; }
    uint64_t ram_bytes() const { return ram_bytes_; }
    // Marks pages of RAM (offset from ram_base, page aligned) as memory of the
    // given type: accessible, not allocatable, listed in the map.
    void set_ram_type(uint64_t offset, uint64_t pages, EFI_MEMORY_TYPE type, uint64_t attribute = EFI_MEMORY_WB);
    // A map entry without memory behind it (runtime or I/O regions).
    void add_map_entry(EFI_MEMORY_TYPE type, uint64_t start, uint64_t pages, uint64_t attribute);
    // The memory map as GetMemoryMap would write it now.
    std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;
    UINTN map_key() const { return map_key_; }
    void change_map_key() { ++map_key_; }
    UINTN descriptor_size() const { return opts_.descriptor_size; }
    std::vector<page_range> allocated_pages() const;
    uint64_t allocated_page_count() const;
    const std::vector<pool_block>& pool_blocks() const { return pool_live_; }
    const std::vector<pool_block>& freed_pool_blocks() const { return pool_freed_; }
    const pool_block* find_pool_block(const void* address) const;
    // Checks the fences of every live block; a broken one is a violation.
    void check_pool_fences();

    // --- events ---
    std::vector<const event_record*> events() const;
    size_t open_event_count() const;
    uint64_t virtual_time_100ns() const { return time_100ns_; }

    // --- protocols ---
    EFI_HANDLE add_handle();
    void install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
    void uninstall_protocol(EFI_HANDLE handle, const EFI_GUID& guid);
    bool handle_has(EFI_HANDLE handle, const EFI_GUID& guid) const;
    unsigned open_protocol_count() const;  // OpenProtocol calls not yet closed

    // --- configuration tables ---
    const std::vector<installed_table> config_tables() const;
    VOID* find_config_table(const EFI_GUID& guid) const;
    // Installs a table as firmware would before starting the image.
    void preinstall_config_table(const EFI_GUID& guid, VOID* table);

    // --- runtime ---
    bool boot_services_exited() const { return exited_; }
    const std::vector<virtual_map_call>& virtual_map_calls() const { return vmap_calls_; }
    void set_variable(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                      const std::vector<uint8_t>& data);
    bool get_variable(const std::u16string& name, const EFI_GUID& guid, std::vector<uint8_t>* data) const;

    // --- consoles ---
    const std::vector<std::u16string>& console_calls() const { return console_; }
    std::u16string console_text() const;
    // The console text with every unit below 0x80 as its byte and every other
    // unit as "\u{XXXX}", for readable comparisons.
    std::string console_ascii() const;
    void clear_console() { console_.clear(); }
    void push_key(UINT16 scan_code, CHAR16 unicode_char);

    // Used by the service entry points (fake_firmware_internal.h).
    struct impl;

    // The fake's state below is reached by the service entry points; tests use
    // the accessors above.
    struct handle_record {
        std::vector<std::pair<EFI_GUID, void*>> protocols;
    };
    struct injection {
        svc service;
        unsigned nth;
        bool from;
        EFI_STATUS status;
    };
    struct hook_entry {
        svc service;
        unsigned nth;
        call_hook hook;
    };
    struct pool_mapping {
        uint8_t* map;
        size_t map_size;
        uint8_t* block;
        size_t size;
        size_t fenced_size;
    };
    struct variable {
        UINT32 attributes;
        std::vector<uint8_t> data;
    };

    void update_crc();
    void sync_config_array();
    // The RAM and the pool arena: taken by the constructor, given back by the
    // destructor.
    void set_up_ram();
    void release_memory();
    bool page_free(uint64_t page) const;
    void protect_pages(uint64_t first, uint64_t count, bool accessible);

    options opts_;
    EFI_SYSTEM_TABLE st_{};
    EFI_BOOT_SERVICES bs_{};
    EFI_RUNTIME_SERVICES rt_{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
    SIMPLE_TEXT_OUTPUT_MODE con_out_mode_{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
    EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
    std::u16string vendor_;

    std::vector<call> log_;
    std::array<unsigned, static_cast<int>(svc::COUNT)> counts_{};
    std::vector<injection> injections_;
    std::vector<hook_entry> hooks_;
    std::vector<std::string> violations_;

    uint8_t* ram_map_ = nullptr;
    size_t ram_map_size_ = 0;
    uint64_t ram_base_ = 0;
    uint64_t ram_bytes_ = 0;
    // Per RAM page: its memory type, and whether AllocatePages handed it out.
    std::vector<uint8_t> page_type_;
    std::vector<uint8_t> page_allocated_;
    std::vector<uint64_t> page_attr_;
    std::vector<EFI_MEMORY_DESCRIPTOR> extra_entries_;
    UINTN map_key_ = 1;

    std::vector<pool_block> pool_live_;
    std::vector<pool_block> pool_freed_;
    std::map<uintptr_t, pool_mapping> pool_maps_;

    std::vector<std::unique_ptr<event_record>> events_;
    uint64_t time_100ns_ = 0;
    uint64_t monotonic_ = 0;

    std::vector<std::unique_ptr<handle_record>> handles_;
    EFI_HANDLE image_handle_ = nullptr;
    EFI_HANDLE console_handle_ = nullptr;
    unsigned open_protocols_ = 0;

    std::vector<EFI_CONFIGURATION_TABLE> config_;
    // The array the system table points to: a fresh copy in front of a guard
    // page after every change, the earlier ones made inaccessible, as firmware
    // may move the array whenever a table is installed or removed.
    std::vector<std::unique_ptr<test_support::guarded_bytes>> config_arrays_;
    std::map<std::pair<std::u16string, std::string>, variable> variables_;
    std::vector<virtual_map_call> vmap_calls_;
    bool exited_ = false;
    // ExitBootServices was called, also when it failed: the firmware may
    // have shut part of its services down, so until an exit succeeds only
    // the memory services and ExitBootServices itself may be called.
    bool exit_attempted_ = false;

    std::vector<std::u16string> console_;
    std::vector<EFI_INPUT_KEY> keys_;
    EFI_EVENT wait_for_key_ = nullptr;
    std::unique_ptr<test_support::guarded_bytes> load_options_;
};

// The device-path protocol (09576e91-6d3f-11d2-8e39-00a0c969723b): its
// interface on a handle is that handle's device path, which LocateDevicePath
// matches the caller's path against.
inline constexpr EFI_GUID DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

std::string guid_text(const EFI_GUID& guid);
std::string status_name(EFI_STATUS status);

}  // namespace fakefw
