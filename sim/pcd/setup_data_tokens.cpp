/*
 * Fills a PCD database from the driver's token tables: mirrored tokens first, then the ones the
 * driver writes, then the board fact pointer. Define replaces an earlier definition, so a token
 * found in both a mirrored and a written table ends up with the written placeholder.
 */
#include "sim/pcd/setup_data_tokens.h"

#include <set>

namespace sim {

PcdType PcdTypeOf(SETUP_DATA_PCD_TYPE type) {
  switch (type) {
    case SetupDataPcdBool:
      return PcdType::Bool;
    case SetupDataPcd8:
      return PcdType::U8;
    case SetupDataPcd16:
      return PcdType::U16;
    case SetupDataPcd32:
      return PcdType::U32;
    case SetupDataPcd64:
      return PcdType::U64;
    case SetupDataPcdPointer:
      break;
  }
  // Reached for the pointer type and for a value outside the enumeration; Define throws on Ptr, so
  // neither can become a value token.
  return PcdType::Ptr;
}

void DefineSetupDataPcds(PcdDatabase &pcds, const std::function<std::optional<uint64_t>(UINTN token)> &mirrored,
                         uint64_t unwritten, std::span<const uint8_t> boardFacts) {
  std::set<UINTN> defined;  // the board identifier lands in both records: define it once
  for (const SETUP_MIRRORED_PCD &m : gSetupMirroredPcds) {
    if (!defined.insert(m.Pcd.Token).second) continue;
    if (std::optional<uint64_t> value = mirrored(m.Pcd.Token)) pcds.Define(m.Pcd.Token, PcdTypeOf(m.Pcd.Type), *value);
  }
  auto defineWritten = [&](UINTN token, PcdType type) {
    pcds.Define(token, type, type == PcdType::Bool ? 0 : unwritten);
  };
  for (const SETUP_DEFAULT_TOKENS &t : gSetupDefaultTokens) {
    defineWritten(t.ItemsToken, PcdType::U64);
    defineWritten(t.CountToken, PcdType::U64);
  }
  for (const SETUP_DATA_PCD &p : gSetupDataWrittenPcds) defineWritten(p.Token, PcdTypeOf(p.Type));
  // More than 16 bytes makes DefinePtr throw, after the other tokens are already in place.
  if (!boardFacts.empty()) pcds.DefinePtr(PCD_BOARD_FACT_POINTER.Token, boardFacts, 16);
}

}  // namespace sim
