/*
 * Builds the UEFI system, boot and runtime tables that image code calls, and ties them to one
 * active Platform object. A call enters through a static thunk, which looks up the active platform
 * and passes the work to its methods; some services answer on the spot, many of them with
 * EFI_UNSUPPORTED. The constructor fills the tables first and creates the platform's own image
 * handle last. The table headers carry CRCs, so a change to a table must be followed by
 * UpdateTableCrcs. Hang and ResetSystem record how the boot ended, call endHandler_ if one is set,
 * and abort the process if control comes back.
 */
#include "sim/core/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/core/platform_internal.h"
#include "sim/runtime/guid_text.h"
#include "sim/transcript/hex.h"

namespace sim {

namespace {
// Signalled by the ExitBootServices thunk, so that events belonging to this group are notified.
constexpr EFI_GUID gExitBootServicesGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;

}  // namespace

std::string StatusName(EFI_STATUS status) {
  // Indexed by the error code without its top bit, so the order must follow the UEFI numbering:
  // EFI_NOT_FOUND is the top bit plus 14 and kErrors[14] names it.
  static const char *const kErrors[] = {"EFI_SUCCESS",          "EFI_LOAD_ERROR",           "EFI_INVALID_PARAMETER",
                                        "EFI_UNSUPPORTED",      "EFI_BAD_BUFFER_SIZE",      "EFI_BUFFER_TOO_SMALL",
                                        "EFI_NOT_READY",        "EFI_DEVICE_ERROR",         "EFI_WRITE_PROTECTED",
                                        "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED",     "EFI_VOLUME_FULL",
                                        "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",        "EFI_NOT_FOUND",
                                        "EFI_ACCESS_DENIED",    "EFI_NO_RESPONSE",          "EFI_NO_MAPPING",
                                        "EFI_TIMEOUT",          "EFI_NOT_STARTED",          "EFI_ALREADY_STARTED",
                                        "EFI_ABORTED",          "EFI_ICMP_ERROR",           "EFI_TFTP_ERROR",
                                        "EFI_PROTOCOL_ERROR",   "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION",
                                        "EFI_CRC_ERROR",        "EFI_END_OF_MEDIA"};
  if (status == EFI_SUCCESS) return kErrors[0];
  if (EFI_ERROR(status)) {
    const uint64_t code = status & ~MAX_BIT;
    if (code < sizeof kErrors / sizeof kErrors[0]) return kErrors[code];
    // Code 31 lies beyond the table, which ends at 28; codes 29 and 30 fall through to the hex
    // form.
    if (code == 31) return "EFI_END_OF_FILE";
  }
  // Warnings, which lack the top bit, and unknown errors are shown as numbers.
  return Hex(status);
}

// Counts the bytes up to and including the end node: a 30-byte node followed by a 4-byte end node
// gives 34. Zero means no end node was found within limit, and callers treat that as no usable
// path.
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path, size_t limit) {
  for (const DevicePathNode &node : DevicePathNodes(path, limit))
    if (node.IsEndOfPath()) return node.offset + node.length;
  return 0;
}

// The EFIAPI face of the active platform.
struct PlatformThunks {
  // UEFI services are plain function pointers with no object argument, so each thunk finds its
  // Platform here at call time. With none active there is nobody to report an error to, hence the
  // abort.
  static Platform &P() {
    Platform *p = Platform::Active();
    if (p == nullptr) {
      std::fprintf(stderr, "dxesim: a UEFI service was called with no platform active\n");
      std::abort();
    }
    return *p;
  }

  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL t) { return P().RaiseTPL(t); }
  static VOID EFIAPI RestoreTPL(EFI_TPL t) { P().RestoreTPL(t); }
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE a, EFI_MEMORY_TYPE m, UINTN n, EFI_PHYSICAL_ADDRESS *x) {
    return P().Memory().AllocatePages(a, m, n, x);
  }
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS x, UINTN n) { return P().Memory().FreePages(x, n); }
  // Callers get no map and no map key; the output arguments are left untouched.
  static EFI_STATUS EFIAPI GetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
    P().Note("memory", "GetMemoryMap (not modelled)");
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE m, UINTN n, VOID **b) {
    return P().Memory().AllocatePool(m, n, b);
  }
  static EFI_STATUS EFIAPI FreePool(VOID *b) { return P().Memory().FreePool(b); }
  static EFI_STATUS EFIAPI CreateEvent(UINT32 t, EFI_TPL tpl, EFI_EVENT_NOTIFY f, VOID *c, EFI_EVENT *e) {
    return P().CreateEvent(t, tpl, f, c, e);
  }
  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT e, EFI_TIMER_DELAY t, UINT64 v) { return P().SetTimer(e, t, v); }
  static EFI_STATUS EFIAPI WaitForEvent(UINTN n, EFI_EVENT *e, UINTN *i) { return P().WaitForEvent(n, e, i); }
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT e) { return P().SignalEvent(e); }
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT e) { return P().CloseEvent(e); }
  static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT e) { return P().CheckEvent(e); }
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *h, const EFI_GUID *g, EFI_INTERFACE_TYPE t, VOID *i) {
    return P().InstallProtocolInterface(h, g, t, i);
  }
  static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE h, const EFI_GUID *g, VOID *o, VOID *n) {
    return P().ReinstallProtocolInterface(h, g, o, n);
  }
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE h, const EFI_GUID *g, VOID *i) {
    return P().UninstallProtocolInterface(h, g, i);
  }
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE h, const EFI_GUID *g, VOID **i) {
    return P().HandleProtocol(h, g, i);
  }
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *g, EFI_EVENT e, VOID **r) {
    return P().RegisterProtocolNotify(g, e, r);
  }
  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID *g, VOID *k, UINTN *s, EFI_HANDLE *b) {
    return P().LocateHandle(t, g, k, s, b);
  }
  static EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *g, EFI_DEVICE_PATH_PROTOCOL **d, EFI_HANDLE *h) {
    return P().LocateDevicePath(g, d, h);
  }
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *g, VOID *t) {
    return P().InstallConfigurationTable(g, t);
  }
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN b, EFI_HANDLE p, EFI_DEVICE_PATH_PROTOCOL *d, VOID *s, UINTN n,
                                     EFI_HANDLE *h) {
    return P().LoadImage(b, p, d, s, n, h);
  }
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE h, UINTN *n, CHAR16 **d) { return P().StartImage(h, n, d); }
  static EFI_STATUS EFIAPI Exit(EFI_HANDLE h, EFI_STATUS s, UINTN n, CHAR16 *d) { return P().Exit(h, s, n, d); }
  static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE h) { return P().UnloadImage(h); }
  // key is not compared with anything, since GetMemoryMap hands none out. The boot services stay
  // callable afterwards.
  static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE h, UINTN key) {
    P().Note("boot", "ExitBootServices");
    P().SignalEventGroup(gExitBootServicesGroup);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *c) { return P().GetNextMonotonicCount(c); }
  static EFI_STATUS EFIAPI Stall(UINTN us) { return P().Stall(us); }
  // The timeout is stored and noted; no timer is armed here.
  static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN, CHAR16 *) {
    P().watchdogTimeout_ = timeout;
    P().Note("boot", "SetWatchdogTimer " + std::to_string(timeout) + " s, code " + Hex(code));
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ConnectController(EFI_HANDLE c, EFI_HANDLE *d, EFI_DEVICE_PATH_PROTOCOL *r, BOOLEAN rec) {
    return P().ConnectController(c, d, r, rec);
  }
  static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE c, EFI_HANDLE d, EFI_HANDLE ch) {
    return P().DisconnectController(c, d, ch);
  }
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE h, const EFI_GUID *g, VOID **i, EFI_HANDLE a, EFI_HANDLE c,
                                        UINT32 at) {
    return P().OpenProtocol(h, g, i, a, c, at);
  }
  static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE h, const EFI_GUID *g, EFI_HANDLE a, EFI_HANDLE c) {
    return P().CloseProtocol(h, g, a, c);
  }
  static EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE h, const EFI_GUID *g,
                                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **e, UINTN *n) {
    return P().OpenProtocolInformation(h, g, e, n);
  }
  static EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE h, EFI_GUID ***b, UINTN *n) {
    return P().ProtocolsPerHandle(h, b, n);
  }
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID *g, VOID *k, UINTN *n,
                                              EFI_HANDLE **b) {
    return P().LocateHandleBuffer(t, g, k, n, b);
  }
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *g, VOID *r, VOID **i) { return P().LocateProtocol(g, r, i); }

  // The pairs are read into a fixed array: a notification run by the install may end the
  // boot, and nothing on this frame may need destroying then. False if there are too many.
  static constexpr size_t kMaxPairs = 64;
  using Pair = std::pair<const EFI_GUID *, VOID *>;
  // Reads GUID and interface pairs up to a null GUID. The GUID is tested before its interface is
  // fetched, because the terminator has no partner. Exactly 64 pairs still fit, as the terminator
  // is seen before the count is checked; a 65th pair gives false.
  static bool ReadPairs(__builtin_ms_va_list &args, Pair (&pairs)[kMaxPairs], size_t &count) {
    count = 0;
    for (;;) {
      auto *guid = __builtin_va_arg(args, EFI_GUID *);
      if (guid == nullptr) return true;
      auto *iface = __builtin_va_arg(args, VOID *);
      if (count == kMaxPairs) return false;
      pairs[count++] = {guid, iface};
    }
  }
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
    Pair pairs[kMaxPairs];
    size_t count = 0;
    // EFIAPI functions use the Microsoft calling convention, whose variable arguments need this
    // list type and not the host's va_list.
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, handle);
    const bool fits = ReadPairs(args, pairs, count);
    // The list is closed before InstallPairs runs, because that call may not come back.
    __builtin_ms_va_end(args);
    // Too many pairs are refused as a whole; none of them gets installed.
    return fits ? P().InstallPairs(handle, pairs, count) : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
    Pair pairs[kMaxPairs];
    size_t count = 0;
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, handle);
    const bool fits = ReadPairs(args, pairs, count);
    __builtin_ms_va_end(args);
    // Here too, an overlong list is refused before any interface is removed.
    return fits ? P().UninstallPairs(handle, pairs, count) : EFI_INVALID_PARAMETER;
  }
  static EFI_STATUS EFIAPI CalculateCrc32(VOID *d, UINTN n, UINT32 *c) { return P().CalculateCrc32(d, n, c); }
  // UEFI lets the two buffers overlap, hence memmove. The length test keeps null pointers with a
  // zero length away from the library call, where they would be undefined; SetMem does the same.
  static VOID EFIAPI CopyMem(VOID *d, VOID *s, UINTN n) {
    if (n != 0) std::memmove(d, s, n);
  }
  static VOID EFIAPI SetMem(VOID *b, UINTN n, UINT8 v) {
    if (n != 0) std::memset(b, v, n);
  }
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 t, EFI_TPL tpl, EFI_EVENT_NOTIFY f, CONST VOID *c, CONST EFI_GUID *g,
                                         EFI_EVENT *e) {
    return P().CreateEventEx(t, tpl, f, c, g, e);
  }

  // Runtime services; the machine replaces the variable services with its store's.
  static EFI_STATUS EFIAPI GetTime(EFI_TIME *t, EFI_TIME_CAPABILITIES *c) { return P().GetTime(t, c); }
  static EFI_STATUS EFIAPI SetTime(EFI_TIME *t) { return P().SetTime(t); }
  // This and the other stubs that return EFI_UNSUPPORTED write nothing to their output arguments.
  static EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI GetVariable(CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, VOID *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN *, CHAR16 *, EFI_GUID *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI SetVariable(CHAR16 *, const EFI_GUID *, UINT32, UINTN, VOID *) { return EFI_UNSUPPORTED; }
  // Returns 1 on every call; unlike GetNextMonotonicCount, it does not advance.
  static EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *c) {
    if (c == nullptr) return EFI_INVALID_PARAMETER;
    *c = 1;
    return EFI_SUCCESS;
  }
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE t, EFI_STATUS s, UINTN n, VOID *d) { P().ResetSystem(t, s, n, d); }
  static EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN count, EFI_PHYSICAL_ADDRESS) {
    P().Note("capsule", "UpdateCapsule with " + std::to_string(count) + " capsule(s) (not modelled)");
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) { return EFI_UNSUPPORTED; }
};

// Every service gets a function, even one that only answers EFI_UNSUPPORTED, because image code
// calls through these pointers without testing them. A service added to PlatformThunks is
// reachable only once it is assigned here.
void Platform::FillTables() {
  using T = PlatformThunks;
  auto &bs = bootServices_;
  // The last but one field is the CRC, left 0 until UpdateTableCrcs at the end; the size given
  // here decides how many bytes that CRC covers.
  bs.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EFI_SPECIFICATION_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  bs.RaiseTPL = T::RaiseTPL;
  bs.RestoreTPL = T::RestoreTPL;
  bs.AllocatePages = T::AllocatePages;
  bs.FreePages = T::FreePages;
  bs.GetMemoryMap = T::GetMemoryMap;
  bs.AllocatePool = T::AllocatePool;
  bs.FreePool = T::FreePool;
  bs.CreateEvent = T::CreateEvent;
  bs.SetTimer = T::SetTimer;
  bs.WaitForEvent = T::WaitForEvent;
  bs.SignalEvent = T::SignalEvent;
  bs.CloseEvent = T::CloseEvent;
  bs.CheckEvent = T::CheckEvent;
  bs.InstallProtocolInterface = T::InstallProtocolInterface;
  bs.ReinstallProtocolInterface = T::ReinstallProtocolInterface;
  bs.UninstallProtocolInterface = T::UninstallProtocolInterface;
  bs.HandleProtocol = T::HandleProtocol;
  bs.RegisterProtocolNotify = T::RegisterProtocolNotify;
  bs.LocateHandle = T::LocateHandle;
  bs.LocateDevicePath = T::LocateDevicePath;
  bs.InstallConfigurationTable = T::InstallConfigurationTable;
  bs.LoadImage = T::LoadImage;
  bs.StartImage = T::StartImage;
  bs.Exit = T::Exit;
  bs.UnloadImage = T::UnloadImage;
  bs.ExitBootServices = T::ExitBootServices;
  bs.GetNextMonotonicCount = T::GetNextMonotonicCount;
  bs.Stall = T::Stall;
  bs.SetWatchdogTimer = T::SetWatchdogTimer;
  bs.ConnectController = T::ConnectController;
  bs.DisconnectController = T::DisconnectController;
  bs.OpenProtocol = T::OpenProtocol;
  bs.CloseProtocol = T::CloseProtocol;
  bs.OpenProtocolInformation = T::OpenProtocolInformation;
  bs.ProtocolsPerHandle = T::ProtocolsPerHandle;
  bs.LocateHandleBuffer = T::LocateHandleBuffer;
  bs.LocateProtocol = T::LocateProtocol;
  bs.InstallMultipleProtocolInterfaces = T::InstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = T::UninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = T::CalculateCrc32;
  bs.CopyMem = T::CopyMem;
  bs.SetMem = T::SetMem;
  bs.CreateEventEx = T::CreateEventEx;

  auto &rt = runtimeServices_;
  rt.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_SPECIFICATION_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  rt.GetTime = T::GetTime;
  rt.SetTime = T::SetTime;
  rt.GetWakeupTime = T::GetWakeupTime;
  rt.SetWakeupTime = T::SetWakeupTime;
  rt.SetVirtualAddressMap = T::SetVirtualAddressMap;
  rt.ConvertPointer = T::ConvertPointer;
  rt.GetVariable = T::GetVariable;
  rt.GetNextVariableName = T::GetNextVariableName;
  rt.SetVariable = T::SetVariable;
  rt.GetNextHighMonotonicCount = T::GetNextHighMonotonicCount;
  rt.ResetSystem = T::ResetSystem;
  rt.UpdateCapsule = T::UpdateCapsule;
  rt.QueryCapsuleCapabilities = T::QueryCapsuleCapabilities;
  rt.QueryVariableInfo = T::QueryVariableInfo;

  auto &st = systemTable_;
  st.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EFI_SPECIFICATION_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  // Points into firmwareVendor_'s own buffer, so changing that string later can leave this pointer
  // stale.
  st.FirmwareVendor = firmwareVendor_.data();
  st.FirmwareRevision = 0x00010000;
  // These are addresses of members, so the Platform object must stay where it is while image code
  // holds the table.
  st.RuntimeServices = &runtimeServices_;
  st.BootServices = &bootServices_;
  st.NumberOfTableEntries = 0;
  st.ConfigurationTable = nullptr;
  // Comes last, because the CRCs cover all the fields set above.
  UpdateTableCrcs();
}

// With no transcript given, the platform creates and owns one. A transcript passed in stays the
// caller's and must outlive the platform.
Platform::Platform(Transcript *transcript) {
  if (transcript == nullptr) {
    ownTranscript_ = std::make_unique<Transcript>();
    transcript = ownTranscript_.get();
  }
  transcript_ = transcript;
  // The lambda holds this and reads transcript_ when it is called, so transcript_ has to be set
  // before any pool activity.
  pool_.SetObserver([this](const std::string &text) { transcript_->Add("pool", text); });
  FillTables();
  Activate();
  // The platform's own image handle: parent of what it loads, agent of its opens.
  LoadedImageSource core;
  // This image has a name but no entry, so StartImage refuses its handle; LoadImage accepts the
  // handle as a parent and UnloadImage will not remove it.
  core.image.name = "DxeCore";
  EFI_HANDLE handle = nullptr;
  if (CreateImageHandle(core, nullptr, nullptr, &handle) == EFI_SUCCESS) coreImage_ = handle;
}

Platform::~Platform() {
  ClearCurrent(CurrentBootContext().platform, this);
}

// Call this after any change to a table. Each CRC covers HeaderSize bytes, which FillTables sets
// to the whole table, and the CRC field must be zero while it is summed.
void Platform::UpdateTableCrcs() {
  auto crc = [](EFI_TABLE_HEADER &hdr) {
    hdr.CRC32 = 0;
    hdr.CRC32 = Crc32(&hdr, hdr.HeaderSize);
  };
  crc(bootServices_.Hdr);
  crc(runtimeServices_.Hdr);
  crc(systemTable_.Hdr);
}

// Ends a boot that can make no progress. The reason is stored and noted before endHandler_ runs,
// as that call is expected not to return.
void Platform::Hang(const std::string &reason) {
  hang_ = reason;
  Note("hang", reason);
  if (endHandler_) endHandler_();
  std::fprintf(stderr, "dxesim: boot hung: %s\n", reason.c_str());
  std::abort();
}

// Keeps the type, status and data in reset_ for whoever ends the boot, then leaves through
// endHandler_. Like Hang, it aborts if there is no handler or the handler returns.
void Platform::ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, const VOID *data) {
  static const char *const kTypes[] = {"cold", "warm", "shutdown", "platform-specific"};
  ResetRecord record;
  record.type = type;
  record.status = status;
  if (data != nullptr && dataSize != 0) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    record.data.assign(bytes, bytes + dataSize);
    // The data is expected to start with a zero-terminated UTF-16 string, low byte first: 4F 00 4B
    // 00 00 00 gives "OK". An odd last byte is ignored: with 5 bytes, i takes only 0 and 2. The
    // raw bytes stay complete in record.data.
    for (size_t i = 0; i + 1 < dataSize; i += 2) {
      const char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
      if (c == 0) break;
      record.description.push_back(c);
    }
  }
  // Has to happen before endHandler_, which may not return here.
  reset_ = std::move(record);
  // As an unsigned number, a negative type also fails the t < 4 test and is shown as "unknown"
  // instead of indexing outside kTypes.
  const unsigned t = static_cast<unsigned>(type);
  Note("reset", std::string("ResetSystem ") + (t < 4 ? kTypes[t] : "unknown") + " " + StatusName(status));
  if (endHandler_) endHandler_();
  std::fprintf(stderr, "dxesim: ResetSystem with no machine to end the boot\n");
  std::abort();
}

// Hands out the current value and then steps it, so two calls do not get the same number; a null
// argument uses none up.
EFI_STATUS Platform::GetNextMonotonicCount(UINT64 *count) {
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  *count = monotonic_++;
  return EFI_SUCCESS;
}

// The usual reflected CRC-32, as UEFI prescribes for its table headers; the text "123456789" gives
// 0xCBF43926. No bytes give 0.
uint32_t Platform::Crc32(const void *data, size_t size) {
  // Built on the first call and kept for the later ones.
  static const auto kTable = [] {
    struct {
      uint32_t v[256];
    } t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Runs one byte value through eight single-bit steps. For i = 128, seven shifts bring the
      // bit down to 1 and the eighth step yields 0xEDB88320 itself.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.v[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  const auto *p = static_cast<const uint8_t *>(data);
  // The low byte of the running value, combined with the next data byte, picks the entry that
  // replaces eight bit steps.
  for (size_t i = 0; i < size; ++i) crc = kTable.v[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Stricter than Crc32: an empty buffer is an error here, as the boot service requires.
EFI_STATUS Platform::CalculateCrc32(const VOID *data, UINTN size, UINT32 *crc) {
  if (data == nullptr || crc == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  *crc = Crc32(data, size);
  return EFI_SUCCESS;
}

// The time comes from the platform's virtual clock_; capabilities is optional and may be null.
EFI_STATUS Platform::GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  *time = clock_.Date();
  if (capabilities != nullptr) {
    // Counts per second, so the clock is reported to tick once a second.
    capabilities->Resolution = 1;
    capabilities->Accuracy = 50000000;  // 50 ppm, in parts per 10^12 as UEFI counts it
    capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SetTime(const EFI_TIME *time) {
  // The time is checked before the clock is touched, so a refused call leaves it as it was.
  if (time == nullptr || !VirtualClock::IsValidTime(*time)) return EFI_INVALID_PARAMETER;
  // Sets the platform's virtual clock, which the next GetTime reads.
  clock_.SetDate(*time);
  char text[64];
  std::snprintf(text, sizeof text, "SetTime %04u-%02u-%02u %02u:%02u:%02u", time->Year, time->Month, time->Day,
                time->Hour, time->Minute, time->Second);
  Note("time", text);
  return EFI_SUCCESS;
}

// Adds, replaces or removes a table, depending on whether table is null and the GUID is already
// listed. Removing an unknown GUID gives EFI_NOT_FOUND and changes nothing.
EFI_STATUS Platform::InstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  // Looking the GUID up first keeps at most one entry for each GUID.
  auto it = configTables_.begin();
  while (it != configTables_.end() && !(it->VendorGuid == *guid)) ++it;
  if (table == nullptr) {
    if (it == configTables_.end()) return EFI_NOT_FOUND;
    configTables_.erase(it);
    Note("table", "remove " + DescribeGuid(*guid));
  } else if (it != configTables_.end()) {
    // Only the pointer changes; the entry keeps its place in the array.
    it->VendorTable = table;
    Note("table", "replace " + DescribeGuid(*guid));
  } else {
    configTables_.push_back({*guid, table});
    Note("table", "install " + DescribeGuid(*guid));
  }
  // Adding an entry can move the array to new storage, so the count and pointer in the system
  // table are refreshed each time. A copy of the old ConfigurationTable pointer may then be stale.
  systemTable_.NumberOfTableEntries = configTables_.size();
  systemTable_.ConfigurationTable = configTables_.empty() ? nullptr : configTables_.data();
  // Follows both field updates and precedes the signal, so that notified code finds a table with a
  // matching CRC. A removal signals the group as well.
  UpdateTableCrcs();
  // Installing a table signals the event group named by its GUID.
  SignalEventGroup(*guid);
  return EFI_SUCCESS;
}

// Returns the pointer exactly as it was installed, or null if no entry has this GUID.
VOID *Platform::ConfigurationTable(const EFI_GUID &guid) const {
  for (const auto &entry : configTables_)
    if (entry.VendorGuid == guid) return entry.VendorTable;
  return nullptr;
}

}  // namespace sim
