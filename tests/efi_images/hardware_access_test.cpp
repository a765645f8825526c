// Image code reaching the chipset and processor models: every form of load the fixture
// image executes against the ECAM window gets the model's bytes in the right part of the
// right register, each read is recorded, cpuid answers from the model, and host code's own
// cpuid still reaches the real processor while an image is loaded.
#include <gtest/gtest.h>

#include <cpuid.h>

#include "sim/core/image_cpu.h"
#include "sim/devices/pci/pci_model.h"
#include "sim/loader/pe_loader.h"
#include "tests/efi_images/driver_under_test.h"
#include "tests/efi_images/pe_file.h"

namespace efi_test {
namespace {

TEST(ImageHardwareAccess, LoadsAndCpuidInImageCodeReachTheModels) {
  sim::PciModel model;
  model.AddFunction(1, 0, 0xF0E1, 0x8283);
  model.SetConfig32(1, 0, 0x08, 0x11223344);
  model.SetConfig32(1, 0, 0x0C, 0x55667788);
  model.SetConfig32(1, 0, 0x10, 0xA1B2C3D4);
  model.SetCpuid(1, {0x000906A3, 0x00100800, 0x7FFAFBFF, 0xBFEBFBFF});
  model.Activate();

  const std::vector<uint8_t> file = ReadFile(ImagePath("hardware_probe"));
  std::shared_ptr<sim::PeImage> image;
  ASSERT_EQ(sim::LoadPeImage(file.data(), file.size(), "hardware_probe", &image), EFI_SUCCESS);
  uint64_t out[16] = {};
  const uint64_t base = sim::PciModel::ConfigAddress(1, 0, 0);
  ASSERT_EQ(image->Entry()(out, reinterpret_cast<EFI_SYSTEM_TABLE *>(base)), EFI_SUCCESS);

  const struct {
    const char *instruction;
    uint64_t expected;
  } loads[] = {
      {"movb to AL then AH", 0xFFFFFFFFFFFFF0E1},
      {"movb to SIL", 0xFFFFFFFFFFFFFF83},
      {"movw to AX", 0xFFFFFFFFFFFFF0E1},
      {"movl to R9D, displacement", 0x00000000A1B2C3D4},
      {"movq, base + index", 0x5566778811223344},
      {"movzbl", 0x82},
      {"movzwl", 0x8283},
      {"movsbq", 0xFFFFFFFFFFFFFF82},
      {"movswq", 0xFFFFFFFFFFFF8283},
  };
  for (size_t i = 0; i < std::size(loads); ++i) EXPECT_EQ(out[i], loads[i].expected) << loads[i].instruction;
  EXPECT_TRUE(model.WasRead(base + 0x13));
  EXPECT_TRUE(model.WasRead(base + 0x0F));
  EXPECT_FALSE(model.WasRead(base + 0x20));

  if (!sim::ImageCpuidReachesModel()) GTEST_SKIP() << "no CPUID faulting on this host";
  EXPECT_EQ(out[9], 0x000906A3u);
  EXPECT_EQ(out[10], 0x00100800u);
  EXPECT_EQ(out[11], 0x7FFAFBFFu);
  EXPECT_EQ(out[12], 0xBFEBFBFFu);
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);  // host code, image still loaded: the real vendor string
  EXPECT_NE(ebx, 0u);
  model.Deactivate();
}

}  // namespace
}  // namespace efi_test
