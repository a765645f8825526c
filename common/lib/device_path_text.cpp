// Device path to text. The path may come from outside (a boot option, a capsule's FMP
// instance): every node's length is checked before any of its fields is read.
#include "common/lib/device_path_text.h"

#include "common/lib/base_memory.h"
#include "common/lib/device_path_lib.h"
#include "common/lib/memory_allocation.h"

namespace {

// A growing pool string; once an allocation fails it stays failed.
struct TEXT_BUFFER {
  CHAR16 *Text;
  UINTN Length;    // characters, without the NUL
  UINTN Capacity;  // characters, with room for the NUL
  BOOLEAN Failed;
};

void AppendChar(TEXT_BUFFER *Buffer, CHAR16 Char) {
  if (Buffer->Failed) {
    return;
  }
  if (Buffer->Length + 1 >= Buffer->Capacity) {
    UINTN NewCapacity = (Buffer->Capacity == 0) ? 64 : Buffer->Capacity * 2;
    CHAR16 *Grown =
        (CHAR16 *)ReallocatePool(Buffer->Capacity * sizeof(CHAR16), NewCapacity * sizeof(CHAR16), Buffer->Text);
    if (Grown == NULL) {
      Buffer->Failed = TRUE;
      return;
    }
    Buffer->Text = Grown;
    Buffer->Capacity = NewCapacity;
  }
  Buffer->Text[Buffer->Length++] = Char;
  Buffer->Text[Buffer->Length] = u'\0';
}

void AppendAscii(TEXT_BUFFER *Buffer, CONST CHAR8 *Text) {
  for (; *Text != '\0'; Text++) {
    AppendChar(Buffer, (CHAR16)(UINT8)*Text);
  }
}

CHAR16 HexDigit(UINT64 Value) {
  return (CHAR16)((Value < 10) ? (u'0' + Value) : (u'A' + Value - 10));
}

// Exactly Width upper-case hexadecimal digits.
void AppendHexDigits(TEXT_BUFFER *Buffer, UINT64 Value, UINTN Width) {
  for (UINTN Digit = Width; Digit > 0; Digit--) {
    AppendChar(Buffer, HexDigit((Value >> ((Digit - 1) * 4)) & 0xF));
  }
}

// "0x" and the digits without leading zeros.
void AppendHex(TEXT_BUFFER *Buffer, UINT64 Value) {
  AppendAscii(Buffer, "0x");
  UINTN Width = 1;
  while (Width < 16 && (Value >> (Width * 4)) != 0) {
    Width++;
  }
  AppendHexDigits(Buffer, Value, Width);
}

void AppendDecimal(TEXT_BUFFER *Buffer, UINT64 Value) {
  CHAR16 Digits[20];
  UINTN Count = 0;
  do {
    Digits[Count++] = (CHAR16)(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) {
    AppendChar(Buffer, Digits[--Count]);
  }
}

void AppendGuid(TEXT_BUFFER *Buffer, CONST VOID *GuidBytes) {
  EFI_GUID Guid;
  CopyMem(&Guid, GuidBytes, sizeof(Guid));
  AppendHexDigits(Buffer, Guid.Data1, 8);
  AppendChar(Buffer, u'-');
  AppendHexDigits(Buffer, Guid.Data2, 4);
  AppendChar(Buffer, u'-');
  AppendHexDigits(Buffer, Guid.Data3, 4);
  AppendChar(Buffer, u'-');
  AppendHexDigits(Buffer, Guid.Data4[0], 2);
  AppendHexDigits(Buffer, Guid.Data4[1], 2);
  AppendChar(Buffer, u'-');
  for (UINTN Index = 2; Index < 8; Index++) {
    AppendHexDigits(Buffer, Guid.Data4[Index], 2);
  }
}

void AppendHexBytes(TEXT_BUFFER *Buffer, CONST UINT8 *Bytes, UINTN Count) {
  for (UINTN Index = 0; Index < Count; Index++) {
    AppendHexDigits(Buffer, Bytes[Index], 2);
  }
}

// Name( then the values in hexadecimal, separated by commas, and ")".
void AppendHexList(TEXT_BUFFER *Buffer, CONST CHAR8 *Open, CONST UINT64 *Values, UINTN Count) {
  AppendAscii(Buffer, Open);
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Index != 0) {
      AppendChar(Buffer, u',');
    }
    AppendHex(Buffer, Values[Index]);
  }
  AppendChar(Buffer, u')');
}

template <typename T>
T ReadField(CONST UINT8 *Node, UINTN Offset) {
  T Value;
  CopyMem(&Value, Node + Offset, sizeof(Value));
  return Value;
}

// Fixed part of the nodes that have a text form of their own; 0 for the generic form.
UINTN KnownNodeSize(UINT8 Type, UINT8 SubType) {
  switch (Type) {
    case HARDWARE_DEVICE_PATH:
      if (SubType == HW_PCI_DP) return sizeof(PCI_DEVICE_PATH);
      if (SubType == HW_MEMMAP_DP) return 24;
      if (SubType == HW_VENDOR_DP) return sizeof(VENDOR_DEVICE_PATH);
      return 0;
    case ACPI_DEVICE_PATH:
      return (SubType == ACPI_DP) ? sizeof(ACPI_HID_DEVICE_PATH) : 0;
    case MESSAGING_DEVICE_PATH:
      if (SubType == MSG_SATA_DP) return sizeof(SATA_DEVICE_PATH);
      if (SubType == MSG_NVME_NAMESPACE_DP) return sizeof(NVME_NAMESPACE_DEVICE_PATH);
      if (SubType == MSG_VENDOR_DP) return sizeof(VENDOR_DEVICE_PATH);
      return 0;
    case MEDIA_DEVICE_PATH:
      switch (SubType) {
        case MEDIA_HARDDRIVE_DP:
          return sizeof(HARDDRIVE_DEVICE_PATH);
        case MEDIA_CDROM_DP:
          return 24;
        case MEDIA_VENDOR_DP:
          return sizeof(VENDOR_DEVICE_PATH);
        case MEDIA_FILEPATH_DP:
          return SIZE_OF_FILEPATH_DEVICE_PATH;
        case MEDIA_PIWG_FW_FILE_DP:
          return sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH);
        case MEDIA_PIWG_FW_VOL_DP:
          return sizeof(MEDIA_FW_VOL_DEVICE_PATH);
        case MEDIA_RELATIVE_OFFSET_RANGE_DP:
          return sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH);
        default:
          return 0;
      }
    default:
      return 0;
  }
}

void AppendVendor(TEXT_BUFFER *Buffer, CONST CHAR8 *Name, CONST UINT8 *Node, UINTN Length) {
  AppendAscii(Buffer, Name);
  AppendChar(Buffer, u'(');
  AppendGuid(Buffer, Node + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  if (Length > sizeof(VENDOR_DEVICE_PATH)) {
    AppendChar(Buffer, u',');
    AppendHexBytes(Buffer, Node + sizeof(VENDOR_DEVICE_PATH), Length - sizeof(VENDOR_DEVICE_PATH));
  }
  AppendChar(Buffer, u')');
}

void AppendAcpi(TEXT_BUFFER *Buffer, CONST UINT8 *Node) {
  UINT32 Hid = ReadField<UINT32>(Node, 4);
  UINT32 Uid = ReadField<UINT32>(Node, 8);
  if ((Hid & 0xFFFF) == 0x41D0) {  // compressed EISA "PNP" identifier
    UINT32 Product = Hid >> 16;
    if (Product == 0x0A03 || Product == 0x0A08) {
      AppendAscii(Buffer, (Product == 0x0A03) ? "PciRoot(" : "PcieRoot(");
      AppendHex(Buffer, Uid);
      AppendChar(Buffer, u')');
      return;
    }
    AppendAscii(Buffer, "Acpi(PNP");
    AppendHexDigits(Buffer, Product, 4);
  } else {
    AppendAscii(Buffer, "Acpi(");
    AppendHex(Buffer, Hid);
  }
  AppendChar(Buffer, u',');
  AppendHex(Buffer, Uid);
  AppendChar(Buffer, u')');
}

void AppendHardDrive(TEXT_BUFFER *Buffer, CONST UINT8 *Node) {
  AppendAscii(Buffer, "HD(");
  AppendDecimal(Buffer, ReadField<UINT32>(Node, 4));
  AppendChar(Buffer, u',');
  UINT8 SignatureType = Node[41];
  if (SignatureType == SIGNATURE_TYPE_MBR) {
    AppendAscii(Buffer, "MBR,0x");
    AppendHexDigits(Buffer, ReadField<UINT32>(Node, 24), 8);
  } else if (SignatureType == SIGNATURE_TYPE_GUID) {
    AppendAscii(Buffer, "GPT,");
    AppendGuid(Buffer, Node + 24);
  } else {
    AppendDecimal(Buffer, SignatureType);
    AppendChar(Buffer, u',');
    AppendHexBytes(Buffer, Node + 24, 16);
  }
  AppendChar(Buffer, u',');
  AppendHex(Buffer, ReadField<UINT64>(Node, 8));
  AppendChar(Buffer, u',');
  AppendHex(Buffer, ReadField<UINT64>(Node, 16));
  AppendChar(Buffer, u')');
}

void AppendFilePath(TEXT_BUFFER *Buffer, CONST UINT8 *Node, UINTN Length) {
  UINTN Characters = (Length - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
  for (UINTN Index = 0; Index < Characters; Index++) {
    CHAR16 Char = ReadField<CHAR16>(Node, SIZE_OF_FILEPATH_DEVICE_PATH + Index * sizeof(CHAR16));
    if (Char == u'\0') {
      break;
    }
    AppendChar(Buffer, Char);
  }
}

void AppendGeneric(TEXT_BUFFER *Buffer, CONST UINT8 *Node, UINTN Length) {
  AppendAscii(Buffer, "Path(");
  AppendDecimal(Buffer, Node[0]);
  AppendChar(Buffer, u',');
  AppendDecimal(Buffer, Node[1]);
  if (Length > sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    AppendChar(Buffer, u',');
    AppendHexBytes(Buffer, Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), Length - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  }
  AppendChar(Buffer, u')');
}

// Appends one node whose Length (at least its header) lies inside the readable bytes.
// FALSE when a known node is too short for its fields.
BOOLEAN AppendNode(TEXT_BUFFER *Buffer, CONST UINT8 *Node, UINTN Length) {
  UINT8 Type = Node[0];
  UINT8 SubType = Node[1];
  UINTN Fixed = KnownNodeSize(Type, SubType);
  if (Fixed == 0) {
    AppendGeneric(Buffer, Node, Length);
    return TRUE;
  }
  if (Length < Fixed) {
    return FALSE;
  }

  switch (Type) {
    case HARDWARE_DEVICE_PATH:
      if (SubType == HW_PCI_DP) {
        CONST UINT64 Values[] = {Node[5], Node[4]};  // device, function
        AppendHexList(Buffer, "Pci(", Values, 2);
      } else if (SubType == HW_MEMMAP_DP) {
        CONST UINT64 Values[] = {ReadField<UINT32>(Node, 4), ReadField<UINT64>(Node, 8), ReadField<UINT64>(Node, 16)};
        AppendHexList(Buffer, "MemoryMapped(", Values, 3);
      } else {
        AppendVendor(Buffer, "VenHw", Node, Length);
      }
      break;
    case ACPI_DEVICE_PATH:
      AppendAcpi(Buffer, Node);
      break;
    case MESSAGING_DEVICE_PATH:
      if (SubType == MSG_SATA_DP) {
        CONST UINT64 Values[] = {ReadField<UINT16>(Node, 4), ReadField<UINT16>(Node, 6), ReadField<UINT16>(Node, 8)};
        AppendHexList(Buffer, "Sata(", Values, 3);
      } else if (SubType == MSG_NVME_NAMESPACE_DP) {
        AppendAscii(Buffer, "NVMe(");
        AppendHex(Buffer, ReadField<UINT32>(Node, 4));
        AppendChar(Buffer, u',');
        // The EUI-64 is stored least significant byte first and written the other way.
        for (UINTN Index = 0; Index < 8; Index++) {
          if (Index != 0) {
            AppendChar(Buffer, u'-');
          }
          AppendHexDigits(Buffer, Node[8 + 7 - Index], 2);
        }
        AppendChar(Buffer, u')');
      } else {
        AppendVendor(Buffer, "VenMsg", Node, Length);
      }
      break;
    case MEDIA_DEVICE_PATH:
      switch (SubType) {
        case MEDIA_HARDDRIVE_DP:
          AppendHardDrive(Buffer, Node);
          break;
        case MEDIA_CDROM_DP: {
          CONST UINT64 Values[] = {ReadField<UINT32>(Node, 4), ReadField<UINT64>(Node, 8), ReadField<UINT64>(Node, 16)};
          AppendHexList(Buffer, "CDROM(", Values, 3);
          break;
        }
        case MEDIA_VENDOR_DP:
          AppendVendor(Buffer, "VenMedia", Node, Length);
          break;
        case MEDIA_FILEPATH_DP:
          AppendFilePath(Buffer, Node, Length);
          break;
        case MEDIA_PIWG_FW_FILE_DP:
        case MEDIA_PIWG_FW_VOL_DP:
          AppendAscii(Buffer, (SubType == MEDIA_PIWG_FW_FILE_DP) ? "FvFile(" : "Fv(");
          AppendGuid(Buffer, Node + sizeof(EFI_DEVICE_PATH_PROTOCOL));
          AppendChar(Buffer, u')');
          break;
        default: {  // MEDIA_RELATIVE_OFFSET_RANGE_DP
          CONST UINT64 Values[] = {ReadField<UINT64>(Node, 8), ReadField<UINT64>(Node, 16)};
          AppendHexList(Buffer, "Offset(", Values, 2);
          break;
        }
      }
      break;
    default:
      break;
  }
  return TRUE;
}

// Hands the finished text over, or frees it and gives NULL when something failed.
CHAR16 *Finish(TEXT_BUFFER *Buffer, BOOLEAN Ok) {
  if (Ok && !Buffer->Failed && Buffer->Text == NULL) {
    AppendChar(Buffer, u'\0');  // an empty path still gives an (empty) string
    Buffer->Length = 0;
  }
  if (!Ok || Buffer->Failed) {
    FreePool(Buffer->Text);
    return NULL;
  }
  return Buffer->Text;
}

}  // namespace

CHAR16 *ConvertDevicePathToTextBounded(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN UINTN MaxSize,
                                       IN BOOLEAN DisplayOnly, IN BOOLEAN AllowShortcuts) {
  if (DevicePath == NULL) {
    return NULL;
  }
  TEXT_BUFFER Buffer = {};
  CONST UINT8 *Node = (CONST UINT8 *)DevicePath;
  UINTN Remaining = (MaxSize == 0) ? MAX_UINTN : MaxSize;

  for (;;) {
    if (Remaining < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return Finish(&Buffer, FALSE);
    }
    UINTN Length = DevicePathNodeLength(Node);
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Remaining) {
      return Finish(&Buffer, FALSE);
    }
    if (Node[0] == END_DEVICE_PATH_TYPE) {
      if (Node[1] != END_INSTANCE_DEVICE_PATH_SUBTYPE) {
        return Finish(&Buffer, TRUE);
      }
      AppendChar(&Buffer, u',');
    } else {
      if (Buffer.Length != 0 && Buffer.Text[Buffer.Length - 1] != u',') {
        AppendChar(&Buffer, u'/');
      }
      if (!AppendNode(&Buffer, Node, Length)) {
        return Finish(&Buffer, FALSE);
      }
    }
    Node += Length;
    Remaining -= Length;
  }
}

CHAR16 *ConvertDevicePathToText(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN BOOLEAN DisplayOnly,
                                IN BOOLEAN AllowShortcuts) {
  return ConvertDevicePathToTextBounded(DevicePath, 0, DisplayOnly, AllowShortcuts);
}

CHAR16 *ConvertDeviceNodeToText(IN CONST EFI_DEVICE_PATH_PROTOCOL *DeviceNode, IN BOOLEAN DisplayOnly,
                                IN BOOLEAN AllowShortcuts) {
  if (DeviceNode == NULL) {
    return NULL;
  }
  CONST UINT8 *Node = (CONST UINT8 *)DeviceNode;
  UINTN Length = DevicePathNodeLength(Node);
  if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return NULL;
  }
  TEXT_BUFFER Buffer = {};
  return Finish(&Buffer, AppendNode(&Buffer, Node, Length));
}
