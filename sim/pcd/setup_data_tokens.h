// The PCD tokens SetupDataDxe reads and writes, defined in a machine's database from the
// driver's own list (setup_data/setup_data_pcds.h), so that every machine that boots the
// driver offers the same tokens with the same types.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "setup_data/setup_data_pcds.h"
#include "sim/pcd/pcd_database.h"

namespace sim {

PcdType PcdTypeOf(SETUP_DATA_PCD_TYPE type);

// Defines each token the driver mirrors into the setup variables with the value `mirrored`
// gives it (a token it gives no value is left out, as a database without it would be), each
// token it writes with `unwritten` (0 for booleans), and the board fact pointer token with
// `boardFacts` (left out when empty).
void DefineSetupDataPcds(PcdDatabase &pcds, const std::function<std::optional<uint64_t>(UINTN token)> &mirrored,
                         uint64_t unwritten, std::span<const uint8_t> boardFacts);

}  // namespace sim
