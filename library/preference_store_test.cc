/*
 * Runs the property-list preference store against real files in temporary folders, to pin down how
 * stored values read as booleans and text, what a save keeps, and when a save is refused. Tests
 * that save set values, call synchronize, and usually open a second store on the file, so that the
 * answers come from disk and not from memory. Refusal tests compare the file's bytes before and
 * after instead. The last test runs many stores at once beside a thread that rewrites the same
 * file through libplist without a lock.
 */
#include "library/preference_store.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::fileMode;
using testing::readFile;
using testing::writeFile;

// `body` goes into the top dictionary unescaped, so it must consist of whole key and value pairs
// already in XML form.
std::string xmlPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

// Holds several kinds of value, with true and false outcomes for numbers and text. The merge test
// reuses it to see that a save carries over entries it did not touch.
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

// Numbers count as true when they are not zero, so -2 and 0.5 pass and 0.0 does not. For text,
// `yes`, `True` and `7` are true, while `no`, `0` and ` yes` are false: a leading space is not
// skipped. An array is false even when it holds a true value. An absent key is false too, so
// boolForKey cannot tell absent from false.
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
  // A number is not turned into text: `intOne` gives nothing, just as an absent key does.
  EXPECT_EQ(store->stringForKey("intOne"), std::nullopt);
  EXPECT_EQ(store->stringForKey("absent"), std::nullopt);
}

// Two folder levels are missing as well as the file, so the first real save has to make them. The
// synchronize without changes comes first, to show that its success does not mean a file exists.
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
  // The first eight bytes are the header of the binary form: saves are binary, although the
  // fixtures are XML.
  EXPECT_EQ(readFile(path).substr(0, 8), "bplist00");
  EXPECT_TRUE(newPlistPreferenceStore(path)->boolForKey("recordMic"));
}

// The store is opened before the file gains `added`, so a save built from the content seen at
// opening would drop that key. The pending keys have to be applied to the file as it stands when
// synchronize runs. One pending key is new and one replaces an existing value, which covers both
// cases.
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
  // The file was 0644 before; a save narrows the mode instead of carrying the old one over.
  EXPECT_EQ(fileMode(path), 0600);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  // Directory order is unspecified and the comparison needs a fixed one; `.` sorts before `s`.
  std::sort(names.begin(), names.end());
  // The lock file stays: removing it would let two writers hold different locks.
  EXPECT_EQ(names, (std::vector<std::string>{".suite.plist.lock", "suite.plist"}))
      << "no temporary file left";

  auto reread = newPlistPreferenceStore(path);
  EXPECT_TRUE(reread->boolForKey("remuxAudio"));
  EXPECT_FALSE(reread->boolForKey("boolTrue"));
  EXPECT_EQ(reread->stringForKey("added"), "later");
  EXPECT_EQ(reread->stringForKey("saveDirectory"), "~/Recordings/");
  // 0.5, -2 and `7` would read as false if the rewrite had dropped them.
  EXPECT_TRUE(reread->boolForKey("realHalf"));
  EXPECT_TRUE(reread->boolForKey("intNegative"));
  EXPECT_TRUE(reread->boolForKey("seven"));
}

// The samples fail in different ways, among them plain text, a binary header without a valid body,
// and a well-formed list with an array on top. Reads fall back to false or nothing, but
// synchronize must report failure: saving as if the file were empty would wipe its contents.
TEST(LibraryPreferenceStore, UnparsableFileReadsEmptyAndIsNeverOverwritten) {
  const std::string contents[] = {
      "not a property list",
      "bplist00garbage",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><true/></array></plist>",  // not a dictionary
      "",
  };
  for (const auto& text : contents) {
    // A new folder for each sample keeps files left by one round from affecting the next.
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
  // 0xC3 opens a two-byte sequence, but 0x1F is no continuation byte (those run from 0x80 to
  // 0xBF), so the text breaks right after `/Movies/`. The later 0xC3 0xA9 is valid: one bad place
  // is enough to refuse the save.
  const std::string text = xmlPlist("<key>saveDirectory</key><string>/Movies/\xc3\x1f Caf\xc3\xa9</string>\n");
  writeFile(path, text);
  auto store = newPlistPreferenceStore(path);
  store->setBool("recordMic", true);
  EXPECT_FALSE(store->synchronize());
  EXPECT_EQ(readFile(path), text) << "left as it was";
}

// A linked preference file is updated where it lives; the link stays.
TEST(LibraryPreferenceStore, SymbolicLinkIsWrittenThrough) {
  TempDir dir;
  fs::create_directories(dir / "real");
  writeFile(dir / "real/suite.plist", xmlPlist("<key>kept</key><true/>\n"));
  fs::create_symlink(dir / "real/suite.plist", dir / "suite.plist");
  auto store = newPlistPreferenceStore(dir / "suite.plist");
  store->setBool("remuxAudio", true);
  ASSERT_TRUE(store->synchronize());
  EXPECT_TRUE(fs::is_symlink(dir / "suite.plist"));
  // Reading by the real path shows that the link's target changed, and `kept` that its old content
  // was merged.
  auto reread = newPlistPreferenceStore(dir / "real/suite.plist");
  EXPECT_TRUE(reread->boolForKey("remuxAudio"));
  EXPECT_TRUE(reread->boolForKey("kept"));
}

// A binary property list whose top dictionary holds "k" = `levels` arrays
// nested in each other.
std::string deepBinaryPlist(uint32_t levels) {
  // Objects are numbered in the order their offsets are pushed: 0 is the dictionary, 1 the key,
  // and array i is object 2 + i, referring to object 3 + i inside it. With `levels` 3 the arrays
  // are objects 2, 3 and 4, and 4 is empty. `levels` must be at least 1, or the dictionary would
  // refer to an object that does not exist.
  std::string bytes = "bplist00";
  std::vector<uint32_t> offsets;
  auto ref = [&](uint32_t value) {
    // Highest byte first, as the format requires; four bytes match both widths declared in the
    // trailer.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
  };
  offsets.push_back(bytes.size());
  bytes += '\xD1';  // dictionary of one: key object 1, value object 2
  ref(1);
  ref(2);
  offsets.push_back(bytes.size());
  // 0x51 marks ASCII text of length one. The hex escape ends there because `k` is not a hex digit.
  bytes += "\x51k";
  for (uint32_t i = 0; i < levels; ++i) {
    offsets.push_back(bytes.size());
    if (i + 1 < levels) {
      bytes += '\xA1';
      ref(3 + i);
    } else {
      // The low four bits of an array marker are its length: 0xA1 holds one reference, 0xA0 none,
      // which ends the chain.
      bytes += '\xA0';
    }
  }
  // The offset table starts where the objects end. With one level the dictionary is at 8, the key
  // at 17, the array at 19 and the table at 20.
  uint64_t table = bytes.size();
  for (uint32_t offset : offsets) ref(offset);
  std::string trailer(6, '\0');
  trailer += '\x04';  // offset width
  trailer += '\x04';  // reference width
  auto big64 = [&](uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) trailer.push_back(static_cast<char>(value >> shift));
  };
  // Object count, number of the root object and table position, eight bytes each, bring the
  // trailer to its fixed 32 bytes.
  big64(offsets.size());
  big64(0);
  big64(table);
  return bytes + trailer;
}

// Deeply nested preference files are unreadable: read as empty, never
// replaced, and never handed to the recursive reader (or its free).
TEST(LibraryPreferenceStore, DeepNestingIsUnreadable) {
  TempDir dir;
  std::string shallow = dir / "shallow.plist";
  // 500 levels must still load and save, while 600 below must not. Without this case, a store that
  // refused all nesting would pass.
  writeFile(shallow, deepBinaryPlist(500));
  auto readable = newPlistPreferenceStore(shallow);
  readable->setBool("remuxAudio", true);
  EXPECT_TRUE(readable->synchronize());

  std::string deep_xml = "<key>k</key>";
  for (int i = 0; i < 200000; ++i) deep_xml += "<array>";
  for (int i = 0; i < 200000; ++i) deep_xml += "</array>";
  // `on` stands before the nesting, so a reader that kept what it had parsed before giving up
  // would return true.
  const std::string deep[] = {xmlPlist("<key>on</key><true/>" + deep_xml),
                              deepBinaryPlist(200000), deepBinaryPlist(600)};
  for (const std::string& bytes : deep) {
    std::string path = dir / "deep.plist";
    writeFile(path, bytes);
    auto store = newPlistPreferenceStore(path);
    EXPECT_FALSE(store->boolForKey("on"));
    store->setBool("remuxAudio", true);
    EXPECT_FALSE(store->synchronize());
    EXPECT_EQ(readFile(path), bytes) << "an unreadable file is never replaced";
  }
}

// The recorder saving its preferences as an application does: read, add a
// key, write a new file and rename it over the old one, with no lock.
void recorderAddsKey(const std::string& path, const std::string& key) {
  std::string bytes = readFile(path);
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) root = plist_new_dict();
  // The dictionary takes ownership of the new node, so freeing `root` frees it too.
  plist_dict_set_item(root, key.c_str(), plist_new_bool(1));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  writeFile(path + ".saving", std::string(xml, length));
  plist_to_xml_free(xml);
  plist_free(root);
  // The rename swaps in the whole file at once, so readers see old or new content, not half of it.
  // Whatever another writer saved since the read above is lost.
  fs::rename(path + ".saving", path);
}

// Runs of interview-mode at once, while the recorder keeps saving: every
// key the recorder wrote survives, and without the recorder every run's key
// is there.
TEST(LibraryPreferenceStore, ParallelWritersLoseNoKey) {
  constexpr int kWriters = 20;
  for (bool with_recorder : {false, true}) {
    TempDir dir;
    const std::string path = dir / "suite.plist";
    writeFile(path, xmlPlist("<key>saveDirectory</key><string>~/Recordings/</string>\n"));
    std::atomic<bool> writers_done{false};
    std::atomic<int> recorder_keys{0};
    std::thread recorder([&] {
      // Goes on until the writers are done and at least 20 keys are saved, so the two sides
      // overlap even if one is quick. Without the recorder the thread ends at once and the count
      // stays 0.
      while (with_recorder && (!writers_done || recorder_keys < 20)) {
        recorderAddsKey(path, "recorder" + std::to_string(recorder_keys.load()));
        // Counted after the rename, so the count covers keys that did reach the file.
        ++recorder_keys;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        auto store = newPlistPreferenceStore(path);
        store->setBool("run" + std::to_string(i), true);
        if (store->synchronize()) ++written;
      });
    }
    for (std::thread& writer : writers) writer.join();
    // Set before joining the recorder, whose loop waits for it; the other order would hang.
    writers_done = true;
    recorder.join();

    auto result = newPlistPreferenceStore(path);
    EXPECT_EQ(result->stringForKey("saveDirectory"), "~/Recordings/");
    for (int i = 0; i < recorder_keys; ++i)
      EXPECT_TRUE(result->boolForKey("recorder" + std::to_string(i))) << "recorder key " << i;
    // The recorder takes no lock and can rename an older copy over a run's key, so the runs' keys
    // are checked only without it.
    if (!with_recorder) {
      EXPECT_EQ(written, kWriters);
      for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(result->boolForKey("run" + std::to_string(i)));
    }
  }
}

}  // namespace
}  // namespace colloquo
