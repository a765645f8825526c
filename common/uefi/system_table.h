// System table, boot services and runtime services, members in the order the UEFI
// specification gives them.
#pragma once

#include "common/uefi/base.h"
#include "common/uefi/device_path.h"

// Declares the tables through which firmware offers its services to loaded images. An image
// receives EFI_SYSTEM_TABLE at its EFI_IMAGE_ENTRY_POINT and follows its pointers to the consoles,
// the boot services, the runtime services and the configuration tables. Boot services cover
// memory, events, protocols and images until ExitBootServices succeeds; runtime services such as
// variables, time and reset remain afterwards. Callers reach a service by its offset in the table,
// so member order and parameter types are a binary contract with separately built images.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// Common start of the system, boot services and runtime services tables. CRC32 covers HeaderSize
// bytes and is computed with the CRC32 field itself set to zero, so whoever replaces a pointer in
// a table must compute it again.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

#define EFI_SYSTEM_TABLE_SIGNATURE SIGNATURE_64('I', 'B', 'I', ' ', 'S', 'Y', 'S', 'T')
#define EFI_BOOT_SERVICES_SIGNATURE SIGNATURE_64('B', 'O', 'O', 'T', 'S', 'E', 'R', 'V')
#define EFI_RUNTIME_SERVICES_SIGNATURE SIGNATURE_64('R', 'U', 'N', 'T', 'S', 'E', 'R', 'V')
// Major revision in the upper half and minor in the lower, with the minor in tenths: 100 stands
// for 2.10, and the value is 0x00020064.
#define EFI_SPECIFICATION_REVISION ((2u << 16) | 100u)

// Memory
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };

// The numeric values appear in memory descriptors, so the order is fixed; EfiConventionalMemory,
// which is free memory, must stay 7.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  // Upper bound of the defined types, here 16, and not a type to allocate with.
  EfiMaxMemoryType
};

// An entry of the map from GetMemoryMap. Step through the map by the returned DescriptorSize, not
// by sizeof, because firmware may use larger entries.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counted in 4 KiB pages whatever the processor's page size: 16 pages are 65536 bytes.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};

// Events
#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u
// Contains the EVT_NOTIFY_SIGNAL bit (0x200) plus 1, so a bit test for EVT_NOTIFY_SIGNAL matches
// it too; compare the whole value to recognise this type.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201u
// Also contains EVT_RUNTIME and EVT_NOTIFY_SIGNAL, and likewise has to be compared as a whole.
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202u

// Runs at the NotifyTpl given when the event was created, with the NotifyContext from that call as
// Context.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(IN EFI_EVENT Event, IN VOID *Context);

enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

// Group GUIDs are passed as EventGroup to CreateEventEx; signalling one event of a group signals
// the others in it as well.
#define EFI_EVENT_GROUP_EXIT_BOOT_SERVICES           \
  {                                                  \
    0x27abf055, 0xb1b8, 0x4c26, {                    \
      0x80, 0x48, 0x74, 0x8f, 0x37, 0xba, 0xa2, 0xdf \
    }                                                \
  }
#define EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE       \
  {                                                  \
    0x13fa7698, 0xc831, 0x49c7, {                    \
      0x87, 0xea, 0x8f, 0x43, 0xfc, 0xc2, 0x51, 0x96 \
    }                                                \
  }
#define EFI_EVENT_GROUP_MEMORY_MAP_CHANGE            \
  {                                                  \
    0x78bee926, 0x692f, 0x48fd, {                    \
      0x9e, 0xdb, 0x01, 0x42, 0x2e, 0xf0, 0xd7, 0xab \
    }                                                \
  }
#define EFI_EVENT_GROUP_READY_TO_BOOT                \
  {                                                  \
    0x7ce88fb3, 0x4bd7, 0x4679, {                    \
      0x87, 0xa8, 0xa8, 0xd8, 0xde, 0xe5, 0x0d, 0x2b \
    }                                                \
  }
#define EFI_EVENT_GROUP_END_OF_DXE                   \
  {                                                  \
    0x02ce967a, 0xdd7e, 0x4ffc, {                    \
      0x9e, 0xe7, 0x81, 0x0c, 0xf0, 0x47, 0x08, 0x80 \
    }                                                \
  }

// Protocol handler services
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
// Decides which arguments of LocateHandle count: AllHandles uses neither Protocol nor SearchKey,
// ByRegisterNotify takes the registration value as SearchKey, and ByProtocol uses Protocol.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001u
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002u
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004u
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008u
// BY_DRIVER and EXCLUSIVE opens can be refused because of other openers, and they are tracked
// until CloseProtocol. The two may be combined as 0x30, which asks for drivers holding the
// protocol to be disconnected first.
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010u
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020u

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
};

// Variables
#define EFI_VARIABLE_NON_VOLATILE 0x00000001u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002u
// Valid just together with EFI_VARIABLE_BOOTSERVICE_ACCESS, so a variable readable by the OS that
// survives reset has attributes 0x01 | 0x02 | 0x04 = 0x07.
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004u
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008u
#define EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS 0x00000010u
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020u
// Modifies a single SetVariable call and is not stored with the variable, so GetVariable does not
// report it.
#define EFI_VARIABLE_APPEND_WRITE 0x00000040u

// Vendor GUID of the variables the specification itself defines, such as BootOrder; a variable is
// identified by name and GUID together.
#define EFI_GLOBAL_VARIABLE                          \
  {                                                  \
    0x8be4df61, 0x93ca, 0x11d2, {                    \
      0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c \
    }                                                \
  }

// Bits of the OsIndications variable, which the OS sets to make a request, and of
// OsIndicationsSupported, in which firmware announces what it honours.
#define EFI_OS_INDICATIONS_BOOT_TO_FW_UI 0x0000000000000001ULL
#define EFI_OS_INDICATIONS_TIMESTAMP_REVOCATION 0x0000000000000002ULL
#define EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED 0x0000000000000004ULL
#define EFI_OS_INDICATIONS_FMP_CAPSULE_SUPPORTED 0x0000000000000008ULL
#define EFI_OS_INDICATIONS_CAPSULE_RESULT_VAR_SUPPORTED 0x0000000000000010ULL

// Reset
enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

// Capsules (UpdateCapsule's own header; the capsule driver has the rest of the layouts)
#pragma pack(push, 1)
struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  // The payload starts HeaderSize bytes from the start of the capsule, which can be more than the
  // 28 bytes of this struct. CapsuleImageSize includes the header, so the payload length is
  // CapsuleImageSize - HeaderSize.
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
};
#pragma pack(pop)
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);

// The flags defined here sit in the upper 16 bits; the lower 16 belong to the capsule's GUID. The
// two flags below are valid just in combination with this one.
#define CAPSULE_FLAGS_PERSIST_ACROSS_RESET 0x00010000u
#define CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE 0x00020000u
#define CAPSULE_FLAGS_INITIATE_RESET 0x00040000u

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};

// Boot services
typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(IN EFI_TPL NewTpl);
// Takes the value the matching RaiseTPL returned, so nested pairs must be undone in reverse order.
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(IN EFI_TPL OldTpl);
// Memory is also an input for two types: with AllocateMaxAddress it holds the highest acceptable
// address, with AllocateAddress the exact one. It is a physical address, not a pointer to a
// pointer.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(IN EFI_ALLOCATE_TYPE Type, IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages,
                                               IN OUT EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);
// Called first with too small a buffer to learn the size. Allocating that buffer can itself add
// descriptors, so leave room for a few more. MapKey identifies this state of the map for
// ExitBootServices.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(IN OUT UINTN *MemoryMapSize, OUT EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                               OUT UINTN *MapKey, OUT UINTN *DescriptorSize,
                                               OUT UINT32 *DescriptorVersion);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(IN VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(IN UINT32 Type, IN EFI_TPL NotifyTpl, IN EFI_EVENT_NOTIFY NotifyFunction,
                                             IN VOID *NotifyContext, OUT EFI_EVENT *Event);
// TriggerTime is in 100 ns units, so one second is 10,000,000.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(IN EFI_EVENT Event, IN EFI_TIMER_DELAY Type, IN UINT64 TriggerTime);
// Callable just at TPL_APPLICATION. Index receives the position of the signalled event, whose
// signalled state is cleared unless it is of the EVT_NOTIFY_SIGNAL type.
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(IN UINTN NumberOfEvents, IN EFI_EVENT *Event, OUT UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(IN EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(IN EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(IN EFI_EVENT Event);
// If *Handle is null, a new handle is created and stored there; otherwise the interface is added
// to the existing one.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(IN OUT EFI_HANDLE *Handle, IN CONST EFI_GUID *Protocol,
                                                           IN EFI_INTERFACE_TYPE InterfaceType, IN VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(IN EFI_HANDLE Handle, IN CONST EFI_GUID *Protocol,
                                                             IN VOID *OldInterface, IN VOID *NewInterface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(IN EFI_HANDLE Handle, IN CONST EFI_GUID *Protocol,
                                                             IN VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(IN EFI_HANDLE Handle, IN CONST EFI_GUID *Protocol,
                                                OUT VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(IN CONST EFI_GUID *Protocol, IN EFI_EVENT Event,
                                                         OUT VOID **Registration);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(IN EFI_LOCATE_SEARCH_TYPE SearchType, IN CONST EFI_GUID *Protocol,
                                              IN VOID *SearchKey, IN OUT UINTN *BufferSize, OUT EFI_HANDLE *Buffer);
// Finds the handle whose path matches the longest leading part of *DevicePath, then moves
// *DevicePath to the unmatched rest. Pass a copy of the pointer if the start is still needed.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(IN CONST EFI_GUID *Protocol,
                                                   IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                   OUT EFI_HANDLE *Device);
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(IN CONST EFI_GUID *Guid, IN VOID *Table);
// With a null SourceBuffer the image is read through DevicePath. EFI_SECURITY_VIOLATION can come
// with a valid ImageHandle, which then still has to be unloaded.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(IN BOOLEAN BootPolicy, IN EFI_HANDLE ParentImageHandle,
                                           IN EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN VOID *SourceBuffer,
                                           IN UINTN SourceSize, OUT EFI_HANDLE *ImageHandle);
// Returns when the image returns or calls Exit. ExitData, if given, is pool memory that the caller
// frees.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(IN EFI_HANDLE ImageHandle, OUT UINTN *ExitDataSize, OUT CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_EXIT)(IN EFI_HANDLE ImageHandle, IN EFI_STATUS ExitStatus, IN UINTN ExitDataSize,
                                     IN CHAR16 *ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(IN EFI_HANDLE ImageHandle);
// MapKey must match the current memory map. Any allocation after GetMemoryMap can make it stale,
// and the caller then has to fetch the map again and retry.
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(IN EFI_HANDLE ImageHandle, IN UINTN MapKey);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_MONOTONIC_COUNT)(OUT UINT64 *Count);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(IN UINTN Microseconds);
// Timeout is in seconds, and 0 turns the watchdog off.
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(IN UINTN Timeout, IN UINT64 WatchdogCode, IN UINTN DataSize,
                                                   IN CHAR16 *WatchdogData);
// DriverImageHandle points to a list of handles ended by a null handle, whereas
// DisconnectController takes a single handle.
typedef EFI_STATUS(EFIAPI *EFI_CONNECT_CONTROLLER)(IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE *DriverImageHandle,
                                                   IN EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                                   IN BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(IN EFI_HANDLE ControllerHandle, IN EFI_HANDLE DriverImageHandle,
                                                      IN EFI_HANDLE ChildHandle);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(IN EFI_HANDLE Handle, IN CONST EFI_GUID *Protocol, OUT VOID **Interface,
                                              IN EFI_HANDLE AgentHandle, IN EFI_HANDLE ControllerHandle,
                                              IN UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(IN EFI_HANDLE Handle, IN CONST EFI_GUID *Protocol,
                                               IN EFI_HANDLE AgentHandle, IN EFI_HANDLE ControllerHandle);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL_INFORMATION)(IN EFI_HANDLE Handle, IN CONST EFI_GUID *Protocol,
                                                          OUT EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                          OUT UINTN *EntryCount);
// The caller frees the returned array but not the GUIDs it points to.
typedef EFI_STATUS(EFIAPI *EFI_PROTOCOLS_PER_HANDLE)(IN EFI_HANDLE Handle, OUT EFI_GUID ***ProtocolBuffer,
                                                     OUT UINTN *ProtocolBufferCount);
// Allocates the result itself, unlike LocateHandle, which fills a caller's buffer; the caller
// releases it with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(IN EFI_LOCATE_SEARCH_TYPE SearchType, IN CONST EFI_GUID *Protocol,
                                                     IN VOID *SearchKey, OUT UINTN *NoHandles, OUT EFI_HANDLE **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(IN CONST EFI_GUID *Protocol, IN VOID *Registration,
                                                OUT VOID **Interface);
// Variadic: (Handle, GUID *, Interface, ..., NULL). The callee reads the list with the
// ms_abi va_list builtins.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(IN OUT EFI_HANDLE *Handle, ...);
// The list must repeat the interface pointers that were installed. If one removal fails, those
// already removed are put back, so the handle is left as it was.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(IN EFI_HANDLE Handle, ...);
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(IN VOID *Data, IN UINTN DataSize, OUT UINT32 *Crc32);
typedef VOID(EFIAPI *EFI_COPY_MEM)(IN VOID *Destination, IN VOID *Source, IN UINTN Length);
typedef VOID(EFIAPI *EFI_SET_MEM)(IN VOID *Buffer, IN UINTN Size, IN UINT8 Value);
// With a null EventGroup this behaves like CreateEvent.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(IN UINT32 Type, IN EFI_TPL NotifyTpl,
                                                IN EFI_EVENT_NOTIFY NotifyFunction, IN CONST VOID *NotifyContext,
                                                IN CONST EFI_GUID *EventGroup, OUT EFI_EVENT *Event);

// Hdr takes 24 bytes and the slots after it 8 each on a 64-bit target. Inserting, removing or
// reordering a member makes existing images call the wrong service.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Keeps its slot although it offers no service: it sits at 24 + 17 * 8 = 160, and without it
  // RegisterProtocolNotify would move from 168 to 160, along with a shift of the members behind
  // it.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  EFI_CALCULATE_CRC32 CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};

// Runtime services
typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(OUT EFI_TIME *Time, OUT EFI_TIME_CAPABILITIES *Capabilities);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIME)(IN EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_GET_WAKEUP_TIME)(OUT BOOLEAN *Enabled, OUT BOOLEAN *Pending, OUT EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_WAKEUP_TIME)(IN BOOLEAN Enable, IN EFI_TIME *Time);
// Called by the OS after ExitBootServices, and just once per boot. VirtualStart in each runtime
// entry gives the new address, and entries are again DescriptorSize apart.
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(IN UINTN MemoryMapSize, IN UINTN DescriptorSize,
                                                        IN UINT32 DescriptorVersion,
                                                        IN EFI_MEMORY_DESCRIPTOR *VirtualMap);
// Usable just while SetVirtualAddressMap is in progress, from a notification for the address
// change. It rewrites the pointer stored at *Address in place.
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(IN UINTN DebugDisposition, IN VOID **Address);
// DataSize goes in as capacity; EFI_BUFFER_TOO_SMALL returns the size needed.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(IN CHAR16 *VariableName, IN CONST EFI_GUID *VendorGuid,
                                             OUT UINT32 *Attributes, IN OUT UINTN *DataSize, OUT VOID *Data);
// Start with an empty name and pass each returned name and GUID back unchanged; EFI_NOT_FOUND ends
// the walk. The name buffer may have to grow on the way.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(IN OUT UINTN *VariableNameSize, IN OUT CHAR16 *VariableName,
                                                       IN OUT EFI_GUID *VendorGuid);
// A DataSize of zero deletes the variable, unless EFI_VARIABLE_APPEND_WRITE is set, when it
// changes nothing.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(IN CHAR16 *VariableName, IN CONST EFI_GUID *VendorGuid,
                                             IN UINT32 Attributes, IN UINTN DataSize, IN VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(OUT UINT32 *HighCount);
// Has no status to return because a successful reset does not come back to the caller.
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                                       IN VOID *ResetData);
// The header array is for use during the call, while ScatterGatherList is a physical address so
// that firmware can find the capsules after a reset.
typedef EFI_STATUS(EFIAPI *EFI_UPDATE_CAPSULE)(IN EFI_CAPSULE_HEADER **CapsuleHeaderArray, IN UINTN CapsuleCount,
                                               IN EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_CAPSULE_CAPABILITIES)(IN EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                                           IN UINTN CapsuleCount, OUT UINT64 *MaximumCapsuleSize,
                                                           OUT EFI_RESET_TYPE *ResetType);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_VARIABLE_INFO)(IN UINT32 Attributes, OUT UINT64 *MaximumVariableStorageSize,
                                                    OUT UINT64 *RemainingVariableStorageSize,
                                                    OUT UINT64 *MaximumVariableSize);

// These pointers stay in use after ExitBootServices, so SetVirtualAddressMap has to convert them
// when the OS moves to virtual addresses.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  // Followed by four bytes of padding on a 64-bit target, which puts ConsoleInHandle at 40.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  // Set to null, like the console handles and protocol pointers, once ExitBootServices has
  // succeeded; code that runs later must not call through it.
  EFI_BOOT_SERVICES *BootServices;
  // Number of valid entries in ConfigurationTable, which is searched by VendorGuid and can be
  // moved by InstallConfigurationTable, so do not keep a pointer into it.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

// Returning from this function ends the image just as calling Exit with the returned status would.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
