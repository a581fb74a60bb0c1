// The download requests, boot project, CRC file and configuration lines of
// an IEC application image, written with the runtime's tag writer.
#include "IecPack.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "CmpBinTagUtil.h"
#include "CmpChecksum.h"
#include "iec_app.h"

namespace iecpack {

namespace {

using iecimage::Area;
using iecimage::Image;

// Turns a loaded image into the finished package in memory and writes it to disk. Pack() checks
// the request size and hands over to a Packer, which hashes the image into two GUIDs, encodes the
// create and download requests through Message, and derives the boot project, CRC file and
// configuration text from them. The steps share the Package they fill, and later ones read what
// earlier ones stored, so their order is fixed. Writer errors collect in each Message's Status and
// are checked when a request or file is finished. WritePackage() then stores the results as four
// files.
constexpr uint16_t kServiceGroupApplication = 2;
constexpr uint16_t kServiceCreate = 3;
constexpr uint16_t kServiceDownload = 5;

// Download tags.
constexpr uint32_t kTagHeader = 0x00;
constexpr uint32_t kTagSequence = 0x09;
constexpr uint32_t kTagAreaLayout = 0x01;
constexpr uint32_t kTagAreaContents = 0x82;
constexpr uint32_t kTagBlock = 0xA0;
constexpr uint32_t kTagBlockLocation = 0x21;
constexpr uint32_t kTagBlockBytes = 0x22;
constexpr uint32_t kTagExternals = 0x85;
constexpr uint32_t kTagExternal = 0x80;
constexpr uint32_t kTagExternalDescriptor = 0x01;
constexpr uint32_t kTagInformation = 0x87;
constexpr uint32_t kTagEnd = 0x86;
constexpr uint32_t kTagDownloadCrc = 0x72;

// Create request.
constexpr uint32_t kTagApplication = 0x81;
constexpr uint32_t kTagApplicationName = 0x10;

// Identity block of the boot project.
constexpr uint32_t kTagIdentity = 0x81;
constexpr uint32_t kTagIdentityName = 0x70;
constexpr uint32_t kTagIdentityGuids = 0x71;
constexpr uint32_t kTagIdentitySession = 0x74;
constexpr uint32_t kTagIdentityDeviceId = 0x75;
constexpr uint32_t kTagIdentityDeviceVersion = 0x76;
constexpr uint32_t kTagIdentityDeviceType = 0x77;

// CRC file.
constexpr uint32_t kTagCrc = 0xD31;
constexpr uint32_t kCrcFileMax = 1000;

// Room a block needs besides its bytes: the group's, location's and bytes
// tag's headers, the length word, fill and grown length fields.
constexpr uint32_t kBlockOverhead = 64;

// The first error of a sequence of writer calls.
class Status {
 public:
  void operator()(RTS_RESULT result) {
    // Later results never replace the first error, so a chain of writer calls can run unchecked
    // and be tested once at its end, with the original cause still there to report.
    if (result_ == ERR_OK) result_ = result;
  }
  bool ok() const { return result_ == ERR_OK; }
  RTS_RESULT result() const { return result_; }

 private:
  RTS_RESULT result_ = ERR_OK;
};

// A tag writer in memory mode over its own 4-aligned buffer.
class Message {
 public:
  // The capacity counts content only; the service header is added on top. The buffer is rounded up
  // to whole 8-byte words while the writer gets the exact size: with a 20-byte header, 1024
  // content bytes give a limit of 1044 bytes in 131 words (1048 bytes).
  explicit Message(uint32_t contentCapacity)
      : words_((contentCapacity + BTAG_SERVICE_HEADER_SIZE + 7) / 8),
        size_(contentCapacity + BTAG_SERVICE_HEADER_SIZE) {
    BTagWriterInit(&writer_, data(), size_);
  }
  // The writer is set up with the address of this object's own buffer, so a copy would pair a new
  // buffer with a writer still set up for the old one.
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  BTAG_WRITER* w() { return &writer_; }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words_.data()); }

  // A service request: header and content.
  void StartService(uint16_t serviceId) {
    status(BTagWriterStartService(&writer_, 0, SERVICE_HEADER_PROTOCOL_ID, kServiceGroupApplication, serviceId));
  }
  // Copies the request out of the buffer, so the bytes outlive the Message. An error from any
  // earlier call also ends here with false, and the output vector is then left untouched.
  bool FinishService(std::vector<uint8_t>* bytes) {
    RTS_UI8* header = nullptr;
    RTS_UI32 total = 0;
    status(BTagWriterFinishService(&writer_, &header, &total));
    status(BTagWriterFinish(&writer_, nullptr, nullptr));
    if (!status.ok()) return false;
    bytes->assign(header, header + total);
    return true;
  }
  // Content without a service header.
  bool Finish(std::vector<uint8_t>* bytes) {
    RTS_UI8* base = nullptr;
    RTS_UI32 size = 0;
    status(BTagWriterFinish(&writer_, &base, &size));
    if (!status.ok()) return false;
    bytes->assign(base, base + size);
    return true;
  }

  void Start(uint32_t id, uint32_t alignment = BTAG_ALIGN_4) { status(BTagWriterStartTag(&writer_, id, alignment, 1)); }
  void End(uint32_t id) { status(BTagWriterEndTag(&writer_, id)); }
  void Blob(const void* data, uint32_t size) { status(BTagWriterAppendBlob(&writer_, data, size)); }
  void Fill() { status(BTagWriterAppendFillBytes(&writer_, 0, BTAG_ALIGN_4)); }

  void Data(uint32_t id, uint32_t alignment, const void* data, uint32_t size) {
    status(BTagWriterAppendTag(&writer_, id, alignment, 1, data, size));
  }
  void Text(uint32_t id, uint32_t alignment, const std::string& text) {
    // The terminating zero is part of the content: "App" takes 4 bytes.
    Data(id, alignment, text.c_str(), static_cast<uint32_t>(text.size() + 1));
  }
  void U32(uint32_t id, uint32_t value) { Data(id, BTAG_ALIGN_4, &value, sizeof value); }
  // A location: the u16 area index and u32 offset after the 2 bytes before
  // the content.
  void Location(uint32_t id, uint32_t areaIndex, uint32_t offset) {
    // Built by hand because a struct of a u16 and a u32 would normally be padded to 8 bytes. Both
    // values are copied in the host's byte order: on a little-endian host, area 2 with offset
    // 0x100 becomes 02 00 00 01 00 00.
    uint8_t content[6];
    const uint16_t area = static_cast<uint16_t>(areaIndex);
    std::memcpy(content, &area, 2);
    std::memcpy(content + 2, &offset, 4);
    Data(id, BTAG_ALIGN_4_2, content, sizeof content);
  }

  uint32_t Available() { return BTagWriterGetAvailableSize(&writer_); }

  Status status;

 private:
  std::vector<uint64_t> words_;
  uint32_t size_;
  BTAG_WRITER writer_{};
};

// FNV-1a, 64 bits.
class Hash {
 public:
  explicit Hash(uint64_t seed) : value_(seed) {}
  void Add(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) value_ = (value_ ^ p[i]) * 0x100000001B3ull;
  }
  // Hashing the terminating zero keeps neighbouring texts apart: "ab" followed by "c" gives other
  // input than "a" followed by "bc".
  void Add(const std::string& text) { Add(text.c_str(), text.size() + 1); }
  template <class T>
  void AddValue(T value) {
    // Hashes the bytes of the value as they lie in memory, so the width of T and the host's byte
    // order are part of the result. Changing a field's type changes the GUIDs.
    Add(&value, sizeof value);
  }
  uint64_t value() const { return value_; }

 private:
  uint64_t value_;
};

// Two hashes over the same data make a GUID (version 8, variant 10).
template <class AddAll>
RTS_GUID MakeGuid(AddAll addAll) {
  // The callback runs twice, once for each seed, and must feed the same data in the same order
  // both times.
  Hash first(0xCBF29CE484222325ull), second(0x84222325CBF29CE4ull);
  addAll(first);
  addAll(second);
  uint64_t words[2] = {first.value(), second.value()};
  RTS_GUID guid;
  std::memcpy(&guid, words, sizeof guid);
  // Only the top four bits of Data3 and the top two of Data4[0] are replaced: 0x1234 becomes
  // 0x8234, and 0xFF becomes 0xBF. The remaining bits stay hash bits.
  guid.Data3 = static_cast<RTS_UI16>((guid.Data3 & 0x0FFF) | 0x8000);
  guid.Data4[0] = static_cast<RTS_UI8>((guid.Data4[0] & 0x3F) | 0x80);
  return guid;
}

// The code GUID follows everything the download copies; the data GUID the
// area layout and the retain variables, so that a code change keeps the
// retain data while a changed retain layout does not.
void MakeGuids(const Image& image, RTS_GUID* code, RTS_GUID* data) {
  *code = MakeGuid([&](Hash& h) {
    h.Add(image.name);
    for (const Area& area : image.areas) {
      h.AddValue(area.index);
      // The length goes in before the bytes, so content moving from the end of one area to the
      // start of the next cannot leave the hashed data unchanged. The fixed 64-bit type keeps the
      // result independent of the width of size_t.
      h.AddValue<uint64_t>(area.content.size());
      h.Add(area.content.data(), area.content.size());
    }
  });
  *data = MakeGuid([&](Hash& h) {
    h.Add(image.name);
    for (const Area& area : image.areas) {
      h.AddValue(area.index);
      h.AddValue(area.type);
      h.AddValue(area.size);
      // Areas that are not retained count only with their index, type and size; their symbols may
      // move or be renamed without changing the data GUID.
      if (!area.retain()) continue;
      std::vector<const iecimage::Symbol*> retained;
      for (const iecimage::Symbol& symbol : image.symbols)
        if (image.AreaOf(symbol.value) == &area) retained.push_back(&symbol);
      // Sorting by address, then by name, makes the GUID independent of the symbols' order in the
      // image, including several names for one address.
      std::sort(retained.begin(), retained.end(),
                [](auto* a, auto* b) { return a->value != b->value ? a->value < b->value : a->name < b->name; });
      for (const iecimage::Symbol* symbol : retained) {
        h.Add(symbol->name);
        // The offset within the area is hashed rather than the address, so linking the same retain
        // layout at another base keeps the data GUID.
        h.AddValue(symbol->value - area.linkAddress);
        h.AddValue(symbol->size);
      }
    }
  });
}

// Holds the state of one packing run. The image, options and package are referenced, not copied,
// and must outlive it. The sequence number and the requests only accumulate, so a Packer serves a
// single Run().
class Packer {
 public:
  Packer(const Image& image, const Options& options, Package* package)
      : image_(image), options_(options), package_(package) {}

  bool Run() {
    // The GUIDs come first because every download request, the area layout and the identity block
    // embed them. Signing has to precede the boot project, which copies the request bytes, and the
    // CRC file covers the finished boot project. The chain stops at the first step that fails.
    MakeGuids(image_, &package_->codeGuid, &package_->dataGuid);
    return Create() && Download() && SignDownload() && BootProject() && CrcFile() && Config();
  }
  const std::string& error() const { return error_; }

 private:
  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool WriterFailed(const Message& message, const std::string& what) {
    return Fail("writing " + what + " failed with tag-encoding result " + std::to_string(message.status.result()));
  }

  bool Create() {
    Message m(options_.maxRequestSize);
    m.StartService(kServiceCreate);
    m.Start(kTagApplication);
    m.Text(kTagApplicationName, BTAG_ALIGN_4_2, image_.name);
    m.End(kTagApplication);
    Request request{kServiceCreate, {}};
    if (!m.FinishService(&request.bytes)) return WriterFailed(m, "the create request");
    package_->requests.push_back(std::move(request));
    return true;
  }

  // A download request with its header and sequence tags.
  std::unique_ptr<Message> StartDownload() {
    // Held by pointer because a Message cannot be copied and Download() replaces the current one
    // whenever a request is full.
    auto m = std::make_unique<Message>(options_.maxRequestSize);
    m->StartService(kServiceDownload);
    m->Start(kTagHeader);
    const uint32_t session = options_.sessionId;
    const uint16_t flags = 0, reserved = 0;
    m->Blob(&session, 4);
    m->Blob(&flags, 2);
    m->Blob(&reserved, 2);
    m->Blob(&package_->codeGuid, sizeof(RTS_GUID));
    m->Blob(&package_->dataGuid, sizeof(RTS_GUID));
    m->End(kTagHeader);
    // The number advances when a request is started, not when it is finished, which is why
    // FinishDownload() names sequence_ - 1 in its error.
    m->U32(kTagSequence, sequence_++);
    return m;
  }

  bool FinishDownload(Message& m) {
    Request request{kServiceDownload, {}};
    if (!m.FinishService(&request.bytes)) return WriterFailed(m, "download request " + std::to_string(sequence_ - 1));
    package_->requests.push_back(std::move(request));
    return true;
  }

  // A fixed part of 44 bytes (count, unused bytes, two 16-byte GUIDs) is followed by 8 bytes per
  // area, so three areas take 68. Retain areas are listed too, although no content blocks follow
  // for them.
  void AreaLayout(Message& m) {
    m.Start(kTagAreaLayout);
    const uint16_t count = static_cast<uint16_t>(image_.areas.size());
    const uint8_t unused[10] = {};
    m.Blob(&count, 2);
    m.Blob(unused, sizeof unused);
    m.Blob(&package_->codeGuid, sizeof(RTS_GUID));
    m.Blob(&package_->dataGuid, sizeof(RTS_GUID));
    for (const Area& area : image_.areas) {
      const uint32_t size = static_cast<uint32_t>(area.size);
      const uint16_t index = static_cast<uint16_t>(area.index), type = static_cast<uint16_t>(area.type);
      m.Blob(&size, 4);
      m.Blob(&index, 2);
      m.Blob(&type, 2);
    }
    m.End(kTagAreaLayout);
  }

  void Block(Message& m, const Area& area, uint32_t offset, uint32_t size) {
    m.Start(kTagBlock);
    m.Location(kTagBlockLocation, area.index, offset);
    m.Start(kTagBlockBytes);
    // The length word holds the true number of bytes, as the fill after them would otherwise look
    // like content: 5 bytes are stored as 4 + 5 + 3 of fill. The caller keeps offset + size within
    // the area's content.
    m.Blob(&size, 4);
    m.Blob(area.content.data() + offset, size);
    m.Fill();
    m.End(kTagBlockBytes);
    m.End(kTagBlock);
  }

  // The externals, the information and the end tag; false when they do not
  // fit (the writer's error flag is set).
  void Trailer(Message& m) {
    m.Start(kTagExternals);
    uint32_t reference = 0;
    for (const iecimage::External& external : image_.externals) {
      // Relies on the whole 8-byte slot lying within one area, since the descriptor names the slot
      // by area index and offset.
      const Area* area = image_.AreaOf(external.slotAddress, 8);
      // The fields are packed without gaps: area index at 0, slot offset at 2, signature at 6,
      // reference number at 10 and version at 14, 18 bytes in all. Reference numbers count from 1
      // in the order of the externals.
      uint8_t descriptor[18];
      const uint16_t index = static_cast<uint16_t>(area->index);
      const uint32_t offset = static_cast<uint32_t>(external.slotAddress - area->linkAddress);
      const uint32_t id = ++reference;
      std::memcpy(descriptor, &index, 2);
      std::memcpy(descriptor + 2, &offset, 4);
      std::memcpy(descriptor + 6, &external.signature, 4);
      std::memcpy(descriptor + 10, &id, 4);
      std::memcpy(descriptor + 14, &external.version, 4);
      m.Start(kTagExternal);
      m.Data(kTagExternalDescriptor, BTAG_ALIGN_4_2, descriptor, sizeof descriptor);
      // The name's tag tells what the slot receives: IEC_EXTERNAL_FUNCTION a
      // function, IEC_EXTERNAL_SYSTEM_APPLICATION the export table of a
      // system application.
      m.Text(external.kind, BTAG_ALIGN_4, external.name);
      m.End(kTagExternal);
    }
    m.End(kTagExternals);

    m.Start(kTagInformation);
    for (const iecimage::Info& info : image_.info) {
      if (info.number) m.U32(info.tag, info.value);
      else m.Text(info.tag, BTAG_ALIGN_4, info.text);
    }
    m.End(kTagInformation);

    m.Start(kTagEnd);
    for (const iecimage::Entry& entry : image_.entries) {
      const Area* area = image_.AreaOf(entry.address);
      m.Location(entry.tag, area->index, static_cast<uint32_t>(entry.address - area->linkAddress));
    }
    // The CRC of the download, filled in once all requests are known.
    m.Start(kTagDownloadCrc);
    RTS_UI8* crc = nullptr;
    // Reserves the four bytes in place and notes where they lie, counted from the start of the
    // message buffer. When the writer has no room the pointer stays null and the error is kept in
    // the status. If the trailer is written a second time, the second pass replaces the offset.
    m.status(BTagWriterAppendRaw(m.w(), &crc, 4));
    if (crc != nullptr) {
      std::memset(crc, 0, 4);
      crcOffset_ = static_cast<size_t>(crc - m.data());
    }
    m.End(kTagDownloadCrc);
    m.End(kTagEnd);
  }

  bool Download() {
    std::unique_ptr<Message> m = StartDownload();
    AreaLayout(*m);
    m->Start(kTagAreaContents);
    for (const Area& area : image_.areas) {
      uint32_t offset = 0;
      // A retain area has empty content, so the loop below does not run and no block is written
      // for it.
      const uint32_t size = static_cast<uint32_t>(area.content.size());
      while (offset < size) {
        uint32_t room = m->Available();
        // Starts a new request once fewer than 320 bytes are free, rather than squeezing in a tiny
        // block. The contents tag must be closed in the full request and opened again in the new
        // one, as a tag cannot span two requests.
        if (room < kBlockOverhead + 256) {
          m->End(kTagAreaContents);
          if (!FinishDownload(*m)) return false;
          m = StartDownload();
          m->Start(kTagAreaContents);
          room = m->Available();
        }
        // With 1000 bytes of room and 5000 left to send, the block carries 936 and the next starts
        // at offset 936. The subtraction cannot wrap: room is at least 320 here, or comes from a
        // fresh request, for which kMinRequestSize leaves enough space.
        const uint32_t chunk = std::min(size - offset, room - kBlockOverhead);
        Block(*m, area, offset, chunk);
        offset += chunk;
      }
    }
    m->End(kTagAreaContents);
    // Errors from the area contents must be reported before the trailer is tried, because a
    // failure after this point is taken as lack of room and the status is cleared.
    if (!m->status.ok()) return WriterFailed(*m, "the area contents");

    BTAG_WRITER_SAVEPOINT save;
    // Taken after the contents tag is closed, so that going back to it leaves a complete request
    // that can be sent without the trailer.
    BTagWriterCreateSavePoint(m->w(), &save);
    Trailer(*m);
    if (!m->status.ok()) {
      // Not enough room left: the trailer goes into a request of its own.
      m->status = Status();
      m->status(BTagWriterRestoreSavePoint(m->w(), &save));
      if (!FinishDownload(*m)) return false;
      m = StartDownload();
      Trailer(*m);
      if (!m->status.ok())
        return Fail("the externals, the information and the entry locations do not fit into one request of " +
                    std::to_string(options_.maxRequestSize) + " bytes");
    }
    return FinishDownload(*m);
  }

  // kTagDownloadCrc of the last request: the CRC-32 over the contents of all
  // download requests, with the tag's own value taken as 0.
  bool SignDownload() {
    // Runs while the CRC tag still holds the zeros that Trailer() wrote. The create request and
    // all service headers stay out of the sum.
    RTS_UI32 crc = CRC32Init();
    for (const Request& request : package_->requests) {
      if (request.serviceId != kServiceDownload) continue;
      crc = CRC32Update2(crc, request.bytes.data() + BTAG_SERVICE_HEADER_SIZE,
                         static_cast<RTS_UI32>(request.bytes.size() - BTAG_SERVICE_HEADER_SIZE));
    }
    crc = CRC32Finish2(crc);
    // Create() adds its request before any download request, so the last entry is the download
    // request that holds the trailer.
    std::vector<uint8_t>& last = package_->requests.back().bytes;
    if (crcOffset_ + 4 > last.size()) return Fail("internal: the download CRC lies outside the last request");
    std::memcpy(last.data() + crcOffset_, &crc, 4);
    return true;
  }

  bool BootProject() {
    // This buffer only has to hold the identity block; the requests are appended to the vector
    // afterwards as they are, create request first and service headers included.
    Message m(4096);
    m.Start(kTagIdentity);
    m.Text(kTagIdentityName, BTAG_ALIGN_4, image_.name);
    uint8_t guids[2 * sizeof(RTS_GUID)];
    std::memcpy(guids, &package_->codeGuid, sizeof(RTS_GUID));
    std::memcpy(guids + sizeof(RTS_GUID), &package_->dataGuid, sizeof(RTS_GUID));
    m.Data(kTagIdentityGuids, BTAG_ALIGN_4, guids, sizeof guids);
    m.U32(kTagIdentitySession, options_.sessionId);
    m.U32(kTagIdentityDeviceId, options_.deviceId);
    m.U32(kTagIdentityDeviceType, options_.deviceType);
    m.U32(kTagIdentityDeviceVersion, options_.deviceVersion);
    m.End(kTagIdentity);
    if (!m.Finish(&package_->bootProject)) return WriterFailed(m, "the identity block");
    for (const Request& request : package_->requests)
      package_->bootProject.insert(package_->bootProject.end(), request.bytes.begin(), request.bytes.end());
    return true;
  }

  bool CrcFile() {
    const std::vector<uint8_t>& app = package_->bootProject;
    const RTS_UI32 crc = CRC32Finish2(CRC32Update2(CRC32Init(), app.data(), static_cast<RTS_UI32>(app.size())));
    // Message adds the header size again, which makes the buffer exactly kCrcFileMax bytes. A name
    // too long for it fails in the writer.
    Message m(kCrcFileMax - BTAG_SERVICE_HEADER_SIZE);
    m.Start(kTagCrc);
    m.Blob(&crc, 4);
    m.Blob(image_.name.c_str(), static_cast<uint32_t>(image_.name.size() + 1));
    // Pads to a multiple of four: for the name "Motor" the CRC and text take 4 + 6 bytes, and 2
    // more are filled in.
    m.Fill();
    m.End(kTagCrc);
    if (!m.Finish(&package_->crcFile)) return WriterFailed(m, "the CRC file");
    return true;
  }

  bool Config() {
    const std::string& name = image_.name;
    std::string& out = package_->config;
    out = "; Boot application " + name + ": lines for the runtime's configuration file.\n";
    out += "; Its files: $PlcLogic$/" + name + "/" + name + ".app and $PlcLogic$/" + name + "/" + name + ".crc\n";
    out += "[CmpApp]\n";
    out += "Application." + std::to_string(options_.bootIndex) + "=" + name + "\n";
    // Each area gets a line, retain areas included. Area 2 of "App" linked at 0x10000000 gives
    // "App.Area.2.Address=0x10000000".
    for (const Area& area : image_.areas) {
      char address[32];
      std::snprintf(address, sizeof address, "0x%" PRIX64, area.linkAddress);
      out += name + ".Area." + std::to_string(area.index) + ".Address=" + address + "\n";
    }
    return true;
  }

  const Image& image_;
  const Options& options_;
  Package* package_;
  uint32_t sequence_ = 0;
  // Set by Trailer() and used by SignDownload() on the copied request, so it counts from the
  // service header, not from the content.
  size_t crcOffset_ = 0;
  std::string error_;
};

bool WriteFile(const std::filesystem::path& path, const void* data, size_t size, std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing before the test flushes the stream, so a full disk is noticed as well. A file that
  // could not be opened fails the same test.
  out.close();
  if (!out) {
    *error = path.string() + ": cannot be written";
    return false;
  }
  return true;
}

}  // namespace

bool Pack(const Image& image, const Options& options, Package* package, std::string* error) {
  *package = Package{};
  // The lower limit leaves room for the header tags and a block in every request; the upper one
  // keeps the sum of content and header size within 32 bits in Message.
  if (options.maxRequestSize < kMinRequestSize || options.maxRequestSize > 0x7FFFFFFF) {
    *error = "the request size limit must lie between " + std::to_string(kMinRequestSize) + " and 2^31 bytes";
    return false;
  }
  Packer packer(image, options, package);
  if (packer.Run()) return true;
  *error = packer.error();
  *package = Package{};
  return false;
}

// An existing directory is no error, and existing files are overwritten. The files are written one
// after the other up to the first failure, and those already written stay.
bool WritePackage(const Package& package, const std::string& name, const std::string& directory, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    *error = directory + ": cannot be created (" + ec.message() + ")";
    return false;
  }
  const std::filesystem::path dir(directory);
  std::vector<uint8_t> requests;
  for (const Request& request : package.requests)
    requests.insert(requests.end(), request.bytes.begin(), request.bytes.end());
  return WriteFile(dir / (name + ".requests"), requests.data(), requests.size(), error) &&
         WriteFile(dir / (name + ".app"), package.bootProject.data(), package.bootProject.size(), error) &&
         WriteFile(dir / (name + ".crc"), package.crcFile.data(), package.crcFile.size(), error) &&
         WriteFile(dir / (name + ".cfg"), package.config.data(), package.config.size(), error);
}

}  // namespace iecpack
