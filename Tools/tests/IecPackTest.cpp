// What iecpack writes for the demo application, read back with the runtime's
// tag reader: the create and download requests against the image they
// describe, the boot project record by record, its CRC file (checked with
// zlib) and the configuration lines.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <set>

#include "IecImage.h"
#include "IecPack.h"
#include "IecTestSupport.h"
#include "iec_app.h"

using namespace iectest;

namespace {

// Service ids within service group 2: the first record of a request list must be a create, each
// later one a download.
constexpr uint16_t kCreate = 3, kDownload = 5;

// crc32 called with Z_NULL returns the start value, so the outer call gives the plain CRC-32 of
// one whole buffer.
uint32_t ZlibCrc(const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(size)));
}

// Each test gets its own freshly loaded demo image, so a test may change image_ without touching
// the others. CheckRequests compares against image_ as it stands at the call.
class IecPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The fatal assertion keeps the test body from running on an image that did not load.
    ASSERT_TRUE(iecimage::LoadImageFile(DemoImage(), &image_, &error)) << error;
  }

  std::vector<Record> Records(const Bytes& bytes, size_t offset = 0) {
    std::vector<Record> records;
    // On malformed bytes this records a failure and still returns the records split off before the
    // fault, so callers check the count before they index.
    EXPECT_TRUE(SplitRecords(bytes, offset, &records));
    return records;
  }

  std::vector<Record> Records(const iecpack::Package& package) {
    std::vector<Record> records;
    for (const iecpack::Request& request : package.requests) {
      std::vector<Record> one = Records(request.bytes);
      EXPECT_EQ(one.size(), 1u);
      // at() throws when a request held no record, where plain indexing would read past the end.
      // The service id kept beside the bytes must agree with the one in the recorded header.
      EXPECT_EQ(one.at(0).header.usServiceId, request.serviceId);
      records.insert(records.end(), one.begin(), one.end());
    }
    return records;
  }

  // The create request and the download requests describe exactly the image.
  void CheckRequests(const std::vector<Record>& records, uint32_t maxContent, uint32_t sessionId) {
    // One create and at least one download.
    ASSERT_GE(records.size(), 2u);
    for (const Record& r : records) {
      EXPECT_EQ(r.header.usServiceGroup, 2);
      EXPECT_EQ(r.header.ulSessionId, 0u);
      EXPECT_EQ(r.header.usAdditionalData, 0);
      // The limit applies to the content alone; the 20-byte service header is not counted.
      EXPECT_LE(r.content.size(), maxContent);
    }

    // kCreate: 0x81 { 0x10 name } with the name at 2 modulo 4.
    ASSERT_EQ(records[0].header.usServiceId, kCreate);
    std::vector<Tag> create;
    ASSERT_EQ(Decode(records[0].content, &create), ERR_OK);
    ASSERT_EQ(create.size(), 1u);
    ASSERT_EQ(create[0].id, 0x81u);
    const Tag* name = create[0].Child(0x10);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->Text(), "Demo");
    EXPECT_EQ(name->offset % 4, 2u);

    std::map<uint32_t, Bytes> rebuilt;  // area index -> downloaded bytes
    // These point into the tags held by decoded below and are read after the loop, so the tags
    // must stay where they are until the end.
    std::vector<const Tag*> externals, information, end;
    // Sized once, up front: growing it, or decoding into a vector local to the loop, could leave
    // the collected pointers dangling. Element 0, the create request, stays empty.
    std::vector<std::vector<Tag>> decoded(records.size());
    RTS_GUID codeGuid{}, dataGuid{};
    // Runs over the download contents in order; the create request is not part of it.
    uLong crc = crc32(0L, Z_NULL, 0);
    for (size_t i = 1; i < records.size(); ++i) {
      const Record& r = records[i];
      ASSERT_EQ(r.header.usServiceId, kDownload) << i;
      std::vector<Tag>& tags = decoded[i];
      ASSERT_EQ(Decode(r.content, &tags), ERR_OK) << i;
      // Session tag, sequence tag and at least one tag that carries something.
      ASSERT_GE(tags.size(), 3u);

      // Tag 0: session id, flags 0, GUIDs; tag 9: the sequence number.
      ASSERT_EQ(tags[0].id, 0u);
      // 40 bytes: session id at 0, flags at 4, code GUID at 8, data GUID at 24, 16 bytes each.
      ASSERT_EQ(tags[0].content.size(), 40u);
      EXPECT_EQ(tags[0].offset % 4, 0u);
      EXPECT_EQ(tags[0].U32(0), sessionId);
      EXPECT_EQ(Get<uint16_t>(tags[0].content.data() + 4), 0);
      // The first download sets the GUIDs that every later one must repeat.
      if (i == 1) {
        std::memcpy(&codeGuid, tags[0].content.data() + 8, 16);
        std::memcpy(&dataGuid, tags[0].content.data() + 24, 16);
      }
      EXPECT_EQ(std::memcmp(tags[0].content.data() + 8, &codeGuid, 16), 0);
      EXPECT_EQ(std::memcmp(tags[0].content.data() + 24, &dataGuid, 16), 0);
      ASSERT_EQ(tags[1].id, 9u);
      // The sequence counts downloads from 0, so records[1] carries 0 and records[2] carries 1.
      EXPECT_EQ(tags[1].U32(), i - 1);

      for (size_t t = 2; t < tags.size(); ++t) {
        const Tag& tag = tags[t];
        switch (tag.id) {
          case 0x01: {  // area layout, first request only
            EXPECT_EQ(i, 1u);
            // A head of 44 bytes (area count at 0, code GUID at 12, data GUID at 28), then 8 bytes
            // per area. Three areas make 44 + 24 = 68.
            ASSERT_EQ(tag.content.size(), 44u + 8 * image_.areas.size());
            EXPECT_EQ(Get<uint16_t>(tag.content.data()), image_.areas.size());
            EXPECT_EQ(std::memcmp(tag.content.data() + 12, &codeGuid, 16), 0);
            EXPECT_EQ(std::memcmp(tag.content.data() + 28, &dataGuid, 16), 0);
            for (size_t a = 0; a < image_.areas.size(); ++a) {
              // An entry is a 32-bit size, a 16-bit index and a 16-bit type, in the order of the
              // image's areas.
              const uint8_t* d = tag.content.data() + 44 + 8 * a;
              EXPECT_EQ(Get<uint32_t>(d), image_.areas[a].size);
              EXPECT_EQ(Get<uint16_t>(d + 4), image_.areas[a].index);
              EXPECT_EQ(Get<uint16_t>(d + 6), image_.areas[a].type);
            }
            break;
          }
          case 0x82:  // area contents
            // Each block pairs a location (0x21) with its bytes (0x22). One area may be spread
            // over several blocks and several requests.
            for (const Tag* block : tag.All(0xA0)) {
              const Tag* location = block->Child(0x21);
              const Tag* bytes = block->Child(0x22);
              ASSERT_TRUE(location && bytes);
              EXPECT_EQ(location->offset % 4, 2u);
              EXPECT_EQ(bytes->offset % 4, 0u);
              // The bytes start with their own 32-bit length. The tag's content may be longer than
              // 4 + length, so only the stated length is taken over.
              const uint32_t length = bytes->U32();
              ASSERT_LE(length + 4u, bytes->content.size());
              Bytes& area = rebuilt[location->Area()];
              // The offset must equal what has been collected for the area so far. This rules out
              // gaps, overlaps and reordering, and is why appending is enough to rebuild the area.
              EXPECT_EQ(location->Offset(), area.size()) << "blocks follow each other";
              area.insert(area.end(), bytes->content.begin() + 4, bytes->content.begin() + 4 + length);
            }
            break;
          case 0x85:
            externals.push_back(&tag);
            break;
          case 0x87:
            information.push_back(&tag);
            break;
          case 0x86:
            end.push_back(&tag);
            break;
          default:
            ADD_FAILURE() << "unexpected tag " << tag.id;
        }
      }
      // The last content is held back, because its CRC field must be set to 0 before it is added.
      // That happens at the end, once the field's position is known.
      if (i + 1 < records.size()) crc = crc32(crc, r.content.data(), static_cast<uInt>(r.content.size()));
    }
    // The last request carries the trailer, once.
    ASSERT_EQ(externals.size(), 1u);
    ASSERT_EQ(information.size(), 1u);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(decoded.back().back().id, 0x86u);

    for (const iecimage::Area& area : image_.areas) {
      if (area.retain()) {
        // count() does not create an entry, so this tells an area that was never sent from one
        // sent empty.
        EXPECT_EQ(rebuilt.count(area.index), 0u) << "retain contents are never downloaded";
      } else {
        // Indexing creates an empty entry for an area without blocks, so an area with no content
        // passes and one whose content was left out fails.
        EXPECT_EQ(rebuilt[area.index], area.content) << "area " << area.index;
      }
    }

    // 0x85: one group per external: descriptor and name.
    ASSERT_EQ(externals[0]->children.size(), image_.externals.size());
    // The image does not say which reference id an external gets, so only their uniqueness is
    // checked, by the size of this set.
    std::set<uint32_t> references;
    for (size_t e = 0; e < image_.externals.size(); ++e) {
      const Tag& group = externals[0]->children[e];
      const iecimage::External& external = image_.externals[e];
      ASSERT_EQ(group.id, 0x80u);
      const Tag* descriptor = group.Child(1);
      const Tag* function = group.Child(2);
      ASSERT_TRUE(descriptor && function) << external.name;
      // 18 bytes: the slot's location in the first 6, then signature at 6, reference id at 10 and
      // version at 14. With the content at 2 modulo 4, these three fall on multiples of four.
      ASSERT_EQ(descriptor->content.size(), 18u);
      EXPECT_EQ(descriptor->offset % 4, 2u);
      const iecimage::Area* area = image_.AreaOf(external.slotAddress, 8);
      ASSERT_NE(area, nullptr);
      EXPECT_EQ(descriptor->Area(), area->index);
      // Slots are given relative to their area, not as link addresses: a slot 0x40 bytes past the
      // area's link address has offset 0x40.
      EXPECT_EQ(descriptor->Offset(), external.slotAddress - area->linkAddress);
      EXPECT_EQ(descriptor->U32(6), external.signature);
      references.insert(descriptor->U32(10));
      EXPECT_EQ(descriptor->U32(14), external.version);
      EXPECT_EQ(function->Text(), external.name);
    }
    EXPECT_EQ(references.size(), image_.externals.size()) << "reference ids are unique";

    // 0x87: the information texts under their tags.
    ASSERT_EQ(information[0]->children.size(), image_.info.size());
    for (size_t k = 0; k < image_.info.size(); ++k) {
      EXPECT_EQ(information[0]->children[k].id, image_.info[k].tag);
      EXPECT_EQ(information[0]->children[k].Text(), image_.info[k].text);
    }

    // 0x86: a location per entry, then the CRC of the download.
    const Tag& last = *end[0];
    // One child more than there are entries: the CRC tag, which comes last.
    ASSERT_EQ(last.children.size(), image_.entries.size() + 1);
    for (size_t k = 0; k < image_.entries.size(); ++k) {
      const Tag& location = last.children[k];
      const iecimage::Entry& entry = image_.entries[k];
      const iecimage::Area* area = image_.AreaOf(entry.address);
      EXPECT_EQ(location.id, entry.tag);
      EXPECT_EQ(location.offset % 4, 2u);
      EXPECT_EQ(location.Area(), area->index);
      EXPECT_EQ(location.Offset(), entry.address - area->linkAddress);
    }
    const Tag& crcTag = last.children.back();
    ASSERT_EQ(crcTag.id, 0x72u);
    // A copy, so that the field can be cleared without changing the caller's records. The tag's
    // offset counts from the start of the request's content, so it serves directly as an index
    // here.
    Bytes lastContent = records.back().content;
    std::memset(lastContent.data() + crcTag.offset, 0, 4);
    crc = crc32(crc, lastContent.data(), static_cast<uInt>(lastContent.size()));
    EXPECT_EQ(crcTag.U32(), static_cast<uint32_t>(crc)) << "CRC-32 of all download contents with the field as 0";
  }

  iecimage::Image image_;
};

TEST_F(IecPackTest, RequestListCreatesAndDownloadsTheImage) {
  // Reads the file the build wrote, so the limit and session id below are the defaults of Options.
  const std::vector<Record> records = Records(ReadFile(DemoPack(".requests")));
  CheckRequests(records, iecpack::Options{}.maxRequestSize, 0);
  EXPECT_EQ(records.size(), 2u) << "the demo fits into one download request";
}

TEST_F(IecPackTest, DownloadIsSplitAtTheRequestSizeLimit) {
  iecpack::Options options;
  options.maxRequestSize = iecpack::kMinRequestSize;
  iecpack::Package package;
  std::string error;
  ASSERT_TRUE(iecpack::Pack(image_, options, &package, &error)) << error;
  const std::vector<Record> records = Records(package);
  // The create and at least three downloads, so that sequence numbers, repeated GUIDs and areas
  // continued across requests are really exercised by CheckRequests.
  EXPECT_GE(records.size(), 4u);
  CheckRequests(records, options.maxRequestSize, 0);
}

TEST_F(IecPackTest, TrailerThatFitsNoRequestIsRefused) {
  // Forty more externals with distinct names of 51 or 52 characters. The names alone come to 10 *
  // 51 + 30 * 52 = 2070 bytes, about twice the limit of 1024.
  for (int i = 0; i < 40; ++i) {
    iecimage::External external = image_.externals.front();
    external.name = std::string(50, 'a') + std::to_string(i);
    image_.externals.push_back(external);
  }
  iecpack::Options options;
  options.maxRequestSize = iecpack::kMinRequestSize;
  iecpack::Package package;
  std::string error;
  EXPECT_FALSE(iecpack::Pack(image_, options, &package, &error));
  EXPECT_NE(error.find("do not fit into one request of 1024 bytes"), std::string::npos) << error;

  // The image still has its oversized trailer, yet the answer must name the limit: one below the
  // minimum is refused for itself.
  options.maxRequestSize = iecpack::kMinRequestSize - 1;
  EXPECT_FALSE(iecpack::Pack(image_, options, &package, &error));
  EXPECT_NE(error.find("request size limit"), std::string::npos) << error;
}

TEST_F(IecPackTest, BootProjectIsTheIdentityBlockThenTheRequests) {
  const Bytes app = ReadFile(DemoPack(".app"));
  const Bytes requests = ReadFile(DemoPack(".requests"));
  ASSERT_GT(app.size(), requests.size());
  // The boot project ends with the request list byte for byte, so whatever precedes it is the
  // identity block.
  const size_t identitySize = app.size() - requests.size();
  EXPECT_TRUE(std::equal(requests.begin(), requests.end(), app.begin() + identitySize));

  std::vector<Tag> identity;
  ASSERT_EQ(Decode(Bytes(app.begin(), app.begin() + identitySize), &identity), ERR_OK);
  ASSERT_EQ(identity.size(), 1u);
  ASSERT_EQ(identity[0].id, 0x81u);
  std::vector<uint32_t> order;
  for (const Tag& child : identity[0].children) {
    order.push_back(child.id);
    // Here every child starts on a multiple of four, the name too, unlike the name in the create
    // request.
    EXPECT_EQ(child.offset % 4, 0u);
  }
  // The order is part of the format checked here, and it is not ascending: 0x77 comes before 0x76.
  EXPECT_EQ(order, (std::vector<uint32_t>{0x70, 0x71, 0x74, 0x75, 0x77, 0x76}));
  EXPECT_EQ(identity[0].Child(0x70)->Text(), "Demo");
  EXPECT_EQ(identity[0].Child(0x74)->U32(), 0u);
  // The defaults for device id (0x75), device type (0x77) and device version (0x76); the options
  // test below sets the same three tags to other values.
  EXPECT_EQ(identity[0].Child(0x75)->U32(), 0x17670001u);
  EXPECT_EQ(identity[0].Child(0x77)->U32(), 0x1000u);
  EXPECT_EQ(identity[0].Child(0x76)->U32(), 0x01010D00u);

  // The GUIDs of the identity block are those of the download.
  const std::vector<Record> records = Records(app, identitySize);
  ASSERT_EQ(records.size(), 2u);
  const Bytes& guids = identity[0].Child(0x71)->content;
  ASSERT_EQ(guids.size(), 32u);
  // Skips the 4 bytes of tag 0's header and the 8 bytes of session id and flags, so the compared
  // 32 bytes are code GUID and data GUID in one run.
  EXPECT_TRUE(std::equal(guids.begin(), guids.end(), records[1].content.begin() + 4 + 8));

  // Every record reads to its end.
  for (const Record& record : records) {
    std::vector<Tag> tags;
    EXPECT_EQ(Decode(record.content, &tags), ERR_OK);
  }
}

TEST_F(IecPackTest, CrcFileHoldsTheCrcOfTheBootProjectAndTheName) {
  const Bytes app = ReadFile(DemoPack(".app"));
  const Bytes crcFile = ReadFile(DemoPack(".crc"));
  EXPECT_LE(crcFile.size(), 1000u);
  std::vector<Tag> tags;
  ASSERT_EQ(Decode(crcFile, &tags), ERR_OK);
  ASSERT_EQ(tags.size(), 1u);
  ASSERT_EQ(tags[0].id, 0xD31u);
  ASSERT_TRUE(tags[0].data);
  // The CRC covers the whole boot project file, identity block included, unlike the CRC in tag
  // 0x72, which covers only the download contents.
  EXPECT_EQ(tags[0].U32(), ZlibCrc(app.data(), app.size()));
  // The name follows the 4 CRC bytes and is read up to its terminating NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tags[0].content.data() + 4)), "Demo");
  // Padded: 4 bytes of CRC and "Demo" with its NUL make 9, so the content takes at least 12.
  EXPECT_EQ(tags[0].content.size() % 4, 0u);
}

TEST_F(IecPackTest, ConfigurationNamesTheBootApplicationAndItsAreaAddresses) {
  const std::string config = ReadText(DemoPack(".cfg"));
  // The line feeds on both sides pin whole lines, so a longer key or value that merely contains
  // the text does not match.
  EXPECT_NE(config.find("\n[CmpApp]\nApplication.1=Demo\n"), std::string::npos) << config;
  EXPECT_NE(config.find("\nDemo.Area.0.Address=0x40000000\n"), std::string::npos) << config;
  EXPECT_NE(config.find("\nDemo.Area.1.Address=0x40100000\n"), std::string::npos) << config;
  EXPECT_NE(config.find("\nDemo.Area.2.Address=0x40200000\n"), std::string::npos) << config;
  EXPECT_NE(config.find("$PlcLogic$/Demo/Demo.app"), std::string::npos) << config;
  for (size_t start = 0; start < config.size();) {
    const size_t end = config.find('\n', start);
    // This has to end the test: going on with npos would wrap end + 1 to 0 and start the loop over
    // without end.
    ASSERT_NE(end, std::string::npos) << "every line ends with LF";
    const std::string line = config.substr(start, end - start);
    // An empty line fails as well, since line[0] of an empty string is NUL and there is no '='.
    EXPECT_TRUE(line[0] == ';' || line[0] == '[' || line.find('=') != std::string::npos) << line;
    start = end + 1;
  }
}

TEST_F(IecPackTest, OptionsGoIntoTheIdentityTheRequestsAndTheConfiguration) {
  iecpack::Options options;
  options.sessionId = 0x1234ABCD;
  // Three different values, so that two fields written in each other's place would show.
  options.deviceType = 7;
  options.deviceId = 8;
  options.deviceVersion = 9;
  options.bootIndex = 3;
  iecpack::Package package;
  std::string error;
  ASSERT_TRUE(iecpack::Pack(image_, options, &package, &error)) << error;
  // A fatal failure inside CheckRequests only returns from it; the checks below still run.
  CheckRequests(Records(package), options.maxRequestSize, 0x1234ABCD);

  std::vector<Tag> identity;
  size_t requestBytes = 0;
  for (const iecpack::Request& request : package.requests) requestBytes += request.bytes.size();
  const size_t identitySize = package.bootProject.size() - requestBytes;
  ASSERT_EQ(Decode(Bytes(package.bootProject.begin(), package.bootProject.begin() + identitySize), &identity), ERR_OK);
  EXPECT_EQ(identity[0].Child(0x74)->U32(), 0x1234ABCDu);
  EXPECT_EQ(identity[0].Child(0x77)->U32(), 7u);
  EXPECT_EQ(identity[0].Child(0x75)->U32(), 8u);
  EXPECT_EQ(identity[0].Child(0x76)->U32(), 9u);
  // The boot index becomes the number in the key, in place of the default 1.
  EXPECT_NE(package.config.find("\nApplication.3=Demo\n"), std::string::npos);
}

TEST_F(IecPackTest, PackingIsReproducibleAndMatchesTheBuiltFiles) {
  iecpack::Package package;
  std::string error;
  ASSERT_TRUE(iecpack::Pack(image_, iecpack::Options{}, &package, &error)) << error;
  // The files came from a separate run of the packer, so anything that varies between runs, such
  // as a time or a random GUID, would show here.
  EXPECT_EQ(package.bootProject, ReadFile(DemoPack(".app")));
  EXPECT_EQ(package.crcFile, ReadFile(DemoPack(".crc")));
  EXPECT_EQ(package.config, ReadText(DemoPack(".cfg")));

  // A changed retain layout changes the data GUID; changed code only the
  // code GUID.
  iecimage::Image changed = image_;
  // Flipping all bits of a byte is certain to change it, whatever it held.
  changed.areas[0].content[0] ^= 0xFF;
  iecpack::Package other;
  ASSERT_TRUE(iecpack::Pack(changed, iecpack::Options{}, &other, &error)) << error;
  EXPECT_NE(std::memcmp(&other.codeGuid, &package.codeGuid, 16), 0);
  EXPECT_EQ(std::memcmp(&other.dataGuid, &package.dataGuid, 16), 0);
  // Starts again from the unchanged image, so that the retain size is the only difference.
  changed = image_;
  // Only the symbol's size grows, no area content. Were no symbol of that name in the image, the
  // data GUID would stay the same and the last check would fail.
  for (iecimage::Symbol& symbol : changed.symbols)
    if (symbol.name == "__iec_retain_storage_g_pRetain") symbol.size += 4;
  ASSERT_TRUE(iecpack::Pack(changed, iecpack::Options{}, &other, &error)) << error;
  EXPECT_EQ(std::memcmp(&other.codeGuid, &package.codeGuid, 16), 0);
  EXPECT_NE(std::memcmp(&other.dataGuid, &package.dataGuid, 16), 0);
}

}  // namespace
