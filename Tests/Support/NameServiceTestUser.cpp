// The name service client's test user.
#include "NameServiceTestUser.h"

#include <string.h>

namespace {

using Call = NameServiceTestUser::Call;

// The parts of a record behind its fixed part, in order.
struct RecordReader {
  // Neither method checks for the record's end, so the calls must follow the order of the parts
  // and pass the record's own lengths; at starts as the form's fixed size.
  const RTS_UI8* p;
  size_t at;
  NameServiceTestUser::Bytes Bytes(size_t size) {
    NameServiceTestUser::Bytes b(p + at, p + at + size);
    at += size;
    return b;
  }
  // The length counts 16-bit units without the terminator, and each unit is put together low byte
  // first. The terminator is skipped as well: a length of 6 moves at by 14 bytes, an empty text
  // still by 2.
  std::u16string Text(size_t length) {
    std::u16string s;
    for (size_t i = 0; i < length; i++) s.push_back(static_cast<char16_t>(p[at + 2 * i] | p[at + 2 * i + 1] << 8));
    at += 2 * (length + 1);
    return s;
  }
};

// Fills what the three forms share. An address length above MAX_NODEADDR_LEN gives an empty
// address instead of a read past the array.
Call Begin(int form, RTS_RESULT result, const NODEADDRESS& address, const void* pInfo, RTS_UI16 usVersion,
           RTS_UI32 bLast) {
  Call c;
  c.form = form;
  c.result = result;
  const RTS_UI8* words = reinterpret_cast<const RTS_UI8*>(address.address);
  c.address.assign(words, words + 2 * (address.nLength <= MAX_NODEADDR_LEN ? address.nLength : 0));
  c.record = pInfo != nullptr;
  c.version = usVersion;
  c.last = bLast;
  return c;
}

// Form 3 embeds this structure as its info, so both forms read it here.
void ReadForm2(const NSNODEINFO2& info, Call* c) {
  c->channels = info.usMaxChannels;
  c->relativeLength = info.byRelativeLength;
  c->deviceType = info.ulTargetType;
  c->deviceId = info.ulTargetId;
  c->deviceVersion = info.ulTargetVersion;
}

}  // namespace

// Without clearing ended_, WaitLast would return at once on the end of an earlier request.
void NameServiceTestUser::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.clear();
  ended_ = false;
}

RTS_RESULT NameServiceTestUser::ResolveByName(const std::u16string& name, RTS_UI32 timeoutMs, bool firstAnswer,
                                              int form) {
  // Reset comes first so that a callback running before the request returns is not lost.
  Reset();
  // One callback at most is set, by form. The object itself is the user pointer, so it must
  // outlive the request's last call.
  return NSResolveByName(reinterpret_cast<const RTS_WCHAR*>(name.c_str()), timeoutMs, firstAnswer ? 1 : 0, this,
                         form == 1 ? OnForm1 : nullptr, form == 2 ? OnForm2 : nullptr, form == 3 ? OnForm3 : nullptr);
}

RTS_RESULT NameServiceTestUser::ResolveAll(RTS_UI32 timeoutMs, int form) {
  Reset();
  return NSResolveAll(timeoutMs, this, form == 1 ? OnForm1 : nullptr, form == 2 ? OnForm2 : nullptr,
                      form == 3 ? OnForm3 : nullptr);
}

bool NameServiceTestUser::WaitLast(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  // The wait releases the lock so that Record can get in; a request already ended returns true at
  // once.
  return changed_.wait_for(guard, limit, [&] { return ended_; });
}

std::vector<NameServiceTestUser::Call> NameServiceTestUser::Calls() {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

void NameServiceTestUser::Record(Call call) {
  std::lock_guard<std::mutex> guard(lock_);
  // Flag and call change under one lock, so whoever sees ended_ also finds the last call in
  // calls_.
  if (call.last) ended_ = true;
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

void NameServiceTestUser::OnForm1(RTS_RESULT result, NODEADDRESS address, const NSNODEINFO* pInfo, RTS_UI16 usVersion,
                                  void* pUser, RTS_UI32 bLast) {
  Call c = Begin(1, result, address, pInfo, usVersion, bLast);
  if (pInfo != nullptr) {
    c.deviceId = pInfo->ulDeviceId;
    c.channels = pInfo->usMaxChannels;
    RecordReader r{reinterpret_cast<const RTS_UI8*>(pInfo), NSNODEINFO_FIXED_SIZE};
    // The parent's length counts address words of two bytes: 2 words take 4 bytes.
    c.parent = r.Bytes(2u * pInfo->usParentAddressLength);
    c.node = r.Text(pInfo->usNodeNameLength);
    c.device = r.Text(pInfo->usDeviceNameLength);
  }
  static_cast<NameServiceTestUser*>(pUser)->Record(std::move(c));
}

void NameServiceTestUser::OnForm2(RTS_RESULT result, NODEADDRESS address, const NSNODEINFO2* pInfo, RTS_UI16 usVersion,
                                  void* pUser, RTS_UI32 bLast) {
  Call c = Begin(2, result, address, pInfo, usVersion, bLast);
  if (pInfo != nullptr) {
    ReadForm2(*pInfo, &c);
    RecordReader r{reinterpret_cast<const RTS_UI8*>(pInfo), NSNODEINFO2_FIXED_SIZE};
    c.parent = r.Bytes(2u * pInfo->usParentAddressLength);
    c.node = r.Text(pInfo->usNodeNameLength);
    c.device = r.Text(pInfo->usDeviceNameLength);
    c.vendor = r.Text(pInfo->usVendorNameLength);
  }
  static_cast<NameServiceTestUser*>(pUser)->Record(std::move(c));
}

void NameServiceTestUser::OnForm3(RTS_RESULT result, NODEADDRESS address, const NSNODEINFO3* pInfo, RTS_UI16 usVersion,
                                  RTS_UI8 byInterfaceType, void* pUser, RTS_UI32 bLast) {
  Call c = Begin(3, result, address, pInfo, usVersion, bLast);
  // Comes as an argument, so it is kept even without a record; interfaceType is the record's own
  // field.
  c.receivedOn = byInterfaceType;
  if (pInfo != nullptr) {
    ReadForm2(pInfo->info, &c);
    c.communicationMode = pInfo->ulCommunicationMode;
    c.interfaceType = pInfo->byInterfaceType;
    RecordReader r{reinterpret_cast<const RTS_UI8*>(pInfo), NSNODEINFO3_FIXED_SIZE};
    c.parent = r.Bytes(2u * pInfo->info.usParentAddressLength);
    c.node = r.Text(pInfo->info.usNodeNameLength);
    c.device = r.Text(pInfo->info.usDeviceNameLength);
    c.vendor = r.Text(pInfo->info.usVendorNameLength);
    // The serial number has single-byte characters and a terminator, which is read too so that the
    // vendor data starts behind it, then dropped. With length 0 one byte is read and serial stays
    // empty.
    const Bytes serial = r.Bytes(pInfo->bySerialNumberLength + 1u);
    c.serial.assign(serial.begin(), serial.end() - 1);
    c.vendorData = r.Bytes(pInfo->byVendorDataLength);
  }
  static_cast<NameServiceTestUser*>(pUser)->Record(std::move(c));
}
