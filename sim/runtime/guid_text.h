// GUID registry text form ("8be4df61-93ca-11d2-aa0d-00e098032b8c") for host code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/uefi/base.h"

namespace sim {

// Lower-case registry form, 36 characters.
std::string FormatGuid(const EFI_GUID &guid);

// Parses exactly the 36-character registry form, either case; nothing before or after.
std::optional<EFI_GUID> ParseGuid(std::string_view text);

// Orders GUIDs by their bytes, so they can key ordered containers.
bool GuidLess(const EFI_GUID &a, const EFI_GUID &b);

}  // namespace sim

namespace sim {
// The name of a GUID the platform knows (a protocol, event group, table or variable vendor),
// else its registry text: what the transcript shows a reader.
std::string DescribeGuid(const EFI_GUID &guid);
}  // namespace sim
