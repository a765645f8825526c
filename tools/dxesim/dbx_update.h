// A dbx update as published: an authenticated variable update (EFI_VARIABLE_AUTHENTICATION_2
// followed by signature lists) or the signature lists alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dxesim {

// The signature lists the update carries; nothing when the authentication header does not
// fit the data or what follows is not a whole sequence of signature lists. The update's own
// signature is not checked: the question is what the lists would refuse.
std::optional<std::vector<uint8_t>> DbxUpdateLists(std::span<const uint8_t> update);

}  // namespace dxesim
