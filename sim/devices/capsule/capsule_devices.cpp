// Capsule-carried drivers, capsule GUID handlers, the update display recorder and capsule HOBs.
#include "sim/devices/capsule/capsule_devices.h"

#include <cstring>

#include "common/lib/uefi_lib.h"
#include "sim/capsule_builder/capsule_builder.h"
#include "sim/core/current_boot.h"
#include "sim/core/platform.h"
#include "sim/runtime/guid_text.h"
#include "sim/transcript/hex.h"

namespace sim {
namespace {
// Installing a protocol takes its GUID by address, so the initialiser macros need named objects
// that outlive the call.
constexpr EFI_GUID kUiGuid = FIRMWARE_UPDATE_UI_PROTOCOL_GUID;
constexpr EFI_GUID kDevicePathToTextGuid = EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID;
// Paths handed to the text protocol come from drivers, capsule-carried ones too: the
// conversion reads no further than this.
constexpr UINTN kDevicePathTextMaxSize = 0x10000;
// Joins the loader in Attach to Entry: the loader appends the decimal driver id to this prefix and
// Entry parses it back, so both must keep the same form.
const std::string kDriverPrefix = "capsule-driver-";

// Reads a NUL-terminated string from driver memory; the bound only stops runaway text.
std::u16string Text(const CHAR16 *s) {
  // A null pointer gives an empty string, so a record cannot tell null from empty text. The index
  // is tested before the character is read, and text past 65536 characters is cut.
  std::u16string out;
  if (!s) return out;
  for (size_t i = 0; i < 65536 && s[i]; ++i) out.push_back(s[i]);
  return out;
}

}  // namespace

// ---- Capsule-carried drivers

std::optional<uint32_t> ParseDriverImage(const void *source, size_t size) {
  // The size test comes first because the reads below touch the magic and the two words after it,
  // up to byte 16.
  if (!source || size < kDriverImageHeaderSize) return std::nullopt;
  const auto *p = static_cast<const uint8_t *>(source);
  if (std::memcmp(p, kDriverImageMagic, sizeof kDriverImageMagic) != 0) return std::nullopt;
  uint32_t id, imageSize;
  // The fields are copied out with memcpy because the source may have no particular alignment. The
  // id lies at offset 8 and the image size at offset 12, in the host's byte order.
  std::memcpy(&id, p + 8, 4);
  std::memcpy(&imageSize, p + 12, 4);
  // The size field may be smaller than the source, which allows trailing bytes, but not larger:
  // 4097 in a 4096-byte source gives nothing.
  if (imageSize < kDriverImageHeaderSize || imageSize > size) return std::nullopt;
  return id;
}

// Entry reaches its object through this per-boot slot, so the slot must not keep pointing at a
// destroyed object.
CapsuleDrivers::~CapsuleDrivers() {
  ClearCurrent(CurrentBootContext().capsuleDrivers, this);
}

// Registers a loader that turns a recognised image into a named image with Entry as its entry
// point. The loader captures this object, so the object must stay alive while the platform can
// still load images. The slot is set first because Entry has no other way to find the
// configurations.
void CapsuleDrivers::Attach(Boot &boot) {
  platform_ = &boot.Platform();
  boot_ = boot.Number();
  CurrentBootContext().capsuleDrivers = this;
  platform_->AddImageLoader(
      [this](const void *source, size_t size, const EFI_DEVICE_PATH_PROTOCOL *) -> std::optional<LoadedImageSource> {
        std::optional<uint32_t> id = ParseDriverImage(source, size);
        if (!id) return std::nullopt;
        auto it = configs_.find(*id);
        // An unknown id and a refused one look the same to the platform: the loader returns
        // nothing, and loads_ counts neither.
        if (it == configs_.end() || it->second.refuseLoad) return std::nullopt;
        loads_++;
        LoadedImageSource out;
        // The entry point receives only a handle and the system table, so the id travels in the
        // image name. Id 7 becomes "capsule-driver-7", and Entry strips the prefix to get 7 again.
        out.image.name = kDriverPrefix + std::to_string(*id);
        out.image.entry = Entry;
        return out;
      });
}

void CapsuleDrivers::Detach(Boot &) {
  ClearCurrent(CurrentBootContext().capsuleDrivers, this);
  platform_ = nullptr;
}

// Runs when a loaded driver image is started. It recovers the driver id from the image name,
// installs that driver's FMP devices and records the run. The early EFI_UNSUPPORTED returns leave
// no entry in runs_.
EFI_STATUS EFIAPI CapsuleDrivers::Entry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *) {
  CapsuleDrivers *self = CurrentBootContext().capsuleDrivers;
  if (!self || !self->platform_) return EFI_UNSUPPORTED;
  std::string name = self->platform_->ImageName(imageHandle);
  // Checking the prefix before the conversion matters because std::stoul throws on text that does
  // not start with a number.
  if (name.rfind(kDriverPrefix, 0) != 0) return EFI_UNSUPPORTED;
  uint32_t id = static_cast<uint32_t>(std::stoul(name.substr(kDriverPrefix.size())));
  auto it = self->configs_.find(id);
  if (it == self->configs_.end()) return EFI_UNSUPPORTED;
  // A configured error skips the installs but is still recorded and returned. Otherwise a failing
  // Install does not stop the loop: later devices are still tried, and the last failure becomes
  // the status. With results success, error A, success, the driver returns A.
  EFI_STATUS status = it->second.startStatus;
  if (!EFI_ERROR(status)) {
    for (auto &fmp : it->second.fmps) {
      EFI_STATUS s = fmp->Install(*self->platform_);
      if (EFI_ERROR(s)) status = s;
    }
  }
  self->runs_.push_back({id, self->boot_, status});
  self->platform_->Log().Add("capsule", "driver " + std::to_string(id) + " started -> " + Hex(status));
  return status;
}

// ---- Handler under a capsule GUID

struct CapsuleHandlerHandle {
  // The protocol must stay the first member: callers hold only its address, and Process casts that
  // address back to this struct to find the handler.
  SIM_CAPSULE_HANDLER_PROTOCOL proto;
  CapsuleHandler *self;
};

struct CapsuleHandler::Instance {
  CapsuleHandlerHandle handle;
  Platform *platform = nullptr;
  EFI_HANDLE efiHandle = nullptr;

  // Records one call and returns the configured result, whatever the capsule holds. A null capsule
  // is recorded too, with a zeroed header and no bytes.
  static EFI_STATUS EFIAPI Process(VOID *This, EFI_CAPSULE_HEADER *Capsule, UINTN Size) {
    if (!This) return EFI_INVALID_PARAMETER;
    CapsuleHandler *h = reinterpret_cast<CapsuleHandlerHandle *>(This)->self;
    CapsuleHandlerCall call{};
    call.boot = h->boot_;
    call.size = Size;
    if (Capsule) {
      std::memcpy(&call.header, Capsule, sizeof call.header);
      // Size is taken from the caller as it stands, so this copy needs that many readable bytes
      // from the header on. Without copyBytes_ only the fixed header is read.
      if (h->copyBytes_) {
        const auto *p = reinterpret_cast<const uint8_t *>(Capsule);
        call.bytes.assign(p, p + Size);
      }
    }
    h->calls_.push_back(std::move(call));
    if (Platform *p = Platform::Active())
      p->Log().Add("capsule", "handler " + FormatGuid(h->guid_) + " got " + std::to_string(Size) + " bytes");
    return h->result_;
  }
};

CapsuleHandler::CapsuleHandler(const EFI_GUID &guid, EFI_STATUS result, bool copyBytes)
    : guid_(guid), result_(result), copyBytes_(copyBytes) {}

// Defined here, where Instance is a complete type, because the unique_ptr member needs that to
// delete it.
CapsuleHandler::~CapsuleHandler() = default;

// Each boot gets a new heap Instance, whose address stays fixed while the platform holds the
// interface pointer. Its null efiHandle asks for a new handle instead of adding the protocol to an
// existing one.
void CapsuleHandler::Attach(Boot &boot) {
  boot_ = boot.Number();
  instance_ = std::make_unique<Instance>();
  instance_->platform = &boot.Platform();
  instance_->handle.proto.Process = Instance::Process;
  instance_->handle.self = this;
  (void)boot.Platform().InstallProtocolInterface(&instance_->efiHandle, &guid_, EFI_NATIVE_INTERFACE,
                                                 &instance_->handle.proto);
}

// Frees the interface memory, so Process must not be called through the old pointer afterwards.
// The recorded calls stay and gather over several boots.
void CapsuleHandler::Detach(Boot &) {
  instance_.reset();
}

// ---- Firmware update display

FirmwareUpdateUi::~FirmwareUpdateUi() {
  ClearCurrent(CurrentBootContext().updateUi, this);
}

// Publishes the display for this boot. Both members find their object through the slot, so it is
// set before the protocol is installed. The handle is cleared so that the install creates a new
// one and does not reuse the previous boot's.
void FirmwareUpdateUi::Attach(Boot &boot) {
  platform_ = &boot.Platform();
  boot_ = boot.Number();
  CurrentBootContext().updateUi = this;
  protocol_ = {};
  protocol_.ShowMessage = ShowMessage;
  protocol_.ShowProgress = ShowProgress;
  handle_ = nullptr;
  (void)platform_->InstallProtocolInterface(&handle_, &kUiGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

void FirmwareUpdateUi::Detach(Boot &) {
  ClearCurrent(CurrentBootContext().updateUi, this);
  platform_ = nullptr;
}

EFI_STATUS EFIAPI FirmwareUpdateUi::ShowMessage(const CHAR16 *message, const CHAR16 *detail, UINT8 flag, UINTN *out) {
  FirmwareUpdateUi *self = CurrentBootContext().updateUi;
  if (!self) return EFI_NOT_READY;
  UiCall c{};
  c.kind = UiCall::Kind::Message;
  c.boot = self->boot_;
  c.text = Text(message);
  c.detail = Text(detail);
  c.flagOrAction = flag;
  // The record keeps whether the caller passed the pointer; the value written through it is always
  // 0.
  c.outPointersGiven = out != nullptr;
  if (out) *out = 0;
  self->calls_.push_back(c);
  if (self->platform_) self->platform_->Log().Add("ui", "message flag=" + std::to_string(flag));
  return self->result_;
}

EFI_STATUS EFIAPI FirmwareUpdateUi::ShowProgress(UINT8 action, const CHAR16 *title, UINTN context, UINTN reserved,
                                                 UINTN completion, UINTN *out1, UINTN *out2) {
  FirmwareUpdateUi *self = CurrentBootContext().updateUi;
  if (!self) return EFI_NOT_READY;
  UiCall c{};
  c.kind = UiCall::Kind::Progress;
  c.boot = self->boot_;
  c.text = Text(title);
  c.flagOrAction = action;
  c.context = context;
  c.reserved = reserved;
  c.completion = completion;
  // True only when both pointers are given. Each is still tested alone below, so a caller may pass
  // just one and have it zeroed.
  c.outPointersGiven = out1 != nullptr && out2 != nullptr;
  if (out1) *out1 = 0;
  if (out2) *out2 = 0;
  self->calls_.push_back(c);
  if (self->platform_)
    self->platform_->Log().Add(
        "ui", "progress action=" + std::to_string(action) + " completion=" + std::to_string(completion));
  return self->result_;
}

// ---- Device path to text

DevicePathToText::~DevicePathToText() {
  ClearCurrent(CurrentBootContext().devicePathToText, this);
}

void DevicePathToText::Attach(Boot &boot) {
  CurrentBootContext().devicePathToText = this;
  // Kept for the static conversion functions, which lend these services to the library during a
  // call.
  bootServices_ = boot.Platform().BootServices();
  protocol_ = {};
  protocol_.ConvertDeviceNodeToText = NodeToText;
  protocol_.ConvertDevicePathToText = PathToText;
  handle_ = nullptr;
  (void)boot.Platform().InstallProtocolInterface(&handle_, &kDevicePathToTextGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

void DevicePathToText::Detach(Boot &) {
  ClearCurrent(CurrentBootContext().devicePathToText, this);
}

namespace {
// The library allocates through gBS, which a driver linked into the host sets as it starts and
// a driver loaded from its image never does: point it at this boot's services for the call.
class BootServicesForCall {
 public:
  // A null argument leaves gBS as it was. The destructor puts the saved pointer back in either
  // case, so nested uses unwind in the right order.
  explicit BootServicesForCall(EFI_BOOT_SERVICES *services) : saved_(gBS) {
    if (services != nullptr) gBS = services;
  }
  ~BootServicesForCall() { gBS = saved_; }

 private:
  EFI_BOOT_SERVICES *saved_;
};
}  // namespace

// The strings come from the boot's pool through the library, as the caller expects.
CHAR16 *EFIAPI DevicePathToText::NodeToText(const EFI_DEVICE_PATH_PROTOCOL *node, BOOLEAN displayOnly,
                                            BOOLEAN allowShortcuts) {
  // Node conversions are not recorded; only PathToText adds to calls_.
  DevicePathToText *self = CurrentBootContext().devicePathToText;
  BootServicesForCall services(self != nullptr ? self->bootServices_ : nullptr);
  return ConvertDeviceNodeToText(node, displayOnly, allowShortcuts);
}

CHAR16 *EFIAPI DevicePathToText::PathToText(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN displayOnly,
                                            BOOLEAN allowShortcuts) {
  DevicePathToText *self = CurrentBootContext().devicePathToText;
  if (self != nullptr) self->calls_.push_back({displayOnly != FALSE, allowShortcuts != FALSE});
  // The guard lives until the function returns, so gBS is restored only after the library has
  // allocated and built the string.
  BootServicesForCall services(self != nullptr ? self->bootServices_ : nullptr);
  return ConvertDevicePathToTextBounded(path, kDevicePathTextMaxSize, displayOnly, allowShortcuts);
}

// ---- Capsules in memory

const void *CapsuleMemory::Place(const std::vector<uint8_t> &capsule) {
  // Rounds up to whole 8-byte words and adds one spare: 20 bytes give 27 / 8 + 1 = 4 words, or 32
  // bytes. The array starts zeroed, so the bytes after the capsule are 0.
  size_t words = (capsule.size() + 7) / 8 + 1;
  auto buffer = std::make_unique<uint64_t[]>(words);
  std::memcpy(buffer.get(), capsule.data(), capsule.size());
  // Taken before the move, which empties buffer. Moving the pointer does not move the block, so
  // the address holds even when capsules_ grows.
  const void *address = buffer.get();
  capsules_.emplace_back(std::move(buffer), capsule.size());
  return address;
}

// The builder is given the address of the stored bytes, so Clear or destruction must wait until
// nothing uses those capsules any more.
void CapsuleMemory::AddHobs(HobListBuilder &hobs) const {
  for (const auto &[buffer, size] : capsules_) hobs.AddCapsule(buffer.get(), size);
}

void CapsuleMemory::ReplaceHobs(HobListBuilder &hobs) const {
  hobs = HobListBuilder();
  AddHobs(hobs);
}

}  // namespace sim
