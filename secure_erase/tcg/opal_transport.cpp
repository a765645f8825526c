// Opal transport and discovery.
#include "secure_erase/tcg/opal_transport.h"

#include "common/lib/base_memory.h"
#include "common/lib/secret_buffer.h"
#include "common/lib/timer_lib.h"

namespace {

// Descriptor sizes (with the 4-byte header) from which a field may be read.
constexpr UINT32 kSscDescriptorMinSize = 20;
constexpr UINT32 kOpalV100ComidMinSize = 8;
constexpr UINT32 kLockingDescriptorMinSize = 16;
constexpr UINT32 kBlockSidDescriptorMinSize = 16;
constexpr UINT32 kDataRemovalDescriptorMinSize = 36;

// Bit 3 of byte 4, the first byte after the locking descriptor's 4-byte header.
constexpr UINT8 kLockingMediaEncryption = 0x08;

// ComIDs are kept in host order and swapped just for the storage security calls: 0x0102 goes out
// as 0x0201. The left shift is done in int, so the cast is needed to drop the bits above 16.
UINT16 SwapComId(UINT16 ComId) {
  return static_cast<UINT16>((ComId >> 8) | (ComId << 8));
}

// Both header fields are big-endian and must match the session's, so a reply for another ComID or
// extension is not taken as the answer to this command.
BOOLEAN ReplyIsFor(const TCG_RESPONSE_PARSER *Parser, UINT16 ComId, UINT16 ComIdExtension) {
  return TcgReadBe16(Parser->ComPacket->ComId) == ComId &&
         TcgReadBe16(Parser->ComPacket->ComIdExtension) == ComIdExtension;
}

// Takes the base ComID and the two C_PIN_SID bits from an SSC descriptor.
void TakeSscDescriptor(const UINT8 *Descriptor, UINT32 *Attributes, UINT16 *BaseComId) {
  *BaseComId = TcgReadBe16(Descriptor + 4);
  // Bytes 13 and 14 tell how the SID PIN relates to the MSID, initially and after a revert; 0
  // means it equals the MSID. Callers check for at least 20 bytes first.
  if (Descriptor[13] == 0) *Attributes |= OPAL_ATTRIBUTE_INITIAL_SID_IS_MSID;
  if (Descriptor[14] == 0) *Attributes |= OPAL_ATTRIBUTE_SID_REVERTS_TO_MSID;
}

}  // namespace

// Buffer must be TCG_BUFFER_SIZE bytes long whatever CommandSize is, since the zero padding up to
// a full transfer is written into it.
TCG_LAYER_STATUS TcgSecuritySend(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Protocol, UINT32 MediaId, UINT16 ComId,
                                 UINT32 CommandSize, UINT8 *Buffer) {
  if (Protocol == nullptr || Buffer == nullptr) return TcgStatusNullArgument;
  // Rounds up to whole buffers: 1 byte up to TCG_BUFFER_SIZE gives one buffer, a byte more gives
  // two and is refused. The 64-bit sum keeps a size near the top of UINT32 from wrapping to a
  // small one.
  UINT64 Extended = (static_cast<UINT64>(CommandSize) + TCG_BUFFER_SIZE - 1) / TCG_BUFFER_SIZE * TCG_BUFFER_SIZE;
  if (Extended > TCG_BUFFER_SIZE) return TcgStatusTooLarge;
  ZeroMem(Buffer + CommandSize, static_cast<UINTN>(Extended - CommandSize));
  EFI_STATUS Status = Protocol->SendData(Protocol, MediaId, TCG_COMMAND_TIMEOUT, TCG_SECURITY_PROTOCOL_1,
                                         SwapComId(ComId), static_cast<UINTN>(Extended), Buffer);
  return Status == EFI_SUCCESS ? TcgStatusOk : TcgStatusFailed;
}

// Polls until a whole reply is in Buffer, which must hold TCG_BUFFER_SIZE bytes. A failed receive
// ends the wait at once; only an empty or partial reply is asked for again.
TCG_LAYER_STATUS TcgSecurityReceive(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *Protocol, UINT32 MediaId,
                                    UINT8 SecurityProtocol, UINT16 ComId, UINT8 *Buffer, UINT32 TimeoutSeconds) {
  if (Protocol == nullptr || Buffer == nullptr) return TcgStatusNullArgument;
  // The default limit is a floor: a timeout of 0, or one it already covers, changes nothing, and
  // only a longer one raises the count. The product is taken in 64 bits so that a long timeout
  // cannot wrap.
  UINT64 PollLimit = TimeoutSeconds > TCG_DEFAULT_POLL_LIMIT / TCG_POLLS_PER_SECOND
                         ? static_cast<UINT64>(TimeoutSeconds) * TCG_POLLS_PER_SECOND
                         : TCG_DEFAULT_POLL_LIMIT;
  const TCG_COM_PACKET_HEADER *Header = reinterpret_cast<const TCG_COM_PACKET_HEADER *>(Buffer);
  for (UINT64 Poll = 0; Poll < PollLimit; ++Poll) {
    // Cleared before each receive, so that a short transfer cannot leave lengths from the previous
    // poll for the test below.
    ZeroMem(Buffer, TCG_BUFFER_SIZE);
    UINTN Transferred = 0;
    EFI_STATUS Status = Protocol->ReceiveData(Protocol, MediaId, TCG_COMMAND_TIMEOUT, SecurityProtocol,
                                              SwapComId(ComId), TCG_BUFFER_SIZE, Buffer, &Transferred);
    if (Status != EFI_SUCCESS) return TcgStatusFailed;
    // Only method replies come in parts; the lists and Level 0 Discovery are whole at once.
    if (SecurityProtocol != TCG_SECURITY_PROTOCOL_1 || ComId == TCG_LEVEL0_COMID) return TcgStatusOk;
    // Length 0 means no reply is ready yet, and a non-zero OutstandingData that more is to come;
    // polling goes on in both cases.
    if (TcgReadBe32(Header->Length) != 0 && TcgReadBe32(Header->OutstandingData) == 0) return TcgStatusOk;
    (void)MicroSecondDelay(TCG_POLL_INTERVAL_US);
  }
  return TcgStatusFailed;
}

// One round trip: the command in Buffer is sent, the reply overwrites it, and Parser is set on
// that reply, so Buffer must outlive the use of Parser. TcgStatusOk means the drive's status list
// was read, not that the drive agreed; MethodStatus holds its answer.
TCG_LAYER_STATUS OpalExchangeMethod(OPAL_SESSION_RECORD *Session, UINT32 CommandSize, UINT8 *Buffer,
                                    TCG_RESPONSE_PARSER *Parser, UINT8 *MethodStatus, UINT32 TimeoutSeconds) {
  if (Session == nullptr || MethodStatus == nullptr || Buffer == nullptr || Parser == nullptr) {
    return TcgStatusNullArgument;
  }
  TCG_LAYER_STATUS Status =
      TcgSecuritySend(Session->SecurityCommand, Session->MediaId, Session->ComId, CommandSize, Buffer);
  if (Status != TcgStatusOk) return Status;
  Status = TcgSecurityReceive(Session->SecurityCommand, Session->MediaId, TCG_SECURITY_PROTOCOL_1, Session->ComId,
                              Buffer, TimeoutSeconds);
  if (Status != TcgStatusOk) return Status;
  Status = TcgParserInit(Parser, Buffer);
  if (Status != TcgStatusOk) return Status;
  if (!ReplyIsFor(Parser, Session->ComId, Session->ComIdExtension)) return TcgStatusFailed;
  return TcgReadMethodStatus(Parser, MethodStatus);
}

// Opens a session on SpUid and stores the drive's session number, which later commands of the
// session carry. A refusal returns TcgStatusOk with a MethodStatus other than Success, so callers
// must test both before they use or finish the session.
TCG_LAYER_STATUS OpalBeginSession(OPAL_SESSION_RECORD *Session, const UINT8 *SpUid, UINT32 ChallengeLength,
                                  const UINT8 *Challenge, const UINT8 *SigningAuthority, UINT8 *MethodStatus) {
  if (Session == nullptr || MethodStatus == nullptr || SpUid == nullptr) return TcgStatusNullArgument;
  // OpalExchangeMethod compares the reply's extension with this field, so it must be set before
  // the exchange.
  Session->ComIdExtension = 0;
  Session->HostSessionNumber = 1;

  // The command carries the challenge (a password or the MSID): wiped on return.
  SecretBuffer<TCG_BUFFER_SIZE> Buffer;
  TCG_COMMAND_BUILDER Builder;
  TCG_RESPONSE_PARSER Parser;
  UINT32 Size = 0;
  TCG_LAYER_STATUS Status = TcgBuildStartSession(&Builder, Buffer.Data(), Session->ComId, SpUid, ChallengeLength,
                                                 ChallengeLength > 0 ? Challenge : nullptr, SigningAuthority, &Size);
  if (Status != TcgStatusOk) return Status;
  Status = OpalExchangeMethod(Session, Size, Buffer.Data(), &Parser, MethodStatus, 0);
  if (Status != TcgStatusOk || *MethodStatus != TCG_METHOD_STATUS_SUCCESS) return Status;

  if (TcgReadSyncSessionReply(&Parser, Session->ComId, &Session->TperSessionNumber) != TcgStatusOk) {
    (void)OpalFinishSession(Session);
    return TcgStatusFailed;
  }
  return TcgStatusOk;
}

// Stops at the first step that fails and returns its status. The record keeps its session numbers,
// so nothing in it shows that the session is closed.
TCG_LAYER_STATUS OpalFinishSession(OPAL_SESSION_RECORD *Session) {
  if (Session == nullptr) return TcgStatusNullArgument;
  UINT8 Buffer[TCG_BUFFER_SIZE];
  TCG_COMMAND_BUILDER Builder;
  TCG_RESPONSE_PARSER Parser;
  const TCG_COMMAND_TARGET Target = {Session->ComId, Session->ComIdExtension, Session->TperSessionNumber,
                                     Session->HostSessionNumber};
  UINT32 Size = 0;
  TCG_LAYER_STATUS Status = TcgBuildEndOfSession(&Builder, Buffer, &Target, &Size);
  if (Status == TcgStatusOk) {
    Status = TcgSecuritySend(Session->SecurityCommand, Session->MediaId, Session->ComId, Size, Buffer);
  }
  if (Status == TcgStatusOk) {
    Status = TcgSecurityReceive(Session->SecurityCommand, Session->MediaId, TCG_SECURITY_PROTOCOL_1, Session->ComId,
                                Buffer, 0);
  }
  if (Status == TcgStatusOk) Status = TcgParserInit(&Parser, Buffer);
  if (Status == TcgStatusOk) Status = TcgReadEndOfSessionReply(&Parser, Session->ComId, Session->ComIdExtension);
  return Status;
}

// Discovery uses its own fixed ComID rather than the session's, so it needs no open session.
TCG_LAYER_STATUS OpalReceiveLevel0Discovery(OPAL_SESSION_RECORD *Session, UINT8 *Buffer) {
  if (Session == nullptr || Buffer == nullptr) return TcgStatusNullArgument;
  ZeroMem(Buffer, TCG_BUFFER_SIZE);
  if (TcgSecurityReceive(Session->SecurityCommand, Session->MediaId, TCG_SECURITY_PROTOCOL_1, TCG_LEVEL0_COMID, Buffer,
                         0) != TcgStatusOk) {
    return TcgStatusFailed;
  }
  return TcgStatusOk;
}

// Bits are only ever added to Attributes, so the caller must start it at 0. BaseComId is written
// only once both receives have succeeded; 0 afterwards means that no descriptor supplied one.
TCG_LAYER_STATUS OpalQueryDiskAttributes(OPAL_SESSION_RECORD *Session, UINT32 *Attributes, UINT16 *BaseComId) {
  if (Session == nullptr || Attributes == nullptr || BaseComId == nullptr) return TcgStatusNullArgument;
  UINT8 Buffer[TCG_BUFFER_SIZE];
  ZeroMem(Buffer, sizeof(Buffer));
  if (TcgSecurityReceive(Session->SecurityCommand, Session->MediaId, TCG_SECURITY_PROTOCOL_INFO, 0, Buffer, 0) !=
      TcgStatusOk) {
    return TcgStatusFailed;
  }
  if (TcgIsProtocolListed(Buffer, TCG_SECURITY_PROTOCOL_1)) *Attributes |= OPAL_ATTRIBUTE_SECURITY_PROTOCOL_1;
  if (TcgIsProtocolListed(Buffer, TCG_SECURITY_PROTOCOL_2)) *Attributes |= OPAL_ATTRIBUTE_SECURITY_PROTOCOL_2;
  if (TcgIsProtocolListed(Buffer, TCG_SECURITY_PROTOCOL_IEEE1667)) *Attributes |= OPAL_ATTRIBUTE_IEEE1667;

  // Discovery overwrites the protocol list in the same buffer, so the list has to be evaluated
  // first.
  if (OpalReceiveLevel0Discovery(Session, Buffer) != TcgStatusOk) return TcgStatusFailed;

  // The first SSC descriptor able to hold it supplies the base ComID, in this order of
  // preference: Opal 2.00, Opalite, Pyrite 2.00 (else Pyrite 1.00), Opal 1.00.
  *BaseComId = 0;
  UINT32 Size;
  const UINT8 *Descriptor = TcgFindDiscoveryFeature(Buffer, TCG_FEATURE_OPAL_SSC_V200, &Size);
  if (Descriptor != nullptr) {
    *Attributes |= OPAL_ATTRIBUTE_OPAL_SSC_V200;
    if (Size >= kSscDescriptorMinSize) TakeSscDescriptor(Descriptor, Attributes, BaseComId);
  }
  Descriptor = TcgFindDiscoveryFeature(Buffer, TCG_FEATURE_OPALITE, &Size);
  if (Descriptor != nullptr) {
    *Attributes |= OPAL_ATTRIBUTE_OPALITE;
    // A base ComID of 0 means none has been taken yet, so an earlier descriptor keeps its place;
    // the attribute bit is set either way.
    if (Size >= kSscDescriptorMinSize && *BaseComId == 0) TakeSscDescriptor(Descriptor, Attributes, BaseComId);
  }
  Descriptor = TcgFindDiscoveryFeature(Buffer, TCG_FEATURE_PYRITE_SSC_V200, &Size);
  // A Pyrite 2.00 descriptor that is too short counts as absent and gives way to Pyrite 1.00.
  if (Descriptor != nullptr && Size >= kSscDescriptorMinSize) {
    *Attributes |= OPAL_ATTRIBUTE_PYRITE_SSC_V200;
    if (*BaseComId == 0) TakeSscDescriptor(Descriptor, Attributes, BaseComId);
  } else {
    Descriptor = TcgFindDiscoveryFeature(Buffer, TCG_FEATURE_PYRITE_SSC_V100, &Size);
    if (Descriptor != nullptr) {
      *Attributes |= OPAL_ATTRIBUTE_PYRITE_SSC_V100;
      if (Size >= kSscDescriptorMinSize && *BaseComId == 0) TakeSscDescriptor(Descriptor, Attributes, BaseComId);
    }
  }
  // The Opal 1.00 descriptor is 16 bytes long; its ComID sits at bytes 4..5.
  Descriptor = TcgFindDiscoveryFeature(Buffer, TCG_FEATURE_OPAL_SSC_V100, &Size);
  if (Descriptor != nullptr) {
    *Attributes |= OPAL_ATTRIBUTE_OPAL_SSC_V100;
    if (Size >= kOpalV100ComidMinSize && *BaseComId == 0) *BaseComId = TcgReadBe16(Descriptor + 4);
  }
  Descriptor = TcgFindDiscoveryFeature(Buffer, TCG_FEATURE_LOCKING, &Size);
  if (Descriptor != nullptr && Size >= kLockingDescriptorMinSize && (Descriptor[4] & kLockingMediaEncryption) != 0) {
    *Attributes |= OPAL_ATTRIBUTE_MEDIA_ENCRYPTION;
  }
  if (TcgFindDiscoveryFeature(Buffer, TCG_FEATURE_BLOCK_SID, &Size) != nullptr && Size >= kBlockSidDescriptorMinSize) {
    *Attributes |= OPAL_ATTRIBUTE_BLOCK_SID;
  }
  if (TcgFindDiscoveryFeature(Buffer, TCG_FEATURE_DATA_REMOVAL, &Size) != nullptr &&
      Size >= kDataRemovalDescriptorMinSize) {
    *Attributes |= OPAL_ATTRIBUTE_DATA_REMOVAL;
  }
  return TcgStatusOk;
}

// Succeeds even when no usable descriptor is found, and LockingFeature is then untouched, so the
// caller must clear it beforehand to see the difference.
TCG_LAYER_STATUS OpalQueryLockingFeature(OPAL_SESSION_RECORD *Session, UINT8 *LockingFeature) {
  if (Session == nullptr || LockingFeature == nullptr) return TcgStatusNullArgument;
  UINT8 Buffer[TCG_BUFFER_SIZE];
  if (OpalReceiveLevel0Discovery(Session, Buffer) != TcgStatusOk) return TcgStatusFailed;
  UINT32 Size;
  const UINT8 *Descriptor = TcgFindDiscoveryFeature(Buffer, TCG_FEATURE_LOCKING, &Size);
  if (Descriptor != nullptr && Size >= kLockingDescriptorMinSize) {
    CopyMem(LockingFeature, Descriptor, OPAL_LOCKING_FEATURE_SIZE);
  }
  return TcgStatusOk;
}
