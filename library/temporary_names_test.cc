/*
 * Checks the recognisers of temporary names against a table of literal names, then against freshly
 * made ones. The table pins the exact shape, so a change of prefix, extension or UUID layout fails
 * here, while the second half shows that each maker's result is accepted by its own recogniser.
 */
#include "library/temporary_names.h"

#include <string>

#include <gtest/gtest.h>

namespace colloquo {
namespace {

// The names the tool gives its temporaries, and what merely resembles them.
TEST(LibraryTemporaryNames, MadeAndRecognisedHereOnly) {
  // `file` is the answer expected of isTemporaryFileName. No row has more than one true, as the
  // kinds must not overlap, and the ".old" row is false throughout because isReplacedName has no
  // column. Near misses include a UUID one digit short, an underscore for a dash and a missing
  // leading dot.
  struct Case {
    const char* name;
    bool file, birth, work_folder, pending;
  } cases[] = {
      {".colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B.tmp", true, false, false, false},
      {".colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B.m4a", true, false, false, false},
      {".colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B.new", false, true, false, false},
      {".colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B.old", false, false, false, false},
      {".colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B.out", false, false, false, true},
      {".colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B.out.tmp", false, false, false, false},
      {".colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B.m4a.bak", false, false, false, false},
      {".colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5.tmp", false, false, false, false},
      {".colloquo-0F8E3C6A_1B2D-4E5F-8A9B-0C1D2E3F4A5B.tmp", false, false, false, false},
      {"colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B.tmp", false, false, false, false},
      {".0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B.m4a", false, false, false, false},
      {".meeting.md.tmp-Ab3dE9", false, false, false, false},
      {"colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5B", false, false, true, false},
      {"colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5", false, false, false, false},
      {"colloquo-0F8E3C6A-1B2D-4E5F-8A9B-0C1D2E3F4A5BX", false, false, false, false},
      {"colloquo-notes", false, false, false, false},
  };
  for (const Case& c : cases) {
    // The name is streamed so that a failure tells which row broke.
    EXPECT_EQ(isTemporaryFileName(c.name), c.file) << c.name;
    EXPECT_EQ(isBirthName(c.name), c.birth) << c.name;
    EXPECT_EQ(isWorkFolderName(c.name), c.work_folder) << c.name;
    EXPECT_EQ(isPendingOutputName(c.name), c.pending) << c.name;
  }
  const std::string made = newTemporaryFileName(TemporaryUse::kSafeWrite);
  EXPECT_TRUE(isTemporaryFileName(made)) << made;
  EXPECT_TRUE(isBirthName(birthNameOf(made))) << made;
  // A replaced name must pass neither test, or a sweep could take the file for a temporary to
  // remove.
  EXPECT_FALSE(isTemporaryFileName(replacedNameOf(made)) || isBirthName(replacedNameOf(made)));
  EXPECT_TRUE(isTemporaryFileName(newTemporaryFileName(TemporaryUse::kExport)));
  EXPECT_TRUE(isPendingOutputName(newTemporaryFileName(TemporaryUse::kPendingOutput)));
  EXPECT_TRUE(isReplacedName(replacedNameOf(made))) << made;
  EXPECT_TRUE(isWorkFolderName(newWorkFolderName()));
}

}  // namespace
}  // namespace colloquo
