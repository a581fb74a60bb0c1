// For tests: starts the component manager on a component table of only the
// rows a test needs and shuts it down again at the end of the scope; reads
// back what was logged.
//
//   CMTestRuntime rt({CMP_ROW(SysOut), CMP_ROW(CmpLog), {"Probe", ProbeEntry, 0}});
//   ASSERT_EQ(rt.result(), ERR_OK);
//   rt.cycle(3);
//   EXPECT_TRUE(CMTestLogContains("VALDRIN Control ready"));
//
// The configuration file is optional by default, so settings answer their
// defaults; pass a path and options 0 to start from a file.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "CM.h"
#include "CMPComponent.h"
#include "CmpLog.h"

class CMTestRuntime {
 public:
  explicit CMTestRuntime(std::initializer_list<CMP_STATIC_ENTRY> rows, const char* configFile = nullptr,
                         RTS_UI32 options = CM_INIT_OPTION_CONFIG_OPTIONAL, PF_CM_HOOK_OBSERVER observer = nullptr,
                         void* observerContext = nullptr)
      : rows_(rows) {
    rows_.push_back({"", nullptr, 0});
    result_ = CMInit3(configFile, rows_.data(), options, observer, observerContext);
  }
  // The same for a table put together at run time.
  explicit CMTestRuntime(std::vector<CMP_STATIC_ENTRY> rows, const char* configFile = nullptr,
                         RTS_UI32 options = CM_INIT_OPTION_CONFIG_OPTIONAL)
      : rows_(std::move(rows)) {
    rows_.push_back({"", nullptr, 0});
    result_ = CMInit3(configFile, rows_.data(), options, nullptr, nullptr);
  }
  ~CMTestRuntime() { shutdown(); }
  CMTestRuntime(const CMTestRuntime&) = delete;
  CMTestRuntime& operator=(const CMTestRuntime&) = delete;

  RTS_RESULT result() const { return result_; }
  // Communication cycles as the main loop runs them.
  void cycle(int count = 1) {
    for (int i = 0; i < count; i++) CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
  }
  // Shuts down now (the destructor then does nothing).
  void shutdown() {
    if (!exited_) CMExit();
    exited_ = true;
  }

 private:
  std::vector<CMP_STATIC_ENTRY> rows_;
  RTS_RESULT result_ = ERR_FAILED;
  bool exited_ = false;
};

// The entries of the standard logger's ring, oldest first.
inline std::vector<LOG_ENTRY> CMTestLogEntries() {
  std::vector<LOG_ENTRY> entries;
  LOG_ENTRY entry;
  RTS_RESULT result;
  for (RTS_I32 i = LogGetFirstEntry(STD_LOGGER, &entry, &result); result == ERR_OK;
       i = LogGetNextEntry(STD_LOGGER, i, &entry, &result))
    entries.push_back(entry);
  return entries;
}

// Number of logged entries whose text contains the given text.
inline int CMTestLogCount(const std::string& text) {
  int count = 0;
  for (const LOG_ENTRY& e : CMTestLogEntries())
    if (std::string(e.szInfo).find(text) != std::string::npos) count++;
  return count;
}

inline bool CMTestLogContains(const std::string& text) { return CMTestLogCount(text) > 0; }
