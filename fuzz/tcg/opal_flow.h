// The Opal calls that a locked drive's revert makes, in order: discovery, the Locking feature,
// unlock, MSID, revert. Shared by the Opal fuzz target and the seed writer, so that the seeds
// are the replies to exactly the calls the target makes.
#pragma once

#include "secure_erase/tcg/opal_operations.h"

// The password the drive is locked with.
inline constexpr UINT8 kOpalFlowPassword[] = {'p', 'a', 's', 's'};

// Runs every call whatever the earlier ones gave; true when all succeeded. A non-zero ComId
// is used in place of the base ComID that discovery returns.
inline bool RunOpalRevertFlow(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *protocol, UINT16 comId) {
  OPAL_SESSION_RECORD session = {};
  session.SecurityCommand = protocol;
  UINT32 attributes = 0;
  UINT16 baseComId = 0;
  bool ok = OpalQueryDiskAttributes(&session, &attributes, &baseComId) == TcgStatusOk;
  session.ComId = comId != 0 ? comId : baseComId;
  UINT8 locking[OPAL_LOCKING_FEATURE_SIZE];
  ok = OpalQueryLockingFeature(&session, locking) == TcgStatusOk && ok;
  ok = OpalUnlockGlobalRange(&session, kOpalFlowPassword, sizeof(kOpalFlowPassword)) == TcgStatusOk && ok;
  UINT8 msid[OPAL_MSID_MAX_LENGTH];
  UINT32 msidLength = 0;
  if (OpalReadMsid(&session, msid, &msidLength) != TcgStatusOk) {
    msidLength = 0;
    ok = false;
  }
  BOOLEAN failed = FALSE;
  ok = OpalRevertDevice(&session, kOpalFlowPassword, sizeof(kOpalFlowPassword), &failed, msid, msidLength) ==
           TcgStatusOk &&
       ok;
  return ok;
}
