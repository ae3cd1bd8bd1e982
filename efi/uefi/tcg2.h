// The TCG2 protocol (TPM 2.0 measurements and event log) and the firmware's
// table of events logged after the log was handed out. On 32-bit ARM the
// 64-bit arguments travel in even register pairs or 8-byte aligned stack
// slots, which the compiler arranges from these prototypes.
#pragma once

#include "base.h"

struct EFI_TCG2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL* This, UINT32 EventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS* EventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                                   BOOLEAN* EventLogTruncated);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL* This, UINT64 Flags,
                                                           EFI_PHYSICAL_ADDRESS DataToHash,
                                                           UINT64 DataToHashLen, void* EfiTcgEvent);
typedef EFI_STATUS(EFIAPI* EFI_TCG2_UNUSED_SERVICE)();

// Seven services; the stub calls the second and third.
struct EFI_TCG2_PROTOCOL {
    EFI_TCG2_UNUSED_SERVICE GetCapability;
    EFI_TCG2_GET_EVENT_LOG GetEventLog;
    EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
    EFI_TCG2_UNUSED_SERVICE SubmitCommand;
    EFI_TCG2_UNUSED_SERVICE GetActivePcrBanks;
    EFI_TCG2_UNUSED_SERVICE SetActivePcrBanks;
    EFI_TCG2_UNUSED_SERVICE GetResultOfSetActivePcrBanks;
};

// 607f766c-7455-42be-930b-e4d76db2720f
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
// 1e2ed096-30e2-4254-bd89-863bbef82325: the events the firmware logged after
// the log was first read.
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
