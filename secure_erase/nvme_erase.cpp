// NVMe secure erase.
#include "secure_erase/nvme_erase.h"

#include "common/lib/base_memory.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/protocols/pci_io.h"
#include "secure_erase/opal_revert.h"
#include "secure_erase/secure_erase_internal.h"

namespace {

// Erases NVMe namespaces with Format NVM commands sent through the pass-thru protocol.
// EraseNvmeDevices first lets RevertLockedOpalDevices deal with locked drives, then walks the
// controllers and, for each, its namespaces. For every namespace the Identify data and the PCI
// identity decide the method, the progress sweep is shown, and one or two formats follow. A single
// Identify buffer is shared by the whole walk and cleared before each use. The first error from a
// namespace ends the walk and becomes the result.
constexpr EFI_GUID gNvmePassThruGuid = EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL_GUID;
constexpr EFI_GUID gPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID;

constexpr CHAR16 kNvmeCaption[] = u"Nvme Secure Erase in progress...";

constexpr UINT32 kPciVendorIdOffset = 0x00;
constexpr UINT32 kPciDeviceIdOffset = 0x02;
constexpr UINT32 kPciSubsystemVendorIdOffset = 0x2C;
constexpr UINT32 kPciSubsystemIdOffset = 0x2E;

// The one controller whose listed subsystems get the user-data erase only.
constexpr UINT32 kNvmeSes1OnlyVendor = 0x8086;
constexpr UINT32 kNvmeSes1OnlyDevice = 0x2522;
constexpr UINT32 kNvmeSes1OnlySubsystemA = 0x3806;
constexpr UINT32 kNvmeSes1OnlySubsystemB = 0x3807;

// One admin command with CDW10 as its only command dword.
[[nodiscard]] EFI_STATUS SendAdminCommand(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT32 NamespaceId,
                                          UINT8 Opcode, UINT32 Cdw10, VOID *Buffer, UINT32 Length, UINT64 Timeout) {
  // The structures are zeroed so that fields not set here go out as 0. CDW10_VALID marks Cdw10 as
  // the one command dword in use; a command needing another must also set its flag.
  EFI_NVM_EXPRESS_COMMAND Command;
  EFI_NVM_EXPRESS_COMPLETION Completion;
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET Packet;
  ZeroMem(&Command, sizeof(Command));
  ZeroMem(&Completion, sizeof(Completion));
  ZeroMem(&Packet, sizeof(Packet));
  Command.Cdw0.Opcode = Opcode;
  Command.Flags = CDW10_VALID;
  Command.Nsid = NamespaceId;
  Command.Cdw10 = Cdw10;
  Packet.CommandTimeout = Timeout;
  Packet.TransferBuffer = Buffer;
  Packet.TransferLength = Length;
  Packet.QueueType = NVME_ADMIN_QUEUE;
  Packet.NvmeCmd = &Command;
  Packet.NvmeCompletion = &Completion;
  // The null event makes the call blocking, so Command, Completion and Packet can live on the
  // stack. Making it asynchronous would require them to outlive this function.
  return PassThru->PassThru(PassThru, NamespaceId, &Packet, nullptr);
}

// Value starts at 0 and the read status is dropped, so a read that delivers nothing yields 0,
// which matches none of the IDs compared in NvmeEraseMethod.
UINT16 ReadConfig16(EFI_PCI_IO_PROTOCOL *PciIo, UINT32 Offset) {
  UINT16 Value = 0;
  (VOID) PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, Offset, 1, &Value);
  return Value;
}

// The method for the controller on Handle, from its PCI identity and Identify data.
UINT32 MethodForController(EFI_HANDLE Handle, CONST UINT8 *Identify) {
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gPciIoGuid, reinterpret_cast<VOID **>(&PciIo))) || PciIo == nullptr) {
    return NVME_ERASE_METHOD_NONE;
  }
  UINT16 VendorId = ReadConfig16(PciIo, kPciVendorIdOffset);
  UINT16 DeviceId = ReadConfig16(PciIo, kPciDeviceIdOffset);
  UINT16 SubsystemVendorId = 0;
  UINT16 SubsystemId = 0;
  // Subsystem IDs are read just for the controller they matter to. For others they stay 0, which
  // has no effect because NvmeEraseMethod compares vendor and device as well.
  if (VendorId == kNvmeSes1OnlyVendor && DeviceId == kNvmeSes1OnlyDevice) {
    SubsystemVendorId = ReadConfig16(PciIo, kPciSubsystemVendorIdOffset);
    SubsystemId = ReadConfig16(PciIo, kPciSubsystemIdOffset);
  }
  return NvmeEraseMethod(VendorId, DeviceId, SubsystemVendorId, SubsystemId, Identify);
}

[[nodiscard]] EFI_STATUS EraseNamespace(EFI_HANDLE Handle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru,
                                        UINT32 NamespaceId, UINT8 *Identify) {
  // The buffer still holds data of the previous namespace; stale capability bits would otherwise
  // steer the choice of method.
  ZeroMem(Identify, NVME_IDENTIFY_CONTROLLER_SIZE);
  if (EFI_ERROR(NvmeIdentifyController(PassThru, NamespaceId, Identify))) {
    // A refused command may still have written part of the buffer.
    ZeroMem(Identify, NVME_IDENTIFY_CONTROLLER_SIZE);
    // The second try uses namespace 0, since Identify Controller concerns the controller and some
    // devices refuse a namespace ID with it. Only the failure of this try is reported.
    EFI_STATUS Status = NvmeIdentifyController(PassThru, 0, Identify);
    if (EFI_ERROR(Status)) return Status;
  }
  UINT32 Method = MethodForController(Handle, Identify);
  // Decided before the sweep and before any format, so an unsupported controller has nothing
  // erased in this namespace.
  if (Method == NVME_ERASE_METHOD_NONE) return EFI_UNSUPPORTED;
  // The sweep blocks for about 3 s and is over before the first format is sent; it does not follow
  // the command's real progress.
  ShowProgressSweep(kNvmeCaption);
  EFI_STATUS Status = NvmeFormatNvm(PassThru, NamespaceId, NVME_SES_USER_DATA_ERASE);
  // The cryptographic erase is sent only after the user-data erase succeeded, and its status then
  // becomes the result.
  if (EFI_ERROR(Status) || Method != NVME_ERASE_METHOD_USER_DATA_AND_CRYPTO) return Status;
  return NvmeFormatNvm(PassThru, NamespaceId, NVME_SES_CRYPTOGRAPHIC_ERASE);
}

[[nodiscard]] EFI_STATUS EraseController(EFI_HANDLE Handle, EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru,
                                         UINT8 *Identify) {
  // 0xFFFFFFFF asks GetNextNamespace for the first namespace; each call then replaces NamespaceId
  // with the next one. EFI_NOT_FOUND is the normal end of the list, so a controller without
  // namespaces counts as success.
  UINT32 NamespaceId = 0xFFFFFFFF;
  for (;;) {
    EFI_STATUS Status = PassThru->GetNextNamespace(PassThru, &NamespaceId);
    if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(Status)) return Status;
    Status = EraseNamespace(Handle, PassThru, NamespaceId, Identify);
    if (EFI_ERROR(Status)) return Status;
  }
}

}  // namespace

EFI_STATUS NvmeIdentifyController(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT32 NamespaceId, UINT8 *Buffer) {
  return SendAdminCommand(PassThru, NamespaceId, NVME_ADMIN_IDENTIFY, NVME_IDENTIFY_CNS_CONTROLLER, Buffer,
                          NVME_IDENTIFY_CONTROLLER_SIZE, NVME_IDENTIFY_TIMEOUT);
}

// The mask keeps Ses to the three bits of its field, bits 9 to 11 of CDW10. User-data erase, 1,
// becomes 0x200 and cryptographic erase, 2, becomes 0x400; the other bits stay 0. No data is
// transferred, and the timeout allows for a long format.
EFI_STATUS NvmeFormatNvm(EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru, UINT32 NamespaceId, UINT32 Ses) {
  return SendAdminCommand(PassThru, NamespaceId, NVME_ADMIN_FORMAT_NVM, (Ses & 0x7u) << NVME_FORMAT_SES_SHIFT, nullptr,
                          0, NVME_FORMAT_TIMEOUT);
}

UINT32 NvmeEraseMethod(UINT16 VendorId, UINT16 DeviceId, UINT16 SubsystemVendorId, UINT16 SubsystemId,
                       CONST UINT8 *IdentifyController) {
  // This test comes first, so a listed subsystem without Format NVM support also gets no method.
  // The flag is bit 1, in the low byte of the little-endian OACS field, so reading one byte is
  // enough.
  if ((IdentifyController[NVME_IDENTIFY_OACS_OFFSET] & NVME_OACS_FORMAT_NVM) == 0) return NVME_ERASE_METHOD_NONE;
  if (VendorId == kNvmeSes1OnlyVendor && DeviceId == kNvmeSes1OnlyDevice && SubsystemVendorId == kNvmeSes1OnlyVendor &&
      (SubsystemId == kNvmeSes1OnlySubsystemA || SubsystemId == kNvmeSes1OnlySubsystemB)) {
    return NVME_ERASE_METHOD_USER_DATA;
  }
  // An unlisted controller needs both flags. With 0x02 in the OACS byte and 0x04 in the FNA byte
  // it gets both erases; with 0x02 and 0x00 it gets no method, and EraseNamespace returns
  // EFI_UNSUPPORTED.
  if ((IdentifyController[NVME_IDENTIFY_FNA_OFFSET] & NVME_FNA_CRYPTO_ERASE) == 0) return NVME_ERASE_METHOD_NONE;
  return NVME_ERASE_METHOD_USER_DATA_AND_CRYPTO;
}

// RemotePassword is passed on to the Opal step, whose error returns here before any format is
// sent. Having no NVMe controller is a success.
EFI_STATUS EraseNvmeDevices(CONST UINT8 *RemotePassword) {
  EFI_STATUS Status = RevertLockedOpalDevices(RemotePassword);
  if (EFI_ERROR(Status)) return Status;

  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  Status = gBS->LocateHandleBuffer(ByProtocol, &gNvmePassThruGuid, nullptr, &HandleCount, &Handles);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;

  UINT8 *Identify = static_cast<UINT8 *>(AllocateZeroPool(NVME_IDENTIFY_CONTROLLER_SIZE));
  if (Identify == nullptr) {
    FreePool(Handles);
    return EFI_OUT_OF_RESOURCES;
  }
  Status = EFI_SUCCESS;
  // The loop condition checks Status, so controllers after a failed one are left untouched, while
  // both buffers are still freed below. A handle without a usable protocol is skipped and does not
  // count as a failure.
  for (UINTN Index = 0; Index < HandleCount && !EFI_ERROR(Status); ++Index) {
    EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *PassThru = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gNvmePassThruGuid, reinterpret_cast<VOID **>(&PassThru))) ||
        PassThru == nullptr) {
      continue;
    }
    Status = EraseController(Handles[Index], PassThru, Identify);
  }
  FreePool(Identify);
  FreePool(Handles);
  return Status;
}
