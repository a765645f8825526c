// The simulator's PE/COFF loader against images this build links: what a correct load gives
// the image (tested by the image itself, see fixtures/loader_probe.cpp), what LoadImage
// reports about it, and the clear status for each way a file can be unloadable.
#include <gtest/gtest.h>

#include <functional>

#include "common/uefi/protocols/loaded_image.h"
#include "sim/core/platform.h"
#include "sim/loader/pe_loader.h"
#include "tests/efi_images/driver_under_test.h"
#include "tests/efi_images/pe_file.h"

namespace efi_test {
namespace {

constexpr EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

std::vector<uint8_t> Probe(const char *name = "loader_probe") {
  std::vector<uint8_t> file = ReadFile(ImagePath(name));
  EXPECT_TRUE(ReadLayout(file).ok) << name;
  return file;
}

// Each mapping is fresh: the entry succeeds once per load, and refuses a second start of
// the same mapping because its state has moved on. Sections aligned below the page size
// share pages and must still load.
TEST(PeLoader, EveryLoadStartsFromTheImageAsBuilt) {
  for (const char *name : {"loader_probe", "loader_probe_packed"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = Probe(name);
    for (int load = 0; load < 2; ++load) {
      std::shared_ptr<sim::PeImage> image;
      std::string error;
      ASSERT_EQ(sim::LoadPeImage(file.data(), file.size(), name, &image, &error), EFI_SUCCESS) << error;
      EXPECT_EQ(image->Subsystem(), sim::kPeSubsystemEfiApplication);
      EXPECT_EQ(image->Entry()(nullptr, nullptr), EFI_SUCCESS);
      EXPECT_EQ(image->Entry()(nullptr, nullptr), EFI_ALREADY_STARTED);
      EXPECT_EQ(sim::FindPeImage(reinterpret_cast<uintptr_t>(image->Entry())), image.get());
    }
  }
}

// Through the boot services: LoadImage from a buffer maps it, the loaded image protocol
// names the mapping, StartImage runs the entry in the UEFI calling convention.
TEST(PeLoader, LoadImageAndStartImageRunTheImage) {
  sim::Platform p;
  const std::vector<uint8_t> file = Probe();
  const PeLayout layout = ReadLayout(file);
  for (int load = 0; load < 2; ++load) {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(
        p.LoadImage(FALSE, p.CoreImageHandle(), nullptr, const_cast<uint8_t *>(file.data()), file.size(), &handle),
        EFI_SUCCESS);
    VOID *interface = nullptr;
    ASSERT_EQ(p.HandleProtocol(handle, &kLoadedImageGuid, &interface), EFI_SUCCESS);
    const auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);
    EXPECT_EQ(loaded->ImageSize, Field<uint32_t>(file, layout.optional + 56));
    ASSERT_NE(loaded->ImageBase, nullptr);
    EXPECT_EQ(std::memcmp(loaded->ImageBase, "MZ", 2), 0);
    EXPECT_EQ(p.StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(p.UnloadImage(handle), EFI_UNSUPPORTED);  // started, and no Unload of its own
  }
}

struct Corruption {
  const char *what;
  std::function<void(std::vector<uint8_t> &, const PeLayout &)> apply;
  EFI_STATUS status;
};

const PeSection &SectionNamed(const PeLayout &l, const std::string &name) {
  for (const PeSection &s : l.sections)
    if (s.name == name) return s;
  ADD_FAILURE() << "no section " << name;
  return l.sections.front();
}

TEST(PeLoader, RefusesWhatItCannotLoadWithAClearStatus) {
  const Corruption cases[] = {
      {"too short for a DOS header", [](auto &f, auto &) { f.resize(40); }, EFI_UNSUPPORTED},
      {"PE header offset past the end", [](auto &f, auto &) { Put<uint32_t>(f, 0x3C, 0xFFFFFFF0); }, EFI_UNSUPPORTED},
      {"IA-32 machine", [](auto &f, auto &l) { Put<uint16_t>(f, l.file, 0x014C); }, EFI_UNSUPPORTED},
      {"PE32 optional header", [](auto &f, auto &l) { Put<uint16_t>(f, l.optional, 0x10B); }, EFI_UNSUPPORTED},
      {"console subsystem", [](auto &f, auto &l) { Put<uint16_t>(f, l.optional + 68, 3); }, EFI_UNSUPPORTED},
      {"relocations stripped", [](auto &f, auto &l) { f[l.file + 18] |= 1; }, EFI_UNSUPPORTED},
      {"imports", [](auto &f, auto &l) { Put<uint32_t>(f, l.Directory(1) + 4, 40); }, EFI_UNSUPPORTED},
      {"unknown relocation type",
       [](auto &f, auto &l) {
         const size_t entry = SectionNamed(l, ".reloc").rawOffset + 8;
         Put<uint16_t>(f, entry, static_cast<uint16_t>(0x5000 | (Field<uint16_t>(f, entry) & 0x0FFF)));
       },
       EFI_UNSUPPORTED},
      {"cut in the middle", [](auto &f, auto &) { f.resize(f.size() / 2); }, EFI_LOAD_ERROR},
      {"section data past the end", [](auto &f, auto &l) { Put<uint32_t>(f, l.sections[0].header + 20, 0x7FFFFF00); },
       EFI_LOAD_ERROR},
      {"huge SizeOfImage", [](auto &f, auto &l) { Put<uint32_t>(f, l.optional + 56, 0x7FFFFFFF); }, EFI_LOAD_ERROR},
      {"SizeOfImage short of the last section",
       [](auto &f, auto &l) { Put<uint32_t>(f, l.optional + 56, l.sections.back().virtualAddress); }, EFI_LOAD_ERROR},
      {"no sections", [](auto &f, auto &l) { Put<uint16_t>(f, l.file + 2, 0); }, EFI_LOAD_ERROR},
      {"overlapping sections",
       [](auto &f, auto &l) { Put<uint32_t>(f, l.sections[1].header + 12, l.sections[0].virtualAddress); },
       EFI_LOAD_ERROR},
      {"section alignment not a power of two", [](auto &f, auto &l) { Put<uint32_t>(f, l.optional + 32, 3000); },
       EFI_LOAD_ERROR},
      {"17 data directories", [](auto &f, auto &l) { Put<uint32_t>(f, l.optional + 108, 17); }, EFI_LOAD_ERROR},
      {"entry point outside code", [](auto &f, auto &l) { Put<uint32_t>(f, l.optional + 16, 0); }, EFI_LOAD_ERROR},
      {"relocation block of size 0",
       [](auto &f, auto &l) { Put<uint32_t>(f, SectionNamed(l, ".reloc").rawOffset + 4, 0); }, EFI_LOAD_ERROR},
      {"relocation block longer than the directory",
       [](auto &f, auto &l) { Put<uint32_t>(f, SectionNamed(l, ".reloc").rawOffset + 4, 0x10000); }, EFI_LOAD_ERROR},
      {"relocation outside the image",
       [](auto &f, auto &l) { Put<uint32_t>(f, SectionNamed(l, ".reloc").rawOffset, 0x7FFFF000); }, EFI_LOAD_ERROR},
      {"relocation directory outside the image", [](auto &f, auto &l) { Put<uint32_t>(f, l.Directory(5), 0x7FFFFF00); },
       EFI_LOAD_ERROR},
  };
  const std::vector<uint8_t> good = Probe();
  const PeLayout layout = ReadLayout(good);
  sim::Platform p;
  for (const Corruption &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> file = good;
    c.apply(file, layout);
    std::shared_ptr<sim::PeImage> image;
    EXPECT_EQ(sim::LoadPeImage(file.data(), file.size(), "bad", &image), c.status);
    EXPECT_EQ(image, nullptr);
    // LoadImage says the same; for a file that is no PE image at all, no loader takes it.
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(p.LoadImage(FALSE, p.CoreImageHandle(), nullptr, file.data(), file.size(), &handle), c.status);
    EXPECT_EQ(handle, nullptr);
  }
}

}  // namespace
}  // namespace efi_test
