// Library functions that need a running platform: pool through boot services, events,
// protocol notification, configuration tables, variables, PCDs and Stall.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/lib/hob_lib.h"
#include "common/lib/memory_allocation.h"
#include "common/lib/pcd_lib.h"
#include "common/lib/timer_lib.h"
#include "common/lib/uefi_lib.h"
#include "sim/core/platform.h"
#include "sim/pcd/pcd_database.h"
#include "sim/runtime/variable_store.h"
#include "tests/support/platform_with_variables.h"

namespace {

constexpr EFI_GUID kTestProtocol = {0xdbc9fd21, 0xfad8, 0x45b0, {0x9e, 0x78, 0x27, 0x15, 0x88, 0x67, 0xcc, 0x93}};
constexpr EFI_GUID kPcdProtocolGuid = PCD_PROTOCOL_GUID;
constexpr EFI_GUID kPcdInfoGuid = EFI_GET_PCD_INFO_PROTOCOL_GUID;
constexpr EFI_GUID kGlobalGuid = EFI_GLOBAL_VARIABLE;
constexpr EFI_GUID kReadyToBoot = EFI_EVENT_GROUP_READY_TO_BOOT;
constexpr EFI_GUID kEndOfDxe = EFI_EVENT_GROUP_END_OF_DXE;

// Adds a PCD database to the simulated platform. It stays unpublished until a test calls
// InstallPcdProtocols, so the other tests run on a platform without PCD protocols.
class LibraryOnPlatform : public dxe_test::PlatformWithVariables {
 protected:
  void TearDown() override {
    // Runs after every test, including those that never activated the database, so Deactivate must
    // accept that. It comes before the base class takes its own part down.
    pcds_.Deactivate();
    PlatformWithVariables::TearDown();
  }
  // Makes pcds_ the active database before asking for the two interfaces, which are static and
  // name no instance. The null handle makes the first installation create a handle, and the second
  // adds to the same one. A failed assertion leaves only this helper, not the test that called it.
  void InstallPcdProtocols() {
    pcds_.Activate();
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(platform_.InstallProtocolInterface(&handle, &kPcdProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 sim::PcdDatabase::Protocol()),
              EFI_SUCCESS);
    ASSERT_EQ(platform_.InstallProtocolInterface(&handle, &kPcdInfoGuid, EFI_NATIVE_INTERFACE,
                                                 sim::PcdDatabase::InfoProtocol()),
              EFI_SUCCESS);
  }

  sim::PcdDatabase pcds_;
};

struct NotifyLog {
  int calls = 0;
  EFI_EVENT lastEvent = nullptr;
};

// The context must be a NotifyLog that outlives the event, so the tests close their events before
// the log goes out of scope.
VOID EFIAPI CountNotify(EFI_EVENT event, VOID *context) {
  auto *log = static_cast<NotifyLog *>(context);
  ++log->calls;
  log->lastEvent = event;
}

// The notify event is signalled once at creation, so a protocol installed earlier is seen;
// each later installation signals it again, and the registration key finds the new handle.
TEST_F(LibraryOnPlatform, ProtocolNotifyEventSignalsOnceAtCreation) {
  // Only the address matters: it serves as an interface pointer that is not null.
  static int earlier;
  EFI_HANDLE first = nullptr;
  ASSERT_EQ(platform_.InstallProtocolInterface(&first, &kTestProtocol, EFI_NATIVE_INTERFACE, &earlier), EFI_SUCCESS);

  NotifyLog log;
  VOID *registration = nullptr;
  EFI_EVENT event = EfiCreateProtocolNotifyEvent(&kTestProtocol, TPL_CALLBACK, CountNotify, &log, &registration);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(registration, nullptr);
  // The single call comes from the creation itself, as nothing was installed since.
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.lastEvent, event);

  static int later;
  EFI_HANDLE second = nullptr;
  ASSERT_EQ(platform_.InstallProtocolInterface(&second, &kTestProtocol, EFI_NATIVE_INTERFACE, &later), EFI_SUCCESS);
  EXPECT_EQ(log.calls, 2);
  EFI_HANDLE found = nullptr;
  UINTN size = sizeof(found);
  // The buffer has room for one handle. The search by registration key must give the handle
  // installed after the registration, not the earlier one.
  ASSERT_EQ(platform_.LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_SUCCESS);
  EXPECT_EQ(found, second);
  EXPECT_EQ(platform_.CloseEvent(event), EFI_SUCCESS);

  // Without a notify function there is nothing to call, and the result is a null event.
  EXPECT_EQ(EfiCreateProtocolNotifyEvent(&kTestProtocol, TPL_CALLBACK, nullptr, nullptr, &registration), nullptr);
}

// The notification runs at its TPL: raised to TPL_NOTIFY, the first signal waits.
TEST_F(LibraryOnPlatform, ProtocolNotifyEventHonoursTpl) {
  NotifyLog log;
  VOID *registration = nullptr;
  // TPL_NOTIFY is above TPL_CALLBACK, so a notification queued now stays pending until the level
  // drops.
  EFI_TPL old = platform_.RaiseTPL(TPL_NOTIFY);
  EFI_EVENT event = EfiCreateProtocolNotifyEvent(&kTestProtocol, TPL_CALLBACK, CountNotify, &log, &registration);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(log.calls, 0);
  // Lowering the level dispatches the pending notification before RestoreTPL returns, hence the
  // count of 1 right after it.
  platform_.RestoreTPL(old);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(platform_.CloseEvent(event), EFI_SUCCESS);
}

TEST_F(LibraryOnPlatform, EventGroups) {
  NotifyLog readyLog;
  EFI_EVENT ready = nullptr;
  ASSERT_EQ(EfiCreateEventReadyToBootEx(TPL_CALLBACK, CountNotify, &readyLog, &ready), EFI_SUCCESS);
  // Unlike the protocol notify event, a group event is not signalled by its creation.
  EXPECT_EQ(readyLog.calls, 0);
  platform_.SignalEventGroup(kReadyToBoot);
  EXPECT_EQ(readyLog.calls, 1);

  // EfiEventGroupSignal reaches the members of that group only, and leaves no event behind.
  NotifyLog endLog;
  EFI_EVENT end = nullptr;
  ASSERT_EQ(platform_.CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &endLog, &kEndOfDxe, &end),
            EFI_SUCCESS);
  // Counted after both events exist, so an equal count afterwards shows that the signalling call
  // closed any event it made for itself.
  size_t events = platform_.EventCount();
  ASSERT_EQ(EfiEventGroupSignal(&kEndOfDxe), EFI_SUCCESS);
  EXPECT_EQ(endLog.calls, 1);
  EXPECT_EQ(readyLog.calls, 1);
  EXPECT_EQ(platform_.EventCount(), events);

  EFI_EVENT quiet = nullptr;  // no notify function of its own
  // A null function is accepted here, and signalling the group must still work with this member in
  // it. The count of 2 below shows that the other member was reached too.
  ASSERT_EQ(EfiCreateEventReadyToBootEx(TPL_CALLBACK, nullptr, nullptr, &quiet), EFI_SUCCESS);
  platform_.SignalEventGroup(kReadyToBoot);
  EXPECT_EQ(readyLog.calls, 2);
  for (EFI_EVENT e : {ready, end, quiet}) EXPECT_EQ(platform_.CloseEvent(e), EFI_SUCCESS);
}

TEST_F(LibraryOnPlatform, PoolTypes) {
  VOID *boot = AllocatePool(16);
  VOID *runtime = AllocateRuntimeZeroPool(16);
  ASSERT_NE(boot, nullptr);
  ASSERT_NE(runtime, nullptr);
  // The pool type is looked up while the blocks are still allocated; after FreePool the pointers
  // may no longer be used.
  EXPECT_EQ(platform_.Memory().BlockOf(boot)->type, EfiBootServicesData);
  EXPECT_EQ(platform_.Memory().BlockOf(runtime)->type, EfiRuntimeServicesData);
  FreePool(boot);
  FreePool(runtime);
  // Makes the next allocation fail. AllocateZeroPool must then return null and not try to clear
  // the missing block.
  platform_.Memory().FailNth(1);
  EXPECT_EQ(AllocateZeroPool(8), nullptr);
  EXPECT_EQ(platform_.Memory().InvalidFrees(), 0u);
}

TEST_F(LibraryOnPlatform, ConfigurationTableAndHobList) {
  // The end HOB has type 0xFFFF and length 8, both 16-bit little-endian, followed by four reserved
  // bytes.
  alignas(8) uint8_t hobs[8] = {0xFF, 0xFF, 8, 0};  // a list that is only its end HOB
  constexpr EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;
  // Starts as a non-null marker, so the null seen after the failed lookup must have been written
  // by the function.
  VOID *table = reinterpret_cast<VOID *>(1);
  EXPECT_EQ(EfiGetSystemConfigurationTable(&kHobListGuid, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  // Asked before the table is installed on purpose: the later call has to look again and find the
  // list.
  EXPECT_EQ(GetHobList(), nullptr);
  ASSERT_EQ(platform_.BootServices()->InstallConfigurationTable(&kHobListGuid, hobs), EFI_SUCCESS);
  EXPECT_EQ(EfiGetSystemConfigurationTable(&kHobListGuid, &table), EFI_SUCCESS);
  EXPECT_EQ(table, hobs);
  EXPECT_EQ(GetHobList(), hobs);  // a failed lookup is not cached
}

TEST_F(LibraryOnPlatform, GetVariable2HandsOverAPoolCopy) {
  // Two 16-bit little-endian entries, 1 and 3, so the expected size is 4 bytes.
  const std::vector<uint8_t> order = {1, 0, 3, 0};
  store_.Put(u"BootOrder", kGlobalGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, order);
  VOID *value = nullptr;
  UINTN size = 0;
  ASSERT_EQ(GetEfiGlobalVariable2(u"BootOrder", &value, &size), EFI_SUCCESS);
  ASSERT_EQ(size, order.size());
  EXPECT_EQ(std::memcmp(value, order.data(), size), 0);
  // The caller owns the returned copy and has to free it; the next call overwrites the pointer.
  FreePool(value);

  UINT32 attributes = 0;
  // The size pointer is optional, and null is passed for it here.
  ASSERT_EQ(GetVariable3(u"BootOrder", &kGlobalGuid, &value, nullptr, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  FreePool(value);

  // Both outputs get marker values, so the checks show that a failed lookup resets them to null
  // and 0.
  value = reinterpret_cast<VOID *>(1);
  size = 99;
  EXPECT_EQ(GetVariable2(u"BootNext", &kGlobalGuid, &value, &size), EFI_NOT_FOUND);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(size, 0u);
  // The variable exists, so this failure comes from the pool allocation for the copy, and no
  // pointer may be handed out.
  platform_.Memory().FailNth(1);
  EXPECT_EQ(GetEfiGlobalVariable2(u"BootOrder", &value, &size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(value, nullptr);
}

TEST_F(LibraryOnPlatform, PcdAccessByToken) {
  pcds_.Define(474, sim::PcdType::Bool, 0);
  pcds_.Define(10, sim::PcdType::U16, 0x1234);
  pcds_.Define(468, sim::PcdType::U32, 7);
  pcds_.Define(12, sim::PcdType::U64, 1ull << 40);
  pcds_.Define(85, sim::PcdType::U8, 0x85);
  pcds_.DefinePtr(300, std::vector<uint8_t>{1, 2, 3}, 8);
  pcds_.DeclareSku(2);
  // The SKU is declared first and then selected; the last check of the test reads it back through
  // the protocol.
  ASSERT_TRUE(pcds_.SetSku(2));
  InstallPcdProtocols();

  EXPECT_TRUE(PcdProtocolPresent());
  EXPECT_EQ(LibPcdGet16(10), 0x1234);
  EXPECT_EQ(LibPcdGet32(468), 7u);
  EXPECT_EQ(LibPcdGet64(12), 1ull << 40);
  EXPECT_EQ(LibPcdGet8(85), 0x85);
  EXPECT_EQ(LibPcdGetSize(300), 3u);
  EXPECT_EQ(static_cast<uint8_t *>(LibPcdGetPtr(300))[2], 3);
  EXPECT_EQ(LibPcdSetBoolS(474, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(LibPcdGetBool(474));
  EXPECT_EQ(LibPcdSet8S(85, 1), EFI_SUCCESS);
  EXPECT_EQ(LibPcdSet16S(10, 2), EFI_SUCCESS);
  EXPECT_EQ(LibPcdSet32S(468, 3), EFI_SUCCESS);
  EXPECT_EQ(LibPcdSet64S(12, 4), EFI_SUCCESS);
  const uint8_t bytes[] = {9, 9, 9, 9};
  UINTN size = sizeof(bytes);
  EXPECT_EQ(LibPcdSetPtrS(300, &size, bytes), EFI_SUCCESS);
  // The setter also changes the stored size: the value had 3 bytes and now has 4.
  EXPECT_EQ(LibPcdGetSize(300), 4u);
  // The token and data are valid, so the missing size pointer alone is the reason for the refusal.
  EXPECT_EQ(LibPcdSetPtrS(300, nullptr, bytes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LibPcdSet8S(999, 1), EFI_NOT_FOUND);  // unknown token, from the database
  EXPECT_EQ(LibPcdGetSku(), 2u);
}

// Without the protocols nothing crashes: reads give 0, writes EFI_NOT_FOUND, the SKU 0.
// A protocol installed later is found then.
TEST_F(LibraryOnPlatform, MissingPcdProtocol) {
  EXPECT_FALSE(PcdProtocolPresent());
  EXPECT_EQ(LibPcdGet32(468), 0u);
  EXPECT_EQ(LibPcdGetPtr(300), nullptr);
  EXPECT_FALSE(LibPcdGetBool(474));
  EXPECT_EQ(LibPcdSetBoolS(474, TRUE), EFI_NOT_FOUND);
  // Size and data are valid, so EFI_NOT_FOUND stems from the missing protocol and not from an
  // argument check.
  UINTN size = 1;
  uint8_t byte = 0;
  EXPECT_EQ(LibPcdSetPtrS(300, &size, &byte), EFI_NOT_FOUND);
  EXPECT_EQ(LibPcdGetSku(), 0u);

  pcds_.Define(468, sim::PcdType::U32, 7);
  InstallPcdProtocols();
  EXPECT_TRUE(PcdProtocolPresent());
  // The same token read as 0 above, so the earlier miss was not remembered.
  EXPECT_EQ(LibPcdGet32(468), 7u);
}

TEST_F(LibraryOnPlatform, MicroSecondDelayAdvancesTheClock) {
  uint64_t before = platform_.Clock().NowUs();
  // The function returns its argument. The simulated clock moves by exactly that amount, and
  // comparing a difference makes the starting time irrelevant.
  EXPECT_EQ(MicroSecondDelay(1500), 1500u);
  EXPECT_EQ(platform_.Clock().NowUs() - before, 1500u);
}

}  // namespace
