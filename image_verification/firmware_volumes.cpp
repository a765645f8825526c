// Which firmware volumes are trusted: the firmware region table handed over by an earlier
// boot phase, the trusted volume list learnt while volumes appear, and the walk that
// decides for one volume.
#include "common/lib/base_memory.h"
#include "common/lib/device_path_lib.h"
#include "common/lib/hob_lib.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/uefi_lib.h"
#include "common/uefi/hob.h"
#include "common/uefi/protocols/firmware_volume.h"
#include "image_verification/image_verification_dxe.h"

namespace {

constexpr EFI_GUID mFirmwareRegionHobGuid = FIRMWARE_REGION_HOB_GUID;
constexpr EFI_GUID mFirmwareVolume2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
constexpr EFI_GUID mFirmwareVolumeBlock2Guid = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
constexpr EFI_GUID mDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

// Parent links and extraction HOBs form a chain; one that loops or runs deeper than any
// real nesting of volumes proves nothing.
constexpr UINTN kMaxVolumeNesting = 8;

// Copies the field out, so Offset may have any alignment. Nothing is checked here: the caller must
// have made sure that the whole T lies within Bytes.
template <typename T>
T ReadField(CONST UINT8 *Bytes, UINTN Offset) {
  T Value;
  CopyMem(&Value, Bytes + Offset, sizeof Value);
  return Value;
}

// Records are spaced by the size the HOB gave, not by the size of the structure, so records with
// extra trailing fields still work: with a RecordSize of 48, index 2 starts at byte 96. Index must
// be below Table.Count.
CONST FIRMWARE_REGION_RECORD *RegionAt(UINTN Index) {
  const FIRMWARE_REGION_TABLE &Table = mImageVerification.Regions;
  return reinterpret_cast<CONST FIRMWARE_REGION_RECORD *>(Table.Records + Index * Table.RecordSize);
}

// The region of the node, if the node names one.
CONST FIRMWARE_REGION_RECORD *RegionOfNode(CONST EFI_DEVICE_PATH_PROTOCOL *Node) {
  // The node's own length is checked before its payload is read, since a node may carry the right
  // type and still be too short for the structure.
  const UINTN Length = DevicePathNodeLength(Node);
  if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_PIWG_FW_VOL_DP &&
      Length >= sizeof(MEDIA_FW_VOL_DEVICE_PATH)) {
    const EFI_GUID Name = reinterpret_cast<CONST MEDIA_FW_VOL_DEVICE_PATH *>(Node)->FvName;
    return FindRegionByName(&Name);
  }
  // Only the start address is looked up; the end of the mapped range plays no part in the choice
  // of region.
  if (Node->Type == HARDWARE_DEVICE_PATH && Node->SubType == HW_MEMMAP_DP && Length >= sizeof(MEMMAP_DEVICE_PATH))
    return FindRegionByAddress(reinterpret_cast<CONST MEMMAP_DEVICE_PATH *>(Node)->StartingAddress);
  return nullptr;
}

// The volume an FV3 or FV2 HOB says this one (at Address, Length bytes) came from.
EFI_HANDLE SourceVolumeFromHobs(EFI_PHYSICAL_ADDRESS Address, UINT64 Length) {
  // FV3 HOBs come first because they say whether a volume was extracted; those that say it was not
  // are passed over. FV2 HOBs have no such flag, so there address and length alone make the match.
  for (CONST UINT8 *Hob = static_cast<CONST UINT8 *>(GetFirstHob(EFI_HOB_TYPE_FV3)); Hob != nullptr;
       Hob = static_cast<CONST UINT8 *>(GetNextHob(EFI_HOB_TYPE_FV3, GET_NEXT_HOB(Hob)))) {
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_FIRMWARE_VOLUME3)) continue;
    const auto Fv3 = ReadField<EFI_HOB_FIRMWARE_VOLUME3>(Hob, 0);
    if (Fv3.BaseAddress != Address || Fv3.Length != Length || !Fv3.ExtractedFv) continue;
    // A matching HOB whose source volume has no handle does not end the search; a later HOB may
    // name one that does.
    if (EFI_HANDLE Source = FindVolumeByName(&Fv3.FvName); Source != nullptr) return Source;
  }
  for (CONST UINT8 *Hob = static_cast<CONST UINT8 *>(GetFirstHob(EFI_HOB_TYPE_FV2)); Hob != nullptr;
       Hob = static_cast<CONST UINT8 *>(GetNextHob(EFI_HOB_TYPE_FV2, GET_NEXT_HOB(Hob)))) {
    if (GET_HOB_LENGTH(Hob) < sizeof(EFI_HOB_FIRMWARE_VOLUME2)) continue;
    const auto Fv2 = ReadField<EFI_HOB_FIRMWARE_VOLUME2>(Hob, 0);
    if (Fv2.BaseAddress != Address || Fv2.Length != Length) continue;
    if (EFI_HANDLE Source = FindVolumeByName(&Fv2.FvName); Source != nullptr) return Source;
  }
  return nullptr;
}

// Depth counts the links followed so far. Volumes at depths 0 to 7 are examined in full; one at
// depth 8 is trusted only if it is already listed, which bounds the recursion even when parents
// form a loop.
BOOLEAN IsTrustedVolumeAt(EFI_HANDLE Handle, UINTN Depth) {
  if (IsTrustedVolumeListed(Handle)) return TRUE;
  if (Depth >= kMaxVolumeNesting) return FALSE;
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, const_cast<EFI_GUID *>(&mDevicePathGuid), &Interface)) ||
      Interface == nullptr)
    return FALSE;
  auto *Path = static_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(Interface);
  // Size 0 means the path is malformed, and walking its nodes could run past its end.
  if (GetDevicePathSize(Path) == 0) return FALSE;

  // The region of the last node that names one decides, a trusted one at once.
  BOOLEAN LastHadRegion = FALSE;
  for (CONST EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    // A trusted region on any node settles the matter, even if an earlier node named an untrusted
    // one.
    CONST FIRMWARE_REGION_RECORD *Region = RegionOfNode(Node);
    if (Region != nullptr && (Region->Attributes & FIRMWARE_REGION_TRUSTED) != 0) return TRUE;
    // Rewritten for each node, so after the loop it describes the final node alone. If the final
    // node names an untrusted region, the volume is refused below without looking at its source;
    // if it names none, the search goes on to the parent.
    LastHadRegion = Region != nullptr;
  }
  if (LastHadRegion) return FALSE;

  // Otherwise the volume inherits the trust of the one it was extracted from.
  Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, const_cast<EFI_GUID *>(&mFirmwareVolumeBlock2Guid), &Interface)) ||
      Interface == nullptr)
    return FALSE;
  auto *Block = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *>(Interface);
  // A parent handle decides alone: the HOBs are consulted only when there is none.
  if (Block->ParentHandle != nullptr) return IsTrustedVolumeAt(Block->ParentHandle, Depth + 1);
  EFI_PHYSICAL_ADDRESS Address = 0;
  // Without a memory address there is no header to read and nothing to match against the HOBs, so
  // the volume stays untrusted.
  if (EFI_ERROR(Block->GetPhysicalAddress(Block, &Address)) || Address == 0) return FALSE;
  // The HOBs are matched on base and length together, and the length is taken from the volume's
  // own header in memory.
  const UINT64 Length = reinterpret_cast<CONST EFI_FIRMWARE_VOLUME_HEADER *>(static_cast<UINTN>(Address))->FvLength;
  EFI_HANDLE Source = SourceVolumeFromHobs(Address, Length);
  return Source != nullptr ? IsTrustedVolumeAt(Source, Depth + 1) : FALSE;
}

// Does not look for duplicates; callers check IsTrustedVolumeListed first.
[[nodiscard]] EFI_STATUS AppendTrustedVolume(EFI_HANDLE Handle) {
  TRUSTED_VOLUME_LIST &List = mImageVerification.TrustedVolumes;
  if (List.Count == List.Capacity) {
    const UINTN Capacity = List.Capacity + TRUSTED_VOLUME_LIST_GROWTH;
    auto *Handles = static_cast<EFI_HANDLE *>(
        ReallocatePool(List.Capacity * sizeof(EFI_HANDLE), Capacity * sizeof(EFI_HANDLE), List.Handles));
    // The list is changed only after the allocation succeeded, so on failure the old array and its
    // count remain valid.
    if (Handles == nullptr) return EFI_OUT_OF_RESOURCES;
    List.Handles = Handles;
    List.Capacity = Capacity;
  }
  List.Handles[List.Count++] = Handle;
  return EFI_SUCCESS;
}

}  // namespace

// The table is emptied before anything is checked, so a rejected HOB leaves no regions at all, and
// then no volume can be trusted by region. MaxSize is the number of bytes readable at Hob.
EFI_STATUS ReadFirmwareRegionHob(IN CONST VOID *Hob, IN UINTN MaxSize) {
  FIRMWARE_REGION_TABLE &Table = mImageVerification.Regions;
  Table = {};
  auto *Bytes = static_cast<CONST UINT8 *>(Hob);
  if (Hob == nullptr || MaxSize < FIRMWARE_REGION_HOB_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  const UINTN HobLength = GET_HOB_LENGTH(Bytes);
  const auto RecordSize = ReadField<UINT32>(Bytes, FIRMWARE_REGION_HOB_RECORD_SIZE_OFFSET);
  // EntryStride is the distance between entries and RecordSize the part of each that is kept. The
  // check below adds in 64 bits, so a RecordSize near the 32-bit limit cannot wrap and pass.
  const auto EntryStride = ReadField<UINT32>(Bytes, FIRMWARE_REGION_HOB_ENTRY_STRIDE_OFFSET);
  // Every record read must lie within its entry, and every entry within the HOB.
  if (HobLength < FIRMWARE_REGION_HOB_HEADER_SIZE || HobLength > MaxSize ||
      RecordSize < FIRMWARE_REGION_RECORD_MIN_SIZE || EntryStride < UINT64{RecordSize} + FIRMWARE_REGION_ENTRY_SKIP)
    return EFI_INVALID_PARAMETER;
  // The stride cannot be zero here, as it was just required to exceed the minimum record size. A
  // trailing partial entry is dropped: 100 bytes of entries at a stride of 48 give 2 records.
  const UINTN Count = (HobLength - FIRMWARE_REGION_HOB_HEADER_SIZE) / EntryStride;
  if (Count == 0) return EFI_SUCCESS;
  // The copy is packed: the skipped bytes at the start of each entry and any padding after the
  // record are left out, so it never needs more room than the HOB itself.
  auto *Records = static_cast<UINT8 *>(AllocatePool(Count * RecordSize));
  if (Records == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < Count; Index++)
    CopyMem(Records + Index * RecordSize,
            Bytes + FIRMWARE_REGION_HOB_HEADER_SIZE + Index * EntryStride + FIRMWARE_REGION_ENTRY_SKIP, RecordSize);
  // Set only once all records are copied, so Count never covers unfilled ones.
  Table = {.Records = Records, .Count = Count, .RecordSize = RecordSize};
  return EFI_SUCCESS;
}

// Fills the region table from the configuration table if there is one, otherwise from the HOB
// list. Until it has run, region lookups find nothing.
VOID LoadFirmwareRegions(VOID) {
  VOID *Table = nullptr;
  if (!EFI_ERROR(EfiGetSystemConfigurationTable(&mFirmwareRegionHobGuid, &Table)) && Table != nullptr) {
    (void)ReadFirmwareRegionHob(Table, GET_HOB_LENGTH(Table));
    // An existing configuration table is final: even if its contents are rejected, the HOB list is
    // not tried.
    return;
  }
  VOID *Hob = GetFirstGuidHob(&mFirmwareRegionHobGuid);
  // A HOB that fails the checks is not published for others either.
  if (Hob == nullptr || EFI_ERROR(ReadFirmwareRegionHob(Hob, GET_HOB_LENGTH(Hob)))) return;
  // Later drivers find the HOB as a configuration table that outlives boot services.
  VOID *Copy = AllocateRuntimeCopyPool(GET_HOB_LENGTH(Hob), Hob);
  // Only the publishing is lost here; the regions have already been read for this driver.
  if (Copy == nullptr) return;
  // Once installed, the copy belongs to the configuration table and must not be freed.
  if (EFI_ERROR(gBS->InstallConfigurationTable(const_cast<EFI_GUID *>(&mFirmwareRegionHobGuid), Copy))) FreePool(Copy);
}

CONST FIRMWARE_REGION_RECORD *FindRegionByName(IN CONST EFI_GUID *Name) {
  for (UINTN Index = 0; Index < mImageVerification.Regions.Count; Index++) {
    const EFI_GUID RegionName = RegionAt(Index)->Name;
    if (CompareGuid(&RegionName, Name)) return RegionAt(Index);
  }
  return nullptr;
}

// Returns the first match in table order. With Base 0x1000 and Size 0x100, address 0x1100 still
// matches, so where two regions touch, the earlier record wins. The offset is compared instead of
// Base + Size, which could overflow.
CONST FIRMWARE_REGION_RECORD *FindRegionByAddress(IN UINT64 Address) {
  for (UINTN Index = 0; Index < mImageVerification.Regions.Count; Index++) {
    CONST FIRMWARE_REGION_RECORD *Region = RegionAt(Index);
    // Both ends belong to the region.
    if (Address >= Region->Base && Address - Region->Base <= Region->Size) return Region;
  }
  return nullptr;
}

BOOLEAN IsTrustedVolumeListed(IN EFI_HANDLE Handle) {
  const TRUSTED_VOLUME_LIST &List = mImageVerification.TrustedVolumes;
  for (UINTN Index = 0; Index < List.Count; Index++)
    if (List.Handles[Index] == Handle) return TRUE;
  return FALSE;
}

// Works the answer out afresh for an unlisted volume and does not add it to the list; the
// notification handlers do that.
BOOLEAN IsTrustedVolume(IN EFI_HANDLE Handle) {
  return IsTrustedVolumeAt(Handle, 0);
}

// Returns the first handle whose device path ends in a firmware volume node with this name, or
// null.
EFI_HANDLE FindVolumeByName(IN CONST EFI_GUID *Name) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&mFirmwareVolume2Guid), nullptr, &Count,
                                        &Handles)))
    return nullptr;
  EFI_HANDLE Found = nullptr;
  for (UINTN Index = 0; Index < Count && Found == nullptr; Index++) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], const_cast<EFI_GUID *>(&mDevicePathGuid), &Interface)) ||
        Interface == nullptr)
      continue;
    auto *Path = static_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(Interface);
    // The walk below looks at the node after Last, so a path consisting of just an end node has to
    // be left out or it would step beyond the path.
    if (GetDevicePathSize(Path) == 0 || IsDevicePathEnd(Path)) continue;
    CONST EFI_DEVICE_PATH_PROTOCOL *Last = Path;
    while (!IsDevicePathEnd(NextDevicePathNode(Last))) Last = NextDevicePathNode(Last);
    if (Last->Type != MEDIA_DEVICE_PATH || Last->SubType != MEDIA_PIWG_FW_VOL_DP ||
        DevicePathNodeLength(Last) < sizeof(MEDIA_FW_VOL_DEVICE_PATH))
      continue;
    const EFI_GUID VolumeName = reinterpret_cast<CONST MEDIA_FW_VOL_DEVICE_PATH *>(Last)->FvName;
    if (CompareGuid(&VolumeName, Name)) Found = Handles[Index];
  }
  // The buffer from LocateHandleBuffer belongs to the caller; Found is a handle value and outlives
  // it.
  FreePool(Handles);
  return Found;
}

VOID StartVolumeTracking(VOID) {
  TRUSTED_VOLUME_LIST &List = mImageVerification.TrustedVolumes;
  if (EFI_ERROR(EfiCreateEventReadyToBootEx(TPL_CALLBACK, OnReadyToBootStopTracking, nullptr, &List.ReadyToBootEvent)))
    List.ReadyToBootEvent = nullptr;
  // EfiCreateProtocolNotifyEvent also signals the event once itself, so the first pass over
  // existing volumes does not wait for a new one to appear.
  List.VolumeEvent = EfiCreateProtocolNotifyEvent(&mFirmwareVolume2Guid, TPL_CALLBACK, OnVolumeInstalled, nullptr,
                                                  &List.VolumeRegistration);
}

namespace {

// A registration reports only volumes installed after it; the volumes the platform had
// installed before this driver started (the one it was loaded from among them) are examined
// on the first signal.
VOID ExamineInstalledVolumes() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&mFirmwareVolume2Guid), nullptr, &Count,
                                        &Handles)))
    return;
  // The order of the handles does not matter: a volume seen before its source still reaches it
  // through the recursion.
  for (UINTN Index = 0; Index < Count; Index++)
    if (!IsTrustedVolumeListed(Handles[Index]) && IsTrustedVolume(Handles[Index]))
      (void)AppendTrustedVolume(Handles[Index]);
  FreePool(Handles);
}

}  // namespace

VOID EFIAPI OnVolumeInstalled(IN EFI_EVENT Event, IN VOID *Context) {
  TRUSTED_VOLUME_LIST &List = mImageVerification.TrustedVolumes;
  if (!List.InstalledVolumesExamined) {
    // Set before the work, so the full pass is tried once only, even if it finds no handles.
    List.InstalledVolumesExamined = TRUE;
    ExamineInstalledVolumes();
  }
  // One signal can stand for several installed volumes, so the registration is drained until
  // LocateHandle has no more to report.
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    // Room for a single handle, set again each round because LocateHandle writes to Size.
    UINTN Size = sizeof Handle;
    if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, List.VolumeRegistration, &Size, &Handle))) return;
    // The first pass may already have added this volume, and checking the list keeps it from being
    // entered twice.
    if (!IsTrustedVolumeListed(Handle) && IsTrustedVolume(Handle)) (void)AppendTrustedVolume(Handle);
  }
}

VOID EFIAPI OnReadyToBootStopTracking(IN EFI_EVENT Event, IN VOID *Context) {
  TRUSTED_VOLUME_LIST &List = mImageVerification.TrustedVolumes;
  // The event is null if its creation failed. The list itself is kept: volumes already on it stay
  // trusted, and later ones are judged whenever IsTrustedVolume is asked.
  if (List.VolumeEvent != nullptr) (void)gBS->CloseEvent(List.VolumeEvent);
  List.VolumeEvent = nullptr;
  (void)gBS->CloseEvent(Event);
  List.ReadyToBootEvent = nullptr;
}
