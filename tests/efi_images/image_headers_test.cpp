// Each driver image as the build leaves it: a PE32+ boot-service driver for x86-64 that can
// be loaded anywhere (base relocations), needs nothing from other images (no imports), and
// has no section that is both writable and executable. No C++ static constructors either:
// no one runs them in an image without a runtime.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/efi_images/driver_under_test.h"
#include "tests/efi_images/pe_file.h"

namespace efi_test {
namespace {

std::vector<std::string> DriverNames() {
  std::vector<std::string> names;
  std::stringstream list(DXE_EFI_DRIVER_NAMES);
  for (std::string name; std::getline(list, name, ',');)
    if (!name.empty()) names.push_back(name);
  return names;
}

TEST(DriverImages, AreRelocatableBootServiceDriversWithoutImportsOrWritableCode) {
  ASSERT_FALSE(DriverNames().empty());
  for (const std::string &name : DriverNames()) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> f = ReadFile(ImagePath(name));
    const PeLayout l = ReadLayout(f);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(Field<uint16_t>(f, l.file), 0x8664);           // x86-64
    EXPECT_EQ(Field<uint16_t>(f, l.optional), 0x20B);        // PE32+
    EXPECT_EQ(Field<uint16_t>(f, l.optional + 68), 11);      // EFI boot-service driver
    EXPECT_EQ(Field<uint16_t>(f, l.file + 18) & 0x0001, 0);  // relocations not stripped
    ASSERT_GT(l.directoryCount, 5u);
    EXPECT_EQ(Field<uint32_t>(f, l.Directory(1) + 4), 0u);  // import table
    const uint32_t relocRva = Field<uint32_t>(f, l.Directory(5));
    const uint32_t relocSize = Field<uint32_t>(f, l.Directory(5) + 4);
    EXPECT_GT(relocSize, 8u);  // at least one block with entries

    const uint32_t entry = Field<uint32_t>(f, l.optional + 16);
    bool entryInCode = false, relocInReloc = false;
    for (const PeSection &s : l.sections) {
      SCOPED_TRACE(s.name);
      const bool writable = (s.characteristics & 0x80000000u) != 0;
      const bool executable = (s.characteristics & 0x20000000u) != 0;
      EXPECT_FALSE(writable && executable);
      EXPECT_NE(s.name.rfind(".CRT", 0), 0u);
      EXPECT_NE(s.name, ".tls");
      if (executable && entry >= s.virtualAddress && entry - s.virtualAddress < s.virtualSize) entryInCode = true;
      if (s.name == ".reloc" && relocRva >= s.virtualAddress &&
          relocRva + relocSize <= s.virtualAddress + s.virtualSize)
        relocInReloc = true;
    }
    EXPECT_TRUE(entryInCode);
    EXPECT_TRUE(relocInReloc);
  }
}

}  // namespace
}  // namespace efi_test
