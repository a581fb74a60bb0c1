// Writing settings: values, new keys and sections in the text, the update
// bracket, the UTF-16 form, removal, and what cannot be written.
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SettgTestDevice.h"

namespace {

using SettgWrite = SettgDevice;

TEST_F(SettgWrite, IntegersInEveryBaseAndTheirReadBack) {
  Open("[S]\nHex=0x10\nDec=17\nNeg=-1\n");
  // The text depends on the base, and the read back only on the text. Base 2 stores 5 as "101",
  // which carries no mark of its base and reads as one hundred and one. Base 16 stores -255 as
  // 2^32 - 255 = 0xFFFFFF01, which reads as -255 again. Bases 8 and 7 give decimal text.
  struct Case {
    const char* key;
    RTS_I32 value;
    RTS_UI32 base;
    const char* text;
    RTS_I32 readBack;
  };
  const Case cases[] = {
      {"Hex", 26, 16, "0x1A", 26}, {"Dec", -255, 10, "-255", -255}, {"Neg", -255, 16, "0xFFFFFF01", -255},
      {"Bin", 5, 2, "101", 101},   {"Oct", 8, 8, "8", 8},           {"Any", 3, 7, "3", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(SettgSetIntValue("S", c.key, c.value, c.base), ERR_OK);
    EXPECT_EQ(Get("S", c.key), c.text);
    RTS_I32 v = 0;
    EXPECT_EQ(SettgGetIntValue("S", c.key, &v, 0, 1), ERR_OK);  // read back from the file
    EXPECT_EQ(v, c.readBack);
  }
  // Changed keys keep their lines, and new keys follow at the end of the section in the order of
  // the calls.
  EXPECT_EQ(device_.read(kSettgMainHost), "[S]\nHex=0x1A\nDec=-255\nNeg=0xFFFFFF01\nBin=101\nOct=8\nAny=3\n");
}

TEST_F(SettgWrite, AnEqualValueIsNotWritten) {
  Open("[S]\nI=0x10\nT=abc\n");
  // Changed behind the runtime's back: a write would replace it.
  device_.write(kSettgMainHost, "[S]\nI=0x10\nT=abc\n; outside\n");
  // Integers are compared as numbers: 0x10 in the file equals 16, so the hex text stays although
  // base 10 would write "16".
  EXPECT_EQ(SettgSetIntValue("S", "I", 16, 10), ERR_OK);
  EXPECT_EQ(SettgSetStringValue("S", "T", "abcdef", 3), ERR_OK);  // at most iLen characters
  EXPECT_EQ(SettgSetStringValue("S", "Absent", "", 0), ERR_OK);   // reads as empty
  EXPECT_EQ(device_.read(kSettgMainHost), "[S]\nI=0x10\nT=abc\n; outside\n");
  EXPECT_EQ(SettgSetIntValue("S", "Zero", 0, 10), ERR_OK);  // an absent key is written, whatever its value
  // The first real write puts out the text held in memory, so the line added from outside
  // disappears.
  EXPECT_EQ(device_.read(kSettgMainHost), "[S]\nI=0x10\nT=abc\nZero=0\n");
}

TEST_F(SettgWrite, LongValuesAreComparedWhole) {
  // The stored value begins with the new one, so a comparison that stopped after 255 characters
  // would find them equal and skip the write. The second half of the test goes the other way, from
  // 255 to 300 characters.
  const std::string stored(300, 'a');
  Open("[S]\nLong=" + stored + "\n");
  const std::string prefix(255, 'a');
  ASSERT_EQ(SettgSetStringValue("S", "Long", prefix.c_str(), (RTS_I32)prefix.size()), ERR_OK);
  EXPECT_EQ(Get("S", "Long"), prefix);
  EXPECT_EQ(device_.read(kSettgMainHost), "[S]\nLong=" + prefix + "\n");
  ASSERT_EQ(SettgSetStringValue("S", "Long", stored.c_str(), (RTS_I32)stored.size()), ERR_OK);
  EXPECT_EQ(device_.read(kSettgMainHost), "[S]\nLong=" + stored + "\n");
}

TEST_F(SettgWrite, NewKeysAndSectionsFindTheirPlace) {
  Open("; head\n[A]\nx = 1 ; note\n\n[B]\r\ny=2\r\n[C]\nz=\"q\"\nv=a[1]\n");
  struct Step {
    const char* section;
    const char* key;
    const char* value;
  };
  // The steps work on one text after another, and the file is compared once after the last step,
  // so their order matters.
  const Step steps[] = {
      {"A", "x", "7"},         // the old value is replaced, the comment stays
      {"A", "new", "n"},       // before the empty line that ends A
      {"b", "y2", "3"},        // end of B's body, before [C]
      {"C", "z", "r"},         // inside the quotes
      {"C", "w", "4"},         // C ends at the '[' of a value: before that line
      {"D", "d", "5"},         // a new section after one empty line
      {"  A", "  lead", "6"},  // blanks before a key would be swallowed by the line start
  };
  // The length 100 is an upper limit; the shorter values end at their terminator.
  for (const Step& s : steps) ASSERT_EQ(SettgSetStringValue(s.section, s.key, s.value, 100), ERR_OK) << s.key;
  // Existing lines keep their own line ends, while the line inserted into B ends with LF alone.
  // The section "  A" keeps its blanks and is therefore a new section beside A, whereas the key "
  // lead" loses them.
  EXPECT_EQ(device_.read(kSettgMainHost),
            "; head\n[A]\nx = 7 ; note\nnew=n\n\n[B]\r\ny=2\r\ny2=3\n[C]\nz=\"r\"\nw=4\nv=a[1]\n\n[D]\nd=5\n\n"
            "[  A]\nlead=6\n");
  EXPECT_EQ(Get("A", "x"), "7");
  // The bracket in the value of v ends the place for new keys but not the section, so both v and w
  // are still found in C.
  EXPECT_EQ(Get("C", "v"), "a[1]");
  EXPECT_EQ(Get("C", "w"), "4");
}

TEST_F(SettgWrite, ABodyWithoutLineEndGetsOne) {
  // Without an added line end the new key would be glued to the old value, as k=1m=2.
  Open("[S]\nk=1");
  ASSERT_EQ(SettgSetStringValue("S", "m", "2", 1), ERR_OK);
  EXPECT_EQ(device_.read(kSettgMainHost), "[S]\nk=1\nm=2\n");
}

// Keys and sections from IEC code or an online client never start lines,
// sections or comments of their own.
TEST_F(SettgWrite, TextsThatWouldBreakTheLinesAreRefused) {
  const std::string original = "[S]\nk=1\n[CmpSettings]\nIsWriteProtected=0\n";
  Open(original);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
    RTS_RESULT result;
  };
  // Two kinds of refusal: control characters (0x7f counts as one) and characters with a meaning in
  // the file format give ERR_UNAVAILABLE, while null arguments and keys that are empty or blank
  // give ERR_PARAMETER.
  const Case cases[] = {
      {"S", "k", "1\n[CmpSettings]\nIsWriteProtected=1", ERR_UNAVAILABLE},
      {"S", "k", "tab\there", ERR_UNAVAILABLE},
      {"S", "k", "del\x7f", ERR_UNAVAILABLE},
      {"S", "a=b", "1", ERR_UNAVAILABLE},
      {"S", "[CmpSettings]", "1", ERR_UNAVAILABLE},
      {"S", "a]", "1", ERR_UNAVAILABLE},
      {"S", ";k", "1", ERR_UNAVAILABLE},
      {"S", "k\nIsWriteProtected", "1", ERR_UNAVAILABLE},
      {"S\n[CmpSettings", "IsWriteProtected", "1", ERR_UNAVAILABLE},
      {"S]", "k", "1", ERR_UNAVAILABLE},
      {"[S", "k", "1", ERR_UNAVAILABLE},
      {";S", "k", "1", ERR_UNAVAILABLE},
      {"S", "", "1", ERR_PARAMETER},
      {"S", "   ", "1", ERR_PARAMETER},
      {nullptr, "k", "1", ERR_PARAMETER},
      {"S", nullptr, "1", ERR_PARAMETER},
      {"S", "k", nullptr, ERR_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section ? c.section : "null") + "/" + (c.key ? c.key : "null"));
    EXPECT_EQ(SettgSetStringValue(c.section, c.key, c.value, 100), c.result);
  }
  // The integer and wide string setters must apply the same checks to key and section as the
  // string setter.
  EXPECT_EQ(SettgSetIntValue("S", "a;b", 1, 10), ERR_UNAVAILABLE);
  const RTS_WCHAR w[] = {'x', 0};
  EXPECT_EQ(SettgSetWStringValue("S\r", "k", w, 1), ERR_UNAVAILABLE);
  // Compared after all the refusals, so a partial write by any one of them would show here.
  EXPECT_EQ(device_.read(kSettgMainHost), original);
  // A section may hold other characters: only its header is bracketed.
  EXPECT_EQ(SettgSetStringValue("S;x", "k", "v", 1), ERR_OK);
  EXPECT_EQ(Get("S;x", "k"), "v");
}

TEST_F(SettgWrite, UpdateBracketDefersWriting) {
  Open("[S]\nk=1\n");
  // The bracket nests: two begins need two ends, and only the outermost end writes.
  EXPECT_EQ(SettgBeginUpdate(), ERR_OK);
  EXPECT_EQ(SettgBeginUpdate(), ERR_OK);
  ASSERT_EQ(SettgSetIntValue("S", "k", 2, 10), ERR_OK);
  ASSERT_EQ(SettgSetIntValue("S", "j", 3, 10), ERR_OK);
  // The value 2 exists in memory alone at this point. A reload on the flag 1 would bring back the
  // 1 of the file and lose it.
  RTS_I32 v = 0;
  EXPECT_EQ(SettgGetIntValue("S", "k", &v, 0, 1), ERR_OK);  // no reload while the bracket is open
  EXPECT_EQ(v, 2);
  // The inner end leaves one bracket open, answers ERR_CALL_AGAIN and does not touch the file.
  EXPECT_EQ(SettgEndUpdate(), ERR_CALL_AGAIN);
  EXPECT_EQ(device_.read(kSettgMainHost), "[S]\nk=1\n");
  EXPECT_EQ(SettgEndUpdate(), ERR_OK);
  EXPECT_EQ(device_.read(kSettgMainHost), "[S]\nk=2\nj=3\n");
  EXPECT_EQ(SettgEndUpdate(), ERR_NOT_INITIALISED);
  EXPECT_EQ(SettgBeginUpdate(), ERR_OK);  // the counter did not go below 0
  EXPECT_EQ(SettgEndUpdate(), ERR_OK);
}

TEST_F(SettgWrite, ReloadReadsTheFilesAgain) {
  Open("[S]\nk=1\n");
  device_.write(kSettgMainHost, "[S]\nk=5\n");
  RTS_I32 v = 0;
  // Without the reload flag the answer comes from memory and stays 1 although the file already
  // says 5.
  EXPECT_EQ(SettgGetIntValue("S", "k", &v, 0, 0), ERR_OK);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(SettgGetIntValue("S", "k", &v, 0, 1), ERR_OK);
  EXPECT_EQ(v, 5);
  std::filesystem::remove(device_.host(kSettgMainHost));
  EXPECT_EQ(SettgGetIntValue("S", "k", &v, 9, 1), ERR_NO_OBJECT);  // a missing main file fails the reload
  EXPECT_EQ(v, 9);
}

TEST_F(SettgWrite, WideStringsAreStoredEscaped) {
  // Each UTF-16 unit is stored as two bytes, the low one first. Bad holds the bytes 00 and d8,
  // which is the unit 0xD800, a high surrogate without its partner.
  Open("[W]\nBad=\\00\\d8\nQuoted=\"A\\00\"\n");
  const RTS_WCHAR letters[] = {'A', 0xE4, 0};
  ASSERT_EQ(SettgSetWStringValue("W", "Letters", letters, 2), ERR_OK);
  // 'A' is 0x0041, so its low byte is written as the letter and its high byte as \00; 0x00E4
  // becomes \e4\00.
  EXPECT_EQ(Get("W", "Letters"), "A\\00\\e4\\00");
  // Characters that end a value or split a section are written in hex.
  const RTS_WCHAR special[] = {' ', ';', '"', '\\', '[', ']', 'z', 0x20AC, 0xD83D, 0xDE00, ' ', 0};
  ASSERT_EQ(SettgSetWStringValue("W", "Special", special, 100), ERR_OK);
  struct Case {
    const char* key;
    RTS_RESULT result;
    std::vector<RTS_WCHAR> value;
  };
  const Case cases[] = {
      {"Letters", ERR_OK, {'A', 0xE4}},
      {"Special", ERR_OK, {' ', ';', '"', '\\', '[', ']', 'z', 0x20AC, 0xD83D, 0xDE00, ' '}},
      {"Quoted", ERR_OK, {'A'}},
      {"Bad", ERR_FAILED, {'d', 'f'}},  // an unpaired surrogate reads as absent
      {"Absent", ERR_FAILED, {'d', 'f'}},
  };
  const RTS_WCHAR def[] = {'d', 'f', 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    RTS_WCHAR value[64];
    // Sizes of wide strings count units, not bytes, and come back without the terminator, which is
    // what the vector below is built from.
    RTS_I32 size = 64;
    EXPECT_EQ(SettgGetWStringValue("W", c.key, value, &size, def, 0), c.result);
    EXPECT_EQ(std::vector<RTS_WCHAR>(value, value + size), c.value);
  }
  RTS_I32 size = 0;
  EXPECT_EQ(SettgGetWStringValue("W", "Special", nullptr, &size, nullptr, 0), ERR_OK);
  // Eleven units and the terminator.
  EXPECT_EQ(size, 12);
  RTS_WCHAR cut[3];
  // Letters has two units, so three are just enough with the terminator. With room for two, one
  // unit and the terminator are delivered, and the size becomes 1.
  size = 3;
  EXPECT_EQ(SettgGetWStringValue("W", "Letters", cut, &size, nullptr, 0), ERR_OK);
  size = 2;
  EXPECT_EQ(SettgGetWStringValue("W", "Letters", cut, &size, nullptr, 0), ERR_BUFFERSIZE);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(cut[0], 'A');
  EXPECT_EQ(cut[1], 0);

  // 0xDC00 is a low surrogate without a high one before it.
  const RTS_WCHAR unpaired[] = {'x', 0xDC00, 0};
  EXPECT_EQ(SettgSetWStringValue("W", "Letters", unpaired, 2), ERR_INVALID_CHARACTER);
  EXPECT_EQ(SettgSetWStringValue("W", "Letters", unpaired, 1), ERR_OK);  // only the first unit counts
  EXPECT_EQ(Get("W", "Letters"), "x\\00");
}

TEST_F(SettgWrite, LongWideStringsAreComparedWhole) {
  Open("[W]\n");
  std::vector<RTS_WCHAR> text(300, 0xE4);
  text.push_back(0);
  ASSERT_EQ(SettgSetWStringValue("W", "Long", text.data(), 300), ERR_OK);
  // The shorter text is a prefix of the stored one and must still count as a change; the reading
  // below uses the reload flag and so checks the file.
  ASSERT_EQ(SettgSetWStringValue("W", "Long", text.data(), 255), ERR_OK);
  RTS_WCHAR value[400];
  RTS_I32 size = 400;
  ASSERT_EQ(SettgGetWStringValue("W", "Long", value, &size, nullptr, 1), ERR_OK);
  EXPECT_EQ(size, 255);
}

TEST_F(SettgWrite, RemovingKeysAndSections) {
  Open("[A]\n  k=1\nj=2\n\n[B]\nb=1\n[C]\nc=1");
  EXPECT_EQ(SettgRemoveKey("A", "k"), ERR_OK);
  EXPECT_EQ(SettgRemoveKey("A", "k"), ERR_NO_OBJECT);
  EXPECT_EQ(SettgRemoveKey("B", "j"), ERR_NO_OBJECT);
  EXPECT_EQ(SettgRemoveKey("C", "c"), ERR_OK);  // the last line, without line end
  // A key is removed from its first character to the end of its line. The two blanks in front of k
  // stay and now stand before j.
  EXPECT_EQ(device_.read(kSettgMainHost), "[A]\n  j=2\n\n[B]\nb=1\n[C]\n");
  EXPECT_EQ(SettgRemoveSection("A"), ERR_OK);
  EXPECT_EQ(SettgRemoveSection("B"), ERR_OK);
  // Removing a section clears its body with the empty lines but leaves the header.
  EXPECT_EQ(device_.read(kSettgMainHost), "[A]\n[B]\n[C]\n");
  EXPECT_EQ(SettgRemoveSection("Nowhere"), ERR_NO_OBJECT);
  EXPECT_EQ(Get("A", "j", ERR_FAILED), "");
}

TEST_F(SettgWrite, WithoutConfigurationEveryWriteAnswersNotInitialised) {
  const RTS_WCHAR empty[] = {0};
  // With a configuration open, an empty value for an absent key is ERR_OK without a write, so this
  // checks that the missing configuration is noticed first.
  EXPECT_EQ(SettgSetStringValue("S", "k", "", 0), ERR_NOT_INITIALISED);
  EXPECT_EQ(SettgSetWStringValue("S", "k", empty, 0), ERR_NOT_INITIALISED);
  EXPECT_EQ(SettgSetIntValue("S", "k", 1, 10), ERR_NOT_INITIALISED);
  EXPECT_EQ(SettgRemoveKey("S", "k"), ERR_NOT_INITIALISED);
  EXPECT_EQ(SettgRemoveSection("S"), ERR_NOT_INITIALISED);
  // A bracket can be opened without a configuration; it is the end, where the writing is due, that
  // fails.
  SettgBeginUpdate();
  EXPECT_EQ(SettgEndUpdate(), ERR_NOT_INITIALISED);
}

TEST_F(SettgWrite, IecExportsPassTheirRecords) {
  Open("[S]\nk=1\n");
  // Result is preset to ERR_FAILED in every record, so an export that forgot to store its result
  // would be noticed.
  settgsetintvalue_struct set{"S", "k", 0x20, 16, ERR_FAILED};
  settgsetintvalue(&set);
  EXPECT_EQ(set.Result, ERR_OK);
  RTS_I32 v = 0;
  settggetintvalue_struct get{"S", "k", &v, 0, 0, ERR_FAILED};
  settggetintvalue(&get);
  EXPECT_EQ(get.Result, ERR_OK);
  EXPECT_EQ(v, 32);
  // The string is set inside a bracket, so its record, the begin and the end are checked together;
  // the getter below then reads the value back with the reload flag.
  settgbeginupdate_struct begin{ERR_FAILED};
  settgbeginupdate(&begin);
  settgsetstringvalue_struct str{"S", "t", "text", 4, ERR_FAILED};
  settgsetstringvalue(&str);
  settgendupdate_struct end{ERR_FAILED};
  settgendupdate(&end);
  EXPECT_EQ(begin.Result, ERR_OK);
  EXPECT_EQ(str.Result, ERR_OK);
  EXPECT_EQ(end.Result, ERR_OK);
  char buffer[8];
  RTS_I32 size = sizeof buffer;
  settggetstringvalue_struct gets{"S", "t", buffer, &size, "", 1, ERR_FAILED};
  settggetstringvalue(&gets);
  EXPECT_EQ(gets.Result, ERR_OK);
  EXPECT_STREQ(buffer, "text");
  settgremovekey_struct remove{"S", "t", ERR_FAILED};
  settgremovekey(&remove);
  EXPECT_EQ(remove.Result, ERR_OK);
  EXPECT_EQ(device_.read(kSettgMainHost), "[S]\nk=0x20\n");
}

}  // namespace
