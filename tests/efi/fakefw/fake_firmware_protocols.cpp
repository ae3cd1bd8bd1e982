// The fake firmware's handles and the protocols on them: installation, lookup
// by handle, protocol and device path, and the open/close count.
#include "fake_firmware_internal.h"

#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace fakefw {

// Keeps the handle database as a list of records in handles_, where a handle is simply the address
// of its record and each record lists pairs of GUID and interface pointer. The services find the
// record by address and then scan its pairs, so searches across handles report them in the order
// they were added. The public members at the end work on the same records without passing through
// I::run. Opens are tracked as one count for the whole firmware, raised by OpenProtocol and
// lowered by CloseProtocol.
fake_firmware::handle_record* fake_firmware::impl::find_handle(fake_firmware& f, EFI_HANDLE h) {
    for (auto& rec : f.handles_) {
        // Compares addresses and never dereferences h, so a null or made-up handle gives a null
        // result instead of a bad read.
        if (rec.get() == h) {
            return rec.get();
        }
    }
    return nullptr;
}

// Dereferences both h and g, so callers check them first. Null is the answer for an absent
// protocol, and a pair stored with a null interface gives the same answer.
void* fake_firmware::impl::find_protocol(handle_record* h, const EFI_GUID* g) {
    for (auto& p : h->protocols) {
        if (efi_guid_equal(p.first, *g)) {
            return p.second;
        }
    }
    return nullptr;
}

// Shared by LocateHandle and LocateHandleBuffer. For AllHandles g is not touched and may be null;
// any other type is treated as a search by protocol, so both callers refuse ByRegisterNotify and a
// null GUID before they come here.
std::vector<EFI_HANDLE> fake_firmware::impl::handles_for(fake_firmware& f, EFI_LOCATE_SEARCH_TYPE type,
                                                         const EFI_GUID* g) {
    std::vector<EFI_HANDLE> out;
    for (auto& rec : f.handles_) {
        // A record with no protocols does not count as a handle for AllHandles. With three
        // records, one of them fresh from add_handle, the result has two entries.
        if (type == AllHandles ? !rec->protocols.empty() : find_protocol(rec.get(), g) != nullptr) {
            out.push_back(rec.get());
        }
    }
    return out;
}

namespace {
using I = fake_firmware::impl;

EFI_STATUS EFIAPI s_install_protocol_interface(EFI_HANDLE* h, EFI_GUID* g, EFI_INTERFACE_TYPE t, VOID* iface) {
    return I::run(svc::InstallProtocolInterface, {u(h), u(g), t, u(iface)}, [=](fake_firmware& f) {
        if (h == nullptr || g == nullptr || t != EFI_NATIVE_INTERFACE) {
            return EFI_INVALID_PARAMETER;
        }
        // A null *h asks for a new handle. It is written to the caller's variable at once, and the
        // lookup below then finds the record just added; only a value the caller supplied can fail
        // there.
        if (*h == nullptr) {
            *h = f.add_handle();
        }
        fake_firmware::handle_record* rec = I::find_handle(f, *h);
        if (rec == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        // Refusing a GUID the handle already carries keeps at most one pair per GUID in a record,
        // which lets the lookups stop at the first match.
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
            // The old interface must match as well as the GUID; a stale old_iface ends in
            // EFI_NOT_FOUND with the pair unchanged. The swap is done in place, so the pair keeps
            // its position.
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
                // erase invalidates the iterator, so the loop must be left here. The record itself
                // stays in handles_ even when its last protocol goes: the handle can still be
                // looked up, but AllHandles no longer lists it.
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
        // The caller's pointer is cleared only when the handle is known and lacks the protocol;
        // the EFI_INVALID_PARAMETER exits above leave it as it was.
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
        // One test gathers the refusals and the return sorts them by type, so ByRegisterNotify
        // gives EFI_UNSUPPORTED even with a null size. LocateHandleBuffer checks its pointers
        // first and would answer EFI_INVALID_PARAMETER there.
        if (size == nullptr || type == ByRegisterNotify || type > ByProtocol || (type == ByProtocol && g == nullptr)) {
            return type == ByRegisterNotify ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
        }
        std::vector<EFI_HANDLE> hs = I::handles_for(f, type, g);
        if (hs.empty()) {
            return EFI_NOT_FOUND;
        }
        // LocateHandle measures in bytes, not in handles: three handles with 8-byte pointers need
        // 24.
        UINTN need = static_cast<UINTN>(hs.size() * sizeof(EFI_HANDLE));
        // The size is tested before the buffer, so a caller can pass a size of 0 and a null buffer
        // to learn how much to allocate.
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
    // The limit stops the walk through a path that has no end node. The offset is always at the
    // start of a node here.
    while (at < 0x10000) {
        if (p[at] == END_DEVICE_PATH_TYPE) {
            return at;
        }
        // The node length is little-endian and is put together from bytes because a node may start
        // at an unaligned offset. Bytes 0x04 and 0x01 give 4 + 256 = 260.
        size_t len = p[at + 2] | static_cast<size_t>(p[at + 3]) << 8;
        // A length counts the 4-byte header, so less than 4 is malformed, and a length of 0 would
        // keep the loop on the same node for ever.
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
        // The length of the caller's path also bounds the comparison below, so it is measured
        // before any handle is looked at.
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
                I::find_protocol(rec.get(), &DEVICE_PATH_PROTOCOL_GUID));
            if (path == nullptr) {
                continue;
            }
            size_t size = device_path_prefix_bytes(path);
            // A malformed path on a handle only rules out that handle. Dropping sizes above source
            // keeps memcmp within the caller's path. The test of best lets a path of size 0, an
            // end node alone, be taken as the first match, and <= leaves a tie with the earlier
            // handle.
            if (size == SIZE_MAX || size > source || (best != nullptr && size <= best_size)) {
                continue;
            }
            // With 40 bytes before the caller's end node and handles whose paths measure 12, 50
            // and 28, all but the 50 agreeing in content, 12 is taken, 50 is skipped as too long
            // and 28 replaces 12. *dp then moves on by 28. Node lengths are part of the compared
            // bytes, so the new *dp falls on the start of a node.
            if (memcmp(path, *dp, size) == 0) {
                best = rec.get();
                best_size = size;
            }
        }
        if (best == nullptr) {
            return EFI_NOT_FOUND;
        }
        // Checked only once a match exists, so a null dev with no matching handle gives
        // EFI_NOT_FOUND. Neither *dev nor *dp is written on a failure.
        if (dev == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        *dev = best;
        *dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*dp) + best_size);
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_connect_controller(EFI_HANDLE c, EFI_HANDLE* d, EFI_DEVICE_PATH_PROTOCOL* dp, BOOLEAN r) {
    // The controller is not looked up; any arguments get EFI_NOT_FOUND.
    return I::run(svc::ConnectController, {u(c), u(d), u(dp), r}, [](fake_firmware&) { return EFI_NOT_FOUND; });
}
EFI_STATUS EFIAPI s_disconnect_controller(EFI_HANDLE c, EFI_HANDLE d, EFI_HANDLE ch) {
    return I::run(svc::DisconnectController, {u(c), u(d), u(ch)}, [](fake_firmware&) { return EFI_NOT_FOUND; });
}
EFI_STATUS EFIAPI s_open_protocol(EFI_HANDLE h, EFI_GUID* g, VOID** iface, EFI_HANDLE agent, EFI_HANDLE ctl,
                                  UINT32 attrs) {
    return I::run(svc::OpenProtocol, {u(h), u(g), u(iface), u(agent), u(ctl), attrs}, [=](fake_firmware& f) {
        // A null iface is allowed only for a pure test. The attributes are compared as a whole
        // value, not as a bit within a mask.
        if (g == nullptr || (iface == nullptr && attrs != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) {
            return EFI_INVALID_PARAMETER;
        }
        fake_firmware::handle_record* rec = I::find_handle(f, h);
        if (rec == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        void* p = I::find_protocol(rec, g);
        if (p == nullptr) {
            // A test may have passed no iface, hence the guard before clearing it.
            if (iface != nullptr) {
                *iface = nullptr;
            }
            return EFI_UNSUPPORTED;
        }
        if (iface != nullptr && attrs != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
            *iface = p;
        }
        // One number covers all handles, GUIDs and agents: two successful opens and one close
        // leave 1. HandleProtocol and LocateProtocol do not touch it.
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
        // The zero test keeps the unsigned count from wrapping. The agent and controller play no
        // part in the match; they are only passed to I::run.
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
        // An empty result sets the count to 0 but leaves *buf alone, so callers must go by the
        // status before they use the buffer.
        if (hs.empty()) {
            *n = 0;
            return EFI_NOT_FOUND;
        }
        VOID* block = nullptr;
        // The array comes from the fake's own pool and becomes the caller's to free. The helper is
        // called directly with f, so no second service call is started from inside this one. On
        // failure *n and *buf stay untouched.
        EFI_STATUS st = I::allocate_pool(f, EfiBootServicesData, hs.size() * sizeof(EFI_HANDLE), &block);
        if (st != EFI_SUCCESS) {
            return st;
        }
        // The copy is measured in bytes, while *n receives the number of handles: 3 for three
        // handles, where LocateHandle would report 24 with 8-byte pointers.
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
        // The first handle added that carries the protocol wins; reg is not consulted.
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
    // The variable arguments are never read; only the handle pointer reaches I::run.
    return I::run(svc::InstallMultipleProtocolInterfaces, {u(h)}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
EFI_STATUS EFIAPI s_uninstall_multiple(EFI_HANDLE h, ...) {
    return I::run(svc::UninstallMultipleProtocolInterfaces, {u(h)},
                  [](fake_firmware&) { return EFI_UNSUPPORTED; });
}

}  // namespace

// The service functions have internal linkage, so the table filled here is the way other code gets
// to them.
void fake_firmware::impl::wire_protocol_services(fake_firmware& f) {
    f.bs_.InstallProtocolInterface = s_install_protocol_interface;
    f.bs_.ReinstallProtocolInterface = s_reinstall_protocol_interface;
    f.bs_.UninstallProtocolInterface = s_uninstall_protocol_interface;
    f.bs_.HandleProtocol = s_handle_protocol;
    f.bs_.RegisterProtocolNotify = s_register_protocol_notify;
    f.bs_.LocateHandle = s_locate_handle;
    f.bs_.LocateDevicePath = s_locate_device_path;
    f.bs_.ConnectController = s_connect_controller;
    f.bs_.DisconnectController = s_disconnect_controller;
    f.bs_.OpenProtocol = s_open_protocol;
    f.bs_.CloseProtocol = s_close_protocol;
    f.bs_.OpenProtocolInformation = s_open_protocol_information;
    f.bs_.ProtocolsPerHandle = s_protocols_per_handle;
    f.bs_.LocateHandleBuffer = s_locate_handle_buffer;
    f.bs_.LocateProtocol = s_locate_protocol;
    f.bs_.InstallMultipleProtocolInterfaces = s_install_multiple;
    f.bs_.UninstallMultipleProtocolInterfaces = s_uninstall_multiple;
}

EFI_HANDLE fake_firmware::add_handle() {
    // Each record is allocated on its own, so its address, which is the handle, stays valid when
    // the vector grows and moves its elements.
    handles_.push_back(std::make_unique<handle_record>());
    return handles_.back().get();
}

void fake_firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
    handle_record* rec = impl::find_handle(*this, handle);
    if (rec == nullptr) {
        fprintf(stderr, "fake firmware: install_protocol on an unknown handle\n");
        abort();
    }
    // Where InstallProtocolInterface refuses a GUID that is already present, this swaps the
    // interface in place. Both ways keep one pair per GUID.
    for (auto& p : rec->protocols) {
        if (efi_guid_equal(p.first, guid)) {
            p.second = interface;
            return;
        }
    }
    rec->protocols.emplace_back(guid, interface);
}

// Matches by GUID alone, with no interface to compare, and does nothing for an unknown handle or
// an absent protocol. The open count is not adjusted.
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
    // Repeats the search of find_handle because that one takes a non-const fake_firmware and this
    // member is const.
    for (auto& rec : handles_) {
        if (rec.get() == handle) {
            return impl::find_protocol(rec.get(), &guid) != nullptr;
        }
    }
    return false;
}

// Refused opens are not counted, so the value is the successful opens less the successful closes.
unsigned fake_firmware::open_protocol_count() const { return open_protocols_; }

}  // namespace fakefw
