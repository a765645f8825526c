// LoadImage by device path, as for a boot option: the partition's path with file path nodes
// names an image on its file system, which is read, checked by the security protocols as a
// file and mapped by the loader.
#include <gtest/gtest.h>

#include "tests/capsule_update/capsule_fixture.h"
#include "tests/efi_images/driver_under_test.h"
#include "tests/efi_images/pe_file.h"

namespace efi_test {
namespace {

TEST(BootImage, LoadedByPathFromTheBootPartition) {
  capsule_test::CapsuleMachine m;
  m.esp->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", ReadFile(ImagePath("loader_probe")));
  m.esp->AddFile(u"\\EFI\\BOOT\\NOTES.TXT", std::vector<uint8_t>(600, 'x'));
  std::vector<uint8_t> partition = m.disk->PartitionDevicePath(1);
  partition.resize(partition.size() - 4);  // without its end node
  auto pathTo = [&](std::vector<std::u16string_view> nodes) {
    sim::DevicePathBuilder builder;
    builder.Append(partition);
    for (std::u16string_view node : nodes) builder.FilePath(node);
    return builder.Build();
  };
  const struct {
    const char *what;
    std::vector<uint8_t> path;
    EFI_STATUS load;
  } cases[] = {
      {"one file path node", pathTo({u"\\EFI\\BOOT\\BOOTX64.EFI"}), EFI_SUCCESS},
      {"a node per directory", pathTo({u"\\EFI", u"BOOT", u"BOOTX64.EFI"}), EFI_SUCCESS},
      {"a file that is no image", pathTo({u"\\EFI\\BOOT\\NOTES.TXT"}), EFI_UNSUPPORTED},
      {"a missing file", pathTo({u"\\EFI\\BOOT\\NONE.EFI"}), EFI_NOT_FOUND},
      {"no file named", pathTo({}), EFI_NOT_FOUND},
  };
  sim::Boot &boot = m.machine.PowerOn();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(boot.Run([&] {
      sim::Platform &p = boot.Platform();
      std::vector<uint8_t> path = c.path;
      EFI_HANDLE handle = nullptr;
      EXPECT_EQ(p.LoadImage(TRUE, p.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()),
                            nullptr, 0, &handle),
                c.load);
      if (c.load != EFI_SUCCESS) {
        EXPECT_EQ(handle, nullptr);
        return;
      }
      EXPECT_EQ(p.StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
    }));
  }
  boot.Stop();
}

}  // namespace
}  // namespace efi_test
