// The protocol database: handles, interfaces, opens, and protocol notifications.
#include <algorithm>
#include <cstring>
#include <string>

#include "sim/core/platform.h"
#include "sim/core/platform_internal.h"
#include "sim/runtime/guid_text.h"

namespace sim {

namespace {
constexpr EFI_GUID gDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
// Used as a mask, so a match on either bit is enough: an open by a driver, an exclusive open, or
// one that is both.
constexpr UINT32 kDriverOpen = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;
}  // namespace

// Gives one lasting copy per GUID value. Interfaces and registrations keep this pointer, and
// ProtocolsPerHandle hands it out, so a caller's own GUID may go away after the call. The
// container must keep its elements in place when it grows.
const EFI_GUID *Platform::Intern(const EFI_GUID &guid) {
  for (const auto &g : guids_)
    if (g == guid) return &g;
  guids_.push_back(guid);
  return &guids_.back();
}

// Looks the address up in handleSet_ before anyone reads through it, so a null, freed or made-up
// handle gives nullptr instead of a bad read. Code that takes a handle from a caller goes through
// here first.
Platform::Handle *Platform::ToHandle(EFI_HANDLE handle) const {
  auto *h = static_cast<Handle *>(handle);
  return handleSet_.count(h) ? h : nullptr;
}

bool Platform::IsHandle(EFI_HANDLE handle) const {
  return ToHandle(handle) != nullptr;
}

// Compares GUIDs by value, since the caller's GUID is usually not the interned copy. The result
// points into the handle's list and holds until that interface is uninstalled.
Platform::Interface *Platform::FindInterface(Handle *handle, const EFI_GUID &protocol) const {
  for (auto &i : handle->interfaces)
    if (*i.guid == protocol) return &i;
  return nullptr;
}

// Queues the new interface on each registration for its GUID, then signals the event. LocateHandle
// and LocateProtocol later take the entries from the front, oldest first.
void Platform::NotifyRegistrations(Handle *handle, Interface *interface) {
  for (auto &r : registrations_) {
    if (!(*r->guid == *interface->guid)) continue;
    // The entry holds raw pointers, so an uninstall has to remove it before the interface record
    // is destroyed.
    r->fresh.emplace_back(handle, interface);
    (void)SignalEvent(r->event);
  }
}

// A handle lives only as long as it has an interface. After this call the pointer may dangle, so
// callers must not touch the handle again.
void Platform::FreeHandleIfEmpty(Handle *handle) {
  if (!handle->interfaces.empty()) return;
  handleSet_.erase(handle);
  handles_.remove_if([handle](const std::unique_ptr<Handle> &h) { return h.get() == handle; });
}

// Expects the caller to have raised the TPL. Both refusals come before any change, so a failed
// call leaves the database and *handle as they were. A null *handle asks for a new handle.
EFI_STATUS Platform::InstallLocked(EFI_HANDLE *handle, const EFI_GUID *protocol, VOID *interface) {
  Handle *h = nullptr;
  if (*handle != nullptr) {
    h = ToHandle(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    // A handle carries a protocol at most once, which lets FindInterface stop at the first match.
    if (FindInterface(h, *protocol) != nullptr) return EFI_INVALID_PARAMETER;
  } else {
    auto record = std::make_unique<Handle>();
    static_assert(sizeof(uint64_t) >= sizeof(size_t));
    // New handles go to the back, so ids rise along the list. With 1, 2 and 3 present the next is
    // 4; if 3 has gone, the next is 3 again, so an id in the notes can name two handles over time.
    record->id = handles_.empty() ? 1 : handles_.back()->id + 1;
    h = record.get();
    handles_.push_back(std::move(record));
    handleSet_.insert(h);
  }
  h->interfaces.push_back(Interface{Intern(*protocol), interface, {}});
  *handle = h;
  Note("protocol", "install " + DescribeGuid(*protocol) + " on handle " + std::to_string(h->id));
  // Passes the address of the stored element, not of a temporary, because the registrations keep
  // it.
  NotifyRegistrations(h, &h->interfaces.back());
  return EFI_SUCCESS;
}

EFI_STATUS Platform::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                              VOID *interface) {
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  // Notifications run once the database is consistent, as the lock is dropped.
  const EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  const EFI_STATUS status = InstallLocked(handle, protocol, interface);
  RestoreTPL(old);
  return status;
}

// Expects a raised TPL, like InstallLocked. The interface pointer must match the installed one, so
// a caller cannot remove someone else's instance by GUID alone.
EFI_STATUS Platform::UninstallLocked(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface) {
  Handle *h = ToHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  Interface *i = FindInterface(h, *protocol);
  if (i == nullptr || i->pointer != interface) return EFI_NOT_FOUND;
  // Only driver and exclusive opens block the removal. Entries of other kinds, such as those made
  // by HandleProtocol, disappear with the interface.
  for (const auto &open : i->opens)
    if (open.Attributes & kDriverOpen) return EFI_ACCESS_DENIED;
  // Must come before the record is erased below: a fresh entry left behind would make a later
  // LocateProtocol read freed memory.
  for (auto &r : registrations_) r->fresh.remove_if([i](const auto &entry) { return entry.second == i; });
  Note("protocol", "uninstall " + DescribeGuid(*protocol) + " from handle " + std::to_string(h->id));
  h->interfaces.remove_if([i](const Interface &x) { return &x == i; });
  // Has to be the last use of h, as this may free it.
  FreeHandleIfEmpty(h);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  const EFI_STATUS status = UninstallLocked(handle, protocol, interface);
  RestoreTPL(old);
  return status;
}

// Swaps the pointer inside the existing record, so the handle, the interface's place in the list
// and its remaining opens are kept. The same driver and exclusive opens that block an uninstall
// block this too.
EFI_STATUS Platform::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *oldInterface,
                                                VOID *newInterface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = ToHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  Interface *i = FindInterface(h, *protocol);
  if (i == nullptr || i->pointer != oldInterface) return EFI_NOT_FOUND;
  for (const auto &open : i->opens)
    if (open.Attributes & kDriverOpen) return EFI_ACCESS_DENIED;
  const EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  // The record keeps its address, so an entry still waiting from the first install would sit
  // beside the one queued below, and the watcher would get the same interface twice.
  for (auto &r : registrations_) r->fresh.remove_if([i](const auto &entry) { return entry.second == i; });
  i->pointer = newInterface;
  Note("protocol", "reinstall " + DescribeGuid(*protocol) + " on handle " + std::to_string(h->id));
  // Watchers see the new interface as a fresh install.
  NotifyRegistrations(h, i);
  RestoreTPL(old);
  return EFI_SUCCESS;
}

// Two paths are equal when their full sizes and all bytes agree, end node included. A path of size
// 0 matches nothing.
bool Platform::DevicePathAlreadyInstalled(const EFI_DEVICE_PATH_PROTOCOL *path) const {
  const size_t size = DevicePathSize(path);
  if (size == 0) return false;
  for (const auto &h : handles_) {
    for (const auto &i : h->interfaces) {
      if (!(*i.guid == gDevicePathGuid)) continue;
      const auto *other = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(i.pointer);
      if (DevicePathSize(other) == size && std::memcmp(other, path, size) == 0) return true;
    }
  }
  return false;
}

// Installs in list order under one raised TPL, so with a null *handle the first pair creates the
// handle and the rest join it. An empty list succeeds and changes nothing.
EFI_STATUS Platform::InstallPairs(EFI_HANDLE *handle, const std::pair<const EFI_GUID *, VOID *> *pairs, size_t count) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  const EFI_HANDLE original = *handle;
  EFI_STATUS status = EFI_SUCCESS;
  size_t done = 0;
  // A new handle may not repeat the device path of an existing one.
  if (original == nullptr) {
    // Runs before anything is installed: on a repeat the install loop is skipped, done stays 0 and
    // there is nothing to undo.
    for (size_t k = 0; k < count; ++k)
      if (*pairs[k].first == gDevicePathGuid &&
          DevicePathAlreadyInstalled(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(pairs[k].second)))
        status = EFI_ALREADY_STARTED;
  }
  for (; status == EFI_SUCCESS && done < count; ++done) {
    // The break skips the increment, so done counts just the pairs that went on. If the third of
    // three fails, done is 2 and the undo below removes pair 1, then pair 0. Removing the last one
    // also frees a handle created here, which is why *handle is then reset.
    status = InstallLocked(handle, pairs[done].first, pairs[done].second);
    if (status != EFI_SUCCESS) break;
  }
  if (status != EFI_SUCCESS) {
    // All or nothing: take back what went on.
    for (size_t k = done; k-- > 0;) (void)UninstallLocked(*handle, pairs[k].first, pairs[k].second);
    *handle = original;
  }
  RestoreTPL(old);
  return status;
}

// The counterpart of InstallPairs: either all pairs go or the ones already removed are put back.
EFI_STATUS Platform::UninstallPairs(EFI_HANDLE handle, const std::pair<const EFI_GUID *, VOID *> *pairs, size_t count) {
  if (ToHandle(handle) == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  EFI_STATUS status = EFI_SUCCESS;
  size_t done = 0;
  // Every pair must be there before any goes: the handle may vanish with its last protocol.
  for (size_t k = 0; k < count; ++k) {
    Interface *i = FindInterface(ToHandle(handle), *pairs[k].first);
    // One mismatch is enough to fail the call, and since nothing has been removed yet, the
    // rollback below has no work.
    if (i == nullptr || i->pointer != pairs[k].second) status = EFI_INVALID_PARAMETER;
  }
  for (; status == EFI_SUCCESS && done < count; ++done) {
    status = UninstallLocked(handle, pairs[done].first, pairs[done].second);
    if (status != EFI_SUCCESS) break;
  }
  if (status != EFI_SUCCESS) {
    // When a pair is refused because it is still open, that interface stays on the handle, so the
    // handle still exists and can take the earlier pairs back. The caller sees
    // EFI_INVALID_PARAMETER whatever the inner status was.
    for (size_t k = done; k-- > 0;) (void)InstallLocked(&handle, pairs[k].first, pairs[k].second);
    status = EFI_INVALID_PARAMETER;
  }
  RestoreTPL(old);
  return status;
}

EFI_STATUS Platform::InstallMultiple(EFI_HANDLE *handle,
                                     const std::vector<std::pair<const EFI_GUID *, VOID *>> &pairs) {
  return InstallPairs(handle, pairs.data(), pairs.size());
}

EFI_STATUS Platform::UninstallMultiple(EFI_HANDLE handle,
                                       const std::vector<std::pair<const EFI_GUID *, VOID *>> &pairs) {
  return UninstallPairs(handle, pairs.data(), pairs.size());
}

// Opens on behalf of the core image with no controller. Repeated calls for one interface therefore
// share a single open entry and only raise its count.
EFI_STATUS Platform::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  return OpenProtocol(handle, protocol, interface, coreImage_, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

// Works in a fixed order: check the arguments for the kind of open, find the interface, settle
// conflicts with existing opens, then record the new one. Nothing is recorded on a path that
// returns an error.
EFI_STATUS Platform::OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface, EFI_HANDLE agent,
                                  EFI_HANDLE controller, UINT32 attributes) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && interface == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = ToHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // Compares the whole value, not single bits, so the one accepted combination is by-driver with
  // exclusive. Other mixtures end in the default case.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child controller cannot be the handle it opens the protocol on.
      if (!IsHandle(agent) || !IsHandle(controller) || handle == controller) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(agent) || !IsHandle(controller)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(agent)) return EFI_INVALID_PARAMETER;
      break;
    // These kinds take agent and controller as given, without checking that they are handles.
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  Interface *i = FindInterface(h, *protocol);
  if (i == nullptr) {
    if (interface != nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  // Other kinds of open skip this and never conflict. If agent A holds the interface by driver, a
  // by-driver request from B is denied, while a second one from A gets the pointer and
  // EFI_ALREADY_STARTED without a new entry.
  if (attributes & kDriverOpen) {
    for (const auto &open : i->opens) {
      if (open.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) return EFI_ACCESS_DENIED;
      if (open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
        if (open.AgentHandle != agent) return EFI_ACCESS_DENIED;
        *interface = i->pointer;
        return EFI_ALREADY_STARTED;
      }
    }
  }
  // A test only asks whether the protocol is there, so it returns before the output is written or
  // an open is recorded.
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  *interface = i->pointer;
  // The same agent, controller and attributes share one entry: two HandleProtocol calls leave one
  // entry with OpenCount 2.
  for (auto &open : i->opens) {
    if (open.AgentHandle == agent && open.ControllerHandle == controller && open.Attributes == attributes) {
      ++open.OpenCount;
      return EFI_SUCCESS;
    }
  }
  i->opens.push_back({agent, controller, attributes, 1});
  return EFI_SUCCESS;
}

// Drops each entry of this agent and controller, whatever its attributes or OpenCount, so one
// close undoes several identical opens. A null controller matches only opens made without one.
EFI_STATUS Platform::CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                   EFI_HANDLE controller) {
  Handle *h = ToHandle(handle);
  if (h == nullptr || protocol == nullptr || !IsHandle(agent) || (controller != nullptr && !IsHandle(controller)))
    return EFI_INVALID_PARAMETER;
  Interface *i = FindInterface(h, *protocol);
  if (i == nullptr) return EFI_NOT_FOUND;
  const size_t before = i->opens.size();
  i->opens.erase(std::remove_if(i->opens.begin(), i->opens.end(),
                                [&](const EFI_OPEN_PROTOCOL_INFORMATION_ENTRY &open) {
                                  return open.AgentHandle == agent && open.ControllerHandle == controller;
                                }),
                 i->opens.end());
  return i->opens.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Hands out a snapshot in pool memory that the caller must free. Later opens and closes do not
// change it, and the outputs are written only on success.
EFI_STATUS Platform::OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID *protocol,
                                             EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count) {
  Handle *h = ToHandle(handle);
  if (h == nullptr || protocol == nullptr || entries == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  Interface *i = FindInterface(h, *protocol);
  if (i == nullptr) return EFI_NOT_FOUND;
  const size_t bytes = i->opens.size() * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY);
  VOID *buffer = nullptr;
  if (pool_.AllocatePool(EfiBootServicesData, bytes, &buffer) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (bytes != 0) std::memcpy(buffer, i->opens.data(), bytes);
  *entries = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(buffer);
  *count = i->opens.size();
  return EFI_SUCCESS;
}

// The caller frees the array but not the GUIDs it points to, which are the shared interned copies.
EFI_STATUS Platform::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  Handle *h = ToHandle(handle);
  if (h == nullptr || buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  VOID *memory = nullptr;
  if (pool_.AllocatePool(EfiBootServicesData, h->interfaces.size() * sizeof(EFI_GUID *), &memory) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  auto **guids = static_cast<EFI_GUID **>(memory);
  size_t n = 0;
  for (const auto &i : h->interfaces) guids[n++] = const_cast<EFI_GUID *>(i.guid);
  *buffer = guids;
  *count = n;
  return EFI_SUCCESS;
}

// The record's address serves as the registration key. The fresh list starts empty, so interfaces
// installed earlier are not reported.
EFI_STATUS Platform::RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, VOID **registration) {
  if (protocol == nullptr || registration == nullptr || ToEvent(event) == nullptr) return EFI_INVALID_PARAMETER;
  // Held by unique_ptr so that the key stays valid when the vector of registrations grows.
  auto record = std::make_unique<Registration>();
  record->guid = Intern(*protocol);
  record->event = ToEvent(event);
  *registration = record.get();
  registrations_.push_back(std::move(record));
  return EFI_SUCCESS;
}

// Gathers the matches first, then applies the usual size protocol: a zero size with a null buffer
// asks how much is needed.
EFI_STATUS Platform::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key, UINTN *bufferSize,
                                  EFI_HANDLE *buffer) {
  if (bufferSize == nullptr || (*bufferSize > 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  Registration *registration = nullptr;
  switch (type) {
    case AllHandles:
      for (const auto &h : handles_) found.push_back(h.get());
      break;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      found = HandlesWith(*protocol);
      break;
    case ByRegisterNotify: {
      // The key is only compared with known records and never read through, so an unknown or null
      // one ends in EFI_INVALID_PARAMETER.
      for (auto &r : registrations_)
        if (r.get() == key) registration = r.get();
      if (registration == nullptr) return EFI_INVALID_PARAMETER;
      // One new handle per call; the caller loops until EFI_NOT_FOUND.
      if (!registration->fresh.empty()) found.push_back(registration->fresh.front().first);
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (found.empty()) return EFI_NOT_FOUND;
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // With three handles of 8 bytes and room for 16, the caller gets 24 back and nothing is copied.
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, found.data(), needed);
  *bufferSize = needed;
  // The entry is used up only after the copy succeeded. A size query leaves it queued, which
  // LocateHandleBuffer depends on.
  if (registration != nullptr) registration->fresh.pop_front();
  return EFI_SUCCESS;
}

// Calls LocateHandle twice, once for the size and once to fill pool memory that the caller must
// free. Count and buffer are cleared early, so they read as empty on later failures.
EFI_STATUS Platform::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key, UINTN *count,
                                        EFI_HANDLE **buffer) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  UINTN size = 0;
  EFI_STATUS status = LocateHandle(type, protocol, key, &size, nullptr);
  // A size of 0 is too small for any match, so another status means there is nothing to fetch and
  // goes back to the caller.
  if (status != EFI_BUFFER_TOO_SMALL) return status == EFI_SUCCESS ? EFI_NOT_FOUND : status;
  VOID *memory = nullptr;
  if (pool_.AllocatePool(EfiBootServicesData, size, &memory) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  status = LocateHandle(type, protocol, key, &size, static_cast<EFI_HANDLE *>(memory));
  if (status != EFI_SUCCESS) {
    (void)pool_.FreePool(memory);
    return status;
  }
  *buffer = static_cast<EFI_HANDLE *>(memory);
  *count = size / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::LocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration != nullptr) {
    // A key that matches no registration gives EFI_NOT_FOUND here, not the invalid-parameter
    // status of LocateHandle.
    for (auto &r : registrations_) {
      if (r.get() != registration) continue;
      if (r->fresh.empty()) return EFI_NOT_FOUND;
      *interface = r->fresh.front().second->pointer;
      r->fresh.pop_front();
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  VOID *found = FindProtocol(*protocol);
  // A null from FindProtocol can also mean a protocol installed with a null interface. The handle
  // search tells the two apart, and the installed one succeeds with a null result.
  if (found == nullptr && HandlesWith(*protocol).empty()) return EFI_NOT_FOUND;
  *interface = found;
  return EFI_SUCCESS;
}

// Finds the handle that has the protocol and whose device path is the longest leading part of the
// given one. On success *path moves on to the unmatched rest, inside the caller's own buffer.
EFI_STATUS Platform::LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr) return EFI_INVALID_PARAMETER;
  const auto *given = reinterpret_cast<const uint8_t *>(*path);
  const size_t givenSize = DevicePathSize(*path);
  if (givenSize == 0) return EFI_NOT_FOUND;
  // Node boundaries of the given path: a match must end on one.
  std::vector<size_t> boundaries{0};
  for (const DevicePathNode &node : DevicePathNodes(*path, givenSize)) {
    if (node.IsEnd()) break;
    // Nodes of 12 and 10 bytes give boundaries 0, 12 and 22. A 16-byte handle path has a prefix of
    // 12, so it can match and leaves *path at the second node.
    boundaries.push_back(node.offset + node.length);
  }
  Handle *best = nullptr;
  size_t bestSize = 0;
  for (const auto &h : handles_) {
    if (FindInterface(h.get(), *protocol) == nullptr) continue;
    Interface *dp = FindInterface(h.get(), gDevicePathGuid);
    if (dp == nullptr) continue;
    const auto *mine = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dp->pointer);
    const size_t mineSize = DevicePathSize(mine);
    // Too short for an end node; the subtraction below would wrap around.
    if (mineSize < 4) continue;
    const size_t prefix = mineSize - 4;  // without its end node
    // The length test must come first, as it keeps memcmp inside the given path.
    if (prefix > givenSize - 4 || std::memcmp(mine, given, prefix) != 0) continue;
    if (std::find(boundaries.begin(), boundaries.end(), prefix) == boundaries.end()) continue;
    // A prefix of 0 is a valid match, so best, not bestSize, tells whether one was found. On equal
    // lengths the earlier handle stays.
    if (best == nullptr || prefix > bestSize) {
      best = h.get();
      bestSize = prefix;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(given) + bestSize);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::ConnectController(EFI_HANDLE controller, EFI_HANDLE *drivers, EFI_DEVICE_PATH_PROTOCOL *remaining,
                                       BOOLEAN recursive) {
  Handle *h = ToHandle(controller);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  Note("protocol", "ConnectController handle " + std::to_string(h->id) + (recursive ? " recursive" : ""));
  // Without a handler the connect counts as successful. Observers are told afterwards, whatever
  // the status.
  const EFI_STATUS status = connectHandler_ ? connectHandler_(controller, recursive != FALSE) : EFI_SUCCESS;
  for (auto &observer : controllerObservers_) observer(controller, true);
  return status;
}

// Only notes the request and tells the observers, with false where ConnectController passes true.
EFI_STATUS Platform::DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  Handle *h = ToHandle(controller);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  Note("protocol", "DisconnectController handle " + std::to_string(h->id));
  for (auto &observer : controllerObservers_) observer(controller, false);
  return EFI_SUCCESS;
}

// Keeps the order of the handle list, which is the order of creation.
std::vector<EFI_HANDLE> Platform::HandlesWith(const EFI_GUID &protocol) const {
  std::vector<EFI_HANDLE> found;
  for (const auto &h : handles_)
    if (FindInterface(h.get(), protocol) != nullptr) found.push_back(h.get());
  return found;
}

// Null can mean a bad handle, a missing protocol or a null interface.
VOID *Platform::ProtocolOn(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  Handle *h = ToHandle(handle);
  if (h == nullptr) return nullptr;
  Interface *i = FindInterface(h, protocol);
  return i != nullptr ? i->pointer : nullptr;
}

VOID *Platform::FindProtocol(const EFI_GUID &protocol) const {
  for (const auto &h : handles_)
    if (Interface *i = FindInterface(h.get(), protocol)) return i->pointer;
  return nullptr;
}

}  // namespace sim

namespace sim {

// Matches the exact pointer only, so an address inside an installed structure does not count.
// Configuration tables are searched as well as interfaces.
bool Platform::IsInstalled(const void *pointer) const {
  for (const auto &h : handles_)
    for (const auto &i : h->interfaces)
      if (i.pointer == pointer) return true;
  for (const auto &t : configTables_)
    if (t.VendorTable == pointer) return true;
  return false;
}

}  // namespace sim
