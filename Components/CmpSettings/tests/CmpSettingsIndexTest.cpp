// Lookups through the index of a configuration text answer exactly what a
// scan of the text answers: tricky texts, texts made of the characters that
// matter to the format, and texts changed by writes.
#include <random>
#include <string>
#include <vector>

#include "CmpSettingsInternal.h"
#include "SettgTestDevice.h"

namespace {

// Runs the same lookups twice over one opened text, through the index and by scanning, switching
// between the two with SettgFileUseIndex. The scan is the reference, so the tests need no expected
// value per text, only agreement.
class SettgIndex : public SettgDevice {
 protected:
  // The switch lies outside the fixture and outlives it, so it is put back on here.
  ~SettgIndex() override { SettgFileUseIndex(true); }
  std::string Read(const std::string& section, const std::string& key) {
    // A failed lookup becomes "(absent)", which keeps it apart from a key found with an empty
    // value.
    char value[256];
    RTS_I32 size = sizeof value;
    return SettgGetStringValue(section.c_str(), key.c_str(), value, &size, "", 0) == ERR_OK ? value : "(absent)";
  }
  // Every lookup through the index and by scanning; the first difference.
  std::string Compare(const std::vector<std::string>& sections, const std::vector<std::string>& keys) {
    // The lists below give 11 sections by 14 keys, so 154 pairs are looked up twice for each text.
    for (const std::string& section : sections) {
      for (const std::string& key : keys) {
        SettgFileUseIndex(true);
        const std::string indexed = Read(section, key);
        SettgFileUseIndex(false);
        const std::string scanned = Read(section, key);
        // Switched back on before the comparison, so the early return leaves the index on too.
        SettgFileUseIndex(true);
        if (indexed != scanned) return "[" + section + "] " + key + ": index " + indexed + ", scan " + scanned;
      }
    }
    return "";
  }
};

// Case variants, brackets inside names, an empty name, and "A B" and "A2", which would show a
// match by prefix only.
const std::vector<std::string> kSections = {"A", "a", "B", "b", "a[b", "c]d", "c", "", "X", "A B", "A2"};
// Some keys hold "=", a line break or outer blanks; both ways must agree on these as well,
// whatever they answer.
const std::vector<std::string> kKeys = {"k", "K",   "m",  "n",  "k2",  "key with blank", "",
                                        "a", "a=b", "=5", "k ", "[B]", "x\ny",           "\tk"};

TEST_F(SettgIndex, TrickyTextsAnswerAsTheScan) {
  const char* const texts[] = {
      "[A]\nk=1\n[a]\nk=2\n",
      ";[A]\nk=1\n[A]\nk=2\n",
      "  ; [A]\nk=1\n[B]\nm=3\n",
      "x ; y [A]\nk=1\n[B]\nk=2\n",
      "[A]\nk=[B]\nm=1\n[B]\nn=2\n",
      "[A]\rk=1\r\n[B]\rm=2\r",
      "[A]\n  k  =  v  \nk2\t=\t\"q\"\nkey with blank=3\n",
      "[A]\nk=1\nK=2\n",
      "[a[b]\nk=1\n[c]d]\nm=2\n[c]\nn=3\n",
      "[]\nk=1\n=5\n",
      "[A]\na=b=c\n=5\n",
      "[A] ; comment [B]\nk=1\n[A2]\nk=2\n",
      "[A]k=1",
      "[A]\nk=1\n   [B]=5\nm=6\n",
      "[A B]\nk=7\n[A]\n\n\nk=8\n; k=9\n",
      "[X]\nx\ny=3\n[A]\n[B]=1\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Open(text);
    EXPECT_EQ(Compare(kSections, kKeys), "");
    Hook(CH_EXIT_SYSTEM);
  }
}

TEST_F(SettgIndex, TextsOfTheFormatsCharactersAnswerAsTheScan) {
  const std::string alphabet = "[];= \t\r\n\"abAB";
  const std::vector<std::string> sections = {"a", "b", "A", "ab", "", "a b", "b]", "[a"};
  const std::vector<std::string> keys = {"a", "b", "ab", "", "a b", "B"};
  // The fixed seed and the plain modulo, instead of a library distribution, give the same 300
  // texts on every run, so a failure can be repeated.
  std::mt19937 random(20261227);
  for (int n = 0; n < 300; n++) {
    std::string text;
    const size_t length = 1 + random() % 80;
    for (size_t i = 0; i < length; i++) text += alphabet[random() % alphabet.size()];
    SCOPED_TRACE(::testing::PrintToString(text));
    Open(text);
    ASSERT_EQ(Compare(sections, keys), "");
    Hook(CH_EXIT_SYSTEM);
  }
}

TEST_F(SettgIndex, WritesChangeWhatTheIndexAnswers) {
  Open("[CmpSettings]\nIsWriteProtected=0\n[A]\nk=1\n\n[B]\nm=2\n");
  // Looked up before the writes, so an index kept from the old text would show as a stale answer
  // below.
  EXPECT_EQ(Read("A", "k"), "1");
  ASSERT_EQ(SettgSetStringValue("A", "k", "10", 2), ERR_OK);
  ASSERT_EQ(SettgSetStringValue("A", "n", "11", 2), ERR_OK);
  ASSERT_EQ(SettgSetStringValue("C", "p", "12", 2), ERR_OK);
  EXPECT_EQ(Read("A", "k"), "10");
  EXPECT_EQ(Read("A", "n"), "11");
  EXPECT_EQ(Read("C", "p"), "12");
  // Section B follows A, where k grew by a digit, so old positions would miss it.
  EXPECT_EQ(Read("B", "m"), "2");
  ASSERT_EQ(SettgRemoveKey("B", "m"), ERR_OK);
  EXPECT_EQ(Read("B", "m"), "(absent)");
  ASSERT_EQ(SettgRemoveSection("A"), ERR_OK);
  EXPECT_EQ(Read("A", "k"), "(absent)");
  EXPECT_EQ(Compare(kSections, kKeys), "");
  // A text read again from storage is indexed again.
  device_.write(kSettgMainHost, "[A]\nk=20\n");
  RTS_I32 value = 0;
  ASSERT_EQ(SettgGetIntValue("A", "k", &value, 0, 1), ERR_OK);
  EXPECT_EQ(value, 20);
  EXPECT_EQ(Read("C", "p"), "(absent)");
}

}  // namespace
