/*
 * Sets up a simulated machine with a boot disk and capsule drivers, runs the capsule-on-disk
 * driver on it and collects the outcome. A test first stages capsules, either as HOBs or as files
 * together with the OsIndications request, and adds the firmware devices they target. Run then
 * powers the machine on, starts the driver and calls ProcessCapsules. The variables live in the
 * machine rather than in a boot, so requests can be set before Run and result records read after
 * it. The helpers at the end build payloads and the image bytes a device should receive.
 */
#include "tests/capsule_update/capsule_fixture.h"

#include <cstring>

#include "capsule_update/capsule_dxe.h"
#include "capsule_update/capsule_processing_protocol.h"
#include "tests/efi_images/driver_under_test.h"

namespace capsule_test {

CapsuleMachine::CapsuleMachine(bool devicePathToText) {
  esp = std::make_shared<sim::MemoryFileSystem>();
  esp->AddDirectory(u"\\EFI");
  esp->AddDirectory(u"\\EFI\\UpdateCapsule");

  sim::BootDiskLayout layout;
  layout.diskGuid = sim::TestGuid(0xD15C);
  layout.partitionGuid = sim::TestGuid(0xE5);
  layout.sizeLba = 204800;
  layout.description = u"ESP";
  disk = sim::AddBootDisk(machine, esp, layout);

  drivers = std::make_shared<sim::CapsuleDrivers>();
  machine.AddDevice(drivers);
  if (devicePathToText) {
    pathToText = std::make_shared<sim::DevicePathToText>();
    machine.AddDevice(pathToText);
  }
}

std::shared_ptr<sim::FmpDevice> CapsuleMachine::AddFmp(const std::string &name, const EFI_GUID &type,
                                                       uint32_t descriptorVersion, uint64_t hardwareInstance) {
  sim::FmpConfig config;
  config.name = name;
  config.descriptorVersion = descriptorVersion;
  config.descriptors[0].imageTypeId = type;
  config.descriptors[0].hardwareInstance = hardwareInstance;
  return AddFmp(config);
}

// The machine and the caller share the device, so a test can still inspect it after the boot.
std::shared_ptr<sim::FmpDevice> CapsuleMachine::AddFmp(sim::FmpConfig config) {
  auto device = std::make_shared<sim::FmpDevice>(std::move(config));
  machine.AddDevice(device);
  return device;
}

void CapsuleMachine::AddHobCapsule(const std::vector<uint8_t> &capsule) {
  memory.Place(capsule);
  memory.ReplaceHobs(machine.Hobs());
}

// The stated length may differ from the real size, which lets a test describe a malformed HOB. The
// HOB gets only an address, so the fixture keeps its own copy of the bytes alive.
void CapsuleMachine::AddHobCapsuleWithLength(const std::vector<uint8_t> &capsule, uint64_t length) {
  rawCapsules_.push_back(std::make_unique<std::vector<uint8_t>>(capsule));
  machine.Hobs().AddCapsule(rawCapsules_.back()->data(), length);
}

void CapsuleMachine::ClearHobs() {
  memory.Clear();
  memory.ReplaceHobs(machine.Hobs());
}

void CapsuleMachine::PutDiskCapsule(const std::u16string &name, const std::vector<uint8_t> &capsule) {
  esp->AddFile(u"\\EFI\\UpdateCapsule\\" + name, capsule);
  // Writes the whole variable, so bits set earlier are lost. A test that wants another value, or
  // no request, must call SetOsIndications after this.
  SetOsIndications(EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED);
}

void CapsuleMachine::SetOsIndications(uint64_t value) {
  uint8_t bytes[8];
  std::memcpy(bytes, &value, 8);
  machine.Variables().Put(u"OsIndications", kGlobalVariableGuid,
                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                          bytes);
}

std::optional<uint64_t> CapsuleMachine::OsIndications() const {
  auto data = Variable(u"OsIndications", kGlobalVariableGuid);
  // A variable of the wrong size is reported the same way as a missing one.
  if (!data || data->size() != 8) return std::nullopt;
  uint64_t value;
  std::memcpy(&value, data->data(), 8);
  return value;
}

// Performs one boot. The hooks run inside it, directly before and after ProcessCapsules, and
// either may be empty. If processing resets the machine or loses power, the after hook is not
// reached.
RunOutcome CapsuleMachine::Run(const std::function<void(sim::Boot &)> &afterProcess) {
  RunOutcome outcome;
  sim::Boot &boot = machine.PowerOn();
  outcome.entryStatus = boot.RunDriver(
      efi_test::DriverUnderTest({"CapsuleOnDiskDxe", CapsuleOnDiskDxeEntry, &mCapsule, sizeof mCapsule}));
  EFI_STATUS *status = &outcome.status;
  const std::function<void(sim::Boot &)> *after = &afterProcess;
  const std::function<void(sim::Boot &)> *before = &beforeProcess;
  outcome.returned = boot.Run([&boot, status, before, after] {
    EFI_GUID guid = CAPSULE_PROCESSING_PROTOCOL_GUID;
    CAPSULE_PROCESSING_PROTOCOL *protocol = nullptr;
    // Without the protocol the body still returns normally, so returned is true while status keeps
    // its initial value. Check entryStatus to tell this from a real result.
    if (boot.Platform().LocateProtocol(&guid, nullptr, reinterpret_cast<VOID **>(&protocol)) != EFI_SUCCESS) return;
    if (*before) (*before)(boot);
    *status = protocol->ProcessCapsules();
    if (*after) (*after)(boot);
  });
  outcome.reset = boot.Reset();
  // Leaks are counted only when the body came back, because a boot cut short never had the chance
  // to free its memory. The report must be taken before Stop ends the boot.
  if (outcome.returned) {
    outcome.leaks = boot.LeakReport();
    boot.Stop();
  }
  return outcome;
}

std::optional<std::vector<uint8_t>> CapsuleMachine::Variable(const std::u16string &name, const EFI_GUID &guid) const {
  // The cast is needed because Variables() is not const; this only looks the variable up, and the
  // caller gets a copy of its data.
  const sim::Variable *variable = const_cast<sim::Machine &>(machine).Variables().Find(name, guid);
  if (variable == nullptr) return std::nullopt;
  return variable->data;
}

// Collects results in index order from 0 to 100. Missing or undecodable variables are skipped, so
// a position in the list need not match the variable's number; use the record's name for that.
std::vector<ResultRecord> CapsuleMachine::Records() const {
  std::vector<ResultRecord> records;
  for (unsigned index = 0; index <= 100; index++) {
    std::u16string name = sim::CapsuleResultName(index);
    auto data = Variable(name, kCapsuleReportGuid);
    if (!data) continue;
    auto decoded = sim::DecodeCapsuleResult(*data);
    if (!decoded) continue;
    ResultRecord record;
    // Assigns only the decoded base part; the name is added separately.
    static_cast<sim::CapsuleResultRecord &>(record) = *decoded;
    record.name = name;
    records.push_back(record);
  }
  return records;
}

// Neighbouring bytes differ, so shifted or truncated data shows up in a comparison. Values wrap at
// 256: seed 250 gives 250, 1, 8.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// The last argument seeds the pattern; it is not one repeated byte.
sim::FmpPayload Payload(const EFI_GUID &type, uint32_t headerVersion, uint64_t hardwareInstance, size_t imageSize,
                        uint8_t fill) {
  sim::FmpPayload payload;
  payload.headerVersion = headerVersion;
  payload.imageTypeId = type;
  payload.hardwareInstance = hardwareInstance;
  payload.image = Pattern(imageSize, fill);
  return payload;
}

std::vector<uint8_t> FmpCapsule(const std::vector<sim::FmpPayload> &payloads) {
  sim::FmpCapsuleBuilder builder;
  for (const auto &payload : payloads) builder.AddPayload(payload);
  return builder.Build();
}

}  // namespace capsule_test

namespace capsule_test {
std::vector<uint8_t> ExpectedImage(const sim::FmpPayload &payload) {
  // The image follows the header of the payload's own version: 32, 40 or 48 bytes, unless
  // the payload lays its header out otherwise.
  std::vector<uint8_t> item = sim::BuildPayloadItem(payload);
  // An explicit header size wins over the version's. For version 2 and a 100-byte image, the
  // result is bytes 40 to 139 of the item.
  size_t header = payload.headerBytes.value_or(payload.headerVersion <= 1 ? 32 : payload.headerVersion == 2 ? 40 : 48);
  // An overridden size field decides how much is expected, even if the image has another length.
  // The built item must hold at least header + size bytes, or the range would run past its end.
  uint32_t size = payload.imageSizeField.value_or(static_cast<uint32_t>(payload.image.size()));
  return std::vector<uint8_t>(item.begin() + header, item.begin() + header + size);
}
}  // namespace capsule_test
