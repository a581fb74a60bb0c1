// For the shell's tests: the runtime as the executable starts it, with extra
// component rows behind the table (stand-ins for neighbours, probes), and a
// client that sends shell requests through the service dispatcher and reads
// the answer page by page.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "CM.h"
#include "CmpPlcShell.h"
#include "CmpSrvTestClient.h"
#include "TestDevice.h"

constexpr RTS_UI32 kShellSession = 0x4321;

// One shell request.
struct ShellCall {
  std::string command;
  std::optional<std::string> arguments;  // no PLCSHELL_TAG_ARGUMENTS when empty
  RTS_UI32 page = 0;
  std::optional<RTS_UI32> resetOption;
  RTS_UI32 replySize = 4096;
  RTS_UI16 service = PLCSHELL_SRV_COMMAND;
};

inline ShellCall ShellCallOf(const std::string& command, std::optional<std::string> arguments = std::nullopt) {
  ShellCall call;
  call.command = command;
  call.arguments = std::move(arguments);
  return call;
}

// One answer page: the parent tag (PLCSHELL_TAG_MORE_PAGES or
// PLCSHELL_TAG_LAST_PAGE) and the page's text; the whole reply for checks of
// the layout.
struct ShellPage {
  RTS_UI32 tag = 0;
  std::string text;
  SrvReply reply;
};

inline SrvBytes ShellRequestBytes(const ShellCall& call) {
  SrvRequest request(SG_SHELL, call.service, kShellSession);
  request.Text(PLCSHELL_TAG_COMMAND, call.command);
  if (call.resetOption) request.U32(PLCSHELL_TAG_RESET_OPTION, *call.resetOption);
  if (call.arguments) request.Text(PLCSHELL_TAG_ARGUMENTS, *call.arguments);
  if (call.page) request.U32(PLCSHELL_TAG_PAGE, call.page);
  return request.Bytes();
}

inline ShellPage ShellSend(const ShellCall& call) {
  ShellPage page;
  page.reply = SrvSend(ShellRequestBytes(call), call.replySize);
  EXPECT_EQ(page.reply.result, ERR_OK);
  EXPECT_EQ(page.reply.decodeResult, ERR_OK);
  if (page.reply.tags.size() != 1 || page.reply.tags[0].children.size() != 1 ||
      page.reply.tags[0].children[0].id != PLCSHELL_TAG_TEXT) {
    ADD_FAILURE() << "not a shell page: " << page.reply.tags.size() << " tags";
    return page;
  }
  page.tag = page.reply.tags[0].id;
  page.text = page.reply.tags[0].children[0].Text();
  return page;
}

// The text of page 0 of a command that answers on one page.
inline std::string ShellText(const std::string& command, std::optional<std::string> arguments = std::nullopt) {
  ShellPage page = ShellSend(ShellCallOf(command, std::move(arguments)));
  EXPECT_EQ(page.tag, PLCSHELL_TAG_LAST_PAGE) << command;
  return page.text;
}

// Every page from 0 up to the one tagged last, joined; the tags in order.
inline std::string ShellAllPages(ShellCall call, std::vector<RTS_UI32>* pTags = nullptr) {
  std::string text;
  for (call.page = 0; call.page < 1000; call.page++) {
    ShellPage page = ShellSend(call);
    text += page.text;
    if (pTags) pTags->push_back(page.tag);
    if (page.tag != PLCSHELL_TAG_MORE_PAGES) break;
  }
  return text;
}

// The runtime's component table (with the channel server's stand-in) with
// extra rows behind it, on a fresh device.
class ShellRuntime : public DeviceTest {
 protected:
  ~ShellRuntime() override {
    if (started_) CMExit();
  }
  void Start(std::initializer_list<CMP_STATIC_ENTRY> extraRows = {}) {
    rows_ = SrvTestComponentTable();
    rows_.pop_back();  // the end row
    // The shell meets the application manager and the scheduler as stand-ins,
    // or not at all.
    std::erase_if(rows_, [](const CMP_STATIC_ENTRY& row) {
      return strcmp(row.pszName, "CmpApp") == 0 || strcmp(row.pszName, "CmpSchedule") == 0;
    });
    rows_.insert(rows_.end(), extraRows);
    rows_.push_back({"", nullptr, 0});
    device_.writeConfig("[Test]\n");
    started_ = true;
    ASSERT_EQ(CMInit3(TestDevice::kConfigFile, rows_.data(), 0, nullptr, nullptr), ERR_OK);
  }

  bool started_ = false;
  std::vector<CMP_STATIC_ENTRY> rows_;
};
