#include "library/preference_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::fileMode;
using testing::readFile;
using testing::writeFile;

std::string xmlPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

const char* kMixedValues =
    "<key>boolTrue</key><true/>\n"
    "<key>boolFalse</key><false/>\n"
    "<key>intOne</key><integer>1</integer>\n"
    "<key>intZero</key><integer>0</integer>\n"
    "<key>intNegative</key><integer>-2</integer>\n"
    "<key>realHalf</key><real>0.5</real>\n"
    "<key>realZero</key><real>0.0</real>\n"
    "<key>yes</key><string>yes</string>\n"
    "<key>True</key><string>True</string>\n"
    "<key>seven</key><string>7</string>\n"
    "<key>zeroText</key><string>0</string>\n"
    "<key>no</key><string>no</string>\n"
    "<key>emptyText</key><string></string>\n"
    "<key>spaced</key><string> yes</string>\n"
    "<key>list</key><array><true/></array>\n"
    "<key>saveDirectory</key><string>~/Recordings/</string>\n";

TEST(LibraryPreferenceStore, ReadsBooleansAsAPreferenceStoreDoes) {
  TempDir dir;
  std::string path = dir / "suite.plist";
  writeFile(path, xmlPlist(kMixedValues));
  auto store = newPlistPreferenceStore(path);
  struct Case {
    const char* key;
    bool value;
  } cases[] = {
      {"boolTrue", true},  {"boolFalse", false}, {"intOne", true},      {"intZero", false},
      {"intNegative", true}, {"realHalf", true}, {"realZero", false},   {"yes", true},
      {"True", true},      {"seven", true},      {"zeroText", false},   {"no", false},
      {"emptyText", false}, {"spaced", false},   {"list", false},       {"absent", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store->boolForKey(c.key), c.value) << c.key;
  EXPECT_EQ(store->stringForKey("saveDirectory"), "~/Recordings/");
  EXPECT_EQ(store->stringForKey("intOne"), std::nullopt);
  EXPECT_EQ(store->stringForKey("absent"), std::nullopt);
}

TEST(LibraryPreferenceStore, MissingFileIsAnEmptyStoreAndWritingCreatesIt) {
  TempDir dir;
  std::string path = dir / "Library/Preferences/suite.plist";
  auto store = newPlistPreferenceStore(path);
  EXPECT_FALSE(store->boolForKey("recordMic"));
  EXPECT_TRUE(store->synchronize()) << "nothing to write";
  EXPECT_FALSE(fs::exists(path));

  store->setBool("recordMic", true);
  EXPECT_TRUE(store->boolForKey("recordMic")) << "visible before synchronize";
  EXPECT_TRUE(store->synchronize());
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_EQ(fileMode(dir / "Library/Preferences"), 0700);
  EXPECT_EQ(readFile(path).substr(0, 8), "bplist00");
  EXPECT_TRUE(newPlistPreferenceStore(path)->boolForKey("recordMic"));
}

TEST(LibraryPreferenceStore, WritingKeepsEveryOtherKeyIncludingLaterOnes) {
  TempDir dir;
  std::string path = dir / "suite.plist";
  writeFile(path, xmlPlist(kMixedValues));
  ::chmod(path.c_str(), 0644);
  auto store = newPlistPreferenceStore(path);
  // The recorder changes its file after this store was opened.
  writeFile(path, xmlPlist(std::string(kMixedValues) + "<key>added</key><string>later</string>\n"));
  store->setBool("remuxAudio", true);
  store->setBool("boolTrue", false);
  ASSERT_TRUE(store->synchronize());
  EXPECT_EQ(fileMode(path), 0600);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"suite.plist"}) << "no temporary file left";

  auto reread = newPlistPreferenceStore(path);
  EXPECT_TRUE(reread->boolForKey("remuxAudio"));
  EXPECT_FALSE(reread->boolForKey("boolTrue"));
  EXPECT_EQ(reread->stringForKey("added"), "later");
  EXPECT_EQ(reread->stringForKey("saveDirectory"), "~/Recordings/");
  EXPECT_TRUE(reread->boolForKey("realHalf"));
  EXPECT_TRUE(reread->boolForKey("intNegative"));
  EXPECT_TRUE(reread->boolForKey("seven"));
}

TEST(LibraryPreferenceStore, UnparsableFileReadsEmptyAndIsNeverOverwritten) {
  const std::string contents[] = {
      "not a property list",
      "bplist00garbage",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><true/></array></plist>",  // not a dictionary
      "",
  };
  for (const auto& text : contents) {
    TempDir dir;
    std::string path = dir / "suite.plist";
    writeFile(path, text);
    auto store = newPlistPreferenceStore(path);
    EXPECT_FALSE(store->boolForKey("recordMic")) << text;
    EXPECT_EQ(store->stringForKey("saveDirectory"), std::nullopt) << text;
    store->setBool("recordMic", true);
    EXPECT_FALSE(store->synchronize()) << text;
    EXPECT_EQ(readFile(path), text) << "left as it was";
  }
}

TEST(LibraryPreferenceStore, FileWhoseValuesWouldNotSurviveAWriteIsNeverOverwritten) {
  // Invalid UTF-8 in a string of the recorder's: the binary form would cut it
  // short at "/Movies/".
  TempDir dir;
  std::string path = dir / "suite.plist";
  const std::string text = xmlPlist("<key>saveDirectory</key><string>/Movies/\xc3\x1f Caf\xc3\xa9</string>\n");
  writeFile(path, text);
  auto store = newPlistPreferenceStore(path);
  store->setBool("recordMic", true);
  EXPECT_FALSE(store->synchronize());
  EXPECT_EQ(readFile(path), text) << "left as it was";
}

}  // namespace
}  // namespace colloquo
