#include "tools/dxesim/dbx_update.h"

namespace dxesim {
namespace {

constexpr size_t kTimeSize = 16;           // EFI_TIME
constexpr size_t kWinCertificateSize = 8;  // dwLength, wRevision, wCertificateType
constexpr uint16_t kCertTypeEfiGuid = 0x0EF1;
constexpr size_t kSignatureListHeader = 28;  // SignatureType, ListSize, HeaderSize, SignatureSize

uint32_t Read32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

// True when `bytes` is a whole sequence of signature lists.
bool AreSignatureLists(std::span<const uint8_t> bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < kSignatureListHeader) return false;
    const uint32_t listSize = Read32(bytes, at + 16);
    if (listSize < kSignatureListHeader || listSize > bytes.size() - at) return false;
    at += listSize;
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> DbxUpdateLists(std::span<const uint8_t> update) {
  if (AreSignatureLists(update)) return std::vector<uint8_t>(update.begin(), update.end());
  // EFI_VARIABLE_AUTHENTICATION_2: a timestamp, then a WIN_CERTIFICATE_UEFI_GUID whose
  // dwLength covers its own header, the certificate type GUID and the PKCS#7 data.
  if (update.size() < kTimeSize + kWinCertificateSize) return std::nullopt;
  const uint32_t certificateLength = Read32(update, kTimeSize);
  const uint16_t certificateType = static_cast<uint16_t>(update[kTimeSize + 6] | update[kTimeSize + 7] << 8);
  if (certificateType != kCertTypeEfiGuid || certificateLength < kWinCertificateSize + 16 ||
      certificateLength > update.size() - kTimeSize)
    return std::nullopt;
  std::span<const uint8_t> lists = update.subspan(kTimeSize + certificateLength);
  if (!AreSignatureLists(lists)) return std::nullopt;
  return std::vector<uint8_t>(lists.begin(), lists.end());
}

}  // namespace dxesim
