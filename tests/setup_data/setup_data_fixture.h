// A machine for SetupDataDxe: chipset and processor, the PCD tokens the driver reads and
// writes, Setup and SetupVolatileData with a recognisable byte pattern. Boot() runs the
// driver and installs the PCI enumeration complete protocol; the accessors read back what
// the boot published.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/setup_variables.h"
#include "setup_data/setup_data_dxe.h"
#include "setup_data/setup_data_pcds.h"
#include "setup_data/setup_defaults.h"
#include "sim/devices/pci/pci_device.h"
#include "sim/machine/machine.h"
#include "sim/pcd/setup_data_tokens.h"
#include "tests/efi_images/driver_under_test.h"

namespace setup_data_test {

// The driver reads CPUID to tell the board apart.
inline ::testing::Environment *const kCpuidModelRequired =
    ::testing::AddGlobalTestEnvironment(new efi_test::CpuidModelRequired);

// What selects the tables, the root port answer and the host bridge flag.
struct Board {
  UINTN sku = 1;
  uint16_t boardId = 1;
  uint16_t pchDeviceId = 0xA081;  // series 2
  uint8_t pchRevision = 0x31;     // stepping code 0x21: no stepping table
  uint32_t cpuid1Eax = 0x000906A3;
  bool device20 = true;
  unsigned rootPortFunction = 2;
  uint16_t rootPortVendor = 0x8086;
  uint16_t rootPort5A = 0x0040;
  uint32_t hostBridgeE4 = 0;
  std::set<UINTN> missingTokens;  // mirrored or read tokens left out of the PCD database
};

// The values of the mirrored PCDs (the board identifier comes from Board), each one that
// shows where it lands.
inline const std::map<UINTN, uint64_t> kMirroredValues = {
    {200, 0x04}, {242, 0x42}, {24, 0x24},  {181, 1},    {85, 0x85}, {25, 0x2525}, {309, 0x3093},
    {224, 1},    {310, 0x31}, {117, 0x17}, {260, 0x26}, {267, 1},   {276, 0x76},
};
inline uint64_t MirroredValue(UINTN token, const Board &board) {
  if (token == PCD_BOARD_ID.Token) return board.boardId;
  auto it = kMirroredValues.find(token);
  return it == kMirroredValues.end() ? 0 : it->second;
}

// What the tokens the driver writes hold until it writes them.
constexpr uint64_t kUnwritten = 0x5A;  // fits every width; never a value the driver writes

constexpr UINT32 kSetupAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  return bytes;
}

class SetupDataMachine {
 public:
  static constexpr EFI_GUID kSetupGuid = SETUP_VARIABLE_GUID;
  static constexpr EFI_GUID kPciEnumerationCompleteGuid = {
      0x30cfe3e7, 0x3de1, 0x4586, {0xbe, 0x20, 0xde, 0xab, 0xa1, 0xb3, 0xb7, 0x93}};
  static constexpr EFI_GUID kBoardNotifyGuid = BOARD_NOTIFY_PROTOCOL_GUID;

  explicit SetupDataMachine(const Board &board) : board_(board), pci_(std::make_shared<sim::PciDevice>()) {
    sim::PciModel &model = pci_->Config();
    model.AddFunction(0, 0, 0x8086, 0x4660);
    model.SetConfig32(0, 0, 0xE4, board.hostBridgeE4);
    model.AddFunction(31, 0, 0x8086, board.pchDeviceId);
    model.SetConfig8(31, 0, 8, board.pchRevision);
    if (board.device20) model.AddFunction(20, 3, 0x8086, 0x7AF0);
    model.SetSideband32(0x80, 0, (board.rootPortFunction << 8) | 0x11);
    if (board.rootPortVendor != 0xFFFF) {
      model.AddFunction(28, board.rootPortFunction, board.rootPortVendor, 0x7AB8);
      model.SetConfig16(28, board.rootPortFunction, 0x5A, board.rootPort5A);
    }
    model.SetCpuid(1, {board.cpuid1Eax, 0x00100800, 0x7FFAFBFF, 0xBFEBFBFF});
    machine_.AddDevice(pci_);

    sim::PcdDatabase &pcds = machine_.Pcds();
    const uint8_t factBytes[] = {1, 2, 3, 4};
    sim::DefineSetupDataPcds(
        pcds,
        [&](UINTN token) -> std::optional<uint64_t> {
          if (board.missingTokens.count(token)) return std::nullopt;
          return MirroredValue(token, board);
        },
        kUnwritten, board.missingTokens.count(PCD_BOARD_FACT_POINTER.Token) ? std::span<const uint8_t>() : factBytes);
    pcds.DeclareSku(board.sku);
    pcds.SetSku(board.sku);

    machine_.Variables().Put(u"Setup", kSetupGuid, kSetupAttributes, Pattern(SETUP_DATA_SIZE, 3));
    machine_.Variables().Put(u"SetupVolatileData", kSetupGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                             Pattern(SETUP_VOLATILE_DATA_SIZE, 11));
  }

  sim::Machine &Machine() { return machine_; }
  sim::PciModel &Pci() { return pci_->Live(); }
  sim::Boot &CurrentBoot() { return *machine_.Current(); }

  // Powers on and loads the driver, optionally after a platform step.
  sim::Boot &PowerOnAndLoad(const std::function<void(sim::Boot &)> &beforeDriver = nullptr) {
    sim::Boot &boot = machine_.PowerOn();
    if (beforeDriver) {
      EXPECT_TRUE(boot.Run([&] { beforeDriver(boot); }));
    }
    EXPECT_EQ(
        boot.RunDriver(efi_test::DriverUnderTest({"SetupDataDxe", SetupDataDxeEntry, &mSetupData, sizeof(mSetupData)})),
        EFI_SUCCESS);
    return boot;
  }

  void InstallPciEnumerationComplete() {
    sim::Boot &boot = CurrentBoot();
    EXPECT_TRUE(boot.Run([&] {
      EFI_HANDLE handle = nullptr;
      EXPECT_EQ(boot.Platform().InstallProtocolInterface(&handle, &kPciEnumerationCompleteGuid, EFI_NATIVE_INTERFACE,
                                                         nullptr),
                EFI_SUCCESS);
    }));
  }

  void SignalGroup(const EFI_GUID &group) {
    sim::Boot &boot = CurrentBoot();
    EXPECT_TRUE(boot.Run([&] { boot.Platform().SignalEventGroup(group); }));
  }

  // The usual boot: driver, then PCI enumeration completes.
  sim::Boot &Boot() {
    sim::Boot &boot = PowerOnAndLoad();
    InstallPciEnumerationComplete();
    return boot;
  }

  uint64_t Token(UINTN token) { return CurrentBoot().Pcds().Get(token).value_or(~0ull); }
  bool Written(UINTN token) {
    for (const auto &w : CurrentBoot().Pcds().Writes())
      if (w.token == token) return true;
    return false;
  }
  size_t WriteCount(UINTN token) {
    size_t n = 0;
    for (const auto &w : CurrentBoot().Pcds().Writes()) n += w.token == token;
    return n;
  }

  // The items a reader of a token pair sees; nullopt when the pair was not written.
  std::optional<std::vector<SETUP_DEFAULT_ITEM>> Published(UINTN itemsToken, UINTN countToken) {
    if (!Written(itemsToken)) return std::nullopt;
    const auto *items = reinterpret_cast<const SETUP_DEFAULT_ITEM *>(Token(itemsToken));
    return std::vector<SETUP_DEFAULT_ITEM>(items, items + Token(countToken));
  }

  std::vector<uint8_t> VariableBytes(const std::u16string &name) {
    const sim::Variable *v = machine_.Variables().Find(name, kSetupGuid);
    return v != nullptr ? v->data : std::vector<uint8_t>{};
  }
  UINT32 VariableAttributes(const std::u16string &name) {
    const sim::Variable *v = machine_.Variables().Find(name, kSetupGuid);
    return v != nullptr ? v->attributes : 0;
  }

  const Board &BoardConfig() const { return board_; }

 private:
  Board board_;
  std::shared_ptr<sim::PciDevice> pci_;
  sim::Machine machine_;
};

}  // namespace setup_data_test
