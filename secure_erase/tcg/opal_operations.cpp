// Opal unlock and revert operations.
#include "secure_erase/tcg/opal_operations.h"

#include "common/lib/base_memory.h"
#include "common/lib/secret_buffer.h"

namespace {

// Unlocks the global locking range of an Opal drive with a password, or reverts the Locking SP and
// puts SID back to the MSID. The method operations each build one command and exchange it inside a
// session the caller has open; the larger operations open and finish sessions around them, one at
// a time on the shared session record. Two results travel side by side: the layer status says
// whether the exchange worked, the method status what the drive answered. Success needs both, and
// method status variables start as Success because a failed exchange may leave them unwritten.
constexpr UINT32 kDataRemovalSupportedOffset = 6;
constexpr UINT32 kDataRemovalFormatOffset = 7;
constexpr UINT32 kDataRemovalTimesOffset = 8;
// The drive's time fields count in one of two units, chosen per mechanism by its format bit: a
// field of 5 means 10 seconds in the short unit and 600 in the long one.
constexpr UINT32 kDataRemovalShortUnit = 2;   // seconds
constexpr UINT32 kDataRemovalLongUnit = 120;  // seconds

typedef SecretBuffer<TCG_BUFFER_SIZE> TCG_EXCHANGE_BUFFER;

// Taken afresh for each command, because opening a session rewrites the record's session numbers.
TCG_COMMAND_TARGET TargetOf(const OPAL_SESSION_RECORD *Session) {
  return {Session->ComId, Session->ComIdExtension, Session->TperSessionNumber, Session->HostSessionNumber};
}

// Builds one command for the session with Build(Builder, Buffer, Target, Size) and runs it;
// Parser is left on the reply. Buffer is wiped on return (commands carry PINs, replies the
// MSID).
template <typename BUILD>
[[nodiscard]] TCG_LAYER_STATUS RunMethod(OPAL_SESSION_RECORD *Session, TCG_RESPONSE_PARSER *Parser, UINT8 *MethodStatus,
                                         UINT32 TimeoutSeconds, TCG_EXCHANGE_BUFFER &Buffer, BUILD Build) {
  TCG_COMMAND_BUILDER Builder;
  const TCG_COMMAND_TARGET Target = TargetOf(Session);
  UINT32 Size = 0;
  TCG_LAYER_STATUS Status = Build(&Builder, Buffer.Data(), &Target, &Size);
  if (Status != TcgStatusOk) return Status;
  return OpalExchangeMethod(Session, Size, Buffer.Data(), Parser, MethodStatus, TimeoutSeconds);
}

// RunMethod for a read whose reply is only of use with method status Success.
template <typename BUILD>
[[nodiscard]] TCG_LAYER_STATUS RunRead(OPAL_SESSION_RECORD *Session, TCG_RESPONSE_PARSER *Parser,
                                       TCG_EXCHANGE_BUFFER &Buffer, BUILD Build) {
  UINT8 MethodStatus = TCG_METHOD_STATUS_SUCCESS;
  TCG_LAYER_STATUS Status = RunMethod(Session, Parser, &MethodStatus, 0, Buffer, Build);
  if (Status != TcgStatusOk) return Status;
  // A refusal becomes TcgStatusFailed, so callers of RunRead have one status to test and do not
  // parse the reply of a refused read.
  return MethodStatus == TCG_METHOD_STATUS_SUCCESS ? TcgStatusOk : TcgStatusFailed;
}

// One StartSession on the Locking SP as Authority and, if it opens, the global range Set.
// MethodStatus is written only when a reply's status list is read.
[[nodiscard]] TCG_LAYER_STATUS TryUnlockAs(OPAL_SESSION_RECORD *Session, const UINT8 *Authority, const UINT8 *Password,
                                           UINT32 PasswordLength, UINT8 *MethodStatus) {
  TCG_LAYER_STATUS Status =
      OpalBeginSession(Session, gTcgUidLockingSp, PasswordLength, Password, Authority, MethodStatus);
  // A refused StartSession opens nothing, so there is no session to finish; the caller sees the
  // refusal in MethodStatus, with the layer status still Ok.
  if (Status != TcgStatusOk || *MethodStatus != TCG_METHOD_STATUS_SUCCESS) return Status;
  Status = OpalSetGlobalRangeUnlocked(Session, MethodStatus);
  (void)OpalFinishSession(Session);
  // The outcome of the Set is returned, not that of the finish, so a range that was unlocked still
  // counts if closing goes wrong.
  return Status;
}

}  // namespace

TCG_LAYER_STATUS OpalGetMsidPin(OPAL_SESSION_RECORD *Session, UINT8 *Msid, UINT32 *MsidLength) {
  if (Session == nullptr || Msid == nullptr || MsidLength == nullptr) return TcgStatusNullArgument;
  TCG_EXCHANGE_BUFFER Buffer;
  TCG_RESPONSE_PARSER Parser;
  TCG_LAYER_STATUS Status = RunRead(Session, &Parser, Buffer, TcgBuildGetMsidPin);
  if (Status != TcgStatusOk) return Status;
  const UINT8 *Pin;
  UINT32 PinLength;
  Status = TcgReadGetMsidPinReply(&Parser, &Pin, &PinLength);
  if (Status != TcgStatusOk) return Status;
  *MsidLength = PinLength;
  // The length is already stored, so a caller can learn how long an MSID was that did not fit;
  // Msid itself is then untouched.
  if (PinLength > OPAL_MSID_MAX_LENGTH) return TcgStatusTooLarge;
  CopyMem(Msid, Pin, PinLength);
  return TcgStatusOk;
}

TCG_LAYER_STATUS OpalGetActiveRemovalMechanism(OPAL_SESSION_RECORD *Session, UINT8 *Mechanism) {
  if (Session == nullptr || Mechanism == nullptr) return TcgStatusNullArgument;
  TCG_EXCHANGE_BUFFER Buffer;
  TCG_RESPONSE_PARSER Parser;
  TCG_LAYER_STATUS Status = RunRead(Session, &Parser, Buffer, TcgBuildGetActiveRemovalMechanism);
  if (Status == TcgStatusOk) Status = TcgReadGetActiveRemovalMechanismReply(&Parser, Mechanism);
  return Status;
}

TCG_LAYER_STATUS OpalSetGlobalRangeUnlocked(OPAL_SESSION_RECORD *Session, UINT8 *MethodStatus) {
  if (Session == nullptr || MethodStatus == nullptr) return TcgStatusNullArgument;
  TCG_EXCHANGE_BUFFER Buffer;
  TCG_RESPONSE_PARSER Parser;
  return RunMethod(Session, &Parser, MethodStatus, 0, Buffer, TcgBuildUnlockGlobalRange);
}

// TimeoutSeconds stretches the wait for the reply, as a revert can take the drive a long time; 0
// keeps the default poll limit.
TCG_LAYER_STATUS OpalRevertLockingSp(OPAL_SESSION_RECORD *Session, UINT32 TimeoutSeconds, UINT8 *MethodStatus) {
  if (Session == nullptr || MethodStatus == nullptr) return TcgStatusNullArgument;
  TCG_EXCHANGE_BUFFER Buffer;
  TCG_RESPONSE_PARSER Parser;
  return RunMethod(Session, &Parser, MethodStatus, TimeoutSeconds, Buffer, TcgBuildRevertSp);
}

TCG_LAYER_STATUS OpalSetSidPin(OPAL_SESSION_RECORD *Session, const UINT8 *Pin, UINT32 PinLength, UINT8 *MethodStatus) {
  if (Session == nullptr || Pin == nullptr || MethodStatus == nullptr) return TcgStatusNullArgument;
  TCG_EXCHANGE_BUFFER Buffer;
  TCG_RESPONSE_PARSER Parser;
  // The other builders fit RunMethod's call directly; this one needs the PIN as well, so a lambda
  // carries it along.
  return RunMethod(Session, &Parser, MethodStatus, 0, Buffer,
                   [&](TCG_COMMAND_BUILDER *Builder, UINT8 *Command, const TCG_COMMAND_TARGET *Target, UINT32 *Size) {
                     return TcgBuildSetSidPin(Builder, Command, Target, Pin, PinLength, Size);
                   });
}

// Tries the password as Admin1 and then as User1, each in its own session. Any Admin1 failure,
// refusal or transport error, leads to the User1 attempt.
TCG_LAYER_STATUS OpalUnlockGlobalRange(OPAL_SESSION_RECORD *Session, const UINT8 *Password, UINT32 PasswordLength) {
  if (Session == nullptr || Password == nullptr) return TcgStatusNullArgument;
  UINT8 MethodStatus = TCG_METHOD_STATUS_SUCCESS;
  TCG_LAYER_STATUS Status = TryUnlockAs(Session, gTcgUidAdmin1, Password, PasswordLength, &MethodStatus);
  if (Status == TcgStatusOk && MethodStatus == TCG_METHOD_STATUS_SUCCESS) return TcgStatusOk;

  // The User1 outcome alone decides: a status left over from the Admin1 attempt would hide
  // a transport failure of this one.
  MethodStatus = TCG_METHOD_STATUS_SUCCESS;
  Status = TryUnlockAs(Session, gTcgUidUser1, Password, PasswordLength, &MethodStatus);
  // The drive's answer is tested before the layer status, so a lockout is told apart from other
  // refusals; if the answer is still Success, the layer status passes through, transport failures
  // included.
  if (MethodStatus == TCG_METHOD_STATUS_AUTHORITY_LOCKED_OUT) return TcgStatusWrongType;
  if (MethodStatus != TCG_METHOD_STATUS_SUCCESS) return TcgStatusFailed;
  return Status;
}

TCG_LAYER_STATUS OpalReadMsid(OPAL_SESSION_RECORD *Session, UINT8 *Msid, UINT32 *MsidLength) {
  if (Session == nullptr || Msid == nullptr || MsidLength == nullptr) return TcgStatusNullArgument;
  UINT8 MethodStatus = TCG_METHOD_STATUS_SUCCESS;
  // Opened without a challenge or an authority, so the MSID can be read before any password is
  // known.
  TCG_LAYER_STATUS Status = OpalBeginSession(Session, gTcgUidAdminSp, 0, nullptr, nullptr, &MethodStatus);
  if (Status != TcgStatusOk) return Status;
  if (MethodStatus != TCG_METHOD_STATUS_SUCCESS) return TcgStatusFailed;
  Status = OpalGetMsidPin(Session, Msid, MsidLength);
  (void)OpalFinishSession(Session);
  return Status;
}

TCG_LAYER_STATUS OpalReadDataRemovalFeature(OPAL_SESSION_RECORD *Session, UINT32 *Size, UINT8 *Buffer) {
  if (Session == nullptr || Size == nullptr || Buffer == nullptr) return TcgStatusNullArgument;
  UINT8 Level0[TCG_BUFFER_SIZE];
  if (OpalReceiveLevel0Discovery(Session, Level0) != TcgStatusOk) return TcgStatusFailed;
  UINT32 DescriptorSize;
  const UINT8 *Descriptor = TcgFindDiscoveryFeature(Level0, TCG_FEATURE_DATA_REMOVAL, &DescriptorSize);
  // A drive without the descriptor is no error: Size and Buffer keep what the caller put there, so
  // the caller must preset them to tell the cases apart.
  if (Descriptor == nullptr) return TcgStatusOk;
  UINT32 Given = *Size;
  *Size = DescriptorSize;
  if (DescriptorSize > Given) return TcgStatusTooLarge;
  CopyMem(Buffer, Descriptor, DescriptorSize);
  return TcgStatusOk;
}

TCG_LAYER_STATUS OpalReadDataRemovalTimes(OPAL_SESSION_RECORD *Session, UINT32 *Times) {
  if (Session == nullptr || Times == nullptr) return TcgStatusNullArgument;
  UINT8 Descriptor[OPAL_DATA_REMOVAL_FEATURE_SIZE];
  // Zeros stand in for a missing descriptor: no supported bit is then set and every time comes out
  // as 0.
  ZeroMem(Descriptor, sizeof(Descriptor));
  UINT32 Size = sizeof(Descriptor);
  if (OpalReadDataRemovalFeature(Session, &Size, Descriptor) != TcgStatusOk) return TcgStatusFailed;
  UINT8 Supported = Descriptor[kDataRemovalSupportedOffset];
  UINT8 Formats = Descriptor[kDataRemovalFormatOffset];
  for (UINT32 Index = 0; Index < OPAL_DATA_REMOVAL_MECHANISMS; ++Index) {
    // Each mechanism has two big-endian bytes, so mechanism 2 is at bytes 12 and 13 and mechanism
    // 5 at 18 and 19.
    UINT32 Time = TcgReadBe16(Descriptor + kDataRemovalTimesOffset + 2 * Index);
    UINT32 Unit = (Formats & (1u << Index)) != 0 ? kDataRemovalLongUnit : kDataRemovalShortUnit;
    Times[Index] = (Supported & (1u << Index)) != 0 ? Time * Unit : 0;
  }
  return TcgStatusOk;
}

// Reads the MSID in one session, then signs in with it in a second one to ask which mechanism is
// active. A failure at any step gives 0, which makes the revert wait for the default poll limit
// instead of failing.
UINT32 OpalEstimateRevertTime(OPAL_SESSION_RECORD *Session) {
  if (Session == nullptr) return 0;
  UINT32 Attributes = 0;
  UINT16 BaseComId = 0;
  if (OpalQueryDiskAttributes(Session, &Attributes, &BaseComId) != TcgStatusOk ||
      (Attributes & OPAL_ATTRIBUTE_DATA_REMOVAL) == 0) {
    return 0;
  }
  SecretBuffer<OPAL_MSID_MAX_LENGTH> Msid;
  UINT32 MsidLength = 0;
  if (OpalReadMsid(Session, Msid.Data(), &MsidLength) != TcgStatusOk) return 0;
  UINT32 Times[OPAL_DATA_REMOVAL_MECHANISMS];
  if (OpalReadDataRemovalTimes(Session, Times) != TcgStatusOk) return 0;

  UINT8 MethodStatus = TCG_METHOD_STATUS_SUCCESS;
  if (OpalBeginSession(Session, gTcgUidAdminSp, MsidLength, Msid.Data(), gTcgUidAnybody, &MethodStatus) !=
          TcgStatusOk ||
      MethodStatus != TCG_METHOD_STATUS_SUCCESS) {
    return 0;
  }
  UINT8 Mechanism = 0;
  TCG_LAYER_STATUS Status = OpalGetActiveRemovalMechanism(Session, &Mechanism);
  (void)OpalFinishSession(Session);
  if (Status != TcgStatusOk) return 0;
  return Times[Mechanism];
}

// Reverts the Locking SP as Admin1, then signs in to the Admin SP as SID with the same password
// and sets the SID PIN to the MSID. The password must therefore be valid for both authorities for
// the whole flow to succeed.
TCG_LAYER_STATUS OpalRevertDevice(OPAL_SESSION_RECORD *Session, const UINT8 *Password, UINT32 PasswordLength,
                                  BOOLEAN *PasswordFailed, const UINT8 *Msid, UINT32 MsidLength) {
  if (Session == nullptr || Password == nullptr || PasswordFailed == nullptr || Msid == nullptr) {
    return TcgStatusNullArgument;
  }
  // Estimated before the Admin1 session opens, because the estimate opens and finishes sessions on
  // this same record.
  UINT32 Timeout = OpalEstimateRevertTime(Session);

  UINT8 MethodStatus = TCG_METHOD_STATUS_SUCCESS;
  TCG_LAYER_STATUS Status =
      OpalBeginSession(Session, gTcgUidLockingSp, PasswordLength, Password, gTcgUidAdmin1, &MethodStatus);
  // PasswordFailed becomes TRUE for any failure to open this session, a transport error included;
  // later failures leave it FALSE.
  if (Status != TcgStatusOk || MethodStatus != TCG_METHOD_STATUS_SUCCESS) {
    *PasswordFailed = TRUE;
    return MethodStatus != TCG_METHOD_STATUS_SUCCESS ? TcgStatusFailed : Status;
  }
  *PasswordFailed = FALSE;

  // After a successful RevertSP the drive has closed the session itself.
  UINT8 RevertStatus = TCG_METHOD_STATUS_SUCCESS;
  Status = OpalRevertLockingSp(Session, Timeout, &RevertStatus);
  if (Status != TcgStatusOk || RevertStatus != TCG_METHOD_STATUS_SUCCESS) (void)OpalFinishSession(Session);

  TCG_LAYER_STATUS Result;
  MethodStatus = TCG_METHOD_STATUS_SUCCESS;
  // SID gets this attempt even when the drive refused RevertSP; the refusal is folded into Result
  // at the end.
  Status = OpalBeginSession(Session, gTcgUidAdminSp, PasswordLength, Password, gTcgUidSid, &MethodStatus);
  if (Status == TcgStatusOk && MethodStatus == TCG_METHOD_STATUS_SUCCESS) {
    UINT8 SetStatus = TCG_METHOD_STATUS_SUCCESS;
    Result = OpalSetSidPin(Session, Msid, MsidLength, &SetStatus);
    (void)OpalFinishSession(Session);
    if (Result == TcgStatusOk && SetStatus != TCG_METHOD_STATUS_SUCCESS) Result = TcgStatusFailed;
  } else {
    Result = MethodStatus != TCG_METHOD_STATUS_SUCCESS ? TcgStatusFailed : Status;
  }
  // A RevertSP the drive refused fails the revert whatever the SID part gave.
  if (RevertStatus != TCG_METHOD_STATUS_SUCCESS) Result = TcgStatusFailed;
  return Result;
}
