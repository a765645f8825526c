// ATA security erase.
#include "secure_erase/ata_erase.h"

#include "common/lib/base_memory.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/secret_buffer.h"
#include "common/lib/uefi_lib.h"
#include "secure_erase/erase_settings.h"
#include "secure_erase/opal_revert.h"
#include "secure_erase/secure_erase_internal.h"

namespace {

constexpr EFI_GUID gAtaPassThruGuid = EFI_ATA_PASS_THRU_PROTOCOL_GUID;

constexpr CHAR16 kAtaCaption[] = u"Ata Secure Erase in progress...";
constexpr CHAR16 kAtaEraseFailed[] = u"Failed to erase the HDD, please try again.";

// LENGTH_BYTES makes the packet's transfer lengths byte counts, so one sector is passed as 512 and
// not as 1.
constexpr UINT32 kAtaPassThruLength = (EFI_ATA_PASS_THRU_LENGTH_BYTES | EFI_ATA_PASS_THRU_LENGTH_SECTOR_COUNT);
constexpr UINT32 kAtaEraseTimeExtended = (1u << 15);
constexpr UINT32 kAtaEraseTimeNormalMask = 0x00FFu;
constexpr UINT32 kAtaEraseTimeExtendedMask = 0x7FFFu;

// Must hold at least 32 bytes, because SendSecurityBlock copies that many whatever the length of
// the password.
typedef SecretBuffer<ERASE_PASSWORD_BUFFER_SIZE, UINT8> ATA_PASSWORD;

// IDENTIFY data is a row of little-endian words: word 128 has its low byte at 256 and its high
// byte at 257.
UINT16 IdentifyWord(CONST UINT8 *Identify, UINTN Word) {
  return static_cast<UINT16>(Identify[2 * Word] | (Identify[2 * Word + 1] << 8));
}

// Answers from the last IDENTIFY block, not from the drive, so the block must be refreshed after a
// command that may change the security state.
BOOLEAN SecurityStatusHas(CONST UINT8 *Identify, UINT16 Bit) {
  return (IdentifyWord(Identify, ATA_IDENTIFY_WORD_SECURITY_STATUS) & Bit) != 0;
}

// One blocking command with every register but the command zero.
[[nodiscard]] EFI_STATUS SendAtaCommand(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINT16 Port, UINT16 PortMultiplierPort,
                                        UINT8 Command, EFI_ATA_PASS_THRU_CMD_PROTOCOL Protocol, VOID *InData,
                                        VOID *OutData, UINT32 Length, UINT64 Timeout) {
  EFI_ATA_COMMAND_BLOCK Acb;
  EFI_ATA_STATUS_BLOCK Asb;
  EFI_ATA_PASS_THRU_COMMAND_PACKET Packet;
  ZeroMem(&Acb, sizeof(Acb));
  ZeroMem(&Asb, sizeof(Asb));
  ZeroMem(&Packet, sizeof(Packet));
  Acb.AtaCommand = Command;
  Packet.Asb = &Asb;
  Packet.Acb = &Acb;
  Packet.Timeout = Timeout;
  Packet.InDataBuffer = InData;
  Packet.OutDataBuffer = OutData;
  // A null buffer gives length 0 for its direction, which lets data-in, data-out and non-data
  // commands share this function; a non-data command passes null for both.
  Packet.InTransferLength = InData != nullptr ? Length : 0;
  Packet.OutTransferLength = OutData != nullptr ? Length : 0;
  Packet.Protocol = Protocol;
  Packet.Length = kAtaPassThruLength;
  // The null event makes the call blocking. That is required here, since the packet and both
  // register blocks live in this stack frame.
  return PassThru->PassThru(PassThru, Port, PortMultiplierPort, &Packet, nullptr);
}

// A security command with its 512-byte data block: control word, 32 password bytes, the
// master password identifier 0. The block is wiped as soon as the command is done.
[[nodiscard]] EFI_STATUS SendSecurityBlock(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINT16 Port, UINT16 PortMultiplierPort,
                                           UINT8 Command, UINT16 Control, CONST UINT8 *Password, UINT64 Timeout) {
  SecretBuffer<ATA_SECURITY_BLOCK_SIZE> Block;
  // The control word goes low byte first: 0x0003 for an enhanced erase becomes 03 00, and 0x0101
  // for setting the password becomes 01 01. The password then fills bytes 2 to 33.
  Block[0] = static_cast<UINT8>(Control);
  Block[1] = static_cast<UINT8>(Control >> 8);
  CopyMem(&Block[2], Password, ATA_SECURITY_PASSWORD_SIZE);
  EFI_STATUS Status =
      SendAtaCommand(PassThru, Port, PortMultiplierPort, Command, EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT, nullptr,
                     Block.Data(), ATA_SECURITY_BLOCK_SIZE, Timeout);
  Block.Wipe();
  return Status;
}

// Copies up to 32 characters of a zero-terminated password into a zeroed working buffer.
VOID CopyPassword(ATA_PASSWORD &Working, CONST UINT8 *Password) {
  // The drive compares all 32 bytes, so characters left from a longer password would spoil a
  // shorter one. The wipe also supplies the zero padding.
  Working.Wipe();
  for (UINTN Index = 0; Index < ERASE_PASSWORD_MAX_LENGTH && Password[Index] != 0; ++Index) {
    Working[Index] = Password[Index];
  }
}

// One attempt with a password: UNLOCK (its status says nothing the erase does not), then the
// erase. On failure Identify is refreshed.
[[nodiscard]] EFI_STATUS TryPassword(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINT16 Port, UINT16 PortMultiplierPort,
                                     UINT8 *Identify, CONST UINT8 *Password, BOOLEAN Unlock) {
  if (Unlock) {
    (VOID) AtaSecurityUnlock(PassThru, Port, PortMultiplierPort, Password);
  }
  EFI_STATUS Status = AtaEraseWithPassword(PassThru, Port, PortMultiplierPort, Identify, Password);
  if (!EFI_ERROR(Status)) return Status;
  (VOID) AtaIdentify(PassThru, Port, PortMultiplierPort, Identify);
  // Returns the erase status, not that of the refresh. Callers read the refreshed block to learn
  // whether the drive's attempt counter has expired.
  return Status;
}

// One erase attempt under our temporary password, the master password of every drive this
// driver erased before (kept across a power cut in the middle of that erase): a drive a user
// secured since is erased without anyone's password. It costs the drive one attempt.
[[nodiscard]] EFI_STATUS TryTemporaryPassword(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINT16 Port,
                                              UINT16 PortMultiplierPort, UINT8 *Identify, ATA_PASSWORD &Working) {
  CopyPassword(Working, reinterpret_cast<CONST UINT8 *>(TemporaryAtaPassword));
  // With Unlock FALSE the password is presented by the erase command alone.
  EFI_STATUS Status = TryPassword(PassThru, Port, PortMultiplierPort, Identify, Working.Data(), FALSE);
  Working.Wipe();
  return Status;
}

// A drive with security enabled: the remote password (the temporary one once after its
// first failure), or the temporary password and then what the user types.
[[nodiscard]] EFI_STATUS EraseEnabledDrive(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINT16 Port, UINT16 PortMultiplierPort,
                                           UINT8 *Identify, CONST UINT8 *RemotePassword, ATA_PASSWORD &Working) {
  if (SecurityStatusHas(Identify, ATA_SECURITY_STATUS_COUNT_EXPIRED)) return EFI_SUCCESS;

  // An empty remote password selects the interactive path further down; otherwise the user is
  // never prompted.
  if (RemotePassword[0] != 0) {
    // At most six tries in all: the remote password, the temporary one, then the remote one four
    // more times.
    for (UINTN Attempt = 0; Attempt < ATA_PASSWORD_ATTEMPT_LIMIT; ++Attempt) {
      // Refilled in each round because every try ends with a wipe, and the first round also loads
      // the temporary password into the same buffer.
      CopyPassword(Working, RemotePassword);
      EFI_STATUS Status = TryPassword(PassThru, Port, PortMultiplierPort, Identify, Working.Data(), TRUE);
      Working.Wipe();
      if (!EFI_ERROR(Status)) return EFI_SUCCESS;
      // Once the counter has expired the drive rejects further passwords until it is reset or
      // power cycled, so another round could not succeed. This gives EFI_ACCESS_DENIED, while
      // running out of rounds gives EFI_DEVICE_ERROR.
      if (SecurityStatusHas(Identify, ATA_SECURITY_STATUS_COUNT_EXPIRED)) return EFI_ACCESS_DENIED;
      if (Attempt == 0) {
        if (!EFI_ERROR(TryTemporaryPassword(PassThru, Port, PortMultiplierPort, Identify, Working))) return EFI_SUCCESS;
        if (SecurityStatusHas(Identify, ATA_SECURITY_STATUS_COUNT_EXPIRED)) return EFI_ACCESS_DENIED;
      }
    }
    return EFI_DEVICE_ERROR;
  }

  // Tried before the first prompt, so a drive that still has this master password needs no input
  // from the user.
  if (!EFI_ERROR(TryTemporaryPassword(PassThru, Port, PortMultiplierPort, Identify, Working))) return EFI_SUCCESS;
  if (SecurityStatusHas(Identify, ATA_SECURITY_STATUS_COUNT_EXPIRED)) return EFI_ACCESS_DENIED;

  for (UINTN Attempt = 0; Attempt < ATA_PASSWORD_ATTEMPT_LIMIT; ++Attempt) {
    Working.Wipe();
    EFI_STATUS Status = PromptDrivePassword(Working.Data(), FALSE);
    // Compared with EFI_SUCCESS because a warning code must end the loop too, and EFI_ERROR would
    // let it through to an erase attempt.
    if (Status != EFI_SUCCESS) return Status;
    PaintEraseScreen();
    ShowProgressSweep(kAtaCaption);
    Status = TryPassword(PassThru, Port, PortMultiplierPort, Identify, Working.Data(), TRUE);
    Working.Wipe();
    if (!EFI_ERROR(Status)) return EFI_SUCCESS;
    // Shown before the expiry check, so the user also sees the failure that used up the drive's
    // last attempt.
    ShowErrorPopUp(kAtaEraseFailed);
    PaintEraseScreen();
    if (SecurityStatusHas(Identify, ATA_SECURITY_STATUS_COUNT_EXPIRED)) return EFI_ACCESS_DENIED;
  }
  return EFI_DEVICE_ERROR;
}

// A drive without security: our temporary master password for the length of the erase,
// then the password disabled again. An erase that failed fails the pass, after the password
// is disabled, so that a drive still holding its data is never reported erased.
[[nodiscard]] EFI_STATUS EraseUnsecuredDrive(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINT16 Port,
                                             UINT16 PortMultiplierPort, UINT8 *Identify, CONST UINT8 *RemotePassword,
                                             ATA_PASSWORD &Working) {
  (VOID) RevertLockedOpalDevices(RemotePassword);
  CopyPassword(Working, reinterpret_cast<CONST UINT8 *>(TemporaryAtaPassword));
  // The erase below has to present a master password that the drive knows, so one is set first. If
  // that fails there is nothing to disable, and the erase is not tried.
  EFI_STATUS Status = AtaSecuritySetPassword(PassThru, Port, PortMultiplierPort, Working.Data());
  if (EFI_ERROR(Status)) return Status;
  ShowProgressSweep(kAtaCaption);
  // The result is held back until the password has been disabled; returning here on failure would
  // leave the temporary password on the drive.
  EFI_STATUS EraseStatus = AtaEraseWithPassword(PassThru, Port, PortMultiplierPort, Identify, Working.Data());
  Status = AtaSecurityDisablePassword(PassThru, Port, PortMultiplierPort, Working.Data());
  Working.Wipe();
  // A failure to disable the password outranks the erase result, so the drive is reported as
  // failed even when its erase succeeded.
  if (EFI_ERROR(Status)) return Status;
  return EraseStatus;
}

// Identifies one device and picks the erase path from its security state. A device that rejects
// IDENTIFY DEVICE is asked again with the packet variant: an ATAPI device is passed over with
// success, and one that answers neither returns an error, which ends the whole run.
[[nodiscard]] EFI_STATUS EraseAtaDevice(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINT16 Port, UINT16 PortMultiplierPort,
                                        CONST UINT8 *RemotePassword) {
  UINT8 Identify[ATA_IDENTIFY_SIZE];
  ZeroMem(Identify, sizeof(Identify));
  if (EFI_ERROR(AtaIdentify(PassThru, Port, PortMultiplierPort, Identify))) {
    EFI_STATUS Status = AtaIdentifyPacket(PassThru, Port, PortMultiplierPort, Identify);
    if (EFI_ERROR(Status)) return Status;
    if ((IdentifyWord(Identify, ATA_IDENTIFY_WORD_GENERAL) & ATA_IDENTIFY_GENERAL_ATAPI) != 0) return EFI_SUCCESS;
  }
  ATA_PASSWORD Working;
  // The enabled bit means that somebody's password is already set, so it has to be matched;
  // without it the driver can set its own.
  if (SecurityStatusHas(Identify, ATA_SECURITY_STATUS_ENABLED)) {
    return EraseEnabledDrive(PassThru, Port, PortMultiplierPort, Identify, RemotePassword, Working);
  }
  return EraseUnsecuredDrive(PassThru, Port, PortMultiplierPort, Identify, RemotePassword, Working);
}

// Every device of one controller, in port and port multiplier order.
[[nodiscard]] EFI_STATUS EraseController(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, CONST UINT8 *RemotePassword) {
  // 0xFFFF asks the protocol for the first port; each later call takes the previous port and
  // returns the next.
  UINT16 Port = 0xFFFF;
  for (;;) {
    EFI_STATUS Status = PassThru->GetNextPort(PassThru, &Port);
    if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(Status)) return Status;
    // Set again for every port, since the device enumeration has to start afresh on each one.
    UINT16 PortMultiplierPort = 0xFFFF;
    for (;;) {
      Status = PassThru->GetNextDevice(PassThru, Port, &PortMultiplierPort);
      if (Status == EFI_NOT_FOUND) break;
      if (EFI_ERROR(Status)) return Status;
      Status = EraseAtaDevice(PassThru, Port, PortMultiplierPort, RemotePassword);
      // The first drive that fails ends the pass, leaving later devices and ports untouched.
      if (EFI_ERROR(Status)) return Status;
    }
  }
}

}  // namespace

// Buffer must have room for 512 bytes. The security checks and the erase timeout are read from
// this block.
EFI_STATUS AtaIdentify(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINT16 Port, UINT16 PortMultiplierPort, UINT8 *Buffer) {
  return SendAtaCommand(PassThru, Port, PortMultiplierPort, ATA_CMD_IDENTIFY_DEVICE,
                        EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN, Buffer, nullptr, ATA_IDENTIFY_SIZE,
                        ATA_COMMAND_TIMEOUT);
}

EFI_STATUS AtaIdentifyPacket(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINT16 Port, UINT16 PortMultiplierPort,
                             UINT8 *Buffer) {
  return SendAtaCommand(PassThru, Port, PortMultiplierPort, ATA_CMD_IDENTIFY_PACKET_DEVICE,
                        EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN, Buffer, nullptr, ATA_IDENTIFY_SIZE,
                        ATA_COMMAND_TIMEOUT);
}

EFI_STATUS AtaSecurityUnlock(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINT16 Port, UINT16 PortMultiplierPort,
                             CONST UINT8 *Password) {
  return SendSecurityBlock(PassThru, Port, PortMultiplierPort, ATA_CMD_SECURITY_UNLOCK, ATA_SECURITY_CONTROL_MASTER,
                           Password, ATA_COMMAND_TIMEOUT);
}

// The drive accepts ERASE UNIT only directly after this command, so nothing may be sent between
// the two.
EFI_STATUS AtaSecurityErasePrepare(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINT16 Port, UINT16 PortMultiplierPort) {
  return SendAtaCommand(PassThru, Port, PortMultiplierPort, ATA_CMD_SECURITY_ERASE_PREPARE,
                        EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA, nullptr, nullptr, 0, ATA_COMMAND_TIMEOUT);
}

// The control word is 0x0001 | 0x0002 = 0x0003, the master password with enhanced erase. A Timeout
// of 0 waits without limit.
EFI_STATUS AtaSecurityEraseUnit(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINT16 Port, UINT16 PortMultiplierPort,
                                CONST UINT8 *Password, UINT64 Timeout) {
  return SendSecurityBlock(PassThru, Port, PortMultiplierPort, ATA_CMD_SECURITY_ERASE_UNIT,
                           ATA_SECURITY_CONTROL_MASTER | ATA_SECURITY_CONTROL_ENHANCED_ERASE, Password, Timeout);
}

// Setting and disabling the password get 50,000,000 units of 100 ns, or 5 seconds, against 3
// seconds for the ordinary commands.
EFI_STATUS AtaSecuritySetPassword(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINT16 Port, UINT16 PortMultiplierPort,
                                  CONST UINT8 *Password) {
  return SendSecurityBlock(PassThru, Port, PortMultiplierPort, ATA_CMD_SECURITY_SET_PASSWORD,
                           ATA_SECURITY_CONTROL_MASTER | ATA_SECURITY_CONTROL_CAPABILITY_MAXIMUM, Password,
                           ATA_PASSWORD_TIMEOUT);
}

EFI_STATUS AtaSecurityDisablePassword(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINT16 Port, UINT16 PortMultiplierPort,
                                      CONST UINT8 *Password) {
  return SendSecurityBlock(PassThru, Port, PortMultiplierPort, ATA_CMD_SECURITY_DISABLE_PASSWORD,
                           ATA_SECURITY_CONTROL_MASTER, Password, ATA_PASSWORD_TIMEOUT);
}

// Word 90: bit 15 selects the extended format (time in bits 14:0) over the normal one (bits
// 7:0); either counts 2-minute units, 0 is "not reported" and the field's largest value
// "longer than that".
UINT64 AtaEraseUnitTimeout(CONST UINT8 *Identify) {
  UINT16 Word = IdentifyWord(Identify, ATA_IDENTIFY_WORD_ENHANCED_ERASE_TIME);
  // The same count can come in either format: 0x0012 and 0x8012 both give 18 units, or 36 minutes.
  // In the normal format bits 14:8 are ignored.
  UINT16 Mask = (Word & kAtaEraseTimeExtended) != 0 ? kAtaEraseTimeExtendedMask : kAtaEraseTimeNormalMask;
  UINT16 Units = static_cast<UINT16>(Word & Mask);
  // 0x00FF and 0xFFFF both reach their mask and give no limit. An unreported time needs no test,
  // as 0 units multiply to 0.
  if (Units == Mask) return 0;
  // The unit constant is 64 bits wide, which the product needs: 4 units are already 4,800,000,000,
  // more than a UINT32 holds.
  return Units * ATA_ERASE_UNIT_TIMEOUT_PER_UNIT;
}

EFI_STATUS AtaEraseWithPassword(EFI_ATA_PASS_THRU_PROTOCOL *PassThru, UINT16 Port, UINT16 PortMultiplierPort,
                                UINT8 *Identify, CONST UINT8 *Password) {
  // Taken first, because Identify is overwritten after the erase.
  UINT64 Timeout = AtaEraseUnitTimeout(Identify);
  EFI_STATUS Status = AtaSecurityErasePrepare(PassThru, Port, PortMultiplierPort);
  if (EFI_ERROR(Status)) return Status;
  Status = AtaSecurityEraseUnit(PassThru, Port, PortMultiplierPort, Password, Timeout);
  if (EFI_ERROR(Status)) return Status;
  (VOID) AtaIdentify(PassThru, Port, PortMultiplierPort, Identify);
  // A completed erase leaves security disabled on the drive. If the bit is still set, the
  // command's success is not accepted as an erase.
  if (SecurityStatusHas(Identify, ATA_SECURITY_STATUS_ENABLED)) return EFI_DEVICE_ERROR;
  return Status;
}

// Walks the controllers, then their ports and devices, and erases one drive at a time. The first
// error stops the walk and becomes the result, so success means that no drive reported a failure.
// RemotePassword must point to a string, empty when there is none, because its first byte is read
// without a null check.
EFI_STATUS EraseAtaDevices(CONST UINT8 *RemotePassword) {
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gAtaPassThruGuid, nullptr, &HandleCount, &Handles);
  // No ATA controller means nothing to erase, which counts as success.
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;

  Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < HandleCount && !EFI_ERROR(Status); ++Index) {
    EFI_ATA_PASS_THRU_PROTOCOL *PassThru = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gAtaPassThruGuid, reinterpret_cast<VOID **>(&PassThru))) ||
        PassThru == nullptr) {
      // A handle that does not yield the protocol is passed over, and Status keeps its success
      // value so that the loop goes on.
      continue;
    }
    Status = EraseController(PassThru, RemotePassword);
  }
  // LocateHandleBuffer allocated the array for the caller, so it is freed here whether the loop
  // finished or stopped at an error.
  FreePool(Handles);
  return Status;
}
