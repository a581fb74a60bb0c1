// The least trace manager: packets by name, records with their rings, and
// samples only while a complete packet runs.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpTraceMgr.h"
#include "SysCpuHandling.h"
#include "SysOut.h"
#include "SysTime.h"

namespace {

// Runs the trace manager inside a small test runtime with the components listed here. The first
// test follows a packet from creation to deletion and counts the events it raises. The second
// drives one record through the required order of complete, start, update, read and stop, with a
// ring small enough to wrap. The two helpers build zeroed configurations, so each test sets only
// what it is about.
#define TRACE_ROWS \
  CMP_ROW(SysCpuHandling), CMP_ROW(SysOut), CMP_ROW(SysTime), CMP_ROW(CmpEventMgr), CMP_ROW(CmpTraceMgr)

// The casts serve the non-const fields; the manager copies the name. ulEveryNCycles stays 0, so
// each accepted update is stored, and the complete flag is left out so that the tests can check
// its effect.
TRACE_PACKET_CONFIG Packet(const char* name, RTS_UI32 entries) {
  TRACE_PACKET_CONFIG config{};
  config.pszName = const_cast<char*>(name);
  config.ulBufferEntries = entries;
  config.ulFlags = TRACE_PACKET_FLAG_TIMESTAMP_US;
  return config;
}

TRACE_RECORD_CONFIG Record(const char* name, RTS_UI32 typeClass, RTS_UI32 size) {
  TRACE_RECORD_CONFIG config{};
  config.variable.pszName = const_cast<char*>(name);
  config.variable.ulTypeClass = typeClass;
  config.variable.ulSize = size;
  return config;
}

TEST(CmpTraceMgr, PacketsAreKnownByNameAndTheirEventsArePosted) {
  CMTestRuntime rt({TRACE_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  // Static because the callback must be a plain function pointer: the lambda can capture nothing
  // and still has to reach this list. Being static it outlives one run, hence the clear that
  // follows.
  static std::vector<EVENTID> seen;
  seen.clear();
  auto record = [](EVENT_POST_PARAM* p) { seen.push_back(p->EventId); };
  RTS_HANDLE created = EventOpen(EVT_TraceMgrPacketCreate, CMPID_CmpTraceMgr, nullptr);
  RTS_HANDLE deleted = EventOpen(EVT_TraceMgrPacketDelete, CMPID_CmpTraceMgr, nullptr);
  EventRegisterCallbackFunction(created, record, 0);
  EventRegisterCallbackFunction(deleted, record, 0);

  // A value the call has to overwrite, so a result that was not set would fail the assertion.
  RTS_RESULT result = 99;
  TRACE_PACKET_CONFIG config = Packet("Load", 10);
  RTS_HANDLE packet = TraceMgrPacketCreate(&config, &result);
  ASSERT_EQ(result, ERR_OK);
  TRACE_PACKET_CONFIG same = Packet("LOAD", 10);
  EXPECT_EQ(TraceMgrPacketCreate(&same, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_DUPLICATE) << "names are compared ignoring case";
  EXPECT_EQ(TraceMgrPacketOpen("load", nullptr), packet);
  TRACE_PACKET_CONFIG nameless = Packet(nullptr, 10);
  EXPECT_EQ(TraceMgrPacketCreate(&nameless, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_PARAMETER);
  TRACE_PACKET_CONFIG ofApplication = Packet("Other", 10);
  ofApplication.pszApplicationName = const_cast<char*>("App");
  EXPECT_EQ(TraceMgrPacketCreate(&ofApplication, &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT) << "no application is loaded";

  TRACE_PACKET_STATE state{};
  ASSERT_EQ(TraceMgrPacketGetState(packet, &state), ERR_OK);
  EXPECT_EQ(state.ulState, TRACE_PACKET_STATE_ENABLED);
  TRACE_PACKET_CONFIG back{};
  ASSERT_EQ(TraceMgrPacketGetConfig(packet, &back), ERR_OK);
  EXPECT_STREQ(back.pszName, "Load");
  EXPECT_EQ(back.ulBufferEntries, 10u);

  EXPECT_EQ(TraceMgrPacketDelete(packet), ERR_OK);
  EXPECT_EQ(TraceMgrPacketDelete(packet), ERR_PARAMETER) << "no longer known";
  EXPECT_EQ(TraceMgrPacketOpen("Load", &result), RTS_INVALID_HANDLE);
  EXPECT_EQ(result, ERR_NO_OBJECT);
  // Exactly two events: the refused creations and the second deletion post nothing.
  EXPECT_EQ(seen, (std::vector<EVENTID>{EVT_TraceMgrPacketCreate, EVT_TraceMgrPacketDelete}));
  EventUnregisterCallbackFunction(created, record);
  EventUnregisterCallbackFunction(deleted, record);
  EventClose(created);
  EventClose(deleted);
}

TEST(CmpTraceMgr, ARecordKeepsTheNewestSamplesOfARunningCompletePacket) {
  CMTestRuntime rt({TRACE_ROWS});
  ASSERT_EQ(rt.result(), ERR_OK);
  TRACE_PACKET_CONFIG config = Packet("Ring", 3);
  RTS_HANDLE packet = TraceMgrPacketCreate(&config, nullptr);
  RTS_RESULT result = 99;
  // The size of 1 is acceptable, so the type class alone causes the refusal.
  for (RTS_UI32 refused : {16u, 17u, 26u, 28u}) {
    TRACE_RECORD_CONFIG bad = Record("bad", refused, 1);
    EXPECT_EQ(TraceMgrRecordAdd(packet, &bad, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER) << "type class " << refused;
  }
  // One byte above TRACE_MAX_VALUE_SIZE, with a type class that is otherwise accepted.
  TRACE_RECORD_CONFIG wide = Record("wide", TRACE_TYPE_CLASS_BYTE, 9);
  EXPECT_EQ(TraceMgrRecordAdd(packet, &wide, &result), RTS_INVALID_HANDLE);
  TRACE_RECORD_CONFIG byteConfig = Record("value", TRACE_TYPE_CLASS_BYTE, 1);
  RTS_HANDLE byte = TraceMgrRecordAdd(packet, &byteConfig, &result);
  ASSERT_EQ(result, ERR_OK);
  EXPECT_EQ(TraceMgrRecordGetFirst(packet, nullptr), byte);

  RTS_UI8 value = 1;
  EXPECT_EQ(TraceMgrRecordUpdate3(packet, byte, &value, 1), ERR_NOT_INITIALISED) << "not complete, not running";
  ASSERT_EQ(TraceMgrPacketComplete(packet), ERR_OK);
  EXPECT_EQ(TraceMgrRecordUpdate3(packet, byte, &value, 1), ERR_NOT_INITIALISED) << "not running";
  ASSERT_EQ(TraceMgrPacketStart(packet), ERR_OK);
  // The packet records by now, so the refusal comes from the size. Nothing is written to the ring,
  // which the values read back below confirm.
  EXPECT_EQ(TraceMgrRecordUpdate3(packet, byte, &value, 2), ERR_PARAMETER) << "the record's size";
  // Five samples go into three slots: 4 and 5 overwrite 1 and 2, so 3 is the oldest left and sits
  // in the last slot. Reading therefore has to join the ring's end to its start.
  for (value = 1; value <= 5; value++) ASSERT_EQ(TraceMgrRecordUpdate3(packet, byte, &value, 1), ERR_OK);

  RTS_UI8 buffer[64];
  RTS_UI32 size = sizeof buffer;
  ASSERT_EQ(TraceMgrRecordRead(packet, byte, buffer, 0, &size), ERR_OK);
  ASSERT_EQ(size, 3u * 5u) << "three entries of a time stamp and one byte";
  RTS_UI32 previousStamp = 0;
  for (int i = 0; i < 3; i++) {
    RTS_UI32 stamp;
    // Entries are 5 bytes apart, so the stamps are unaligned and are copied out rather than read
    // in place.
    memcpy(&stamp, buffer + i * 5, 4);
    EXPECT_GE(stamp, previousStamp);
    previousStamp = stamp;
    EXPECT_EQ(buffer[i * 5 + 4], 3 + i) << "oldest of the newest three first";
  }
  size = 7;  // room for one entry
  // The part that fits is the oldest entry, value 3, and the returned size is what was copied, not
  // what is stored.
  EXPECT_EQ(TraceMgrRecordRead(packet, byte, buffer, 0, &size), ERR_ENTRIES_REMAINING);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(buffer[4], 3);

  ASSERT_EQ(TraceMgrPacketStop(packet), ERR_OK);
  EXPECT_EQ(TraceMgrRecordUpdate3(packet, byte, &value, 1), ERR_NOT_INITIALISED);
  EXPECT_EQ(TraceMgrRecordRemove(packet, byte), ERR_OK);
  // The record has left the packet's chain, so its handle matches nothing any more.
  EXPECT_EQ(TraceMgrRecordRemove(packet, byte), ERR_PARAMETER);
  EXPECT_EQ(TraceMgrPacketDelete(packet), ERR_OK);
}

}  // namespace
