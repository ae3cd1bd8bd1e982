// A TCG2 protocol for the TPM tests, installed on its own handle of the fake
// firmware: GetEventLog answers per log format as the case sets it up, and
// HashLogExtendEvent records its arguments as a firmware built from the
// published prototype receives them on 32-bit ARM (read word by word from the
// registers and stack slots), with a copy of the event record it was handed.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "fake_firmware.h"

class fake_tcg2 {
public:
    struct log_answer {
        EFI_STATUS status = EFI_INVALID_PARAMETER;  // the format is not offered
        uint64_t location = 0;
        uint64_t last_entry = 0;
        bool truncated = false;
    };
    struct hash_call {
        uint64_t flags;
        uint64_t data;
        uint64_t length;
        std::vector<uint8_t> event;  // Size bytes from the record's start
        uintptr_t event_address;
    };

    explicit fake_tcg2(fakefw::fake_firmware& fw) {
        protocol_.GetCapability = unused;
        protocol_.GetEventLog = get_event_log;
        // Entered with the registers and stack slots the firmware's own
        // prototype gives them, not through the stub's declaration.
        protocol_.HashLogExtendEvent = reinterpret_cast<EFI_TCG2_HASH_LOG_EXTEND_EVENT>(
            reinterpret_cast<void (*)()>(hash_log_extend_event_words));
        protocol_.SubmitCommand = unused;
        protocol_.GetActivePcrBanks = unused;
        protocol_.SetActivePcrBanks = unused;
        protocol_.GetResultOfSetActivePcrBanks = unused;
        active_ = this;
        const EFI_GUID guid = EFI_TCG2_PROTOCOL_GUID;
        fw.install_protocol(fw.add_handle(), guid, &protocol_);
    }
    ~fake_tcg2() { active_ = nullptr; }
    fake_tcg2(const fake_tcg2&) = delete;
    fake_tcg2& operator=(const fake_tcg2&) = delete;

    log_answer tcg_1_2;
    log_answer tcg_2;
    EFI_STATUS hash_status = EFI_SUCCESS;
    std::vector<uint32_t> formats_asked;
    std::vector<hash_call> hashes;
    unsigned wrong_this = 0;

private:
    static EFI_STATUS unused() { return EFI_UNSUPPORTED; }

    static EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL* self, UINT32 format, EFI_PHYSICAL_ADDRESS* location,
                                    EFI_PHYSICAL_ADDRESS* last, BOOLEAN* truncated) {
        fake_tcg2& t = *active_;
        if (self != &t.protocol_) ++t.wrong_this;
        t.formats_asked.push_back(format);
        const log_answer* a = format == 1 ? &t.tcg_1_2 : format == 2 ? &t.tcg_2 : nullptr;
        if (a == nullptr || location == nullptr || last == nullptr || truncated == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        if (a->status == EFI_SUCCESS) {
            *location = a->location;
            *last = a->last_entry;
            *truncated = a->truncated ? 1 : 0;
        }
        return a->status;
    }

    // HashLogExtendEvent(This, UINT64 Flags, UINT64 DataToHash, UINT64
    // DataToHashLen, EFI_TCG2_EVENT*) as 32-bit ARM passes it: This in r0, r1
    // unused, Flags in r2:r3, then on the stack DataToHash, DataToHashLen
    // (low word first, 8-byte aligned) and the event pointer.
    static uint32_t hash_log_extend_event_words(uint32_t self, uint32_t r1, uint32_t flags_lo, uint32_t flags_hi,
                                                uint32_t data_lo, uint32_t data_hi, uint32_t length_lo,
                                                uint32_t length_hi, uint32_t event) {
        (void)r1;
        return static_cast<uint32_t>(hash_log_extend_event(
            reinterpret_cast<EFI_TCG2_PROTOCOL*>(static_cast<uintptr_t>(self)),
            static_cast<uint64_t>(flags_hi) << 32 | flags_lo, static_cast<uint64_t>(data_hi) << 32 | data_lo,
            static_cast<uint64_t>(length_hi) << 32 | length_lo,
            reinterpret_cast<void*>(static_cast<uintptr_t>(event))));
    }

    static EFI_STATUS hash_log_extend_event(EFI_TCG2_PROTOCOL* self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                            UINT64 length, void* event) {
        fake_tcg2& t = *active_;
        if (self != &t.protocol_) ++t.wrong_this;
        hash_call c{flags, data, length, {}, reinterpret_cast<uintptr_t>(event)};
        if (event != nullptr) {
            const uint8_t* p = static_cast<const uint8_t*>(event);
            uint32_t size = static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
            if (size <= 4096) c.event.assign(p, p + size);
        }
        t.hashes.push_back(c);
        return t.hash_status;
    }

    EFI_TCG2_PROTOCOL protocol_{};
    static inline fake_tcg2* active_ = nullptr;
};
