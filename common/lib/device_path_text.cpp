// Device path to text. The path may come from outside (a boot option, an image's path, a
// capsule's FMP instance): every node's length is checked before any of its fields is read.
#include "common/lib/device_path_text.h"

#include "common/lib/base_memory.h"
#include "common/lib/device_path_lib.h"
#include "common/lib/memory_allocation.h"

namespace {

// A growing pool string; once an allocation fails it stays failed.
class TextBuffer {
 public:
  // Keeps Text NUL-terminated after each character. The buffer must have room for the character
  // and the NUL, so with Capacity 64 the character at Length 62 still fits and the one at Length
  // 63 makes it grow. After a failure the call does nothing, which lets the formatting functions
  // write on without checking and leaves the test to Finish.
  void Char(CHAR16 Value) {
    if (Failed) return;
    if (Length + 1 >= Capacity && !Grow()) return;
    Text[Length++] = Value;
    Text[Length] = u'\0';
  }
  void Ascii(CONST CHAR8 *Value) {
    // The cast through UINT8 keeps a byte above 0x7F from being sign-extended.
    for (; *Value != '\0'; Value++) Char(static_cast<CHAR16>(static_cast<UINT8>(*Value)));
  }
  // Exactly Width upper-case hexadecimal digits.
  void HexDigits(UINT64 Value, UINTN Width) {
    // Takes the nibbles from the highest down, so zeros fill the front and bits above Width digits
    // are dropped: 0x1F with Width 4 gives "001F". Width must not exceed 16, or the shift would
    // pass the 64 bits of Value.
    for (UINTN Digit = Width; Digit > 0; Digit--) {
      const UINT64 Nibble = (Value >> ((Digit - 1) * 4)) & 0xF;
      Char(static_cast<CHAR16>(Nibble < 10 ? u'0' + Nibble : u'A' + Nibble - 10));
    }
  }
  // "0x" and the digits without leading zeros.
  void Hex(UINT64 Value) {
    // Starting at 1 makes zero print as "0x0". For 0x1F the shift by 4 leaves 1 and raises Width
    // to 2, and the shift by 8 leaves 0. The loop's limit of 16 keeps the shift below 64 bits.
    UINTN Width = 1;
    while (Width < 16 && (Value >> (Width * 4)) != 0) Width++;
    Ascii("0x");
    HexDigits(Value, Width);
  }
  void Decimal(UINT64 Value) {
    // The largest UINT64, 18446744073709551615, has 20 digits. They are produced lowest first and
    // written out in reverse; the do loop gives zero its one digit.
    CHAR16 Digits[20];
    UINTN Count = 0;
    do {
      Digits[Count++] = static_cast<CHAR16>(u'0' + Value % 10);
      Value /= 10;
    } while (Value != 0);
    while (Count > 0) Char(Digits[--Count]);
  }
  void HexBytes(CONST UINT8 *Bytes, UINTN Count) {
    for (UINTN Index = 0; Index < Count; Index++) HexDigits(Bytes[Index], 2);
  }
  void Guid(CONST UINT8 *Bytes) {
    EFI_GUID Value;
    // Copied because a node's fields may be unaligned. Data1 to Data3 are then printed as numbers,
    // so their little-endian bytes appear reversed, while Data4 is printed in memory order.
    CopyMem(&Value, Bytes, sizeof Value);
    HexDigits(Value.Data1, 8);
    Char(u'-');
    HexDigits(Value.Data2, 4);
    Char(u'-');
    HexDigits(Value.Data3, 4);
    Char(u'-');
    HexBytes(Value.Data4, 2);
    Char(u'-');
    HexBytes(Value.Data4 + 2, 6);
  }
  void Ipv4(CONST UINT8 *Address) {
    for (UINTN Index = 0; Index < 4; Index++) {
      if (Index != 0) Char(u'.');
      Decimal(Address[Index]);
    }
  }
  // Name( then the values in hexadecimal, separated by commas, and ")".
  template <UINTN Count>
  void HexList(CONST CHAR8 *Open, const UINT64 (&Values)[Count]) {
    Ascii(Open);
    for (UINTN Index = 0; Index < Count; Index++) {
      if (Index != 0) Char(u',');
      Hex(Values[Index]);
    }
    Char(u')');
  }
  BOOLEAN EndsWith(CHAR16 Value) const { return Length != 0 && Text[Length - 1] == Value; }
  BOOLEAN Empty() const { return Length == 0; }

  // Hands the text over (an empty one for an empty path), or frees it and gives null.
  CHAR16 *Finish(BOOLEAN Ok) {
    // A path with no text has allocated nothing yet. Writing one character forces the allocation,
    // and resetting Length makes the result an empty string, so that null stays reserved for
    // failure.
    if (Ok && !Failed && Text == nullptr) {
      Char(u'\0');
      Length = 0;
    }
    // Ownership of the pool buffer passes to the caller. The class has no destructor, so a
    // TextBuffer must end in one call of Finish or its memory is lost.
    if (Ok && !Failed) return Text;
    if (Text != nullptr) FreePool(Text);
    return nullptr;
  }

 private:
  BOOLEAN Grow() {
    // Doubling keeps the number of reallocations low for long paths: 64, 128, 256 characters.
    const UINTN NewCapacity = Capacity == 0 ? 64 : Capacity * 2;
    auto *Grown = static_cast<CHAR16 *>(ReallocatePool(Capacity * sizeof(CHAR16), NewCapacity * sizeof(CHAR16), Text));
    if (Grown == nullptr) {
      // Text still holds the previous pointer, so Finish can free it.
      Failed = TRUE;
      return FALSE;
    }
    Text = Grown;
    Capacity = NewCapacity;
    return TRUE;
  }

  CHAR16 *Text = nullptr;
  UINTN Length = 0;    // characters, without the NUL
  UINTN Capacity = 0;  // characters, with room for the NUL
  BOOLEAN Failed = FALSE;
};

// Copies the field out because nodes are packed one after another and may start at an odd address.
// There is no bounds check: the caller must know that Offset plus the size of T lies within the
// node.
template <typename T>
T Field(CONST UINT8 *Node, UINTN Offset) {
  T Value;
  CopyMem(&Value, Node + Offset, sizeof Value);
  return Value;
}

// A node whose Length (at least its header, at least Fixed) lies inside the readable bytes.
typedef VOID (*NODE_TO_TEXT)(TextBuffer &Text, CONST UINT8 *Node, UINTN Length);

// One row of the lookup table: a node matching Type and SubType is printed by ToText once its
// length has reached Fixed.
struct NODE_TEXT_FORM {
  UINT8 Type;
  UINT8 SubType;
  UINTN Fixed;  // bytes the form reads
  NODE_TO_TEXT ToText;
};

VOID PciText(TextBuffer &Text, CONST UINT8 *Node, UINTN) {
  // The function byte comes first in the node, but the text shows the device first: bytes 0x00,
  // 0x1F at offsets 4 and 5 print as Pci(0x1F,0x0).
  Text.HexList("Pci(", {Node[5], Node[4]});  // device, function
}

VOID MemoryMappedText(TextBuffer &Text, CONST UINT8 *Node, UINTN) {
  Text.HexList("MemoryMapped(", {Field<UINT32>(Node, 4), Field<UINT64>(Node, 8), Field<UINT64>(Node, 16)});
}

VOID VendorText(TextBuffer &Text, CONST CHAR8 *Name, CONST UINT8 *Node, UINTN Length) {
  Text.Ascii(Name);
  Text.Char(u'(');
  Text.Guid(Node + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  // Whatever follows the GUID is vendor-defined data, so it is dumped as plain hexadecimal bytes;
  // a node that ends with the GUID gets no comma.
  if (Length > sizeof(VENDOR_DEVICE_PATH)) {
    Text.Char(u',');
    Text.HexBytes(Node + sizeof(VENDOR_DEVICE_PATH), Length - sizeof(VENDOR_DEVICE_PATH));
  }
  Text.Char(u')');
}
VOID VenHwText(TextBuffer &Text, CONST UINT8 *Node, UINTN Length) {
  VendorText(Text, "VenHw", Node, Length);
}
VOID VenMsgText(TextBuffer &Text, CONST UINT8 *Node, UINTN Length) {
  VendorText(Text, "VenMsg", Node, Length);
}
VOID VenMediaText(TextBuffer &Text, CONST UINT8 *Node, UINTN Length) {
  VendorText(Text, "VenMedia", Node, Length);
}

VOID AcpiText(TextBuffer &Text, CONST UINT8 *Node, UINTN) {
  const auto Hid = Field<UINT32>(Node, 4);
  const auto Uid = Field<UINT32>(Node, 8);
  if ((Hid & 0xFFFF) == 0x41D0) {  // a compressed EISA "PNP" identifier
    // The upper half holds the product number: 0x0A0341D0 gives 0x0A03 and prints as PciRoot(0x0)
    // for Uid 0, while 0x010341D0 prints as Acpi(PNP0103,0x0).
    const UINT32 Product = Hid >> 16;
    if (Product == 0x0A03 || Product == 0x0A08) {
      Text.HexList(Product == 0x0A03 ? "PciRoot(" : "PcieRoot(", {Uid});
      return;
    }
    Text.Ascii("Acpi(PNP");
    Text.HexDigits(Product, 4);
  } else {
    Text.Ascii("Acpi(");
    Text.Hex(Hid);
  }
  Text.Char(u',');
  Text.Hex(Uid);
  Text.Char(u')');
}

VOID ScsiText(TextBuffer &Text, CONST UINT8 *Node, UINTN) {
  Text.HexList("Scsi(", {Field<UINT16>(Node, 4), Field<UINT16>(Node, 6)});
}

VOID UsbText(TextBuffer &Text, CONST UINT8 *Node, UINTN) {
  Text.HexList("USB(", {Node[4], Node[5]});
}

VOID SataText(TextBuffer &Text, CONST UINT8 *Node, UINTN) {
  Text.HexList("Sata(", {Field<UINT16>(Node, 4), Field<UINT16>(Node, 6), Field<UINT16>(Node, 8)});
}

VOID NvmeText(TextBuffer &Text, CONST UINT8 *Node, UINTN) {
  Text.Ascii("NVMe(");
  Text.Hex(Field<UINT32>(Node, 4));
  Text.Char(u',');
  // The EUI-64 is stored least significant byte first and written the other way.
  for (UINTN Index = 0; Index < 8; Index++) {
    if (Index != 0) Text.Char(u'-');
    // Index 0 reads Node[15] and index 7 reads Node[8], the first byte of the identifier.
    Text.HexDigits(Node[8 + 7 - Index], 2);
  }
  Text.Char(u')');
}

// Ethernet (IfType 0 or 1) shows its 6 address bytes, any other type all 32.
VOID MacText(TextBuffer &Text, CONST UINT8 *Node, UINTN) {
  // The type follows the address field, which takes 32 bytes whatever the real length of the
  // address.
  const UINT8 IfType = Node[4 + 32];
  Text.Ascii("MAC(");
  Text.HexBytes(Node + 4, IfType <= 1 ? 6 : 32);
  Text.Char(u',');
  Text.Hex(IfType);
  Text.Char(u')');
}

// IPv4(Remote,Protocol,Static|DHCP,Local[,Gateway,Mask]): the gateway and mask exist only
// in the longer form of the node.
VOID Ipv4Text(TextBuffer &Text, CONST UINT8 *Node, UINTN Length) {
  Text.Ascii("IPv4(");
  Text.Ipv4(Node + offsetof(IPv4_DEVICE_PATH, RemoteIpAddress));
  Text.Char(u',');
  const auto Protocol = Field<UINT16>(Node, offsetof(IPv4_DEVICE_PATH, Protocol));
  // The IP protocol numbers of TCP and UDP get names, and another value is shown in hexadecimal.
  if (Protocol == 6) {
    Text.Ascii("TCP");
  } else if (Protocol == 17) {
    Text.Ascii("UDP");
  } else {
    Text.Hex(Protocol);
  }
  Text.Ascii(Node[offsetof(IPv4_DEVICE_PATH, StaticIpAddress)] != 0 ? ",Static," : ",DHCP,");
  Text.Ipv4(Node + offsetof(IPv4_DEVICE_PATH, LocalIpAddress));
  // The table admits the shorter form of the node, so these two fields may be read only after this
  // check. A length between the two sizes prints as the short form.
  if (Length >= sizeof(IPv4_DEVICE_PATH)) {
    Text.Char(u',');
    Text.Ipv4(Node + offsetof(IPv4_DEVICE_PATH, GatewayIpAddress));
    Text.Char(u',');
    Text.Ipv4(Node + offsetof(IPv4_DEVICE_PATH, SubnetMask));
  }
  Text.Char(u')');
}

VOID HardDriveText(TextBuffer &Text, CONST UINT8 *Node, UINTN) {
  Text.Ascii("HD(");
  Text.Decimal(Field<UINT32>(Node, 4));
  Text.Char(u',');
  // Selects how the 16-byte signature field at offset 24 is read: as a 32-bit MBR disk signature,
  // as a GPT partition GUID, or as raw bytes behind the type number.
  const UINT8 SignatureType = Node[offsetof(HARDDRIVE_DEVICE_PATH, SignatureType)];
  if (SignatureType == SIGNATURE_TYPE_MBR) {
    Text.Ascii("MBR,0x");
    Text.HexDigits(Field<UINT32>(Node, 24), 8);
  } else if (SignatureType == SIGNATURE_TYPE_GUID) {
    Text.Ascii("GPT,");
    Text.Guid(Node + 24);
  } else {
    Text.Decimal(SignatureType);
    Text.Char(u',');
    Text.HexBytes(Node + 24, 16);
  }
  Text.Char(u',');
  // The partition's start and size in blocks follow the signature, though they stand before it in
  // the node.
  Text.Hex(Field<UINT64>(Node, 8));
  Text.Char(u',');
  Text.Hex(Field<UINT64>(Node, 16));
  Text.Char(u')');
}

VOID CdromText(TextBuffer &Text, CONST UINT8 *Node, UINTN) {
  Text.HexList("CDROM(", {Field<UINT32>(Node, 4), Field<UINT64>(Node, 8), Field<UINT64>(Node, 16)});
}

// The name as it stands, up to its NUL or the end of the node.
VOID FilePathText(TextBuffer &Text, CONST UINT8 *Node, UINTN Length) {
  // The table guarantees at least the header, so the subtraction cannot wrap. Division drops an
  // odd last byte: a length of 9 leaves 5 bytes and gives 2 characters.
  const UINTN Characters = (Length - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
  for (UINTN Index = 0; Index < Characters; Index++) {
    const auto Char = Field<CHAR16>(Node, SIZE_OF_FILEPATH_DEVICE_PATH + Index * sizeof(CHAR16));
    if (Char == u'\0') break;
    Text.Char(Char);
  }
}

VOID FvFileText(TextBuffer &Text, CONST UINT8 *Node, UINTN) {
  Text.Ascii("FvFile(");
  Text.Guid(Node + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  Text.Char(u')');
}

VOID FvText(TextBuffer &Text, CONST UINT8 *Node, UINTN) {
  Text.Ascii("Fv(");
  Text.Guid(Node + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  Text.Char(u')');
}

VOID OffsetText(TextBuffer &Text, CONST UINT8 *Node, UINTN) {
  // The ranges start at offset 8 because the 4 bytes after the header are reserved.
  Text.HexList("Offset(", {Field<UINT64>(Node, 8), Field<UINT64>(Node, 16)});
}

// Path(Type,SubType[,Data]) for every node without a form of its own.
VOID GenericText(TextBuffer &Text, CONST UINT8 *Node, UINTN Length) {
  Text.Ascii("Path(");
  Text.Decimal(Node[0]);
  Text.Char(u',');
  Text.Decimal(Node[1]);
  if (Length > sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    Text.Char(u',');
    Text.HexBytes(Node + sizeof(EFI_DEVICE_PATH_PROTOCOL), Length - sizeof(EFI_DEVICE_PATH_PROTOCOL));
  }
  Text.Char(u')');
}

// The forms read their fixed fields without checks of their own, so Fixed must cover the furthest
// such field. A new row needs a Fixed that matches what its function reads; forms with variable
// data use Length for the rest.
constexpr NODE_TEXT_FORM mNodeTextForms[] = {
    {HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH), PciText},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH), MemoryMappedText},
    {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), VenHwText},
    {ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH), AcpiText},
    {MESSAGING_DEVICE_PATH, MSG_SCSI_DP, sizeof(SCSI_DEVICE_PATH), ScsiText},
    {MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof(USB_DEVICE_PATH), UsbText},
    {MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), VenMsgText},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH), MacText},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, IPv4_DEVICE_PATH_V1_SIZE, Ipv4Text},
    {MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH), SataText},
    {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, sizeof(NVME_NAMESPACE_DEVICE_PATH), NvmeText},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH), HardDriveText},
    {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, sizeof(CDROM_DEVICE_PATH), CdromText},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof(VENDOR_DEVICE_PATH), VenMediaText},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH, FilePathText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH), FvFileText},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof(MEDIA_FW_VOL_DEVICE_PATH), FvText},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH), OffsetText},
};

// FALSE when a node with a form of its own is too short for its fields.
BOOLEAN NodeText(TextBuffer &Text, CONST UINT8 *Node, UINTN Length) {
  for (const NODE_TEXT_FORM &Form : mNodeTextForms) {
    if (Form.Type != Node[0] || Form.SubType != Node[1]) continue;
    // A short node of a known kind is an error for the whole conversion and does not fall back to
    // GenericText.
    if (Length < Form.Fixed) return FALSE;
    Form.ToText(Text, Node, Length);
    return TRUE;
  }
  GenericText(Text, Node, Length);
  return TRUE;
}

}  // namespace

// Walks the nodes, checking each header and length against the bytes left before NodeText sees the
// node. The result is a pool string that the caller frees, or null for a null path, a malformed
// node or a failed allocation. A PCI root followed by a PCI node prints as
// PciRoot(0x0)/Pci(0x1F,0x0).
CHAR16 *ConvertDevicePathToTextBounded(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN UINTN MaxSize,
                                       IN BOOLEAN DisplayOnly, IN BOOLEAN AllowShortcuts) {
  if (DevicePath == nullptr) return nullptr;
  TextBuffer Text;
  auto *Node = reinterpret_cast<CONST UINT8 *>(DevicePath);
  UINTN Remaining = MaxSize == 0 ? MAX_UINTN : MaxSize;
  for (;;) {
    // Running out of bytes before an end node is a failure, so the text gathered so far is freed
    // rather than returned cut short.
    if (Remaining < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return Text.Finish(FALSE);
    const UINTN Length = DevicePathNodeLength(Node);
    // Rules out a node that would not advance the walk or would reach past the limit; it also
    // keeps the subtraction from Remaining below from wrapping.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > Remaining) return Text.Finish(FALSE);
    if (Node[0] == END_DEVICE_PATH_TYPE) {
      // An end node of another subtype finishes the path, while an end-of-instance node becomes
      // the comma between two instances.
      if (Node[1] != END_INSTANCE_DEVICE_PATH_SUBTYPE) return Text.Finish(TRUE);
      Text.Char(u',');
    } else {
      // No slash is put before the first node, nor after the comma that opens a new instance.
      if (!Text.Empty() && !Text.EndsWith(u',')) Text.Char(u'/');
      if (!NodeText(Text, Node, Length)) return Text.Finish(FALSE);
    }
    Node += Length;
    Remaining -= Length;
  }
}

CHAR16 *ConvertDevicePathToText(IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath, IN BOOLEAN DisplayOnly,
                                IN BOOLEAN AllowShortcuts) {
  // A MaxSize of 0 sets no limit, so the walk relies on the path having a proper end node.
  return ConvertDevicePathToTextBounded(DevicePath, 0, DisplayOnly, AllowShortcuts);
}

// Converts one node without following the chain. There is no size argument, so the caller must
// ensure that the length in the header is really readable. An end node is not special here: a
// 4-byte end-of-entire-path node prints as Path(127,255).
CHAR16 *ConvertDeviceNodeToText(IN CONST EFI_DEVICE_PATH_PROTOCOL *DeviceNode, IN BOOLEAN DisplayOnly,
                                IN BOOLEAN AllowShortcuts) {
  if (DeviceNode == nullptr) return nullptr;
  auto *Node = reinterpret_cast<CONST UINT8 *>(DeviceNode);
  const UINTN Length = DevicePathNodeLength(Node);
  if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  TextBuffer Text;
  // NodeText runs before Finish, which frees the partial text when the node was too short for its
  // form.
  return Text.Finish(NodeText(Text, Node, Length));
}
