// The Secure Boot signature databases db, dbx and dbt: reading them, walking their
// signature lists, and the questions the verification handler asks of them.
#pragma once

#include "common/uefi/base.h"
#include "common/uefi/device_path.h"
#include "common/uefi/image_authentication.h"

// One signature list of a database, checked to lie within the variable. The header is a
// copy: lists follow one another at any byte offset.
struct SIGNATURE_LIST_VIEW {
  EFI_GUID SignatureType;
  UINT32 Offset;  // of the list from the start of the variable data
  CONST UINT8 *FirstEntry;
  UINTN EntryCount;
  UINT32 EntrySize;  // SignatureSize
};

// The list at *Offset of the Size bytes at Data, and *Offset moved past it. FALSE (the
// walk ends) when no whole list is left or the list's sizes break its layout: a list size
// below its header, beyond the data, an entry size too small for an owner GUID, or entries
// that do not fill the list exactly.
[[nodiscard]] BOOLEAN NextSignatureList(IN CONST UINT8 *Data, IN UINTN Size, IN OUT UINTN *Offset,
                                        OUT SIGNATURE_LIST_VIEW *View);

// GetVariable into a pool buffer that grows as needed; the caller frees *Data.
[[nodiscard]] EFI_STATUS ReadVariable(IN CONST CHAR16 *Name, IN CONST EFI_GUID *VendorGuid, IN OUT UINTN *Size,
                                      IN OUT VOID **Data);
// TRUE when the context's current digest is listed in the database; a dbx that cannot be
// read counts as listing it.
BOOLEAN IsImageHashInDatabase(IN CONST CHAR16 *VariableName);
// TRUE when an entry of the database verifies (db, operation 1), rules out (dbx, 12) or
// timestamps (dbt, 16) the signature.
BOOLEAN IsSignatureInDatabase(IN CONST UINT8 *AuthData, IN UINTN AuthSize, IN CONST CHAR16 *VariableName,
                              IN UINT8 Operation);
// Seconds since 1970-01-01 00:00:00; EFI_INVALID_PARAMETER for a time out of range.
[[nodiscard]] EFI_STATUS EfiTimeToSeconds(IN CONST EFI_TIME *Time, OUT UINT64 *Seconds);
// Audit mode: the signature's certificates into the image execution information table.
VOID RecordSignatureCertificates(IN CONST UINT8 *AuthData, IN UINTN AuthSize, IN BOOLEAN Verified,
                                 IN CONST CHAR16 *Name OPTIONAL, IN CONST EFI_DEVICE_PATH_PROTOCOL *File OPTIONAL);
// Lets the signature service forget the signature.
VOID ReleaseSignatureState(IN CONST UINT8 *AuthData, IN UINTN AuthSize);
