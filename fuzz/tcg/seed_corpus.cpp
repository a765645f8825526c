// Writes the fuzz seed corpora from the TPer model: each reply of a full unlock, MSID read
// and revert on its own (tcg_decoder), and all of them in order as one input (tcg_opal).
// Usage: tcg_seed_corpus <decoder dir> <opal dir>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/lib/uefi_lib.h"
#include "secure_erase/tcg/opal_operations.h"
#include "sim/devices/tper/tper_device.h"

namespace {

EFI_STATUS EFIAPI SeedStall(UINTN) { return EFI_SUCCESS; }

void Write(const std::string &path, const sim::tper::Bytes &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <decoder corpus dir> <opal corpus dir>\n", argv[0]);
    return 2;
  }
  EFI_BOOT_SERVICES boot{};
  boot.Stall = SeedStall;
  EFI_SYSTEM_TABLE system{};
  system.BootServices = &boot;
  InitializeDriverLibrary(nullptr, &system);

  sim::tper::TperConfig config;
  config.dataRemoval = true;
  config.removalSupported = 0x05, config.removalFormats = 0x04, config.removalTimes = {10, 0, 3, 0, 0, 0};
  config.activeRemovalMechanism = 2;
  sim::tper::TperModel model(config);
  model.MakeLocked({'p', 'a', 's', 's'});
  sim::tper::Bytes all;
  int count = 0;
  model.SetReplyTap([&](const std::string &what, const sim::tper::Bytes &reply) {
    sim::tper::Bytes padded = reply;
    padded.resize(TCG_BUFFER_SIZE, 0);
    Write(std::string(argv[1]) + "/" + std::to_string(count++) + "-" + what, padded);
    all.insert(all.end(), padded.begin(), padded.end());
  });
  sim::tper::StorageSecurityInstance instance;
  sim::tper::InitStorageSecurity(instance, model);

  // The same calls, in the same order, as the Opal fuzz target makes.
  OPAL_SESSION_RECORD session = {};
  session.SecurityCommand = &instance.protocol;
  UINT32 attributes = 0;
  UINT16 comId = 0;
  bool ok = OpalQueryDiskAttributes(&session, &attributes, &comId) == TcgStatusOk;
  session.ComId = comId;
  UINT8 locking[OPAL_LOCKING_FEATURE_SIZE];
  ok = ok && OpalQueryLockingFeature(&session, locking) == TcgStatusOk;
  const UINT8 password[] = {'p', 'a', 's', 's'};
  ok = ok && OpalUnlockGlobalRange(&session, password, sizeof(password)) == TcgStatusOk;
  UINT8 msid[OPAL_MSID_MAX_LENGTH];
  UINT32 msidLength = 0;
  ok = ok && OpalReadMsid(&session, msid, &msidLength) == TcgStatusOk;
  BOOLEAN failed = FALSE;
  ok = ok && OpalRevertDevice(&session, password, sizeof(password), &failed, msid, msidLength) == TcgStatusOk;
  Write(std::string(argv[2]) + "/revert-flow", all);
  std::printf("%d replies, flow %s\n", count, ok ? "succeeded" : "failed");
  return ok ? 0 : 1;
}
