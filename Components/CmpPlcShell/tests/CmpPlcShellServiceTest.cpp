// The PLC shell through the service dispatcher, in the runtime as the
// executable starts it: the command list, paging of long answers, the reply's
// layout, failures, rights, registration limits, hostile requests, the
// removal of commands at start-up and the exports for IEC code.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "CMPComponent.h"
#include "CMUtils.h"
#include "CmpEventMgr.h"
#include "CmpPlcShell.h"
#include "CmpUserMgr.h"
#include "DeliberateFaults.h"
#include "PlcShellTestRuntime.h"

namespace {

// The built-in commands with their help texts, in the order "?" lists them.
const std::vector<std::pair<std::string, std::string>> kBuiltins = {
    {"?", "?\r\n\tPrints list of available commands."},
    {"getcmdlist", "getcmdlist\r\n\tUsed internally to display all available commands."},
    {"mem", "mem <address> [<size>]\r\n\tPrint Hexdump of spezified memory region."},
    {"reflect", "reflect\r\n\tJust Reply the command which was entered (for testing the connection)."},
    {"applist", "applist\r\n\tPrint List of currently loaded applications."},
    {"pid", "pid [<app name>|<app index>]\r\n\tDump Guids of one specific or all loaded applications."},
    {"pinf",
     "pinf [<app name>|<app index>]\r\n\tDump Project informations of one specific or all loaded applications."},
    {"startprg", "startprg [<app name>|<app index>]\r\n\tStart one specific or all loaded applications."},
    {"stopprg", "stopprg [<app name>|<app index>]\r\n\tStop one specific or all loaded applications."},
    {"resetprg", "resetprg [<app name>|<app index>]\r\n\tReset one specific or all loaded applications."},
    {"resetprgcold",
     "resetprgcold [<app name>|<app index>]\r\n\tPerform a cold reset one specific or all loaded applications."},
    {"reload",
     "reload [<app name>|<app index>]\r\n\tReload one specific or all loaded applications from their bootprojects."},
    {"getprgprop", "getprgprop\r\n\t[not implemented, yet]"},
    {"getprgstat",
     "getprgstat [<app name>|<app index>]\r\n\tGet the status of one specific or all loaded applications."},
    {"plcload", "plcload\r\n\tGet the Processor load of the PLC tasks."},
    {"rtsinfo", "rtsinfo\r\n\tPrint Runtime System Informations, like Processor and Runtime Version."},
    {"channelinfo", "channelinfo\r\n\tReturn communication channel information."},
};

// ---- Probe commands ----------------------------------------------------------

// "probe": records what it received; "long": appends s_longOutput in pieces
// of s_pieceSize characters.
int s_probeRuns = 0;
// OnProbe copies the whole parameter struct here, but that copies only the pointers of its texts,
// so command and arguments are also kept as strings, which stay readable after the request has
// ended.
SHELL_COMMAND_PARAM s_probeParam = {};
std::string s_probeCommand, s_probeArguments;
// PlcShellCommandFor yields null when the request names another command, so s_probeRuns counts
// requests for "probe" alone and the recorded values stay those of its last run.
void OnProbe(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "probe");
  if (p == nullptr) return;
  s_probeRuns++;
  s_probeParam = *p;
  s_probeCommand = p->pszCommand;
  s_probeArguments = p->pszArguments;
  PlcShellAppendText("probed", p->ulPage);
}

std::string s_longOutput;
// Must not be 0: OnLong advances by this amount and would not end its loop on a text that isn't
// empty.
size_t s_pieceSize = 7;
void OnLong(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "long");
  if (p == nullptr) return;
  // The handler appends its whole text on every request, whatever page is wanted, and leaves the
  // choice of the page to the shell. substr cuts the last piece short: 16 characters in pieces of
  // 7 go out as 7, 7 and 2.
  for (size_t at = 0; at < s_longOutput.size(); at += s_pieceSize)
    PlcShellAppendText(s_longOutput.substr(at, s_pieceSize).c_str(), p->ulPage);
}

// Shares its command name with OnTwinB but writes another letter, so the answer tells which of the
// two handlers ran.
void OnTwinA(EVENT_POST_PARAM* pEventParam) {
  if (SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "twin")) PlcShellAppendText("A", p->ulPage);
}
void OnTwinB(EVENT_POST_PARAM* pEventParam) {
  if (SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "twin")) PlcShellAppendText("B", p->ulPage);
}
// One handler serving two commands.
void OnPair(EVENT_POST_PARAM* pEventParam) {
  // Reads the event parameter directly because PlcShellCommandFor tests for one name and this
  // handler accepts two. Echoing the command name shows which of them was asked for, and a double
  // run would show as a doubled name.
  SHELL_COMMAND_PARAM* p = static_cast<SHELL_COMMAND_PARAM*>(pEventParam->pParameter);
  if (strcmp(p->pszCommand, "left") == 0 || strcmp(p->pszCommand, "right") == 0)
    PlcShellAppendText(p->pszCommand, p->ulPage);
}

// "fault": writes a line, then faults like a broken command.
void OnFault(EVENT_POST_PARAM* pEventParam) {
  SHELL_COMMAND_PARAM* p = PlcShellCommandFor(pEventParam, "fault");
  if (p == nullptr) return;
  // Written ahead of the fault so that a test can see that output made before an exception is
  // kept.
  PlcShellAppendText("before", p->ulPage);
  ReadAt(0x48);
}

// The page size the shell gives a command for a reply buffer of this size.
RTS_UI32 PageSizeFor(RTS_UI32 replySize) {
  // Learns the size by running "probe" and reading what it recorded, so it needs the commands of
  // PlcShellService and adds one to s_probeRuns. If the request is refused, the probe does not run
  // and the value of an earlier request is returned.
  ShellCall call;
  call.command = "probe";
  call.replySize = replySize;
  ShellSend(call);
  return s_probeParam.ulPageSize;
}

// The separator stands only between parts: "a" and "b" with "\r\n" give "a\r\nb", and an empty
// list gives an empty text.
std::string Joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? separator : "") + parts[i];
  return out;
}

class PlcShellService : public ShellRuntime {
 protected:
  // GoogleTest builds a new fixture object for each test, but the probe's records are file-level
  // variables that outlive it, so they are reset here.
  PlcShellService() {
    s_probeRuns = 0;
    s_probeParam = {};
    s_longOutput.clear();
    s_pieceSize = 7;
  }
  // Done in the destructor so that the access check is removed even when a failed assertion has
  // ended the test early; otherwise it would also answer for the tests that follow.
  ~PlcShellService() override { UserMgrSetAccessCheckForTests(nullptr); }
  void SetUp() override {
    // The shell must run before anything is registered, as registration otherwise fails with
    // ERR_NOT_INITIALISED. The order of the two registrations matters too: the list test expects
    // "probe" and then "long" at the very end.
    Start();
    ASSERT_EQ(PlcShellRegisterCommand("probe", "probe\r\n\tRecords its request.", OnProbe, PLCSHELL_FLAG_FUNCTION),
              ERR_OK);
    ASSERT_EQ(PlcShellRegisterCommand("long", "long\r\n\tA long answer.", OnLong, PLCSHELL_FLAG_FUNCTION), ERR_OK);
  }
};

bool StartsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }
bool EndsWith(const std::string& text, const std::string& end) {
  // The size is tested first because the subtraction is unsigned: with a text shorter than the
  // ending it would wrap round to a huge position, and compare would throw.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The built-in commands come first (the shell registers them before other
// components register theirs), the commands registered last come last.
TEST_F(PlcShellService, HelpAndCommandListShowEveryRegisteredCommandInOrder) {
  std::string help;
  std::vector<std::string> names;
  // Builds the expected head of both answers. "?" ends each help text with a line break, while
  // "getcmdlist" puts breaks only between names, so the names are collected and joined later.
  for (const auto& [name, text] : kBuiltins) {
    help += text + "\r\n";
    names.push_back(name);
  }
  const std::string helpText = ShellText("?");
  // Only the head and the tail are compared, which leaves room for commands that other components
  // register in between.
  EXPECT_TRUE(StartsWith(helpText, help)) << helpText;
  EXPECT_TRUE(EndsWith(helpText, "\r\nprobe\r\n\tRecords its request.\r\nlong\r\n\tA long answer.\r\n")) << helpText;

  const std::string list = ShellText("getcmdlist");
  EXPECT_TRUE(StartsWith(list, Joined(names, "\r\n") + "\r\n")) << list;
  EXPECT_TRUE(EndsWith(list, "\r\nprobe\r\nlong")) << list;
}

TEST_F(PlcShellService, CommandReceivesItsRequest) {
  ShellCall call;
  call.command = "probe";
  call.arguments = "one two";
  call.page = 3;
  // The probe runs for page 3 as for any other page, but its six characters all lie on page 0, so
  // the page sent back is empty.
  ShellPage page = ShellSend(call);
  EXPECT_EQ(s_probeRuns, 1);
  EXPECT_EQ(s_probeCommand, "probe");
  EXPECT_EQ(s_probeArguments, "one two");
  EXPECT_EQ(s_probeParam.ulPage, 3u);
  EXPECT_EQ(s_probeParam.hUser, RTS_INVALID_HANDLE) << "no device service: no login";
  EXPECT_EQ(page.text, "") << "the text lies on page 0";

  // Absent tags: empty texts and page 0.
  ShellText("probe");
  EXPECT_EQ(s_probeArguments, "");
  EXPECT_EQ(s_probeParam.ulPage, 0u);
}

TEST_F(PlcShellService, AnExceptionInAHandlerEndsTheAnswerWithItsNoteAndTheShellGoesOn) {
  ASSERT_EQ(PlcShellRegisterCommand("fault", "fault\r\n\tFaults.", OnFault, PLCSHELL_FLAG_FUNCTION), ERR_OK);
  EXPECT_EQ(ShellText("fault"), "before\r\n<an exception occurred>\r\n");
  EXPECT_EQ(ShellText("probe"), "probed");
  // The second fault must give the very same answer, with nothing left over from the first one and
  // the shell still catching exceptions.
  EXPECT_EQ(ShellText("fault"), "before\r\n<an exception occurred>\r\n");
}

TEST_F(PlcShellService, LongAnswerIsPagedAtThePageSize) {
  const RTS_UI32 replySize = 256;
  const RTS_UI32 pageSize = PageSizeFor(replySize);
  ASSERT_GT(pageSize, 16u);
  ASSERT_LT(pageSize, replySize);
  // Two and a half pages of text: a page size of 100 would give 250 characters, split into 100,
  // 100 and 50. The running alphabet makes a page that starts one character too early or too late
  // differ from the expected one.
  for (size_t i = 0; i < pageSize * 5 / 2; i++) s_longOutput += static_cast<char>('a' + i % 26);

  struct Case {
    RTS_UI32 page;
    RTS_UI32 tag;
    std::string text;
  };
  const Case cases[] = {
      {0, PLCSHELL_TAG_MORE_PAGES, s_longOutput.substr(0, pageSize)},
      {1, PLCSHELL_TAG_MORE_PAGES, s_longOutput.substr(pageSize, pageSize)},
      {2, PLCSHELL_TAG_LAST_PAGE, s_longOutput.substr(2 * pageSize)},
      {5, PLCSHELL_TAG_MORE_PAGES, ""},  // beyond the end: empty, and not the last page
  };
  for (const Case& c : cases) {
    ShellCall call;
    call.command = "long";
    call.page = c.page;
    // Has to be the size given to PageSizeFor, since the page size follows from the reply buffer
    // and the expected texts were cut with it.
    call.replySize = replySize;
    ShellPage page = ShellSend(call);
    EXPECT_EQ(page.tag, c.tag) << "page " << c.page;
    EXPECT_EQ(page.text, c.text) << "page " << c.page;
  }

  // Pieces of another size give the same pages.
  s_pieceSize = 1000;
  // Pages are under 256 characters here, so the text has at most 637 and OnLong now hands it over
  // in a single call. That one piece has to be split over three pages.
  ShellCall call;
  call.command = "long";
  call.replySize = replySize;
  std::vector<RTS_UI32> tags;
  EXPECT_EQ(ShellAllPages(call, &tags), s_longOutput);
  EXPECT_EQ(tags, (std::vector<RTS_UI32>{PLCSHELL_TAG_MORE_PAGES, PLCSHELL_TAG_MORE_PAGES, PLCSHELL_TAG_LAST_PAGE}));
}

TEST_F(PlcShellService, AnswerOfExactlyTwoPagesEndsOnAThirdEmptyPage) {
  const RTS_UI32 replySize = 200;
  const RTS_UI32 pageSize = PageSizeFor(replySize);
  // The text fills two pages to the last character, the border case for deciding whether another
  // page follows.
  s_longOutput.assign(2 * pageSize, 'x');

  ShellCall call;
  call.command = "long";
  call.replySize = replySize;
  std::vector<RTS_UI32> tags;
  EXPECT_EQ(ShellAllPages(call, &tags), s_longOutput);
  // The terminator of the output lies on the third page.
  EXPECT_EQ(tags, (std::vector<RTS_UI32>{PLCSHELL_TAG_MORE_PAGES, PLCSHELL_TAG_MORE_PAGES, PLCSHELL_TAG_LAST_PAGE}));

  // A full page carries its page size of characters and a terminator.
  ShellPage full = ShellSend(call);
  const SrvTag& text = full.reply.tags[0].children[0];
  // An assertion, not an expectation, because the check of the terminator below reads the byte at
  // index pageSize.
  ASSERT_GE(text.content.size(), pageSize + 1);
  EXPECT_EQ(full.text.size(), pageSize);
  EXPECT_EQ(text.content[pageSize], 0);
}

TEST_F(PlcShellService, ReplyLayout) {
  ShellPage page = ShellSend(ShellCallOf("reflect", "abc"));
  ASSERT_EQ(page.tag, PLCSHELL_TAG_LAST_PAGE);
  const SrvTag& parent = page.reply.tags[0];
  const SrvTag& text = parent.children[0];
  // The parent's length field takes at least 4 bytes behind its id.
  EXPECT_GE(parent.offset, 5u);
  EXPECT_EQ(page.reply.content[0], PLCSHELL_TAG_LAST_PAGE);
  EXPECT_EQ(text.offset % 4, 2u) << "text at 2 modulo 4";
  // Worked out for this answer: "reflect abc" and its terminator take 12 bytes. Starting at 2
  // modulo 4 they end at 14, which is 2 modulo 4 again, so at least two more zero bytes belong to
  // the content.
  EXPECT_EQ((text.offset + text.content.size()) % 4, 0u) << "zero fill to 4";
  const std::string expected = "reflect abc";
  ASSERT_GE(text.content.size(), expected.size() + 1);
  EXPECT_EQ(std::string(text.content.begin(), text.content.begin() + expected.size()), expected);
  // Covers the terminator and the fill bytes alike, so no stray bytes of the reply buffer may show
  // behind the text.
  for (size_t i = expected.size(); i < text.content.size(); i++) EXPECT_EQ(text.content[i], 0) << "byte " << i;
}

// The dispatcher's error tag holding a failure of the shell.
RTS_UI32 ErrorOf(const SrvReply& reply) {
  // The dispatcher itself succeeds even when the shell fails; the failure travels as a 16-bit code
  // inside the error tag, which is why the result is expected to be ERR_OK here.
  EXPECT_EQ(reply.result, ERR_OK);
  if (reply.tags.size() != 1 || reply.tags[0].id != SRV_TAG_ERROR) {
    // ADD_FAILURE records the failure without leaving the function, so the return is needed to
    // keep the last line from reading a tag that may not exist.
    ADD_FAILURE() << "no error tag";
    return 0;
  }
  return reply.tags[0].U16();
}

TEST_F(PlcShellService, RefusedRequests) {
  ShellCall unknownService;
  unknownService.command = "probe";
  unknownService.service = 2;
  EXPECT_EQ(ErrorOf(SrvSend(ShellRequestBytes(unknownService))), ERR_L7_UNKNOWNCMD);

  // Reply buffers with 32 bytes or less of free room give no page.
  for (RTS_UI32 replySize : {72u, 64u}) {
    // By the numbers of this test 40 bytes of the buffer are not free: 72 leaves 32 and 64 leaves
    // 24, both refused, while 76 leaves 36 and is accepted below.
    ShellCall tight;
    tight.command = "probe";
    tight.replySize = replySize;
    EXPECT_EQ(ErrorOf(SrvSend(ShellRequestBytes(tight), replySize)), ERR_NO_BUFFER) << replySize;
  }
  EXPECT_GT(PageSizeFor(76), 0u) << "36 bytes of free room hold a page";
  // The one run comes from PageSizeFor(76); the unknown service and the two tight buffers were
  // refused before the command was called.
  EXPECT_EQ(s_probeRuns, 1);

  // A request holding less than its header's content size.
  SrvBytes bytes = ShellRequestBytes(ShellCallOf("probe"));
  // The header is copied out with memcpy because a byte buffer need not be aligned for the struct.
  SERVICE_HEADER header;
  memcpy(&header, bytes.data(), sizeof(header));
  SrvBuffer reply(256);
  // Calls the handler directly, without the dispatcher, to hand it a length four bytes below what
  // the header promises.
  EXPECT_EQ(PlcShellServiceHandler(1, &header, bytes.data() + sizeof(header), header.ulContentSize - 4, reply.data(),
                                   reply.size()),
            ERR_PARAMETER);
  EXPECT_EQ(s_probeRuns, 1);
}

TEST_F(PlcShellService, UnknownCommandAnswersAnEmptyLastPage) {
  ShellPage page = ShellSend(ShellCallOf("nosuchcommand", "x"));
  EXPECT_EQ(page.tag, PLCSHELL_TAG_LAST_PAGE);
  EXPECT_EQ(page.text, "");
  // Names are compared exactly.
  EXPECT_EQ(ShellText("Reflect", "x"), "");
  // A trailing blank is part of the name and is not trimmed, so this is an unknown command as
  // well.
  EXPECT_EQ(ShellText("reflect ", "x"), "");
}

std::vector<std::pair<std::string, USERMGR_RIGHTS>> s_asked;
RTS_RESULT s_rightsAnswer = ERR_OK;
// Stands in for the user management's check: it notes each question and gives the answer set in
// s_rightsAnswer, so one test can be refused first and admitted afterwards.
RTS_RESULT CheckRights(const char* object, RTS_UI32 session, USERMGR_RIGHTS rights) {
  EXPECT_EQ(session, kShellSession);
  s_asked.emplace_back(object, rights);
  return s_rightsAnswer;
}

TEST_F(PlcShellService, RequestNeedsTheWriteRightOnThePlcShellObject) {
  // The fixture does not reset s_asked or s_rightsAnswer, so a test using CheckRights has to set
  // both itself.
  s_asked.clear();
  UserMgrSetAccessCheckForTests(CheckRights);
  s_rightsAnswer = ERR_NO_ACCESS_RIGHTS;
  ShellCall call;
  call.command = "probe";
  call.page = 1;
  ShellPage refused = ShellSend(call);
  EXPECT_EQ(refused.tag, PLCSHELL_TAG_LAST_PAGE);
  EXPECT_EQ(refused.text, "\r\n<no access rights>\r\n") << "on page 0, whatever page was asked for";
  EXPECT_EQ(s_probeRuns, 0);
  // Comparing the whole list also proves that one request asks exactly once. It has to stand
  // before the next request, which adds its own question.
  EXPECT_EQ(s_asked, (std::vector<std::pair<std::string, USERMGR_RIGHTS>>{{"Device.PlcShell", USERMGR_RIGHT_WRITE}}));

  s_rightsAnswer = ERR_OK;
  EXPECT_EQ(ShellText("probe"), "probed");
  EXPECT_EQ(s_probeRuns, 1);
}

TEST_F(PlcShellService, RegistrationCutsLongTextsAndAcceptsRepeatedNames) {
  const std::string longName(40, 'n');
  const std::string longHelp(200, 'h');
  EXPECT_EQ(PlcShellRegisterCommand(longName.c_str(), longHelp.c_str(), OnTwinA, PLCSHELL_FLAG_FUNCTION), ERR_OK);
  EXPECT_EQ(PlcShellRegisterCommand("twin", "twin A", OnTwinA, PLCSHELL_FLAG_FUNCTION), ERR_OK);
  EXPECT_EQ(PlcShellRegisterCommand("twin", "twin B", OnTwinB, PLCSHELL_FLAG_FUNCTION), ERR_OK);
  // A missing help text is accepted like an empty one, unlike a missing name or handler, which are
  // refused below. The flag value 2 is refused too.
  EXPECT_EQ(PlcShellRegisterCommand("left", nullptr, OnPair, PLCSHELL_FLAG_FUNCTION), ERR_OK);
  EXPECT_EQ(PlcShellRegisterCommand("right", "", OnPair, PLCSHELL_FLAG_FUNCTION), ERR_OK);
  EXPECT_EQ(PlcShellRegisterCommand(nullptr, "x", OnTwinA, PLCSHELL_FLAG_FUNCTION), ERR_PARAMETER);
  EXPECT_EQ(PlcShellRegisterCommand("x", "x", nullptr, PLCSHELL_FLAG_FUNCTION), ERR_PARAMETER);
  EXPECT_EQ(PlcShellRegisterCommand("x", "x", OnTwinA, 2), ERR_PARAMETER);

  const std::string list = ShellText("getcmdlist");
  // A name is cut to one character less than PLCSHELL_NAME_SIZE, which leaves room for the
  // terminator. Finding the five names in one piece also checks that repeated names are both
  // listed and that the order of registration is kept.
  EXPECT_NE(list.find("\r\n" + longName.substr(0, PLCSHELL_NAME_SIZE - 1) + "\r\ntwin\r\ntwin\r\nleft\r\nright"),
            std::string::npos)
      << list;
  EXPECT_EQ(list.find(longName), std::string::npos);
  const std::string help = ShellText("?");
  // The empty help texts of "left" and "right" still get their line break each, hence the three
  // breaks in a row after "twin B".
  EXPECT_NE(help.find(longHelp.substr(0, PLCSHELL_HELP_SIZE - 1) + "\r\ntwin A\r\ntwin B\r\n\r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(help.find(longHelp), std::string::npos);

  // Both handlers of a repeated name answer; a handler serving two commands
  // answers each once.
  const std::string twin = ShellText("twin");
  // The test fixes no order between the handlers of one name, only that each answers once.
  EXPECT_TRUE(twin == "AB" || twin == "BA") << twin;
  EXPECT_EQ(ShellText("left"), "left");
  EXPECT_EQ(ShellText("right"), "right");

  // Unregistering a handler removes all its commands.
  EXPECT_EQ(PlcShellUnregisterCommand(OnTwinA), ERR_OK);
  // Removal goes by handler and not by name, so the "twin" entry of OnTwinB stays and still
  // answers.
  EXPECT_EQ(ShellText("twin"), "B");
  EXPECT_EQ(PlcShellUnregisterCommand(OnPair), ERR_OK);
  EXPECT_EQ(ShellText("left"), "");
  EXPECT_EQ(PlcShellUnregisterCommand(OnPair), ERR_OK) << "nothing left to remove";
  EXPECT_EQ(ShellText("getcmdlist").find("left"), std::string::npos);
}

TEST_F(PlcShellService, LongArgumentTextIsAnsweredOverSeveralPages) {
  std::string argument;
  for (int i = 0; i < 20000; i++) argument += static_cast<char>('A' + i % 23);
  ShellCall call;
  call.command = "reflect";
  call.arguments = argument;
  call.replySize = 1024;
  std::vector<RTS_UI32> tags;
  EXPECT_EQ(ShellAllPages(call, &tags), "reflect " + argument);
  // "reflect", a blank and the argument make 20008 characters. With pages of less than 1000
  // characters from a buffer of 1024 that needs at least 21 pages.
  EXPECT_GT(tags.size(), 20u);
}

// Requests whose tags are not as a client writes them.
TEST_F(PlcShellService, HostileRequests) {
  struct Case {
    const char* name;
    SrvBytes bytes;
    std::string text;
    int probeRuns;
  };
  // Gives each case a fresh request with the right service and session, so that the cases differ
  // only in their tags.
  auto request = [](auto build) {
    SrvRequest r(SG_SHELL, PLCSHELL_SRV_COMMAND, kShellSession);
    build(r);
    return r.Bytes();
  };
  const RTS_UI16 shortPage = 1;
  std::vector<Case> cases;
  cases.push_back({"command without terminator",
                   request([](SrvRequest& r) { r.Data(PLCSHELL_TAG_COMMAND, "probe", 5, BTAG_ALIGN_4_2); }), "probed",
                   1});
  // The tag holds the value 1. If it were honoured, the answer would be the empty page 1; getting
  // "probed" shows that page 0 was sent.
  cases.push_back({"page tag of two bytes counts as page 0", request([&](SrvRequest& r) {
                     r.Text(PLCSHELL_TAG_COMMAND, "probe").Data(PLCSHELL_TAG_PAGE, &shortPage, 2, BTAG_ALIGN_4_2);
                   }),
                   "probed", 1});
  cases.push_back({"command inside a parent is not read",
                   request([](SrvRequest& r) { r.Parent(0x90).Text(PLCSHELL_TAG_COMMAND, "probe").End(); }), "", 0});
  // Had the first tag won, "reflect" would have echoed its own name and the probe would not have
  // run.
  cases.push_back({"second command tag wins", request([](SrvRequest& r) {
                     r.Text(PLCSHELL_TAG_COMMAND, "reflect").Text(PLCSHELL_TAG_COMMAND, "probe");
                   }),
                   "probed", 1});
  cases.push_back({"text with a NUL inside ends there",
                   request([](SrvRequest& r) { r.Data(PLCSHELL_TAG_COMMAND, "probe\0reflect", 13, BTAG_ALIGN_4_2); }),
                   "probed", 1});
  cases.push_back({"no tags at all", request([](SrvRequest&) {}), "", 0});
  for (const Case& c : cases) {
    // Each case expects its own number of runs, so the counter starts again from 0.
    s_probeRuns = 0;
    SrvReply reply = SrvSend(c.bytes);
    ASSERT_EQ(reply.tags.size(), 1u) << c.name;
    ASSERT_EQ(reply.tags[0].id, PLCSHELL_TAG_LAST_PAGE) << c.name;
    EXPECT_EQ(reply.tags[0].children[0].Text(), c.text) << c.name;
    EXPECT_EQ(s_probeRuns, c.probeRuns) << c.name;
  }

  // A tag whose length runs beyond the content: the reader's error, and the
  // command does not run.
  SrvBytes broken = request([](SrvRequest& r) { r.Text(PLCSHELL_TAG_COMMAND, "probe"); });
  // An arguments tag that announces 0x7F, that is 127, bytes while only two follow. The command
  // tag before it is intact, so the test shows that one bad tag stops the whole request.
  const RTS_UI8 tail[] = {PLCSHELL_TAG_ARGUMENTS, 0x7F, 0, 0};
  broken.insert(broken.end(), tail, tail + sizeof(tail));
  SERVICE_HEADER header;
  memcpy(&header, broken.data(), sizeof(header));
  // The header must count the added bytes as content; otherwise the request would fail for a wrong
  // size, or the bad tag would not be read at all.
  header.ulContentSize += sizeof(tail);
  memcpy(broken.data(), &header, sizeof(header));
  s_probeRuns = 0;
  SrvReply reply = SrvSend(broken);
  ASSERT_EQ(reply.tags.size(), 1u);
  EXPECT_EQ(reply.tags[0].id, SRV_TAG_ERROR);
  EXPECT_NE(reply.tags[0].U16(), ERR_OK);
  EXPECT_EQ(s_probeRuns, 0);
}

// ---- Removal of commands at start-up ------------------------------------------

std::vector<std::string> s_offered;
// Does nothing when called; it exists because unregistering needs a handler that belongs to this
// one command.
void OnSelfRemoving(EVENT_POST_PARAM*) {}
// Runs once for each command offered and notes the name, so s_offered shows the path of the walk.
// A command goes either by setting bRemove or by being unregistered from inside the callback.
void OnRemove(EVENT_POST_PARAM* pEventParam) {
  auto* param = static_cast<EVTPARAM_PlcShellCommandRemove*>(pEventParam->pParameter);
  s_offered.push_back(param->pEntry->szName);
  const std::string name = param->pEntry->szName;
  if (name == "mem" || name == "reflect") param->bRemove = 1;
  // A callback may also unregister the command it is offered.
  if (name == "selfremoving") {
    EXPECT_EQ(PlcShellUnregisterCommand(OnSelfRemoving), ERR_OK);
  }
}
// Registers the command and opens the event in the CH_INIT3 step, early enough for the start-up
// walk to offer "selfremoving" and to reach OnRemove. Other hooks are answered with ERR_OK and
// nothing else.
RTS_RESULT RemoverHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
  if (ulHook == CH_INIT3) {
    EXPECT_EQ(PlcShellRegisterCommand("selfremoving", "", OnSelfRemoving, PLCSHELL_FLAG_FUNCTION), ERR_OK);
    RTS_HANDLE h = EventOpen(EVT_PlcShellCommandRemove, CMPID_CmpPlcShell, nullptr);
    EXPECT_NE(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(EventRegisterCallbackFunction(h, OnRemove, 0), ERR_OK);
  }
  return ERR_OK;
}
RTS_RESULT RemoverEntry(CMP_INIT_RECORD* p) { return CMPInitRecord(p, 0x7F01, RemoverHook); }

// Has no SetUp that starts the runtime, because the test must pass its own component to Start for
// the callback to be in place during start-up.
class PlcShellRemoval : public ShellRuntime {};

TEST_F(PlcShellRemoval, CallbackRemovesCommandsAtStartup) {
  s_offered.clear();
  Start({{"ShellRemover", RemoverEntry, 0}});
  std::vector<std::string> kept;
  for (const auto& [name, help] : kBuiltins)
    if (name != "mem" && name != "reflect") kept.push_back(name);
  const std::string list = ShellText("getcmdlist");
  EXPECT_EQ(list.substr(0, Joined(kept, "\r\n").size()), Joined(kept, "\r\n"));
  // Line breaks are added at both ends so that "mem" is found only as a whole line, also if it
  // were the first or the last name.
  EXPECT_EQ(("\r\n" + list + "\r\n").find("\r\nmem\r\n"), std::string::npos);
  EXPECT_EQ(list.find("selfremoving"), std::string::npos);
  EXPECT_EQ(ShellText("reflect", "x"), "") << "a removed command does not answer";
  // After each removal the walk starts again from the first command.
  ASSERT_GE(s_offered.size(), 6u + kept.size());
  // The first walk ends at "mem", the third command, and the second at "reflect", which has moved
  // up to third place. A full walk over the 15 remaining built-ins must follow, hence at least 6 +
  // 15 = 21 offers.
  EXPECT_EQ(std::vector<std::string>(s_offered.begin(), s_offered.begin() + 6),
            (std::vector<std::string>{"?", "getcmdlist", "mem", "?", "getcmdlist", "reflect"}));
}

// ---- Exports for IEC code ----------------------------------------------------

template <typename Record>
void CallExport(const char* name, Record* record) {
  // Finds the export by name at run time. The cast below is unchecked, so Record must be the
  // struct that this export takes. If the lookup fails, the assertion leaves only this function
  // and the caller goes on with an untouched record.
  RTS_VOID_FCTPTR fn = nullptr;
  ASSERT_EQ(CMGetApi(name, &fn, CM_IMPORT_EXTERNAL_LIB_FUNCTION, nullptr, nullptr), ERR_OK) << name;
  ASSERT_NE(fn, nullptr) << name;
  reinterpret_cast<void (*)(Record*)>(fn)(record);
}

// A function block as IEC code hands it over: its first word points to its
// method table, whose first slot is the callback.
struct IecBlock {
  RTS_VOID_FCTPTR* methods;
};
int s_iecRuns = 0;
// Called through the method table of the block. The pointer it gets is read as a parameter block
// whose pEventParam leads to the same SHELL_COMMAND_PARAM that C handlers receive.
void IecCallback(void* pBlock) {
  auto* block = static_cast<EVENT_IEC_METHOD_PARAMS*>(pBlock);
  auto* p = static_cast<SHELL_COMMAND_PARAM*>(block->pEventParam->pParameter);
  const std::string command = p->pszCommand;
  if (command != "iec" && command != "iec2" && command != "jump" && command != "cut") return;
  s_iecRuns++;
  char text[64];
  // The result starts as ERR_FAILED, so a later ERR_OK must have been written by the export. The
  // record holds only a pointer to text, which therefore has to be filled before the append is
  // called.
  plcshellappend_struct append = {text, p->ulPage, ERR_FAILED};
  if (command == "jump") {
    // Jumps to the requested page and ends the output there.
    plcshellskip_struct skip = {p->ulPage, ERR_FAILED};
    CallExport("plcshellskip", &skip);
    EXPECT_EQ(skip.PlcShellSkip, ERR_OK);
    CMUtlsnprintf(text, sizeof(text), "page %u", p->ulPage);
    CallExport("plcshellappend", &append);
    // Set after the append, so the output ends on the page just written and that page is tagged as
    // the last one.
    plcshellseteof_struct eof = {ERR_FAILED};
    CallExport("plcshellseteof", &eof);
    return;
  }
  if (command == "cut") {
    // Ends the output after its first text; what follows is still shown.
    std::string first(p->ulPageSize / 2, 'f');
    append.pszText = first.data();
    CallExport("plcshellappend", &append);
    plcshellseteof_struct eof = {ERR_FAILED};
    CallExport("plcshellseteof", &eof);
    // Half a page plus a full page make one and a half. Page 0 is thus filled up with 'r' after
    // the end was set, and the rest runs over its edge.
    std::string rest(p->ulPageSize, 'r');
    append.pszText = rest.data();
    CallExport("plcshellappend", &append);
    return;
  }
  CMUtlsnprintf(text, sizeof(text), "%s from IEC", command.c_str());
  CallExport("plcshellappend", &append);
  EXPECT_EQ(append.PlcShellAppend, ERR_OK);
}
RTS_VOID_FCTPTR s_iecMethods[] = {reinterpret_cast<RTS_VOID_FCTPTR>(IecCallback)};

class PlcShellIec : public ShellRuntime {
 protected:
  void SetUp() override {
    s_iecRuns = 0;
    Start();
  }
  // Returns what the export wrote into the record, or ERR_FAILED if the export could not be
  // called. The casts are there because the record takes plain char pointers.
  RTS_RESULT Register(const char* name, IecBlock* block) {
    plcshellregister_struct reg = {const_cast<char*>(name), const_cast<char*>("iec help"), block, ERR_FAILED};
    CallExport("plcshellregister", &reg);
    return reg.PlcShellRegister;
  }
  RTS_RESULT Unregister(IecBlock* block) {
    plcshellunregister_struct unreg = {block, ERR_FAILED};
    CallExport("plcshellunregister", &unreg);
    return unreg.PlcShellUnregister;
  }
};

TEST_F(PlcShellIec, CommandsOfAnApplicationRunItsCallbackOncePerRequest) {
  IecBlock block = {s_iecMethods};
  EXPECT_EQ(Register("iec", &block), ERR_OK);
  EXPECT_EQ(Register("iec2", &block), ERR_OK);
  EXPECT_EQ(ShellText("iec"), "iec from IEC");
  EXPECT_EQ(ShellText("iec2"), "iec2 from IEC");
  EXPECT_EQ(s_iecRuns, 2) << "one run per request although the block serves two commands";
  EXPECT_NE(ShellText("?").find("iec help\r\niec help\r\n"), std::string::npos);

  // One call with the block removes both of its commands.
  EXPECT_EQ(Unregister(&block), ERR_OK);
  EXPECT_EQ(ShellText("iec"), "");
  EXPECT_EQ(s_iecRuns, 2);
  EXPECT_EQ(ShellText("getcmdlist").find("iec"), std::string::npos);
  // Differs from PlcShellUnregisterCommand, which answers ERR_OK when there is nothing left to
  // remove.
  EXPECT_EQ(Unregister(&block), ERR_NO_OBJECT) << "registered no more";

  // Starts with ERR_OK, the other way round than elsewhere, so that the expected error must come
  // from the export.
  plcshellregister_struct noName = {nullptr, nullptr, &block, ERR_OK};
  CallExport("plcshellregister", &noName);
  EXPECT_EQ(noName.PlcShellRegister, ERR_PARAMETER);
}

TEST_F(PlcShellIec, SkipAndEndOfOutputDecideThePages) {
  IecBlock block = {s_iecMethods};
  ASSERT_EQ(Register("jump", &block), ERR_OK);
  ASSERT_EQ(Register("cut", &block), ERR_OK);
  // Page 0 covers a skip to where the output already stands, the others a skip over pages that
  // hold no text.
  for (RTS_UI32 pageNumber : {0u, 3u, 7u}) {
    ShellCall call;
    call.command = "jump";
    call.page = pageNumber;
    ShellPage page = ShellSend(call);
    EXPECT_EQ(page.text, "page " + std::to_string(pageNumber));
    EXPECT_EQ(page.tag, PLCSHELL_TAG_LAST_PAGE) << "the output ends on the page it jumped to";
  }
  // Without the end set, page 0 of an output of one and a half pages would
  // have more pages following.
  ShellCall cut;
  cut.command = "cut";
  cut.replySize = 300;
  ShellPage page = ShellSend(cut);
  EXPECT_EQ(page.tag, PLCSHELL_TAG_LAST_PAGE);
  // The page begins with the text from before the end was set and closes with text from after it,
  // so setting the end changes the tag but does not drop later output.
  EXPECT_EQ(page.text.substr(0, 3), "fff");
  EXPECT_EQ(page.text.back(), 'r');
}

// A plain TEST without the fixture, so no runtime is started and the calls meet a shell that is
// not initialised.
TEST(PlcShellWithoutRuntime, RegistrationNeedsTheShell) {
  EXPECT_EQ(PlcShellRegisterCommand("x", "x", OnProbe, PLCSHELL_FLAG_FUNCTION), ERR_NOT_INITIALISED);
  EXPECT_EQ(PlcShellUnregisterCommand(OnProbe), ERR_NOT_INITIALISED);
  EXPECT_EQ(PlcShellAppendText("nowhere", 0), ERR_OK) << "outside a command nothing is written";
  EXPECT_EQ(PlcShellAppendText(nullptr, 0), ERR_PARAMETER);
}

}  // namespace
