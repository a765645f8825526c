// CapsuleOnDiskDxe entry point, CapsuleProcessingProtocol and the memory-capsule step.
#include "capsule_update/capsule_dxe.h"

#include "capsule_update/boot_file_system.h"
#include "capsule_update/capsule_backup.h"
#include "capsule_update/capsule_guids.h"
#include "capsule_update/capsule_on_disk.h"
#include "capsule_update/capsule_processing.h"
#include "capsule_update/capsule_processing_protocol.h"
#include "capsule_update/capsule_result.h"
#include "capsule_update/update_progress.h"
#include "common/lib/base_memory.h"
#include "common/lib/hob_lib.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/hob.h"
#include "common/uefi/protocols/block_io.h"

constinit CAPSULE_MODULE_STATE mCapsule = {};

namespace {

// Installed once on a handle of its own and never uninstalled.
constinit CAPSULE_PROCESSING_PROTOCOL mCapsuleProcessingProtocol = {ProcessCapsules};

// How many bytes of a HOB capsule may be read. The HOB's Length is the size the earlier
// phase handed over; when it is 0 (not filled in) the capsule's own CapsuleImageSize is
// the only measure left and is taken if it covers at least a header. A Length too short
// for a header gets the capsule refused before its header is read.
UINTN CapsuleHobAvailableSize(IN CONST EFI_HOB_UEFI_CAPSULE *Hob) {
  if (Hob->Length != 0) return static_cast<UINTN>(Hob->Length);
  EFI_CAPSULE_HEADER Header;
  CopyMem(&Header, reinterpret_cast<CONST VOID *>(static_cast<UINTN>(Hob->BaseAddress)), sizeof(Header));
  if (Header.CapsuleImageSize < sizeof(EFI_CAPSULE_HEADER)) return 0;
  return Header.CapsuleImageSize;
}

// Capsule HOBs in list order, then the backup file; cold reset when ResetRequired.
VOID ProcessMemoryCapsules(VOID) {
  VOID *HobList = GetHobList();
  if (HobList == nullptr) return;

  for (CONST VOID *Hob = GetNextHob(EFI_HOB_TYPE_UEFI_CAPSULE, HobList); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_UEFI_CAPSULE, GET_NEXT_HOB(Hob))) {
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_UEFI_CAPSULE)) continue;  // too short to name a capsule
    CONST auto *CapsuleHob = static_cast<CONST EFI_HOB_UEFI_CAPSULE *>(Hob);
    if (CapsuleHob->BaseAddress == 0) continue;
    UINTN Available = CapsuleHobAvailableSize(CapsuleHob);
    CONST auto *Capsule = reinterpret_cast<CONST EFI_CAPSULE_HEADER *>(static_cast<UINTN>(CapsuleHob->BaseAddress));
    (void)ProcessCapsule(Capsule, Available, nullptr, TRUE);
  }

  // A backup left by an update that was cut short is applied again.
  if (mCapsule.BackupFileSystem == nullptr) mCapsule.BackupFileSystem = FindBootFileSystem();
  if (mCapsule.BackupFileSystem != nullptr) {
    VOID *Backup = nullptr;
    UINTN BackupSize = 0;
    EFI_STATUS Status = ReadCapsuleBackup(&Backup, &BackupSize);
    if (!EFI_ERROR(Status) && Backup != nullptr && BackupSize != 0) {
      (void)ProcessCapsule(static_cast<CONST EFI_CAPSULE_HEADER *>(Backup), BackupSize, nullptr, FALSE);
      // Applied capsules have deleted it already; one that was refused (a partial copy
      // from a power loss during its write) can never be applied and must not come back
      // at every boot.
      (void)DeleteCapsuleBackup();
    }
    FreePool(Backup);
  }

  if (mCapsule.ResetRequired) gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}

}  // namespace

EFI_STATUS EFIAPI CapsuleOnDiskDxeEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable) {
  InitializeDriverLibrary(ImageHandle, SystemTable);
  mCapsule.ImageHandle = ImageHandle;
  mCapsule.ProtocolHandle = nullptr;
  return gBS->InstallProtocolInterface(&mCapsule.ProtocolHandle, &kCapsuleProcessingProtocolGuid, EFI_NATIVE_INTERFACE,
                                       &mCapsuleProcessingProtocol);
}

EFI_STATUS EFIAPI ProcessCapsules(VOID) {
  // Whatever carries FMP now belongs to the platform; instances that capsule drivers add
  // later are removed again after their capsule.
  mCapsule.FmpHandlesAtStart = nullptr;
  mCapsule.FmpHandlesAtStartCount = 0;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &kFirmwareManagementProtocolGuid, nullptr,
                                              &mCapsule.FmpHandlesAtStartCount, &mCapsule.FmpHandlesAtStart);
  if (EFI_ERROR(Status)) {
    mCapsule.FmpHandlesAtStart = nullptr;
    mCapsule.FmpHandlesAtStartCount = 0;
  }
  // No FMP handle at all is a list, an empty one; a failed allocation is none.
  mCapsule.FmpHandlesAtStartKnown = !EFI_ERROR(Status) || Status == EFI_NOT_FOUND ? TRUE : FALSE;

  ProcessMemoryCapsules();
  ProcessCapsulesOnDisk();
  UpdateCapsuleMax();

  FreePool(mCapsule.FmpHandlesAtStart);
  mCapsule.FmpHandlesAtStart = nullptr;
  mCapsule.FmpHandlesAtStartCount = 0;

  SetFlashUpdateImageName();
  return EFI_SUCCESS;
}
