// The image execution information table: refused images (and, in audit mode, every
// finding), published as a configuration table in runtime-services pool.
#pragma once

#include "common/uefi/base.h"
#include "common/uefi/device_path.h"

// Appends an entry unless DevicePath is null or an entry with the same name and the same
// first signature is already there. The whole table is replaced by a larger copy.
VOID AddImageExecutionInfo(IN UINT32 Action, IN CONST CHAR16 *Name OPTIONAL,
                           IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL, IN CONST VOID *Signature OPTIONAL,
                           IN UINTN SignatureSize);
// A pool EFI_SIGNATURE_LIST of one entry (zero owner) holding DataSize bytes of Data.
[[nodiscard]] EFI_STATUS BuildSignatureList(IN CONST VOID *Data, IN UINTN DataSize, IN CONST EFI_GUID *SignatureType,
                                            OUT VOID **List, OUT UINTN *ListSize);
// One X.509 entry per certificate of a signature service certificate list.
VOID AddCertificateListToExecutionInfo(IN CONST UINT8 *CertList, IN UINTN CertListSize, IN UINT32 Action,
                                       IN CONST CHAR16 *Name OPTIONAL,
                                       IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath OPTIONAL);
