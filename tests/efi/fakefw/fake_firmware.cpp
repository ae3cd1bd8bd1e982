// The fake firmware's core: the service dispatcher's entry (impl::fw), the
// service names, the system table and its service tables, the call log and
// fault injection. The services themselves are in the files listed in
// fake_firmware_internal.h.
#include "fake_firmware_internal.h"

#include <cstdio>
#include <cstdlib>

namespace fakefw {

namespace {

// Keeps the one active fake in g_active, set by the constructor and cleared by the destructor, so
// that service entry points without a context can reach their state through impl::fw. Construction
// wires each service table before taking its checksum, then creates the console and image handles
// and fills the system table that ties them together. Tests queue injections and hooks by service
// and call number; the rewrite helpers are all small hooks passed to after_call.
fake_firmware* g_active = nullptr;

// Indexed by the numeric value of svc, so the order must follow the enum exactly. TextReset and
// InputReset keep the two consoles' Reset services apart.
const char* const SERVICE_NAMES[] = {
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
// Catches a missing or extra name, but not two names in swapped places.
static_assert(sizeof(SERVICE_NAMES) / sizeof(SERVICE_NAMES[0]) == static_cast<size_t>(svc::COUNT));

}  // namespace

// Bitwise CRC-32 in its reflected form, starting from all ones and inverted at the end. The text
// "123456789" gives 0xcbf43926; a size of 0 gives 0.
uint32_t crc32_of(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) {
            // The subtraction turns the low bit into a mask, all ones or zero, so the polynomial
            // is mixed in only when a 1 is shifted out: crc 1 becomes 0xedb88320, crc 2 becomes 1.
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// NULL reads as an empty string. Any other pointer must lead to a NUL, since nothing else ends the
// loop.
std::u16string read_u16(const CHAR16* s) {
    std::u16string out;
    if (s != nullptr) {
        while (*s != 0) {
            out.push_back(*s++);
        }
    }
    return out;
}

const char* svc_name(svc s) {
    int i = static_cast<int>(s);
    return (i >= 0 && i < static_cast<int>(svc::COUNT)) ? SERVICE_NAMES[i] : "?";
}

// Depends on CreateEventEx being the last boot service in the enum; one added after it would count
// as a non-boot service.
bool is_boot_service(svc s) { return static_cast<int>(s) <= static_cast<int>(svc::CreateEventEx); }

std::string guid_text(const EFI_GUID& g) {
    // The text takes 36 characters and a NUL, so 40 bytes hold it.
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
        // Without the error bit the code is the index into the table: EFI_NOT_FOUND is the error
        // bit plus 14, and errors[14] is its name.
        UINTN code = status & ~EFI_ERROR_BIT;
        if (code > 0 && code < sizeof(errors) / sizeof(errors[0])) {
            return errors[code];
        }
    }
    // Warnings and error codes past the table end up here and are shown in hex, error bit
    // included.
    char buf[32];
    snprintf(buf, sizeof buf, "status 0x%llx", static_cast<unsigned long long>(status));
    return buf;
}

// Aborts because it returns a reference and has no fake to refer to.
fake_firmware& fake_firmware::impl::fw() {
    if (g_active == nullptr) {
        fprintf(stderr, "fake firmware: a service was called with no fake active\n");
        abort();
    }
    return *g_active;
}

fake_firmware* fake_firmware::active() { return g_active; }

fake_firmware::fake_firmware(const options& opts) : opts_(opts), vendor_(u"Fake firmware") {
    if (g_active != nullptr) {
        fprintf(stderr, "fake firmware: two fakes active at once\n");
        abort();
    }
    g_active = this;
    set_up_ram();

    bs_.Hdr = EFI_TABLE_HEADER{EFI_BOOT_SERVICES_SIGNATURE, 0x0002004a, sizeof(EFI_BOOT_SERVICES), 0, 0};
    bs_.Reserved = nullptr;
    impl::wire_event_services(*this);
    impl::wire_memory_services(*this);
    impl::wire_protocol_services(*this);
    impl::wire_config_table_services(*this);
    impl::wire_image_services(*this);
    impl::wire_misc_services(*this);
    // The checksum covers its own field, which must count as zero; the header initializer left it
    // so. Any pointer wired after this line would make the checksum stale.
    bs_.Hdr.CRC32 = crc32_of(&bs_, sizeof bs_);

    rt_.Hdr = EFI_TABLE_HEADER{EFI_RUNTIME_SERVICES_SIGNATURE, 0x0002004a, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
    impl::wire_runtime_services(*this);
    rt_.Hdr.CRC32 = crc32_of(&rt_, sizeof rt_);

    impl::wire_consoles(*this);

    console_handle_ = add_handle();
    image_handle_ = add_handle();
    loaded_image_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    // Only the address is stored, so it does not matter that st_ is filled further down.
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
    // Standard error shares the output console, so text written to either goes through the same
    // protocol instance.
    st_.StdErr = &con_out_;
    st_.RuntimeServices = &rt_;
    st_.BootServices = &bs_;
    config_.reserve(64);
    sync_config_array();
}

fake_firmware::~fake_firmware() {
    release_memory();
    g_active = nullptr;
}

// The old checksum lies inside the summed bytes and has to be zeroed first, or the result would
// depend on it.
void fake_firmware::update_crc() {
    st_.Hdr.CRC32 = 0;
    st_.Hdr.CRC32 = crc32_of(&st_, sizeof st_);
}

// Renews the checksum too, so a table with a wrong signature fails on the signature alone.
void fake_firmware::set_system_table_signature(UINT64 signature) {
    st_.Hdr.Signature = signature;
    update_crc();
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

// Leaves counts_ alone, so call numbers run on: after three calls and a clear, the next call is
// still the 4th for count() and nth.
void fake_firmware::clear_log() { log_.clear(); }

void fake_firmware::fail_call(svc s, unsigned nth, EFI_STATUS status) {
    injections_.push_back(injection{s, nth, false, status});
}

void fake_firmware::fail_calls_from(svc s, unsigned nth, EFI_STATUS status) {
    injections_.push_back(injection{s, nth, true, status});
}

// Entries are appended and never replaced here, so several hooks may be held for the same call.
void fake_firmware::after_call(svc s, unsigned nth, call_hook hook) {
    hooks_.push_back(hook_entry{s, nth, std::move(hook)});
}

// The hook runs long after this function returns, hence the capture by copy. Argument arg_index,
// counted from 0, must be a valid pointer in that call, as it is written through unchecked.
void fake_firmware::rewrite_out_u32(svc s, unsigned nth, int arg_index, uint32_t value) {
    after_call(s, nth, [=](call_context& c) { *c.arg_ptr<uint32_t>(arg_index) = value; });
}

// Stores eight bytes, so the argument must not point to a 32-bit variable, whose neighbour would
// be overwritten.
void fake_firmware::rewrite_out_u64(svc s, unsigned nth, int arg_index, uint64_t value) {
    after_call(s, nth, [=](call_context& c) { *c.arg_ptr<uint64_t>(arg_index) = value; });
}

// Stores the address itself, not the data behind it. For AllocatePool, whose out-pointer is its
// third parameter, arg_index is 2.
void fake_firmware::rewrite_out_ptr(svc s, unsigned nth, int arg_index, const void* value) {
    after_call(s, nth, [=](call_context& c) { *c.arg_ptr<const void*>(arg_index) = value; });
}

void fake_firmware::rewrite_status(svc s, unsigned nth, EFI_STATUS status) {
    after_call(s, nth, [=](call_context& c) { c.status = status; });
}

}  // namespace fakefw
