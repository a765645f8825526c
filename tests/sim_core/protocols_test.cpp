// The protocol database: installs, lookups, opens, device paths and protocol notification.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/core/platform.h"

namespace {

using sim::Platform;

// The two GUIDs differ in their last byte alone, so a comparison that stops early would mix them
// up.
constexpr EFI_GUID kAlpha = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr EFI_GUID kBeta = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
constexpr EFI_GUID kDevicePath = EFI_DEVICE_PATH_PROTOCOL_GUID;

// Context of WatchNotify. The platform must be set before the first notification, and the object
// must outlive any signal of its event, which holds a plain pointer to it.
struct Watch {
  Platform *platform = nullptr;
  VOID *registration = nullptr;
  int calls = 0;
  std::vector<EFI_HANDLE> seen;
  // Overwritten for each handle drained, so it tells about the last one only.
  bool betaPresentAtNotify = false;
};

// Drains every new handle of the registration, as a protocol-notify function does.
VOID EFIAPI WatchNotify(EFI_EVENT, VOID *context) {
  auto *w = static_cast<Watch *>(context);
  ++w->calls;
  // One signal can stand for several installs, so taking a single handle per call would leave the
  // rest pending. Each successful LocateHandle uses up one handle, and the loop ends at the first
  // other status.
  for (;;) {
    EFI_HANDLE h = nullptr;
    // Set again on each round because LocateHandle takes the size as input and output.
    UINTN size = sizeof h;
    if (w->platform->LocateHandle(ByRegisterNotify, nullptr, w->registration, &size, &h) != EFI_SUCCESS) break;
    w->seen.push_back(h);
    w->betaPresentAtNotify = w->platform->ProtocolOn(h, kBeta) != nullptr;
  }
}

// Each test gets its own Platform, so handles and registrations do not carry over. The integers
// only lend their addresses as distinct interface pointers; the tests never read their values
// through the database.
class ProtocolTest : public ::testing::Test {
 protected:
  // The event must exist before it can be tied to the GUID. The registration lands in the Watch,
  // where WatchNotify reads it. A failed ASSERT leaves only this helper, and the calling test runs
  // on.
  void Register(Watch &w, const EFI_GUID &guid) {
    EFI_EVENT e = nullptr;
    ASSERT_EQ(p.CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WatchNotify, &w, &e), EFI_SUCCESS);
    ASSERT_EQ(p.RegisterProtocolNotify(&guid, e, &w.registration), EFI_SUCCESS);
  }
  Platform p;
  int a1 = 1, a2 = 2, b1 = 3;
};

TEST_F(ProtocolTest, InstallLocateUninstall) {
  // A null handle asks the install to create one; the later installs pass the same handle to add
  // to it.
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(p.InstallProtocolInterface(&h, &kAlpha, EFI_NATIVE_INTERFACE, &a1), EFI_SUCCESS);
  ASSERT_NE(h, nullptr);
  // A handle carries a protocol at most once, even when the second interface is a different one.
  EXPECT_EQ(p.InstallProtocolInterface(&h, &kAlpha, EFI_NATIVE_INTERFACE, &a2), EFI_INVALID_PARAMETER);
  ASSERT_EQ(p.InstallProtocolInterface(&h, &kBeta, EFI_NATIVE_INTERFACE, &b1), EFI_SUCCESS);

  VOID *found = nullptr;
  ASSERT_EQ(p.LocateProtocol(&kAlpha, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a1);
  ASSERT_EQ(p.HandleProtocol(h, &kBeta, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b1);

  EFI_HANDLE buffer[4];
  // A size of 0 turns the call into a query: it fails, but reports the bytes needed, here one
  // handle.
  UINTN size = 0;
  EXPECT_EQ(p.LocateHandle(ByProtocol, &kAlpha, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  size = sizeof buffer;
  ASSERT_EQ(p.LocateHandle(ByProtocol, &kAlpha, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], h);

  EFI_GUID **guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(p.ProtocolsPerHandle(h, &guids, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(*guids[0], kAlpha);
  EXPECT_EQ(*guids[1], kBeta);
  // The array comes from the platform's pool and belongs to the caller, who frees it.
  ASSERT_EQ(p.Memory().FreePool(guids), EFI_SUCCESS);

  EXPECT_EQ(p.UninstallProtocolInterface(h, &kAlpha, &a2), EFI_NOT_FOUND);  // not that interface
  ASSERT_EQ(p.UninstallProtocolInterface(h, &kAlpha, &a1), EFI_SUCCESS);
  EXPECT_EQ(p.HandleProtocol(h, &kAlpha, &found), EFI_UNSUPPORTED);
  // The variable still held &b1 from the lookup above, so null here shows that a failed
  // HandleProtocol clears its output.
  EXPECT_EQ(found, nullptr);
  ASSERT_EQ(p.UninstallProtocolInterface(h, &kBeta, &b1), EFI_SUCCESS);
  // The handle goes with its last protocol.
  EXPECT_FALSE(p.IsHandle(h));
  EXPECT_EQ(p.LocateProtocol(&kAlpha, nullptr, &found), EFI_NOT_FOUND);
  // The variable h keeps its old value after the handle is gone. Installing on such a stale handle
  // is refused; it does not bring the handle back.
  EXPECT_EQ(p.InstallProtocolInterface(&h, &kAlpha, EFI_NATIVE_INTERFACE, &a1), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolTest, RegisterNotifyShowsEachNewHandleOnce) {
  // This handle has kAlpha before anyone registers, so it must not turn up in the watch later.
  EFI_HANDLE before = nullptr;
  ASSERT_EQ(p.InstallProtocolInterface(&before, &kAlpha, EFI_NATIVE_INTERFACE, &a1), EFI_SUCCESS);
  Watch w;
  w.platform = &p;
  Register(w, kAlpha);
  EXPECT_EQ(w.calls, 0);  // registering does not report what is already there

  EFI_HANDLE h1 = nullptr, h2 = nullptr, other = nullptr;
  ASSERT_EQ(p.InstallProtocolInterface(&h1, &kAlpha, EFI_NATIVE_INTERFACE, &a2), EFI_SUCCESS);
  // An install of another protocol must not signal the registration, so the call count stays at 1.
  ASSERT_EQ(p.InstallProtocolInterface(&other, &kBeta, EFI_NATIVE_INTERFACE, &b1), EFI_SUCCESS);
  EXPECT_EQ(w.calls, 1);
  EXPECT_EQ(w.seen, (std::vector<EFI_HANDLE>{h1}));

  // Two installs while notifications are held: one notify call sees both, in order.
  const EFI_TPL old = p.RaiseTPL(TPL_CALLBACK);
  int a3 = 5;
  ASSERT_EQ(p.InstallProtocolInterface(&h2, &kAlpha, EFI_NATIVE_INTERFACE, &a3), EFI_SUCCESS);
  // Reinstalling makes h1 new again for the registration although it was reported before. The
  // pending queue is then h2, h1. The notify function runs at TPL_CALLBACK, so it waits until
  // RestoreTPL lowers the level, and it drains both in one call: calls goes from 1 to 2 and seen
  // grows from {h1} to {h1, h2, h1}.
  ASSERT_EQ(p.ReinstallProtocolInterface(h1, &kAlpha, &a2, &a1), EFI_SUCCESS);
  p.RestoreTPL(old);
  EXPECT_EQ(w.calls, 2);
  EXPECT_EQ(w.seen, (std::vector<EFI_HANDLE>{h1, h2, h1}));

  UINTN size = sizeof(EFI_HANDLE);
  EFI_HANDLE h = nullptr;
  // A valid registration with nothing pending gives EFI_NOT_FOUND, while a pointer that
  // RegisterProtocolNotify never returned gives EFI_INVALID_PARAMETER.
  EXPECT_EQ(p.LocateHandle(ByRegisterNotify, nullptr, w.registration, &size, &h), EFI_NOT_FOUND);
  EXPECT_EQ(p.LocateHandle(ByRegisterNotify, nullptr, &a1, &size, &h), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolTest, LocateProtocolWithRegistrationReturnsTheNextNewInterface) {
  EFI_EVENT e = nullptr;
  VOID *registration = nullptr;
  // Type 0 means no notify function, so nothing drains the registration behind the test's back and
  // the event has to be polled.
  ASSERT_EQ(p.CreateEvent(0, 0, nullptr, nullptr, &e), EFI_SUCCESS);
  ASSERT_EQ(p.RegisterProtocolNotify(&kAlpha, e, &registration), EFI_SUCCESS);
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(p.InstallProtocolInterface(&h1, &kAlpha, EFI_NATIVE_INTERFACE, &a1), EFI_SUCCESS);
  ASSERT_EQ(p.InstallProtocolInterface(&h2, &kAlpha, EFI_NATIVE_INTERFACE, &a2), EFI_SUCCESS);
  EXPECT_EQ(p.CheckEvent(e), EFI_SUCCESS);  // plain event: signalled by the installs
  VOID *found = nullptr;
  // With a registration, LocateProtocol hands out one pending interface per call, in install
  // order. Without one, as in the first test, it just finds an installed interface.
  ASSERT_EQ(p.LocateProtocol(&kAlpha, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a1);
  ASSERT_EQ(p.LocateProtocol(&kAlpha, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a2);
  EXPECT_EQ(p.LocateProtocol(&kAlpha, registration, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  // An uninstalled interface is no longer pending.
  EFI_HANDLE h3 = nullptr;
  ASSERT_EQ(p.InstallProtocolInterface(&h3, &kAlpha, EFI_NATIVE_INTERFACE, &b1), EFI_SUCCESS);
  ASSERT_EQ(p.UninstallProtocolInterface(h3, &kAlpha, &b1), EFI_SUCCESS);
  // The interfaces &a1 and &a2 are still installed, but were already handed out, so they do not
  // come back either.
  EXPECT_EQ(p.LocateProtocol(&kAlpha, registration, &found), EFI_NOT_FOUND);
}

TEST_F(ProtocolTest, InstallMultipleNotifiesAfterAllAndRollsBackOnFailure) {
  Watch w;
  w.platform = &p;
  Register(w, kAlpha);
  EFI_HANDLE h = nullptr;
  // Through the variadic boot service, as a driver calls it.
  ASSERT_EQ(p.BootServices()->InstallMultipleProtocolInterfaces(&h, &kAlpha, &a1, &kBeta, &b1, nullptr), EFI_SUCCESS);
  EXPECT_EQ(w.seen, (std::vector<EFI_HANDLE>{h}));
  // The kAlpha pair comes first in the list, yet kBeta is already there when the kAlpha
  // notification runs. Notifications therefore wait until the whole list is installed.
  EXPECT_TRUE(w.betaPresentAtNotify);

  // The second pair clashes with the first: nothing stays, no handle is made.
  EFI_HANDLE fresh = nullptr;
  // The first pair alone would succeed on a new handle. The second repeats kBeta on that handle
  // and fails, so the first has to be undone and the caller's handle left null.
  EXPECT_EQ(p.BootServices()->InstallMultipleProtocolInterfaces(&fresh, &kBeta, &b1, &kBeta, &a2, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  // The one left is the handle from the successful install above.
  EXPECT_EQ(p.HandlesWith(kBeta).size(), 1u);

  // The kBeta interface on h is &b1, not &a2, so the second pair fails. The kAlpha pair before it
  // must then still be in place, which the next check confirms.
  EXPECT_EQ(p.BootServices()->UninstallMultipleProtocolInterfaces(h, &kAlpha, &a1, &kBeta, &a2, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_NE(p.ProtocolOn(h, kAlpha), nullptr);
  ASSERT_EQ(p.BootServices()->UninstallMultipleProtocolInterfaces(h, &kAlpha, &a1, &kBeta, &b1, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(p.IsHandle(h));
}

#pragma pack(push, 1)
// Packed so that the nodes lie back to back, as a device path is walked by adding each node's
// length: 12 + 6 + 4 = 22 bytes.
struct PciPath {
  ACPI_HID_DEVICE_PATH root;
  PCI_DEVICE_PATH pci;
  EFI_DEVICE_PATH_PROTOCOL end;
};
// The same first two nodes as PciPath plus a 10-byte SATA node, so PciPath without its end node is
// a true prefix of this path.
struct DiskPath {
  ACPI_HID_DEVICE_PATH root;
  PCI_DEVICE_PATH pci;
  SATA_DEVICE_PATH sata;
  EFI_DEVICE_PATH_PROTOCOL end;
};
#pragma pack(pop)

TEST_F(ProtocolTest, LocateDevicePathFindsTheLongestPrefixAndIsOneInstallPerPath) {
  // The length in each node header is two bytes, low byte first, and has to match the size of the
  // node's struct.
  const ACPI_HID_DEVICE_PATH root = {{ACPI_DEVICE_PATH, ACPI_DP, {12, 0}}, 0x0a0341d0, 0};
  const PCI_DEVICE_PATH pci = {{HARDWARE_DEVICE_PATH, HW_PCI_DP, {6, 0}}, 0, 0x17};
  const EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  struct {
    ACPI_HID_DEVICE_PATH root;
    EFI_DEVICE_PATH_PROTOCOL end;
  } __attribute__((packed)) rootPath = {root, end};
  PciPath pciPath = {root, pci, end};
  DiskPath diskPath = {root, pci, {{MESSAGING_DEVICE_PATH, MSG_SATA_DP, {10, 0}}, 2, 0xFFFF, 0}, end};

  EFI_HANDLE rootHandle = nullptr, pciHandle = nullptr;
  // Both handles carry kAlpha and both paths are prefixes of the disk path, so only the length of
  // the match, 12 bytes against 18, can decide between them.
  ASSERT_EQ(p.InstallMultiple(&rootHandle, {{&kDevicePath, &rootPath}, {&kAlpha, &a1}}), EFI_SUCCESS);
  ASSERT_EQ(p.InstallMultiple(&pciHandle, {{&kDevicePath, &pciPath}, {&kAlpha, &a2}}), EFI_SUCCESS);

  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&diskPath);
  EFI_HANDLE device = nullptr;
  ASSERT_EQ(p.LocateDevicePath(&kAlpha, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, pciHandle);
  // On success the path pointer is moved past the matched nodes: 12 + 6 = 18 bytes on, to the SATA
  // node.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(path), reinterpret_cast<uint8_t *>(&diskPath.sata));
  // The successful call moved the pointer, so it is set back to the start before the next lookup.
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&diskPath);
  // The prefixes still match, but neither handle carries kBeta.
  EXPECT_EQ(p.LocateDevicePath(&kBeta, &path, &device), EFI_NOT_FOUND);

  // A second handle with the same device path is refused.
  PciPath copy = pciPath;
  EFI_HANDLE dup = nullptr;
  // The copy lies at another address, so the refusal shows that paths are compared by content.
  EXPECT_EQ(p.InstallMultiple(&dup, {{&kDevicePath, &copy}}), EFI_ALREADY_STARTED);
  EXPECT_EQ(dup, nullptr);

  // A malformed path (a node shorter than its header) matches nothing and reads no further.
  uint8_t broken[] = {ACPI_DEVICE_PATH, ACPI_DP, 2, 0};
  path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(broken);
  EXPECT_EQ(p.LocateDevicePath(&kAlpha, &path, &device), EFI_NOT_FOUND);
}

TEST_F(ProtocolTest, DriverOpensAreExclusivePerAgentAndBlockUninstall) {
  // Agents are handles too, and a handle exists only while it has a protocol. The kBeta installs
  // serve just to create them.
  EFI_HANDLE controller = nullptr, agent1 = nullptr, agent2 = nullptr;
  ASSERT_EQ(p.InstallProtocolInterface(&controller, &kAlpha, EFI_NATIVE_INTERFACE, &a1), EFI_SUCCESS);
  ASSERT_EQ(p.InstallProtocolInterface(&agent1, &kBeta, EFI_NATIVE_INTERFACE, &b1), EFI_SUCCESS);
  ASSERT_EQ(p.InstallProtocolInterface(&agent2, &kBeta, EFI_NATIVE_INTERFACE, &a2), EFI_SUCCESS);
  VOID *iface = nullptr;
  ASSERT_EQ(p.OpenProtocol(controller, &kAlpha, &iface, agent1, controller, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  // The same agent opening again is told EFI_ALREADY_STARTED, whereas a different agent gets
  // EFI_ACCESS_DENIED. Callers can thus tell their own open from a rival's.
  EXPECT_EQ(p.OpenProtocol(controller, &kAlpha, &iface, agent1, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(p.OpenProtocol(controller, &kAlpha, &iface, agent2, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);
  // A plain GET_PROTOCOL open does not compete with the driver's hold.
  EXPECT_EQ(p.OpenProtocol(controller, &kAlpha, &iface, agent2, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  // TEST_PROTOCOL only asks whether the protocol is there, so it needs no place for the interface
  // and no agent.
  EXPECT_EQ(p.OpenProtocol(controller, &kAlpha, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  // The defined open attributes end at 0x20, so 0x40 is not one of them.
  EXPECT_EQ(p.OpenProtocol(controller, &kAlpha, &iface, agent1, controller, 0x40), EFI_INVALID_PARAMETER);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *info = nullptr;
  UINTN count = 0;
  ASSERT_EQ(p.OpenProtocolInformation(controller, &kAlpha, &info, &count), EFI_SUCCESS);
  // The two records are agent1's BY_DRIVER open and agent2's GET_PROTOCOL open. The refused opens
  // and the test open leave none.
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(p.Memory().FreePool(info), EFI_SUCCESS);

  EXPECT_EQ(p.UninstallProtocolInterface(controller, &kAlpha, &a1), EFI_ACCESS_DENIED);
  ASSERT_EQ(p.CloseProtocol(controller, &kAlpha, agent1, controller), EFI_SUCCESS);
  EXPECT_EQ(p.CloseProtocol(controller, &kAlpha, agent1, controller), EFI_NOT_FOUND);
  // The GET_PROTOCOL open of agent2 was never closed, yet the uninstall now succeeds: only the
  // driver open stood in its way.
  EXPECT_EQ(p.UninstallProtocolInterface(controller, &kAlpha, &a1), EFI_SUCCESS);
}

VOID EFIAPI CountNotify(EFI_EVENT, VOID *context) {
  ++*static_cast<int *>(context);
}

// The GUID of a configuration table doubles as an event group, so an event created in the group
// kAlpha fires when that table is installed or replaced.
TEST_F(ProtocolTest, ConfigurationTablesSignalTheirGroup) {
  int signals = 0;
  EFI_EVENT e = nullptr;
  ASSERT_EQ(p.CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &signals, &kAlpha, &e), EFI_SUCCESS);
  ASSERT_EQ(p.InstallConfigurationTable(&kAlpha, &a1), EFI_SUCCESS);
  ASSERT_EQ(p.InstallConfigurationTable(&kAlpha, &a2), EFI_SUCCESS);  // replaces
  // Fetched once and used through all the later changes, so the system table must be updated in
  // place.
  const EFI_SYSTEM_TABLE *st = p.SystemTable();
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &a2);
  EXPECT_EQ(signals, 2);
  // A null table pointer removes the entry; removing one that is not there gives EFI_NOT_FOUND.
  ASSERT_EQ(p.InstallConfigurationTable(&kAlpha, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, 0u);
  EXPECT_EQ(p.InstallConfigurationTable(&kAlpha, nullptr), EFI_NOT_FOUND);
  // The system table CRC stays right through the changes.
  EFI_SYSTEM_TABLE copy = *st;
  // The CRC is defined over the header with its own field zeroed, so the check works on a copy and
  // leaves the live table alone.
  copy.Hdr.CRC32 = 0;
  // HeaderSize sets how many bytes the CRC covers. It must equal the struct size for the next line
  // to sum the same range.
  ASSERT_EQ(copy.Hdr.HeaderSize, sizeof copy);
  EXPECT_EQ(Platform::Crc32(&copy, sizeof copy), st->Hdr.CRC32);
}

}  // namespace
