/*
 * Builds the simulated computer that the capsule tests boot, and reads back what a boot left in
 * its variables. The file system, devices and variables belong to the machine object, so they
 * carry over from one power-on to the next, and a test can stage state, boot several times and
 * then inspect it. Staging has to come before the boot that should see it. Booting goes through
 * BootAndRun, which loads the driver first and runs the given step only if that succeeded; the
 * readers then turn raw variable bytes into names, records and indexes.
 */
#include "tests/capsule_disk/fixtures.h"

#include <algorithm>
#include <cstring>

#include "capsule_update/capsule_dxe.h"
#include "capsule_update/capsule_processing_protocol.h"
#include "sim/devices/disk/boot_options.h"
#include "tests/efi_images/driver_under_test.h"

namespace capsule_disk_test {

namespace {
constexpr EFI_GUID kProcessingGuid = CAPSULE_PROCESSING_PROTOCOL_GUID;

sim::DriverImage CapsuleDriverImage() {
  return efi_test::DriverUnderTest({"CapsuleOnDiskDxe", CapsuleOnDiskDxeEntry, &mCapsule, sizeof(mCapsule)});
}
}  // namespace

// The buffer is the fixed header plus the name and its NUL, zero-filled, so the terminator and the
// fields not set here are zero. "A.CAP" takes the header plus 12 bytes, and Size counts all of
// them.
std::vector<uint8_t> MakeEntry(const std::u16string &name, uint64_t attributes, uint64_t fileSize) {
  std::vector<uint8_t> entry(SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * 2, 0);
  uint64_t size = entry.size();
  std::memcpy(entry.data() + offsetof(EFI_FILE_INFO, Size), &size, 8);
  std::memcpy(entry.data() + offsetof(EFI_FILE_INFO, FileSize), &fileSize, 8);
  std::memcpy(entry.data() + offsetof(EFI_FILE_INFO, Attribute), &attributes, 8);
  std::memcpy(entry.data() + SIZE_OF_EFI_FILE_INFO, name.data(), name.size() * 2);
  return entry;
}

EFI_GUID ImageTypeA() {
  return sim::TestGuid(0xA1);
}
EFI_GUID ImageTypeB() {
  return sim::TestGuid(0xB1);
}

// Byte b is seed + 31 * payloadIndex + b, modulo 256: with seed 1, payload 1 starts at 32 and
// wraps to 0 at byte 224. Tests can recompute an image from the same three arguments.
std::vector<uint8_t> PayloadImage(size_t imageSize, uint8_t seed, size_t payloadIndex) {
  std::vector<uint8_t> image(imageSize);
  for (size_t b = 0; b < imageSize; ++b) image[b] = static_cast<uint8_t>(seed + payloadIndex * 31 + b);
  return image;
}

std::vector<uint8_t> FmpCapsule(const std::vector<EFI_GUID> &imageTypes, size_t imageSize, uint8_t seed) {
  sim::FmpCapsuleBuilder builder;
  for (size_t i = 0; i < imageTypes.size(); ++i) {
    sim::FmpPayload payload;
    // Version 2: the image begins right behind the 40-byte header, where the driver takes it.
    payload.headerVersion = 2;
    payload.imageTypeId = imageTypes[i];
    payload.image = PayloadImage(imageSize, seed, i);
    builder.AddPayload(payload);
  }
  return builder.Build();
}

DiskCapsuleMachine::DiskCapsuleMachine() {
  fs_ = std::make_shared<sim::MemoryFileSystem>();
  sim::BootDiskLayout layout;
  layout.diskGuid = sim::TestGuid(0xD1);
  layout.partitionGuid = sim::TestGuid(0x51);
  layout.sizeLba = 0x40000;
  disk_ = sim::AddBootDisk(machine_, fs_, layout);

  // Each device differs from the default configuration only in name and image type. Writing
  // descriptors[0] relies on a default FmpConfig already having one descriptor.
  sim::FmpConfig a;
  a.name = "fmpA";
  a.descriptors[0].imageTypeId = ImageTypeA();
  fmpA_ = std::make_shared<sim::FmpDevice>(a);
  sim::FmpConfig b;
  b.name = "fmpB";
  b.descriptors[0].imageTypeId = ImageTypeB();
  fmpB_ = std::make_shared<sim::FmpDevice>(b);
  machine_.AddDevice(fmpA_);
  machine_.AddDevice(fmpB_);
  machine_.AddDevice(std::make_shared<sim::DevicePathToText>());

  fs_->AddDirectory(u"\\EFI\\UpdateCapsule");
}

// The HOBs are replaced last, once the new capsules have been placed. An empty list withdraws the
// earlier capsules, which is how the fault sweep models memory lost with the boot.
void DiskCapsuleMachine::SetMemoryCapsules(const std::vector<std::vector<uint8_t>> &capsules) {
  memory_.Clear();
  for (const auto &capsule : capsules) memory_.Place(capsule);
  memory_.ReplaceHobs(machine_.Hobs());
}

void DiskCapsuleMachine::PutOsIndications(uint64_t value, uint32_t attributes) {
  uint8_t bytes[8];
  std::memcpy(bytes, &value, 8);
  machine_.Variables().Put(u"OsIndications", kTestGlobalVariableGuid, attributes, bytes);
}

// The name is stored without a NUL, so "Capsule0005" becomes 22 bytes.
void DiskCapsuleMachine::PutCapsuleLast(const std::u16string &name) {
  std::vector<uint8_t> bytes(name.size() * 2);
  std::memcpy(bytes.data(), name.data(), bytes.size());
  machine_.Variables().Put(u"CapsuleLast", kTestCapsuleReportGuid, 7, bytes);
}

// If the driver's entry point fails, the step is skipped and the boot is still returned, so
// callers must judge by its effects.
sim::Boot &DiskCapsuleMachine::BootAndRun(const std::function<void()> &step) {
  sim::Boot &boot = machine_.PowerOn();
  if (boot.RunDriver(CapsuleDriverImage()) == EFI_SUCCESS) (void)boot.Run(step);
  return boot;
}

// The step asks for the active boot because the reference returned by BootAndRun does not exist
// until the step is over. A missing protocol is passed over silently.
sim::Boot &DiskCapsuleMachine::BootAndProcess() {
  sim::Boot *current = nullptr;
  sim::Boot &boot = BootAndRun([&] {
    current = sim::Boot::Active();
    VOID *interface = current->Platform().FindProtocol(kProcessingGuid);
    if (interface != nullptr) (void)static_cast<CAPSULE_PROCESSING_PROTOCOL *>(interface)->ProcessCapsules();
  });
  return boot;
}

// A missing variable gives nullopt, while one without data gives an empty vector.
std::optional<std::vector<uint8_t>> DiskCapsuleMachine::Variable(const std::u16string &name, const EFI_GUID &guid) {
  const sim::Variable *variable = machine_.Variables().Find(name, guid);
  if (variable == nullptr) return std::nullopt;
  return variable->data;
}

std::optional<std::u16string> DiskCapsuleMachine::CapsuleLast() {
  auto bytes = Variable(u"CapsuleLast", kTestCapsuleReportGuid);
  if (!bytes) return std::nullopt;
  std::u16string name(bytes->size() / 2, u'\0');
  std::memcpy(name.data(), bytes->data(), name.size() * 2);
  return name;
}

std::optional<CapsuleRecord> DiskCapsuleMachine::Record(unsigned index) {
  auto bytes = Variable(RecordName(index), kTestCapsuleReportGuid);
  if (!bytes) return std::nullopt;
  return sim::DecodeCapsuleResult(*bytes);
}

// A record name is "Capsule" plus four uppercase hex digits, 11 characters. "CapsuleLast" has the
// same length and prefix, but its "L" is no hex digit, so it is left out.
std::vector<unsigned> DiskCapsuleMachine::RecordIndexes() {
  std::vector<unsigned> indexes;
  for (const sim::Variable &variable : machine_.Variables().All()) {
    if (!(variable.guid == kTestCapsuleReportGuid) || variable.name.size() != 11 ||
        variable.name.rfind(u"Capsule", 0) != 0) {
      continue;
    }
    unsigned index = 0;
    bool hex = true;
    for (size_t i = 7; i < 11; ++i) {
      char16_t c = variable.name[i];
      // The value 16 marks a character that is not an uppercase hex digit. "Capsule001A" yields 0,
      // 0, 1, 10 and so index 26.
      unsigned digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'A' && c <= u'F' ? c - u'A' + 10 : 16;
      if (digit == 16) hex = false;
      index = index * 16 + (digit & 0xF);
    }
    if (hex) indexes.push_back(index);
  }
  std::sort(indexes.begin(), indexes.end());
  return indexes;
}

}  // namespace capsule_disk_test
