// Boot-manager variables from an operating system's variable dump: the summary decodes any
// bytes without reading past them. The input is split between Boot0001, BootOrder and
// CapsuleLast, and its first bytes are OsIndications.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/uefi/capsule.h"
#include "tools/dxesim/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr EFI_GUID kGlobal = EFI_GLOBAL_VARIABLE;
  constexpr EFI_GUID kCapsuleReport = EFI_CAPSULE_REPORT_GUID;
  const std::span<const uint8_t> bytes(data, size);
  const size_t third = size / 3;
  sim::VariableStore store;
  store.Put(u"Boot0001", kGlobal, 7, bytes.first(size - 2 * third));
  store.Put(u"BootOrder", kGlobal, 7, bytes.subspan(size - 2 * third, third));
  store.Put(u"CapsuleLast", kCapsuleReport, 7, bytes.last(third));
  store.Put(u"OsIndications", kGlobal, 7, bytes.first(size < 9 ? size : 9));
  (void)dxesim::BootVariables(store);
  return 0;
}
