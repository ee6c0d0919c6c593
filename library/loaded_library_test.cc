/*
 * Runs LoadedLibrary against the system's own dynamic loader: a library found by its soname must
 * yield a callable function, and a failed open or lookup must throw PlatformError. The full
 * message is compared, so the expected texts depend on the loader's wording.
 */
#include "library/loaded_library.h"

#include <string>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

TEST(LoadedLibrary, FindsFunctionsOfALibraryOpenedBySoname) {
  const LoadedLibrary math = LoadedLibrary::open("libm.so.6");
  EXPECT_EQ(math.name(), "libm.so.6");
  // The type given is the bare function type; function() adds the pointer. It is cast without a
  // check, so it has to match the library's real signature.
  auto* cosine = math.function<double(double)>("cos");
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
}

TEST(LoadedLibrary, FailuresNameTheLibraryAndTheReason) {
  testing::TempDir folder;
  // Long enough to be read as an ELF header, and not one.
  testing::writeFile(folder / "text.so", std::string(256, 'x'));
  const struct {
    std::string name;
    std::string message;
  } kCases[] = {
      {"libcolloquo-nothing.so.1",
       "libcolloquo-nothing.so.1: cannot open shared object file: No such file or directory"},
      {folder / "missing.so",
       folder / "missing.so: cannot open shared object file: No such file or directory"},
      {folder / "text.so", folder / "text.so: invalid ELF header"},
  };
  for (const auto& c : kCases) {
    try {
      LoadedLibrary::open(c.name);
      ADD_FAILURE() << "opened " << c.name;
    } catch (const PlatformError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  // This library does load, so the name in the message below comes from what open() stored, not
  // from the loader's reason.
  const LoadedLibrary math = LoadedLibrary::open("libm.so.6");
  try {
    math.symbol("colloquo_nothing");
    ADD_FAILURE() << "found colloquo_nothing";
  } catch (const PlatformError& e) {
    EXPECT_EQ(std::string(e.what()), "libm.so.6: it has no symbol colloquo_nothing");
  }
}

}  // namespace
}  // namespace colloquo
