// Image services: LoadImage through registered loaders and the security architecture
// protocols, StartImage/Exit, UnloadImage.
#include <cstring>
#include <string>

#include "common/uefi/protocols/firmware_volume.h"
#include "common/uefi/protocols/security_arch.h"
#include "sim/core/image_cpu.h"
#include "sim/core/platform.h"
#include "sim/core/platform_internal.h"
#include "sim/loader/pe_loader.h"

namespace sim {

namespace {
constexpr EFI_GUID gLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
constexpr EFI_GUID gLoadedImageDevicePathGuid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;

constexpr EFI_GUID gSecurityArchGuid = EFI_SECURITY_ARCH_PROTOCOL_GUID;
constexpr EFI_GUID gSecurity2ArchGuid = EFI_SECURITY2_ARCH_PROTOCOL_GUID;

constexpr EFI_GUID gFirmwareVolume2Guid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;

// Maps a PE32+ file into `image` (a fresh mapping each time).
EFI_STATUS MapPeFile(const void *file, size_t size, DriverImage *image, Transcript &log) {
  // Must come before the mapping, so that the fault handlers and the image presence hook are in
  // place when the image appears. Repeated calls return at once.
  EnableImageProcessor();
  std::string error;
  const EFI_STATUS status = LoadPeImage(file, size, image->name, &image->peImage, &error);
  if (status != EFI_SUCCESS) {
    log.Add("image", "PE image " + image->name + " refused: " + error);
    return status;
  }
  image->entry = image->peImage->Entry();
  log.Add("image", "map " + image->name + ": PE32+ image of " + std::to_string(image->peImage->Size()) + " bytes");
  return EFI_SUCCESS;
}
}  // namespace

// Null for an unknown handle, which callers use to validate their argument. images_ owns the
// record, so the pointer is good until DestroyImage erases it.
Platform::LoadedImage *Platform::ToImage(EFI_HANDLE handle) const {
  auto it = images_.find(handle);
  return it == images_.end() ? nullptr : it->second.get();
}

std::string Platform::ImageName(EFI_HANDLE imageHandle) const {
  const LoadedImage *image = ToImage(imageHandle);
  return image != nullptr ? image->image.name : std::string();
}

// Builds the image record, publishes its loaded image protocol on a new handle and files it in
// images_ under that handle. LoadImage, AddImage and the Platform constructor all come through
// here.
EFI_STATUS Platform::CreateImageHandle(const LoadedImageSource &source, EFI_HANDLE parent,
                                       const EFI_DEVICE_PATH_PROTOCOL *path, EFI_HANDLE *imageHandle) {
  auto image = std::make_unique<LoadedImage>();
  image->image = source.image;
  // The path is copied, so FilePath does not depend on the caller's buffer. A size of 0 leaves
  // filePath empty and FilePath null.
  if (const size_t size = DevicePathSize(path); size != 0) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(path);
    image->filePath.assign(bytes, bytes + size);
  }
  // A fresh load: the image's data starts as built, its state zero.
  if (source.image.moduleState != nullptr && source.image.moduleStateSize != 0)
    std::memset(source.image.moduleState, 0, source.image.moduleStateSize);
  // This refers into the heap object, whose address stays the same when the unique_ptr moves into
  // images_; the installed interface pointer relies on that.
  auto &li = image->protocol;
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.ParentHandle = parent;
  li.SystemTable = &systemTable_;
  li.DeviceHandle = source.deviceHandle;
  li.FilePath =
      image->filePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(image->filePath.data());
  li.ImageBase =
      source.image.moduleState != nullptr ? source.image.moduleState : reinterpret_cast<VOID *>(source.image.entry);
  li.ImageSize = source.image.moduleStateSize;
  // A mapped PE image takes precedence over the values above, which report the module state, or
  // the entry's address where there is no state.
  if (source.image.peImage != nullptr) {
    li.ImageBase = source.image.peImage->Base();
    li.ImageSize = source.image.peImage->Size();
  }
  li.ImageCodeType = EfiBootServicesCode;
  li.ImageDataType = EfiBootServicesData;

  // A null handle asks InstallProtocolInterface to create a new one. If that fails, the unique_ptr
  // frees the record on return.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = InstallProtocolInterface(&handle, &gLoadedImageGuid, EFI_NATIVE_INTERFACE, &li);
  if (status != EFI_SUCCESS) return status;
  if (li.FilePath != nullptr)
    (void)InstallProtocolInterface(&handle, &gLoadedImageDevicePathGuid, EFI_NATIVE_INTERFACE, li.FilePath);
  image->handle = handle;
  images_[handle] = std::move(image);
  *imageHandle = handle;
  return EFI_SUCCESS;
}

// Both protocols point into the record, so they are withdrawn before the erase frees it. The
// caller's pointer dangles afterwards.
void Platform::DestroyImage(LoadedImage *image) {
  if (image->protocol.FilePath != nullptr)
    (void)UninstallProtocolInterface(image->handle, &gLoadedImageDevicePathGuid, image->protocol.FilePath);
  (void)UninstallProtocolInterface(image->handle, &gLoadedImageGuid, &image->protocol);
  images_.erase(image->handle);
}

// Loads an image on the platform's own behalf, with coreImage_ as its parent. It needs either a
// ready entry or PE bytes; given bytes, the entry comes from the new mapping.
EFI_STATUS Platform::AddImage(const DriverImage &image, EFI_HANDLE *imageHandle, EFI_DEVICE_PATH_PROTOCOL *filePath) {
  if (imageHandle == nullptr || (image.entry == nullptr && image.peFile == nullptr)) return EFI_INVALID_PARAMETER;
  LoadedImageSource source;
  // A copy, so that mapping sets entry and peImage here and leaves the caller's DriverImage alone.
  source.image = image;
  if (image.peFile != nullptr)
    if (EFI_STATUS status = MapPeFile(image.peFile->data(), image.peFile->size(), &source.image, Log());
        status != EFI_SUCCESS)
      return status;
  const EFI_STATUS status = CreateImageHandle(source, coreImage_, filePath, imageHandle);
  if (status == EFI_SUCCESS) Note("image", "load " + image.name);
  return status;
}

// As the PI DXE core does: Security2 judges the file; for a file from a firmware volume
// the Security protocol then judges the authentication status the volume reported. Without
// Security2, only that second check runs.
EFI_STATUS Platform::CheckSecurity(BOOLEAN bootPolicy, const EFI_DEVICE_PATH_PROTOCOL *path, const VOID *source,
                                   UINTN size, bool fromFirmwareVolume, UINT32 authenticationStatus) {
  auto *security2 = static_cast<const EFI_SECURITY2_ARCH_PROTOCOL *>(FindProtocol(gSecurity2ArchGuid));
  auto *security = static_cast<const EFI_SECURITY_ARCH_PROTOCOL *>(FindProtocol(gSecurityArchGuid));
  // This answer stands when neither protocol is installed, or when only Security is and the file
  // is not from a firmware volume.
  EFI_STATUS status = EFI_SUCCESS;
  if (security2 != nullptr) {
    status = security2->FileAuthentication(security2, path, const_cast<VOID *>(source), size, bootPolicy);
    if (status == EFI_SUCCESS && security != nullptr && fromFirmwareVolume)
      status = security->FileAuthenticationState(security, authenticationStatus, path);
  } else if (security != nullptr && fromFirmwareVolume) {
    status = security->FileAuthenticationState(security, authenticationStatus, path);
  }
  return status;
}

// Finds the image through a loader, by path or as PE bytes, has CheckSecurity judge it, maps it if
// it has no entry yet, and creates its handle. A security violation still yields a handle, but one
// that StartImage refuses.
EFI_STATUS Platform::LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, VOID *source,
                               UINTN size, EFI_HANDLE *imageHandle) {
  if (imageHandle == nullptr || (parent != coreImage_ && ToImage(parent) == nullptr)) return EFI_INVALID_PARAMETER;
  if (source == nullptr && path == nullptr) return EFI_NOT_FOUND;
  if (source != nullptr && size == 0) return EFI_LOAD_ERROR;

  std::optional<LoadedImageSource> found;
  // The first loader to return a source wins and later ones are not asked.
  for (auto &loader : loaders_)
    if ((found = loader(source, source != nullptr ? size : 0, path))) break;
  if (source == nullptr && !found) found = ReadImageFile(*this, path);
  if (source == nullptr && !found) return EFI_NOT_FOUND;

  // The security protocols judge the file before it is loaded: the caller's buffer, or the
  // file the loader read from the path.
  const VOID *file = source;
  // If a loader answers a path without giving the file's bytes, the security check sees a null
  // file of size 0.
  UINTN fileSize = source != nullptr ? size : 0;
  if (source == nullptr && found && !found->file.empty()) {
    file = found->file.data();
    fileSize = found->file.size();
  }
  // A buffer whose path leads to a firmware volume counts as that volume's file.
  bool fromFirmwareVolume = found && found->fromFirmwareVolume;
  if (!fromFirmwareVolume && path != nullptr) {
    // LocateDevicePath advances the pointer it is given, and path is still needed whole below.
    EFI_DEVICE_PATH_PROTOCOL *remaining = path;
    EFI_HANDLE device = nullptr;
    fromFirmwareVolume = LocateDevicePath(&gFirmwareVolume2Guid, &remaining, &device) == EFI_SUCCESS;
  }
  const EFI_STATUS security =
      CheckSecurity(bootPolicy, path, file, fileSize, fromFirmwareVolume, found ? found->authenticationStatus : 0);
  // A violation is let through here: the image is loaded and the status kept in loadStatus. Other
  // errors stop the load with a null handle.
  if (EFI_ERROR(security) && security != EFI_SECURITY_VIOLATION) {
    *imageHandle = nullptr;
    Note("image", "LoadImage refused: " + StatusName(security));
    return security;
  }
  // No other loader claimed it: a PE32+ image, from the buffer or the file read by path.
  if (!found && source != nullptr && IsPeImage(source, size)) found.emplace();
  // A loader may return the bytes alone; without an entry they are mapped here if they are a PE
  // image.
  if (found && found->image.entry == nullptr && IsPeImage(file, fileSize)) {
    if (found->image.name.empty()) found->image.name = "PE image";
    if (EFI_STATUS status = MapPeFile(file, fileSize, &found->image, Log()); status != EFI_SUCCESS) {
      *imageHandle = nullptr;
      return status;
    }
  }
  if (!found || found->image.entry == nullptr) {
    Note("image", "LoadImage: no loader for a " + std::to_string(source != nullptr ? size : fileSize) + "-byte image");
    *imageHandle = nullptr;
    return EFI_UNSUPPORTED;
  }
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = CreateImageHandle(*found, parent, path, &handle);
  if (status != EFI_SUCCESS) return status;
  // StartImage returns this status instead of running the image when it is an error.
  ToImage(handle)->loadStatus = security;
  *imageHandle = handle;
  Note("image",
       "load " + found->image.name + (security != EFI_SUCCESS ? " (not to start: " + StatusName(security) + ")" : ""));
  // The caller can get EFI_SECURITY_VIOLATION together with a valid handle, which it can pass to
  // UnloadImage.
  return security;
}

EFI_STATUS Platform::StartImage(EFI_HANDLE imageHandle, UINTN *exitDataSize, CHAR16 **exitData) {
  LoadedImage *image = ToImage(imageHandle);
  // started is not cleared when the entry returns, so a second start of the same image is refused,
  // as is one made while it runs.
  if (image == nullptr || image->started || image->image.entry == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(image->loadStatus)) return image->loadStatus;
  image->started = true;
  // Works as a stack: an image started from within another lies above it, and Exit accepts only
  // the top one.
  startedImages_.push_back(image);
  Note("image", "start " + image->image.name);
  // Assigned on both paths after setjmp, so its value never has to survive the jump; image is not
  // changed in between and keeps its value.
  EFI_STATUS status;
  // Exit() jumps back here from however deep inside the image it is called.
  if (setjmp(image->exitJump) == 0) {
    status = image->image.entry(imageHandle, &systemTable_);
  } else {
    status = image->exitStatus;
  }
  // Reached both by a plain return and through Exit, so each push has its pop.
  startedImages_.pop_back();
  // Exit data passes to the caller if it asked for it and is freed below otherwise; the record
  // then forgets it.
  if (exitDataSize != nullptr) *exitDataSize = image->exitDataSize;
  if (exitData != nullptr) {
    *exitData = image->exitData;
  } else if (image->exitData != nullptr) {
    (void)pool_.FreePool(image->exitData);
  }
  image->exitData = nullptr;
  image->exitDataSize = 0;
  // Has to precede DestroyImage, which frees the name. After a failing entry the handle no longer
  // exists.
  Note("image", image->image.name + " returned " + StatusName(status));
  // A driver that fails its entry is unloaded.
  if (EFI_ERROR(status)) DestroyImage(image);
  return status;
}

// Ends a running image by jumping back into its StartImage call; on that path it does not return.
EFI_STATUS Platform::Exit(EFI_HANDLE imageHandle, EFI_STATUS status, UINTN exitDataSize, CHAR16 *exitData) {
  LoadedImage *image = ToImage(imageHandle);
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  // Exit on an image that was loaded but not started simply discards it.
  if (!image->started) {
    DestroyImage(image);
    return EFI_SUCCESS;
  }
  // If A has started B, the stack is A, B and Exit(A) is refused until B is done. An image whose
  // entry has returned is off the stack and is refused too.
  if (startedImages_.empty() || startedImages_.back() != image) return EFI_INVALID_PARAMETER;
  image->exitStatus = status;
  image->exitDataSize = exitData != nullptr ? exitDataSize : 0;
  image->exitData = exitData;
  // The value 1 makes setjmp take the exit branch. No destructors run for the frames jumped over,
  // so they must hold nothing that needs destroying.
  std::longjmp(image->exitJump, 1);
}

EFI_STATUS Platform::UnloadImage(EFI_HANDLE imageHandle) {
  LoadedImage *image = ToImage(imageHandle);
  if (image == nullptr || imageHandle == coreImage_) return EFI_INVALID_PARAMETER;
  // A started image must supply Unload and agree to go; if it returns an error, the image stays
  // loaded. One that was never started is removed without being asked.
  if (image->started) {
    if (image->protocol.Unload == nullptr) return EFI_UNSUPPORTED;
    const EFI_STATUS status = image->protocol.Unload(imageHandle);
    if (EFI_ERROR(status)) return status;
  }
  Note("image", "unload " + image->image.name);
  DestroyImage(image);
  return EFI_SUCCESS;
}

}  // namespace sim
