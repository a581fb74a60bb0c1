// Answers of the name service: the checks every answer passes before any
// of its fields is used, and the records of the three callback forms.
#include <string.h>

#include "CmpNameServiceClientInternal.h"
#include "CmpNameServiceServer.h"

// An answer is at most a router packet; its record in the widest form
// grows by form 3's fixed part less version 0x101's and the two empty
// texts that form adds (vendor name terminator, serial number terminator).
static_assert(ROUTER_MAX_PACKET_SIZE + NSNODEINFO3_FIXED_SIZE - NS101_FIXED_SIZE + 2 + 1 <= NSCLIENT_MAX_RECORD_SIZE,
              "every record fits the record buffer");

namespace {

// The smallest size an answer of each layout may have before its lengths
// are read: its fixed part and a little of its texts.
constexpr RTS_UI32 kMinimum101 = 24, kMinimum103 = 34, kMinimum400 = 50;

// Whether the UTF-16 text of that many characters ends with its terminator.
bool EndsAt(const RTS_UI8* pText, RTS_UI32 ulLength) { return NSReadU16(pText + 2 * ulLength) == 0; }

// Appends the variable parts of a record behind its fixed part; "at" is the offset of the next
// free byte. Nothing here checks the room left, so the buffer must hold the whole record.
struct RecordWriter {
  RTS_UI8* p;
  RTS_UI32 at;
  void Bytes(const RTS_UI8* pData, RTS_UI32 ulSize) {
    // An empty part may come with a null pointer, which memcpy must not get even for size 0.
    if (ulSize != 0) memcpy(p + at, pData, ulSize);
    at += ulSize;
  }
  // A UTF-16 text and its terminator, or the terminator alone.
  void Text(const RTS_UI8* pText, RTS_UI32 ulLength) {
    if (pText != nullptr) {
      // The copy takes the terminator from the packet too: a name of 4 characters moves 10 bytes.
      Bytes(pText, 2 * ulLength + 2);
    } else {
      p[at++] = 0;
      p[at++] = 0;
    }
  }
};

void FillForm2(const NSCLIENT_ANSWER& a, NSNODEINFO2* pInfo) {
  pInfo->usMaxChannels = a.usChannels;
  pInfo->byIntelByteOrder = a.byByteOrder;
  pInfo->byRelativeLength = a.byRelativeLength;
  pInfo->usParentAddressLength = a.usParentWords;
  pInfo->usNodeNameLength = a.usNodeNameLength;
  pInfo->usDeviceNameLength = a.usDeviceNameLength;
  // A null vendor name means version 0x101; length 0 then matches the lone terminator that Text
  // writes.
  pInfo->usVendorNameLength = a.pVendorName != nullptr ? a.usVendorNameLength : 0;
  pInfo->ulTargetType = a.ulDeviceType;
  pInfo->ulTargetId = a.ulDeviceId;
  pInfo->ulTargetVersion = a.ulDeviceVersion;
}

}  // namespace

// Works on a local copy and stores it at the end, so a refused packet leaves *pAnswer as it was.
// The pointers in the result lead into pData, so the packet must outlive the answer.
RTS_RESULT NSClientReadAnswer(const RTS_UI8* pData, RTS_UI32 ulSize, NSCLIENT_ANSWER* pAnswer) {
  if (pData == nullptr || pAnswer == nullptr || ulSize < NS_HEADER_SIZE) return ERR_NET_PACKET_TOO_SHORT;
  NSCLIENT_ANSWER a = {};
  a.usVersion = NSReadU16(pData + NS_OFS_VERSION);
  // Aliases are mapped first, so that the checks below and the version reported to the callback
  // see one value per layout.
  if (a.usVersion == NS_VERSION_ALIAS_102) a.usVersion = NS_VERSION_102;
  if (a.usVersion == NS_VERSION_ALIAS_103) a.usVersion = NS_VERSION_103;
  // What passes is 0x101 to 0x103 and 0x400; 0x200, for example, is refused.
  if (a.usVersion < NS_VERSION_101 || a.usVersion > NS_VERSION_400 ||
      (a.usVersion > NS_VERSION_103 && a.usVersion < NS_VERSION_400))
    return ERR_NET_UNSUPPORTED_VERSION;
  if (NSReadU16(pData + NS_OFS_PACKAGE_TYPE) != NS_PACKAGE_NODE_INFO) return ERR_NET_SERVICE_NOT_HANDLED;
  // No router packet carries more; the records are sized for that.
  if (ulSize > ROUTER_MAX_PACKET_SIZE) return ERR_NET_PACKET_TOO_SHORT;
  a.ulRequestId = NSReadU32(pData + NS_OFS_REQUEST_ID);

  // Version 0x102 has no flag of its own and is read with the layout of 0x103.
  const bool v101 = a.usVersion == NS_VERSION_101, v400 = a.usVersion == NS_VERSION_400;
  RTS_UI32 fixed;
  if (v101) {
    // This must come before the reads below, which take fixed offsets without looking at the size.
    if (ulSize < kMinimum101) return ERR_NET_PACKET_TOO_SHORT;
    fixed = NS101_FIXED_SIZE;
    a.ulDeviceId = NSReadU32(pData + NS101_OFS_DEVICE_ID);
    a.usChannels = NSReadU16(pData + NS101_OFS_CHANNELS);
    a.byByteOrder = pData[NS101_OFS_BYTE_ORDER];
    a.byRelativeLength = pData[NS101_OFS_RELATIVE_LENGTH];
    a.usParentWords = NSReadU16(pData + NS101_OFS_PARENT_WORDS);
    a.usNodeNameLength = NSReadU16(pData + NS101_OFS_NODE_NAME_LENGTH);
    a.usDeviceNameLength = NSReadU16(pData + NS101_OFS_DEVICE_NAME_LENGTH);
  } else {
    if (ulSize < (v400 ? kMinimum400 : kMinimum103)) return ERR_NET_PACKET_TOO_SHORT;
    fixed = v400 ? NS_FIXED_SIZE_400 : NS_FIXED_SIZE_103;
    a.usChannels = NSReadU16(pData + NS_OFS_CHANNELS);
    a.byByteOrder = pData[NS_OFS_BYTE_ORDER];
    a.byRelativeLength = pData[NS_OFS_RELATIVE_LENGTH];
    a.usParentWords = NSReadU16(pData + NS_OFS_PARENT_WORDS);
    a.usNodeNameLength = NSReadU16(pData + NS_OFS_NODE_NAME_LENGTH);
    a.usDeviceNameLength = NSReadU16(pData + NS_OFS_DEVICE_NAME_LENGTH);
    a.usVendorNameLength = NSReadU16(pData + NS_OFS_VENDOR_NAME_LENGTH);
    a.ulDeviceType = NSReadU32(pData + NS_OFS_DEVICE_TYPE);
    a.ulDeviceId = NSReadU32(pData + NS_OFS_DEVICE_ID);
    a.ulDeviceVersion = NSReadU32(pData + NS_OFS_DEVICE_VERSION);
    if (v400) {
      // A reserved byte other than 0 refuses the whole answer.
      for (RTS_UI32 i = NS_OFS_RESERVED; i < NS_FIXED_SIZE_400; i++)
        if (pData[i] != 0) return ERR_NET_PACKET_TOO_SHORT;
      a.ulCommunicationMode = NSReadU32(pData + NS_OFS_COMMUNICATION_MODE);
      a.bySerialLength = pData[NS_OFS_SERIAL_LENGTH];
      a.byVendorDataLength = pData[NS_OFS_VENDOR_DATA_LENGTH];
      a.byInterfaceType = pData[NS_OFS_INTERFACE_TYPE];
    }
  }
  if (a.usParentWords > MAX_NODEADDR_LEN) return ERR_NET_PACKET_TOO_SHORT;

  // The fields must fill the answer exactly (all terms below 2^18: no
  // overflow).
  RTS_UI32 expected = fixed + 2u * a.usParentWords + 2u * (a.usNodeNameLength + 1u) + 2u * (a.usDeviceNameLength + 1u);
  if (!v101) expected += 2u * (a.usVendorNameLength + 1u);
  // The serial number has one byte per character and a terminator, the vendor data has none:
  // lengths 5 and 3 add 5 + 1 + 3 = 9 bytes.
  if (v400) expected += a.bySerialLength + 1u + a.byVendorDataLength;
  // The pointers set below stay inside the packet because of this test. For version 0x101 with 2
  // parent words, a node name of 4 characters and an empty device name, the size must be fixed + 4
  // + 10 + 2.
  if (ulSize != expected) return ERR_NET_PACKET_TOO_SHORT;

  // The walk takes the parts in packet order and must advance by the same terms as the sum above.
  RTS_UI32 at = fixed;
  a.pParent = pData + at;
  at += 2u * a.usParentWords;
  a.pNodeName = pData + at;
  at += 2u * (a.usNodeNameLength + 1u);
  a.pDeviceName = pData + at;
  at += 2u * (a.usDeviceNameLength + 1u);
  if (!EndsAt(a.pNodeName, a.usNodeNameLength) || !EndsAt(a.pDeviceName, a.usDeviceNameLength))
    return ERR_NET_PACKET_TOO_SHORT;
  // For version 0x101 pVendorName stays null, which tells NSClientWriteRecord to write an empty
  // name.
  if (!v101) {
    a.pVendorName = pData + at;
    at += 2u * (a.usVendorNameLength + 1u);
    if (!EndsAt(a.pVendorName, a.usVendorNameLength)) return ERR_NET_PACKET_TOO_SHORT;
  }
  // A non-null pSerial later marks an answer of version 0x400.
  if (v400) {
    a.pSerial = pData + at;
    at += a.bySerialLength + 1u;
    if (a.pSerial[a.bySerialLength] != 0) return ERR_NET_PACKET_TOO_SHORT;
    a.pVendorData = pData + at;
  }
  *pAnswer = a;
  return ERR_OK;
}

// Turns a checked answer into the record of one form and returns the bytes used. Any form other
// than 1 and 2 is written as form 3, also the 0 of a request without a callback.
RTS_UI32 NSClientWriteRecord(const NSCLIENT_ANSWER& a, int iForm, RTS_UI8* pRecord) {
  // Clears the full maximum size, not just the part used, so a smaller buffer would be overrun
  // even by a short record.
  memset(pRecord, 0, NSCLIENT_MAX_RECORD_SIZE);
  RecordWriter w{pRecord, 0};
  if (iForm == 1) {
    NSNODEINFO info = {};
    info.ulDeviceId = a.ulDeviceId;
    info.usMaxChannels = a.usChannels;
    info.byIntelByteOrder = a.byByteOrder;
    info.byRelativeLength = 0;
    info.usParentAddressLength = a.usParentWords;
    info.usNodeNameLength = a.usNodeNameLength;
    info.usDeviceNameLength = a.usDeviceNameLength;
    // The struct's alignment pads it beyond its 14 bytes of fields; copying sizeof info would put
    // the parent words at the wrong offset.
    memcpy(pRecord, &info, NSNODEINFO_FIXED_SIZE);
    w.at = NSNODEINFO_FIXED_SIZE;
  } else if (iForm == 2) {
    NSNODEINFO2 info = {};
    FillForm2(a, &info);
    memcpy(pRecord, &info, sizeof info);
    w.at = sizeof info;
  } else {
    NSNODEINFO3 info = {};
    FillForm2(a, &info.info);
    // Answers of older versions lack these fields, which then stay 0.
    if (a.pSerial != nullptr) {
      info.ulCommunicationMode = a.ulCommunicationMode;
      info.bySerialNumberLength = a.bySerialLength;
      info.byVendorDataLength = a.byVendorDataLength;
      info.byInterfaceType = a.byInterfaceType;
    }
    memcpy(pRecord, &info, sizeof info);
    w.at = sizeof info;
  }
  // Parent words and names are copied byte for byte, without a change of byte order.
  w.Bytes(a.pParent, 2u * a.usParentWords);
  w.Text(a.pNodeName, a.usNodeNameLength);
  w.Text(a.pDeviceName, a.usDeviceNameLength);
  if (iForm == 1) return w.at;
  w.Text(a.pVendorName, a.usVendorNameLength);
  if (iForm == 2) return w.at;
  if (a.pSerial != nullptr) {
    w.Bytes(a.pSerial, a.bySerialLength + 1u);
    w.Bytes(a.pVendorData, a.byVendorDataLength);
  } else {
    // The empty serial number is a single zero byte, as its text is 8-bit; no vendor data follows.
    pRecord[w.at++] = 0;
  }
  return w.at;
}
