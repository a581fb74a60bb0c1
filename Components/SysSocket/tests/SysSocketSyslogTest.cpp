// The syslog back end: the message text of an entry, and entries of a
// running logger delivered to a UDP receiver named by the settings.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CMTestRuntime.h"
#include "CmpEventMgr.h"
#include "CmpMemPool.h"
#include "CmpSettings.h"
#include "SysOut.h"
#include "SysSocketInternal.h"
#include "SysSocketTestUtil.h"
#include "TestDevice.h"

namespace {

// Checks syslog output at two levels: the text made from a single entry, and whole entries that
// travel from the logger over UDP. Format builds an entry, runs the formatter and confirms that
// the returned length matches the string. For delivery, a Receiver must be bound first, because
// its port goes into the configuration that the runtime loads at start. Receiver::next then runs
// the runtime's cycles itself while it polls, so sending and receiving share one thread. Received
// datagrams stay in seen, which lets a test also check what came earlier or did not come at all.
std::string Format(CMPID cmpId, RTS_UI32 classId, RTS_UI32 errorId, const char* text, const RTC_DATE_TIME& date,
                   const char* host = "plc") {
  LOG_ENTRY entry{};
  entry.CmpId = cmpId;
  entry.iClassId = classId;
  entry.iErrorId = errorId;
  // Copies one byte less than the field holds; the zeroed entry supplies the terminator. The case
  // without a terminator is built separately below.
  strncpy(entry.szInfo, text, sizeof entry.szInfo - 1);
  char buffer[SYSSOCK_SYSLOG_TEXT_SIZE];
  const size_t n = SysSockSyslogFormat(&entry, &date, host, buffer, sizeof buffer);
  EXPECT_EQ(n, strlen(buffer));
  return buffer;
}

TEST(SysSocketSyslog, MessageText) {
  // The component must be loaded, because its name appears in the text; an id without a component
  // leaves the name empty.
  CMTestRuntime rt({CMP_ROW(SysSocket)});
  // Month and day are padded to two digits, the time is not: 7:8:9 stays as it is and 45
  // milliseconds become .45, so the last number is a count, not a decimal fraction.
  const RTC_DATE_TIME date{2024, 3, 5, 7, 8, 9, 45, 0, 0};
  const RTC_DATE_TIME none{};
  // The number in angle brackets is the syslog priority, facility times 8 plus severity. A
  // component's entry has facility 0, so a warning gives 4; an IEC entry has facility 1, so the
  // same warning gives 8 + 4 = 12. Classes without a severity of their own, such as 0x300, fall to
  // 7, or 15 for IEC. LOG_USER_NOTIFY does not change the severity of the class it is combined
  // with.
  struct Case {
    CMPID cmpId;
    RTS_UI32 classId;
    // An IEC id with further bits set is written out after the name, as in IEC=0x00001007; the
    // bare LOG_IEC_CMPID is not.
    const char* expected;
  } cases[] = {
      {LOG_IEC_CMPID | 0x7, LOG_WARNING, "<12> 1 2024-03-05T7:8:9.45Z plc IEC.IEC=0x00001007[5]: abc"},
      {CMPID_SysSocket, LOG_WARNING, "<4> 1 2024-03-05T7:8:9.45Z plc DUZO3.SysSocket[5]: abc"},
      {CMPID_SysSocket, LOG_EXCEPTION, "<0> 1 2024-03-05T7:8:9.45Z plc DUZO3.SysSocket[5]: abc"},
      {CMPID_SysSocket, LOG_ERROR, "<3> 1 2024-03-05T7:8:9.45Z plc DUZO3.SysSocket[5]: abc"},
      {CMPID_SysSocket, LOG_ERROR | LOG_USER_NOTIFY, "<3> 1 2024-03-05T7:8:9.45Z plc DUZO3.SysSocket[5]: abc"},
      {CMPID_SysSocket, LOG_INFO, "<6> 1 2024-03-05T7:8:9.45Z plc DUZO3.SysSocket[5]: abc"},
      {CMPID_SysSocket, LOG_DEBUG, "<7> 1 2024-03-05T7:8:9.45Z plc DUZO3.SysSocket[5]: abc"},
      {CMPID_SysSocket, LOG_PRINTF, "<7> 1 2024-03-05T7:8:9.45Z plc DUZO3.SysSocket[5]: abc"},
      {CMPID_SysSocket, LOG_COM, "<7> 1 2024-03-05T7:8:9.45Z plc DUZO3.SysSocket[5]: abc"},
      {CMPID_SysSocket, 0x300, "<7> 1 2024-03-05T7:8:9.45Z plc DUZO3.SysSocket[5]: abc"},
      {LOG_IEC_CMPID, 0x300, "<15> 1 2024-03-05T7:8:9.45Z plc IEC.IEC[5]: abc"},
      {0x0777, LOG_INFO, "<6> 1 2024-03-05T7:8:9.45Z plc DUZO3.[5]: abc"},  // no such component
  };
  for (const Case& c : cases) EXPECT_EQ(Format(c.cmpId, c.classId, 5, "abc", date), c.expected);
  // A logger whose time stamps have no date, a negative error id, and an
  // entry text that fills its field without a terminator.
  EXPECT_EQ(Format(CMPID_SysSocket, LOG_INFO, (RTS_UI32)-3, "x", none),
            "<6> 1 0-00-00T0:0:0.0Z plc DUZO3.SysSocket[-3]: x");
  LOG_ENTRY full{};
  full.CmpId = CMPID_SysSocket;
  full.iClassId = LOG_INFO;
  // Fills the whole field, so the formatter has to stop at the field's size, 128 characters, and
  // not look for a zero.
  memset(full.szInfo, 'q', sizeof full.szInfo);
  char buffer[SYSSOCK_SYSLOG_TEXT_SIZE];
  SysSockSyslogFormat(&full, &date, "plc", buffer, sizeof buffer);
  // The first colon followed by a space ends the header, since the colons in the time are followed
  // by digits.
  EXPECT_EQ(std::string(buffer).substr(std::string(buffer).find(": ") + 2), std::string(128, 'q'));
  // Bounded by the buffer.
  char small[12];
  // Twelve bytes hold 11 characters and the terminator. The return value is the length actually
  // stored, not the length the full text would need, as snprintf would report.
  EXPECT_EQ(SysSockSyslogFormat(&full, &date, "plc", small, sizeof small), 11u);
  EXPECT_STREQ(small, "<6> 1 2024-");
}

// A UDP receiver on the loopback, on the host.
class Receiver {
 public:
  Receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one; getsockname then reads which one it
    // is.
    bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in);
    socklen_t size = sizeof in;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &size);
    port_ = ntohs(in.sin_port);
  }
  ~Receiver() { close(fd_); }
  int port() const { return port_; }
  // The next datagram that contains the text, within the runtime's cycles;
  // every datagram received on the way is kept.
  std::string next(CMTestRuntime& rt, const std::string& text) {
    // With nothing arriving, each pass waits 10 ms in poll, so the search gives up after about
    // five seconds and returns an empty string.
    for (int i = 0; i < 500; i++) {
      rt.cycle();
      pollfd p{fd_, POLLIN, 0};
      while (poll(&p, 1, 10) == 1) {
        char buffer[2048];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        seen.emplace_back(buffer, n > 0 ? n : 0);
        // Returns at the first match; datagrams behind it stay queued in the socket for the next
        // call.
        if (seen.back().find(text) != std::string::npos) return seen.back();
      }
    }
    return "";
  }
  std::vector<std::string> seen;

 private:
  int fd_ = -1;
  int port_ = 0;
};

class SysSocketSyslogDelivery : public DeviceTest {};

TEST_F(SysSocketSyslogDelivery, EntriesOfTheLoggerReachTheReceiver) {
  Receiver first, second;
  device_.writeConfig(
      "[CmpSettings]\nIsWriteProtected=0\n[CmpLog]\nLogger.0.Name=PlcLog\n"
      "Logger.0.Backend.0.ClassId=0x00000135\n"
      "[SysTarget]\nNodeName=plc-7\n"
      "[SysSocket]\nsysLog.Port=" +
      std::to_string(first.port()) + "\n");
  CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog), CMP_ROW(CmpEventMgr),
                    CMP_ROW(SysSocket)},
                   TestDevice::kConfigFile, 0);
  ASSERT_EQ(rt.result(), ERR_OK);
  // The two clock readings enclose the moment the entry is stamped. Both have whole seconds, as
  // does the stamp without its milliseconds, so equal values are allowed.
  const time_t before = time(nullptr);
  LogAdd(STD_LOGGER, CMPID_SysSocket, LOG_WARNING, 5, 0, "first %s", "entry");
  const std::string datagram = first.next(rt, "first entry");
  const time_t after = time(nullptr);
  // "<4> 1 <date>T<time>Z plc-7 DUZO3.SysSocket[5]: first entry"
  tm when{};
  int milliseconds = -1, consumed = 0;
  // %n stores how many characters were read but is not counted in the return value, hence 7 for
  // the seven numbers. If the text stops matching before it, consumed stays 0 and the comparison
  // of the remainder fails.
  ASSERT_EQ(sscanf(datagram.c_str(), "<4> 1 %d-%2d-%2dT%d:%d:%d.%dZ %n", &when.tm_year, &when.tm_mon, &when.tm_mday,
                   &when.tm_hour, &when.tm_min, &when.tm_sec, &milliseconds, &consumed),
            7)
      << datagram;
  EXPECT_EQ(datagram.substr(consumed), "plc-7 DUZO3.SysSocket[5]: first entry");
  // A tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. timegm reads the
  // fields as UTC, which fits the Z in the stamp.
  when.tm_year -= 1900;
  when.tm_mon -= 1;
  const time_t stamped = timegm(&when);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  EXPECT_GE(milliseconds, 0);
  EXPECT_LT(milliseconds, 1000);
  // The start-up entries went the same way, before it.
  EXPECT_TRUE(std::any_of(first.seen.begin(), first.seen.end(),
                          [](const std::string& d) { return d.find("DUZO3.CM[0]: VALDRIN Control ready") != d.npos; }));

  // The port is read for every entry, the address only once.
  ASSERT_EQ(SettgSetStringValue(SYSSOCKET_SECTION, SYSSOCKET_KEY_SYSLOG_ADDRESS, "192.0.2.1", 31), ERR_OK);
  // Both settings change while the logger runs. The entry can reach the second receiver on the
  // loopback only if the new port is used and the new address is not.
  ASSERT_EQ(SettgSetIntValue(SYSSOCKET_SECTION, SYSSOCKET_KEY_SYSLOG_PORT, second.port(), 10), ERR_OK);
  LogAdd(STD_LOGGER, CMPID_SysSocket, LOG_INFO, 0, 0, "second entry");
  EXPECT_NE(second.next(rt, "second entry"), "");
}

TEST_F(SysSocketSyslogDelivery, APortOutOfRangeDropsTheEntry) {
  // With a receiver on port 40000 the setting becomes 105536, whose low 16 bits are 40000 again.
  Receiver receiver;
  // Cut to 16 bits, the port would be the receiver's.
  device_.writeConfig(
      "[CmpSettings]\nIsWriteProtected=0\n[CmpLog]\nLogger.0.Name=PlcLog\n"
      "Logger.0.Backend.0.ClassId=0x00000135\n[SysSocket]\nsysLog.Port=" +
      std::to_string(0x10000 + receiver.port()) + "\n");
  CMTestRuntime rt(
      {CMP_ROW(CmpMemPool), CMP_ROW(CmpSettings), CMP_ROW(CmpLog), CMP_ROW(CmpEventMgr), CMP_ROW(SysSocket)},
      TestDevice::kConfigFile, 0);
  ASSERT_EQ(rt.result(), ERR_OK);
  LogAdd(STD_LOGGER, CMPID_SysSocket, LOG_INFO, 0, 0, "dropped");
  // Lets the first entry be handled while the bad port is still set. As the port is read for every
  // entry, correcting it too early could send this one after all.
  rt.cycle(100);
  ASSERT_EQ(SettgSetIntValue(SYSSOCKET_SECTION, SYSSOCKET_KEY_SYSLOG_PORT, receiver.port(), 10), ERR_OK);
  LogAdd(STD_LOGGER, CMPID_SysSocket, LOG_INFO, 0, 0, "delivered");
  // The arrival shows that the path works once the port is valid, so the absence of the earlier
  // entry is due to the port and not to a broken setup.
  ASSERT_NE(receiver.next(rt, "delivered"), "");
  for (const std::string& datagram : receiver.seen) EXPECT_EQ(datagram.find("dropped"), std::string::npos);
}

}  // namespace
