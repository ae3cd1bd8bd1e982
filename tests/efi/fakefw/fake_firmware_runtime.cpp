// The fake firmware's runtime services: time, the virtual address map and
// variables; the rest refuse.
#include "fake_firmware_internal.h"

#include <string.h>

#include <string>
#include <vector>

namespace fakefw {

namespace {

// Holds the variables in a map keyed by name and by the GUID's raw bytes, which guid_key copies
// with an explicit length so that zero bytes inside survive. GetVariable, SetVariable and the
// public members at the end share that map, so what one side stores the other reads.
// SetVirtualAddressMap records its call and applies nothing, and depends on exited_ being set
// first. wire_runtime_services publishes the functions in the runtime table.
std::string guid_key(const EFI_GUID* g) { return std::string(reinterpret_cast<const char*>(g), sizeof(EFI_GUID)); }

using I = fake_firmware::impl;

EFI_STATUS EFIAPI s_get_time(EFI_TIME* t, EFI_TIME_CAPABILITIES* cap) {
    // The time returned is a constant and does not follow the virtual clock, so a Stall between
    // two calls leaves both answers equal.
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
        // Calling too early is noted as a violation as well as refused; the other refusals below
        // only return a status.
        if (!f.exited_) {
            f.add_violation("SetVirtualAddressMap before ExitBootServices");
            return EFI_UNSUPPORTED;
        }
        // A recorded call marks the map as set, so just one can succeed. An attempt with bad
        // arguments records nothing and does not use up that one chance.
        if (!f.vmap_calls_.empty()) {
            return EFI_UNSUPPORTED;
        }
        if (map == nullptr || ds == 0 || ver != EFI_MEMORY_DESCRIPTOR_VERSION) {
            return EFI_INVALID_PARAMETER;
        }
        const uint8_t* p = reinterpret_cast<const uint8_t*>(map);
        // The map's bytes are copied, so the record stays intact if the caller later changes or
        // reuses its buffer. The descriptor size is kept beside them because it sets the stride
        // for reading the entries back.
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
        // For a variable of 5 bytes, a call with *size 0 gets EFI_BUFFER_TOO_SMALL and *size 5,
        // even with null data, since the pointer is checked only afterwards. The attributes are
        // not written on this path.
        if (*size < len) {
            *size = len;
            return EFI_BUFFER_TOO_SMALL;
        }
        // Null data is acceptable for an empty variable. Such a variable can come only from the
        // set_variable member, as the service treats size 0 as a deletion.
        if (data == nullptr && len != 0) {
            return EFI_INVALID_PARAMETER;
        }
        // Skips the copy for an empty variable, where data may be null and memcpy must not be
        // given a null pointer.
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
        // Null data passes when size is 0, because a deletion carries no data. An empty name is
        // refused before the key is built.
        if (name == nullptr || g == nullptr || *name == 0 || (size != 0 && data == nullptr)) {
            return EFI_INVALID_PARAMETER;
        }
        auto key = std::make_pair(read_u16(name), guid_key(g));
        // Either a zero size or zero attributes deletes, even if the other is set. Deleting a
        // variable that does not exist gives EFI_NOT_FOUND.
        if (size == 0 || attrs == 0) {
            return f.variables_.erase(key) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
        }
        const uint8_t* p = static_cast<const uint8_t*>(data);
        // Replaces the old attributes and data together. The bytes are copied, so the caller keeps
        // its buffer.
        f.variables_[key] = fake_firmware::variable{attrs, std::vector<uint8_t>(p, p + size)};
        return EFI_SUCCESS;
    });
}
EFI_STATUS EFIAPI s_get_next_high_monotonic_count(UINT32* c) {
    return I::run(svc::GetNextHighMonotonicCount, {u(c)}, [](fake_firmware&) { return EFI_UNSUPPORTED; });
}
VOID EFIAPI s_reset_system(EFI_RESET_TYPE t, EFI_STATUS st, UINTN size, VOID* data) {
    // Nothing is reset; the lambda only leaves a violation as the trace of the call.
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

#if defined(__arm__)
// The scatter list's address in r2:r3 (see fake_firmware_internal.h).
EFI_STATUS w_update_capsule(uint32_t headers, uint32_t count, uint32_t list_low, uint32_t list_high) {
    return s_update_capsule(reinterpret_cast<EFI_CAPSULE_HEADER**>(headers), count, pair(list_low, list_high));
}
#endif

}  // namespace

void fake_firmware::impl::wire_runtime_services(fake_firmware& f) {
    f.rt_.GetTime = s_get_time;
    f.rt_.SetTime = s_set_time;
    f.rt_.GetWakeupTime = s_get_wakeup_time;
    f.rt_.SetWakeupTime = s_set_wakeup_time;
    f.rt_.SetVirtualAddressMap = s_set_virtual_address_map;
    f.rt_.ConvertPointer = s_convert_pointer;
    f.rt_.GetVariable = s_get_variable;
    f.rt_.GetNextVariableName = s_get_next_variable_name;
    f.rt_.SetVariable = s_set_variable;
    f.rt_.GetNextHighMonotonicCount = s_get_next_high_monotonic_count;
    f.rt_.ResetSystem = s_reset_system;
    f.rt_.UpdateCapsule = s_update_capsule;
    f.rt_.QueryCapsuleCapabilities = s_query_capsule_capabilities;
    f.rt_.QueryVariableInfo = s_query_variable_info;
#if defined(__arm__)
    // Must come after the plain assignment above, or that one would overwrite the wrapper that
    // joins the address from its two registers.
    f.rt_.UpdateCapsule = as_service<EFI_UPDATE_CAPSULE>(w_update_capsule);
#endif
}

void fake_firmware::set_variable(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                                 const std::vector<uint8_t>& data) {
    // Stores without the checks of the service: empty data or zero attributes create or overwrite
    // an entry here, where SetVariable would delete it.
    variables_[{name, guid_key(&guid)}] = variable{attributes, data};
}

bool fake_firmware::get_variable(const std::u16string& name, const EFI_GUID& guid, std::vector<uint8_t>* data) const {
    auto it = variables_.find({name, guid_key(&guid)});
    if (it == variables_.end()) {
        return false;
    }
    // A null data pointer turns the call into a test for existence. On a miss *data keeps its old
    // contents.
    if (data != nullptr) {
        *data = it->second.data;
    }
    return true;
}

}  // namespace fakefw
