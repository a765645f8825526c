// PeCoffLoaderGetImageInfo on real PE32+ and PE32 images built by the test build, a TE image
// made from one, and the same images truncated or with inconsistent headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/lib/pe_coff_lib.h"
#include "common/uefi/pe_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector rather than an error, because the stream
// iterator then equals the end iterator at once. Callers must check the size before they read
// header fields.
Bytes ReadImage(const std::string &name) {
  std::ifstream in(std::string(PE_TEST_IMAGE_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The bounded read a driver hands over: nothing outside the buffer, no partial reads.
struct ImageBuffer {
  const uint8_t *data;
  size_t size;
};
EFI_STATUS EFIAPI ReadBuffer(VOID *handle, UINTN offset, UINTN *readSize, VOID *buffer) {
  const auto *image = static_cast<const ImageBuffer *>(handle);
  // The offset is checked first so that size - offset cannot underflow, and no sum of offset and
  // length is formed that could wrap. With 100 bytes, a read of 10 at offset 90 passes, while 11
  // at 90 is refused, and so is any read at 100.
  if (offset >= image->size || *readSize > image->size - offset) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, image->data + offset, *readSize);
  return EFI_SUCCESS;
}

// Runs the loader on an image held in memory. The context is cleared first, so no result of an
// earlier call can satisfy a later check. The descriptor is static, which keeps context->Handle a
// valid pointer after the return, but each call repoints it, and the bytes still belong to the
// caller's vector.
EFI_STATUS GetInfo(const Bytes &image, PE_COFF_LOADER_IMAGE_CONTEXT *context) {
  static ImageBuffer buffer;
  buffer = {image.data(), image.size()};
  *context = {};
  context->Handle = &buffer;
  context->ImageRead = ReadBuffer;
  return PeCoffLoaderGetImageInfo(context);
}

// Copies the value out byte by byte, since header fields may sit at offsets not aligned for T.
// There is no bounds check: offset + sizeof(T) must lie within the image.
template <typename T>
T Get(const Bytes &image, size_t offset) {
  T value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}
// T decides how many bytes are overwritten, so calls name it explicitly; a plain literal would be
// deduced as int and would spill over a 16-bit field. The caller keeps the offset in range, as
// with Get.
template <typename T>
void Put(Bytes &image, size_t offset, T value) {
  std::memcpy(image.data() + offset, &value, sizeof value);
}

uint32_t PeOffset(const Bytes &image) {
  return Get<uint32_t>(image, offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew));
}
// The optional header follows the 4-byte PE signature and the 20-byte file header: a PE offset of
// 0x80 puts it at 0x98.
size_t OptionalOffset(const Bytes &image) {
  return PeOffset(image) + 4 + sizeof(EFI_IMAGE_FILE_HEADER);
}
// The length of the optional header is read from the file header, at offset 16 there, so this
// works for PE32 and PE32+ alike. An optional header at 0x98 with a length of 0xF0 puts the
// section table at 0x188.
size_t SectionTableOffset(const Bytes &image) {
  return OptionalOffset(image) + Get<uint16_t>(image, PeOffset(image) + 4 + 16);
}

// The TE form of a PE image: the headers up to the section table replaced by a TE header.
Bytes ToTe(const Bytes &pe) {
  // The input must be PE32+: the 64-bit image base at 24 and the directories from 112 on are at
  // other offsets in PE32.
  const size_t table = SectionTableOffset(pe);
  const size_t optional = OptionalOffset(pe);
  EFI_TE_IMAGE_HEADER te = {};
  te.Signature = EFI_TE_IMAGE_HEADER_SIGNATURE;
  te.Machine = Get<uint16_t>(pe, PeOffset(pe) + 4);
  te.NumberOfSections = static_cast<uint8_t>(Get<uint16_t>(pe, PeOffset(pe) + 6));
  te.Subsystem = static_cast<uint8_t>(Get<uint16_t>(pe, optional + 68));
  // Counts the bytes dropped from the front. The section headers keep their original file offsets
  // and addresses, so a reader has to correct them by this value less the size of the TE header.
  te.StrippedSize = static_cast<uint16_t>(table);
  te.AddressOfEntryPoint = Get<uint32_t>(pe, optional + 16);
  te.BaseOfCode = Get<uint32_t>(pe, optional + 20);
  te.ImageBase = Get<uint64_t>(pe, optional + 24);
  // A TE header has room for two directories only: base relocation, entry 5 of the PE table, and
  // debug, entry 6. At 8 bytes an entry they lie at 152 and 160 in the optional header.
  te.DataDirectory[0] = Get<EFI_IMAGE_DATA_DIRECTORY>(pe, optional + 112 + 5 * 8);
  te.DataDirectory[1] = Get<EFI_IMAGE_DATA_DIRECTORY>(pe, optional + 112 + 6 * 8);
  Bytes out(reinterpret_cast<uint8_t *>(&te), reinterpret_cast<uint8_t *>(&te) + sizeof te);
  out.insert(out.end(), pe.begin() + static_cast<ptrdiff_t>(table), pe.end());
  return out;
}

// End of the last section's file data: every shorter file is truncated.
size_t RawDataEnd(const Bytes &image) {
  const size_t table = SectionTableOffset(image);
  size_t end = 0;
  for (unsigned i = 0; i < Get<uint16_t>(image, PeOffset(image) + 6); i++) {
    const auto section = Get<EFI_IMAGE_SECTION_HEADER>(image, table + i * sizeof(EFI_IMAGE_SECTION_HEADER));
    // The maximum is taken because the section table need not list the sections in the order of
    // their file data.
    end = std::max<size_t>(end, section.PointerToRawData + section.SizeOfRawData);
  }
  return end;
}

// Reads one PE32+ and one PE32 image afresh for each test, so changes made by one test cannot
// reach another.
class PeCoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pe64_ = ReadImage("test_app_x64.efi");
    pe32_ = ReadImage("test_app_ia32.efi");
    // A fatal failure in SetUp skips the test body, so a missing image is reported here and not as
    // an out-of-range header read later.
    ASSERT_GT(pe64_.size(), 512u);
    ASSERT_GT(pe32_.size(), 512u);
  }
  Bytes pe64_, pe32_;
};

TEST_F(PeCoffTest, RealImagesReportTheirHeaders) {
  PE_COFF_LOADER_IMAGE_CONTEXT context;
  ASSERT_EQ(GetInfo(pe64_, &context), EFI_SUCCESS);
  // The expected values come from the image's own bytes at fixed header offsets, so the test holds
  // for whatever addresses and sizes the linker chose.
  const size_t optional = OptionalOffset(pe64_);
  EXPECT_TRUE(context.IsPe32Plus);
  EXPECT_FALSE(context.IsTeImage);
  EXPECT_EQ(context.Machine, IMAGE_FILE_MACHINE_X64);
  EXPECT_EQ(context.ImageType, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  EXPECT_EQ(context.ImageAddress, Get<uint64_t>(pe64_, optional + 24));
  EXPECT_EQ(context.ImageSize, Get<uint32_t>(pe64_, optional + 56));
  EXPECT_EQ(context.EntryPoint, Get<uint32_t>(pe64_, optional + 16));
  EXPECT_EQ(context.PeCoffHeaderOffset, PeOffset(pe64_));
  EXPECT_EQ(context.ImageError, IMAGE_ERROR_SUCCESS);

  ASSERT_EQ(GetInfo(pe32_, &context), EFI_SUCCESS);
  EXPECT_FALSE(context.IsPe32Plus);
  EXPECT_EQ(context.Machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(context.ImageType, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  // PE32 has a 32-bit image base at offset 28, where PE32+ has a 64-bit one at 24.
  EXPECT_EQ(context.ImageAddress, Get<uint32_t>(pe32_, OptionalOffset(pe32_) + 28));
}

// The drivers' own images, as the build links them: every one is a boot-services driver.
TEST_F(PeCoffTest, TheDriverImagesAreAccepted) {
#ifdef DXE_EFI_DIR
  for (const char *name : {"SetupDataDxe.efi", "CapsuleOnDiskDxe.efi", "ImageVerificationDxe.efi"}) {
    std::ifstream in(std::string(DXE_EFI_DIR) + "/" + name, std::ios::binary);
    if (!in) continue;  // not built by this toolchain
    const Bytes image(std::istreambuf_iterator<char>(in), {});
    PE_COFF_LOADER_IMAGE_CONTEXT context;
    ASSERT_EQ(GetInfo(image, &context), EFI_SUCCESS) << name;
    EXPECT_TRUE(context.IsPe32Plus) << name;
    EXPECT_FALSE(context.RelocationsStripped) << name;
    EXPECT_EQ(context.ImageType, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) << name;
    // One byte less than the section data needs must be enough for a refusal. The shortened vector
    // is a temporary, which lives until the whole expression ends and so outlasts the call that
    // reads it.
    EXPECT_EQ(GetInfo(Bytes(image.begin(), image.begin() + static_cast<ptrdiff_t>(RawDataEnd(image) - 1)), &context),
              EFI_UNSUPPORTED)
        << name;
  }
#endif
}

TEST_F(PeCoffTest, TeImageIsPlacedWhereItsStrippedHeadersWere) {
  const Bytes te = ToTe(pe64_);
  PE_COFF_LOADER_IMAGE_CONTEXT context;
  ASSERT_EQ(GetInfo(te, &context), EFI_SUCCESS);
  // The net number of bytes removed from the front. With the section table at 0x188 and a 40-byte
  // TE header it is 0x160, so TE offset 0x28 lands at base + 0x188, just where the section table
  // would have been.
  const uint64_t shift = SectionTableOffset(pe64_) - sizeof(EFI_TE_IMAGE_HEADER);
  EXPECT_TRUE(context.IsTeImage);
  EXPECT_EQ(context.Machine, IMAGE_FILE_MACHINE_X64);
  EXPECT_EQ(context.ImageType, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  EXPECT_EQ(context.ImageAddress, Get<uint64_t>(pe64_, OptionalOffset(pe64_) + 24) + shift);
  // A TE image in memory ends with its last section, not at the PE image's aligned size.
  const size_t table = SectionTableOffset(pe64_);
  uint64_t end = 0;
  for (unsigned i = 0; i < Get<uint16_t>(pe64_, PeOffset(pe64_) + 6); i++) {
    const auto section = Get<EFI_IMAGE_SECTION_HEADER>(pe64_, table + i * sizeof(EFI_IMAGE_SECTION_HEADER));
    // One operand is widened before the addition, so the sum of two 32-bit fields cannot wrap.
    end = std::max<uint64_t>(end, uint64_t{section.VirtualAddress} + section.VirtualSize);
  }
  // Section addresses count from the original base, while the TE image starts shift bytes later. A
  // last section ending at 0x5000 with a shift of 0x160 leaves 0x4EA0.
  EXPECT_EQ(context.ImageSize, end - shift);
}

TEST_F(PeCoffTest, EveryTruncationBeforeTheLastSectionEndsIsRefused) {
  for (const Bytes &full : {pe64_, pe32_, ToTe(pe64_)}) {
    const bool te = Get<uint16_t>(full, 0) == EFI_TE_IMAGE_HEADER_SIGNATURE;
    // RawDataEnd finds the sections through the DOS header, which a TE image no longer has, so
    // there the whole length is the limit.
    const size_t end = te ? full.size() : RawDataEnd(full);
    ASSERT_LE(end, full.size());
    // Starts with an empty file and grows by one byte, so the cut falls inside each header field
    // and each section in turn.
    for (size_t size = 0; size < end; size++) {
      const Bytes cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(size));
      PE_COFF_LOADER_IMAGE_CONTEXT context;
      ASSERT_EQ(GetInfo(cut, &context), EFI_UNSUPPORTED) << "size " << size << (te ? " (TE)" : "");
      EXPECT_NE(context.ImageError, IMAGE_ERROR_SUCCESS);
    }
  }
}

TEST_F(PeCoffTest, InconsistentHeadersAreRefused) {
  const size_t pe = PeOffset(pe64_);
  const size_t optional = OptionalOffset(pe64_);
  const size_t section = SectionTableOffset(pe64_);
  const uint32_t imageSize = Get<uint32_t>(pe64_, optional + 56);
  // The name labels a failure; corrupt edits a private copy of the image. The functions capture
  // the offsets above by reference, so they may run only while this test's locals exist.
  struct Case {
    const char *name;
    std::function<void(Bytes &)> corrupt;
  };
  // Each case breaks one relation between fields. For example, a PE offset of 0xFFFFFFFE plus the
  // 4-byte signature wraps to 2 in 32 bits, an optional header of 100 bytes is shorter than the
  // 112 fixed bytes of PE32+, and 0x300 has two bits set, so it is no power of two.
  const Case cases[] = {
      {"PE offset beyond the file", [](Bytes &b) { Put<uint32_t>(b, 0x3C, 0x100000); }},
      {"PE offset that wraps", [](Bytes &b) { Put<uint32_t>(b, 0x3C, 0xFFFFFFFE); }},
      {"no PE signature", [&](Bytes &b) { Put<uint32_t>(b, pe, 0x00004551); }},
      {"unknown optional header magic", [&](Bytes &b) { Put<uint16_t>(b, optional, 0x30B); }},
      {"optional header shorter than its fields", [&](Bytes &b) { Put<uint16_t>(b, pe + 4 + 16, 100); }},
      {"more directories than the header holds", [&](Bytes &b) { Put<uint32_t>(b, optional + 108, 17); }},
      {"section alignment 0", [&](Bytes &b) { Put<uint32_t>(b, optional + 32, 0); }},
      {"file alignment not a power of two", [&](Bytes &b) { Put<uint32_t>(b, optional + 36, 0x300); }},
      {"headers larger than the image", [&](Bytes &b) { Put<uint32_t>(b, optional + 60, imageSize + 1); }},
      {"headers too small for the section table",
       [&](Bytes &b) { Put<uint32_t>(b, optional + 60, static_cast<uint32_t>(section)); }},
      {"more sections than the headers hold", [&](Bytes &b) { Put<uint16_t>(b, pe + 6, 90); }},
      {"size of image 0", [&](Bytes &b) { Put<uint32_t>(b, optional + 56, 0); }},
      {"entry point outside the image", [&](Bytes &b) { Put<uint32_t>(b, optional + 16, imageSize); }},
      {"section beyond the image", [&](Bytes &b) { Put<uint32_t>(b, section + 8, imageSize); }},
      {"section data beyond the file", [&](Bytes &b) { Put<uint32_t>(b, section + 20, 0x7FFFFF00); }},
      {"section data inside the headers", [&](Bytes &b) { Put<uint32_t>(b, section + 20, 0); }},
      {"section data that wraps",
       [&](Bytes &b) {
         // In 32-bit arithmetic 0xFFFFFF00 + 0x200 is 0x100, which would look like an end inside
         // the file.
         Put<uint32_t>(b, section + 20, 0xFFFFFF00);
         Put<uint32_t>(b, section + 16, 0x200);
       }},
      {"relocation directory beyond the image",
       [&](Bytes &b) {
         // The directory starts 4 bytes before the end of the image and is 8 long. Its start alone
         // is acceptable, so only a check of its end can refuse it.
         Put<uint32_t>(b, optional + 112 + 5 * 8, imageSize - 4);
         Put<uint32_t>(b, optional + 112 + 5 * 8 + 4, 8);
       }},
  };
  for (const Case &c : cases) {
    // A fresh copy for each case keeps the corruptions from adding up.
    Bytes image = pe64_;
    c.corrupt(image);
    PE_COFF_LOADER_IMAGE_CONTEXT context;
    EXPECT_EQ(GetInfo(image, &context), EFI_UNSUPPORTED) << c.name;
    EXPECT_NE(context.ImageError, IMAGE_ERROR_SUCCESS) << c.name;
  }
}

TEST_F(PeCoffTest, InconsistentTeHeadersAreRefused) {
  const Bytes te = ToTe(pe64_);
  struct Case {
    const char *name;
    std::function<void(Bytes &)> corrupt;
  };
  // Offsets here are those of the TE header: section count at 4, stripped size at 6, entry point
  // at 8. The section table begins at 40, right after the header, so 40 + 20 is the first
  // section's file data pointer.
  const Case cases[] = {
      {"stripped size below the TE header", [](Bytes &b) { Put<uint16_t>(b, 6, 8); }},
      {"sections beyond the file", [](Bytes &b) { b[4] = 60; }},
      {"section data before the section table", [](Bytes &b) { Put<uint32_t>(b, 40 + 20, 0); }},
      {"entry point in the stripped headers", [](Bytes &b) { Put<uint32_t>(b, 8, 4); }},
      {"debug directory beyond the image",
       [](Bytes &b) {
         Put<uint32_t>(b, 32, 0x7FFF0000);
         Put<uint32_t>(b, 36, 16);
       }},
  };
  for (const Case &c : cases) {
    Bytes image = te;
    c.corrupt(image);
    PE_COFF_LOADER_IMAGE_CONTEXT context;
    EXPECT_EQ(GetInfo(image, &context), EFI_UNSUPPORTED) << c.name;
  }
}

// A read function that succeeds with fewer bytes than asked has not delivered the header.
EFI_STATUS EFIAPI ShortRead(VOID *handle, UINTN offset, UINTN *readSize, VOID *buffer) {
  const EFI_STATUS status = ReadBuffer(handle, offset, readSize, buffer);
  // Reads of one or two bytes pass unchanged; longer ones report one byte less, though the data
  // was copied in full. Only a caller that compares the returned count can notice.
  if (status == EFI_SUCCESS && *readSize > 2) *readSize -= 1;
  return status;
}

TEST_F(PeCoffTest, ArgumentsAndShortReads) {
  EXPECT_EQ(PeCoffLoaderGetImageInfo(nullptr), EFI_INVALID_PARAMETER);
  PE_COFF_LOADER_IMAGE_CONTEXT context = {};
  // A zeroed context has no read function, which must be refused before any read is tried.
  EXPECT_EQ(PeCoffLoaderGetImageInfo(&context), EFI_INVALID_PARAMETER);

  ImageBuffer buffer{pe64_.data(), pe64_.size()};
  context = {};
  context.Handle = &buffer;
  context.ImageRead = ShortRead;
  // The image itself is good, so the refusal can come only from the short count, and ImageError
  // has to say so.
  EXPECT_EQ(PeCoffLoaderGetImageInfo(&context), EFI_UNSUPPORTED);
  EXPECT_EQ(context.ImageError, IMAGE_ERROR_IMAGE_READ);
}

}  // namespace
