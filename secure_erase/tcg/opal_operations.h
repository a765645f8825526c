// Opal operations on a locked self-encrypting drive: unlock the global locking range, read
// the MSID, estimate and run the revert of the Locking SP, and set SID back to the MSID.
#pragma once

#include "secure_erase/tcg/opal_transport.h"

inline constexpr UINT32 OPAL_MSID_MAX_LENGTH = 128;
inline constexpr UINT32 OPAL_DATA_REMOVAL_MECHANISMS = 6;
inline constexpr UINT32 OPAL_DATA_REMOVAL_FEATURE_SIZE = 36;

// Method operations: one exchange each inside an open session.
[[nodiscard]] TCG_LAYER_STATUS OpalGetMsidPin(OPAL_SESSION_RECORD *Session, UINT8 *Msid, UINT32 *MsidLength);
[[nodiscard]] TCG_LAYER_STATUS OpalGetActiveRemovalMechanism(OPAL_SESSION_RECORD *Session, UINT8 *Mechanism);
[[nodiscard]] TCG_LAYER_STATUS OpalSetGlobalRangeUnlocked(OPAL_SESSION_RECORD *Session, UINT8 *MethodStatus);
[[nodiscard]] TCG_LAYER_STATUS OpalRevertLockingSp(OPAL_SESSION_RECORD *Session, UINT32 TimeoutSeconds,
                                                   UINT8 *MethodStatus);
[[nodiscard]] TCG_LAYER_STATUS OpalSetSidPin(OPAL_SESSION_RECORD *Session, const UINT8 *Pin, UINT32 PinLength,
                                             UINT8 *MethodStatus);

// 0 unlocked, TcgStatusWrongType when User1 is locked out, TcgStatusFailed for another refusal.
[[nodiscard]] TCG_LAYER_STATUS OpalUnlockGlobalRange(OPAL_SESSION_RECORD *Session, const UINT8 *Password,
                                                     UINT32 PasswordLength);
// Msid holds OPAL_MSID_MAX_LENGTH bytes; a longer MSID gives TcgStatusTooLarge with its length.
[[nodiscard]] TCG_LAYER_STATUS OpalReadMsid(OPAL_SESSION_RECORD *Session, UINT8 *Msid, UINT32 *MsidLength);
[[nodiscard]] TCG_LAYER_STATUS OpalRevertDevice(OPAL_SESSION_RECORD *Session, const UINT8 *Password,
                                                UINT32 PasswordLength, BOOLEAN *PasswordFailed, const UINT8 *Msid,
                                                UINT32 MsidLength);
// Seconds the drive says its active data removal mechanism takes; 0 when it says nothing.
UINT32 OpalEstimateRevertTime(OPAL_SESSION_RECORD *Session);
// Seconds per data removal mechanism 0..5; 0 for a mechanism the drive does not support.
[[nodiscard]] TCG_LAYER_STATUS OpalReadDataRemovalTimes(OPAL_SESSION_RECORD *Session, UINT32 *Times);
// The Supported Data Removal Mechanism descriptor; Size is in/out.
[[nodiscard]] TCG_LAYER_STATUS OpalReadDataRemovalFeature(OPAL_SESSION_RECORD *Session, UINT32 *Size, UINT8 *Buffer);
