/*
 * Checks engine selection and the program search against temporary home folders holding tiny
 * scripts and dummy weights. The fixture points the locations, PATH and the model variables at its
 * own home; the table test then builds a new home for each case and redirects the same locations
 * and environment to it. Selection runs through select, which collects standard error so that
 * warnings can be compared in full, and selectError turns a CLIError into its message. The scripts
 * are never run: they only have to exist with the right permissions.
 */
#include "transcribe/engine.h"

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "library/errors.h"
#include "testutil/scoped_env.h"

namespace colloquo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::writeExecutable;
using testing::writeFile;

// A fake home with a bin folder on PATH and the models folder; nothing else
// on PATH, so the machine's own programs never interfere.
class TranscribeEngineTest : public ::testing::Test {
 protected:
  // The model variables are cleared so that values from the shell that started the tests cannot
  // supply weights.
  TranscribeEngineTest() {
    locations_.homeDirectory = home_.path();
    locations_.dataDirectory = home_.path() + "/Library/Application Support/Colloquo";
    locations_.currentDirectory = home_.path();
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(models());
    env_.set("PATH", bin());
    env_.unset("COLLOQUO_MLX_MODEL");
    env_.unset("COLLOQUO_WHISPER_MODEL");
  }

  std::string bin() const { return home_ / "bin"; }
  // Built from locations_, so it follows a test that changes dataDirectory, while bin() stays with
  // the fixture's own home.
  std::string models() const { return locations_.dataDirectory + "/models"; }
  void install(const std::string& name) { writeExecutable(bin() + "/" + name, "#!/bin/sh\nexit 0\n"); }

  // selectEngine with standard error captured; the cases name the choice as
  // the user types it.
  Engine select(const std::string& choice, std::string* warnings) {
    // Every word other than "apple" and "whisper" selects automatic, so a misspelt choice in a
    // test would run as "auto" without complaint.
    const EngineChoice request = choice == "apple"     ? EngineChoice::apple
                                 : choice == "whisper" ? EngineChoice::whisper
                                                       : EngineChoice::automatic;
    ::testing::internal::CaptureStderr();
    // Capturing has to end on both paths: googletest allows one capture of standard error at a
    // time, so one left open would break the next call. The warnings are stored before the
    // exception travels on, which lets selectError's callers check them too.
    try {
      Engine engine = selectEngine(locations_, request);
      *warnings = ::testing::internal::GetCapturedStderr();
      return engine;
    } catch (...) {
      *warnings = ::testing::internal::GetCapturedStderr();
      throw;
    }
  }

  // The placeholder result makes a missing exception show up as a plain text mismatch. Exceptions
  // of other types pass through and fail the test.
  std::string selectError(const std::string& choice, std::string* warnings) {
    try {
      select(choice, warnings);
    } catch (const CLIError& error) {
      return error.message();
    }
    return "(no error)";
  }

  TempDir home_;
  Locations locations_;
  ScopedEnv env_;
};

// Compared for exact equality, so the final line feed is part of the expectation. When both
// engines are skipped, the two texts are joined in the order of the engine table.
const char* const kMLXWarning =
    "mlx_whisper found but COLLOQUO_MLX_MODEL is unset or missing; using Apple on-device "
    "recognition.\n";
const char* const kCLIWarning =
    "whisper-cli found but COLLOQUO_WHISPER_MODEL is unset or missing; using Apple on-device "
    "recognition.\n";

// Both programs are installed without weights, a setup in which automatic selection would warn
// twice. The empty warnings show that this choice returns before looking at any Whisper engine.
TEST_F(TranscribeEngineTest, AppleSearchesNothing) {
  install("mlx_whisper");
  install("whisper-cli");
  std::string warnings;
  Engine engine = select("apple", &warnings);
  EXPECT_EQ(engine.name, "apple");
  EXPECT_FALSE(engine.executable);
  EXPECT_FALSE(engine.model);
  EXPECT_EQ(warnings, "");
}

// One row describes a home folder, the request and the outcome. A non-empty error makes the case
// expect an exception, and engine and model are then not looked at.
struct SelectionCase {
  const char* label;
  std::vector<std::string> installed;       // executables in bin
  std::vector<std::string> modelFiles;      // names in the models folder
  std::string mlxVariable;                  // relative to home; "" = unset
  std::string whisperVariable;              // relative to home; "" = unset
  // A trailing slash asks for a folder, anything else for a file. Entries must not be empty,
  // because the loop reads their last character.
  std::vector<std::string> existing;        // extra files/folders under home
  std::string choice;
  std::string engine;                       // expected name, or "" for an error
  std::string model;                        // expected model, relative to home
  std::string warnings;
  std::string error;
};

TEST_F(TranscribeEngineTest, SelectionTable) {
  // Relative like the other paths in the table, since each case's home is not known until the loop
  // creates it.
  const std::string kModels = "Library/Application Support/Colloquo/models/";
  const std::vector<SelectionCase> cases = {
      {"nothing installed, auto", {}, {}, "", "", {}, "auto", "apple", "", "", ""},
      {"nothing installed, whisper", {}, {}, "", "", {}, "whisper", "", "", "",
       "No usable mlx_whisper or whisper-cli found. Use --engine apple; no installation is "
       "required."},
      {"mlx without model, whisper-cli with ggml-base", {"mlx_whisper", "whisper-cli"},
       {"ggml-base.bin"}, "", "", {}, "auto", "whisper-cli", kModels + "ggml-base.bin",
       kMLXWarning, ""},
      {"both without models, auto", {"mlx_whisper", "whisper-cli"}, {}, "", "", {}, "auto",
       "apple", "", std::string(kMLXWarning) + kCLIWarning, ""},
      {"whisper stops at mlx without model", {"mlx_whisper", "whisper-cli"}, {"ggml-base.bin"},
       "", "", {}, "whisper", "", "", "",
       "mlx_whisper is installed; set COLLOQUO_MLX_MODEL to existing local model weights. No "
       "model is downloaded automatically."},
      {"whisper-cli without model, whisper", {"whisper-cli"}, {}, "", "", {}, "whisper", "", "",
       "",
       "whisper-cli is installed; set COLLOQUO_WHISPER_MODEL to existing local model weights. "
       "No model is downloaded automatically."},
      {"mlx with its model folder", {"mlx_whisper", "whisper-cli"}, {"ggml-base.bin"},
       "mlx-model", "", {"mlx-model/"}, "whisper", "mlx_whisper", "mlx-model", "", ""},
      {"mlx variable pointing at nothing", {"mlx_whisper"}, {}, "missing", "", {}, "auto",
       "apple", "", kMLXWarning, ""},
      {"medium preferred over small", {"whisper-cli"}, {"ggml-small.bin", "ggml-medium.bin"}, "",
       "", {}, "auto", "whisper-cli", kModels + "ggml-medium.bin", "", ""},
      {"large-v3-turbo preferred over all", {"whisper-cli"},
       {"ggml-tiny.bin", "ggml-large-v3-turbo.bin", "ggml-base.bin"}, "", "", {}, "auto",
       "whisper-cli", kModels + "ggml-large-v3-turbo.bin", "", ""},
      {"any .bin file", {"whisper-cli"}, {"custom.bin"}, "", "", {}, "auto", "whisper-cli",
       kModels + "custom.bin", "", ""},
      {"known names before other .bin files", {"whisper-cli"}, {"aaa.bin", "ggml-tiny.bin"}, "",
       "", {}, "auto", "whisper-cli", kModels + "ggml-tiny.bin", "", ""},
      {"other .bin files by name", {"whisper-cli"}, {"zeta.bin", "alpha.bin", "notes.txt"}, "",
       "", {}, "auto", "whisper-cli", kModels + "alpha.bin", "", ""},
      {"extension is case-sensitive", {"whisper-cli"}, {"custom.BIN", "model.bin.txt"}, "", "",
       {}, "auto", "apple", "", kCLIWarning, ""},
      {"variable wins over the models folder", {"whisper-cli"}, {"ggml-base.bin"}, "",
       "weights/my model.bin", {"weights/my model.bin"}, "auto", "whisper-cli",
       "weights/my model.bin", "", ""},
      {"variable pointing at nothing falls back to the folder", {"whisper-cli"},
       {"ggml-small.bin"}, "", "weights/none.bin", {}, "whisper", "whisper-cli",
       kModels + "ggml-small.bin", "", ""},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Programs and weights of the previous case would change the result, so each case starts from
    // an empty home.
    TempDir home;
    locations_.homeDirectory = home.path();
    locations_.dataDirectory = home.path() + "/Library/Application Support/Colloquo";
    std::filesystem::create_directories(home / "bin");
    std::filesystem::create_directories(locations_.dataDirectory + "/models");
    env_.set("PATH", home / "bin");
    for (const std::string& name : c.installed) writeExecutable(home / ("bin/" + name), "#!/bin/sh\n");
    for (const std::string& name : c.modelFiles) writeFile(home / (kModels + name), "weights");
    for (const std::string& path : c.existing) {
      if (path.back() == '/') {
        std::filesystem::create_directories(home / path);
      } else {
        // A nested entry such as "weights/my model.bin" needs its parent folder before the file
        // can be written.
        std::filesystem::create_directories(std::filesystem::path(home / path).parent_path());
        writeFile(home / path, "weights");
      }
    }
    // The environment outlives a single case, so both variables are set or cleared every time;
    // otherwise a value from an earlier row would leak into this one. A name like "missing" gives
    // a variable that is set but leads nowhere, which is a different case from an unset one.
    if (c.mlxVariable.empty()) env_.unset("COLLOQUO_MLX_MODEL");
    else env_.set("COLLOQUO_MLX_MODEL", home / c.mlxVariable);
    if (c.whisperVariable.empty()) env_.unset("COLLOQUO_WHISPER_MODEL");
    else env_.set("COLLOQUO_WHISPER_MODEL", home / c.whisperVariable);

    std::string warnings;
    // Warnings are compared here as well: a request for whisper that fails must not have printed
    // any line first.
    if (!c.error.empty()) {
      EXPECT_EQ(selectError(c.choice, &warnings), c.error);
      EXPECT_EQ(warnings, c.warnings);
      continue;
    }
    Engine engine = select(c.choice, &warnings);
    EXPECT_EQ(engine.name, c.engine);
    EXPECT_EQ(warnings, c.warnings);
    if (c.engine == "apple") {
      EXPECT_FALSE(engine.executable);
      EXPECT_FALSE(engine.model);
    } else {
      // The executable is expected under the row's engine name, so this also proves that name and
      // program belong to the same table row.
      EXPECT_EQ(engine.executable.value_or("(none)"), home / ("bin/" + c.engine));
      EXPECT_EQ(engine.model.value_or("(none)"), home / c.model);
    }
  }
}

TEST_F(TranscribeEngineTest, ModelVariableAcceptsTildeAndFileURL) {
  install("whisper-cli");
  writeFile(home_ / "model.bin", "weights");
  std::string warnings;
  // HOME and homeDirectory both name the test's folder, so "~" leads there whichever of the two
  // the expansion reads.
  env_.set("HOME", home_.path());
  for (const std::string& value : {std::string("~/model.bin"), "file://" + home_.path() + "/model.bin"}) {
    env_.set("COLLOQUO_WHISPER_MODEL", value);
    Engine engine = select("whisper", &warnings);
    EXPECT_EQ(engine.model.value_or("(none)"), home_ / "model.bin") << value;
  }
}

// The steps build on each other. The copy in ~/.local/bin stays in place throughout, so each later
// hit also shows that PATH goes before the fixed folders.
TEST_F(TranscribeEngineTest, FindExecutableSearchOrder) {
  std::string warnings;
  // PATH unset or empty: only the fixed folders, ~/.local/bin among them.
  std::filesystem::create_directories(home_ / ".local/bin");
  writeExecutable(home_ / ".local/bin/whisper-cli", "#!/bin/sh\n");
  env_.unset("PATH");
  EXPECT_EQ(findExecutable(locations_, "whisper-cli").value_or("(none)"), home_ / ".local/bin/whisper-cli")
      << "PATH unset";
  env_.set("PATH", "");
  EXPECT_EQ(findExecutable(locations_, "whisper-cli").value_or("(none)"), home_ / ".local/bin/whisper-cli")
      << "PATH empty";

  // PATH comes first; empty entries are dropped, relative ones are taken
  // against the current directory.
  std::filesystem::create_directories(home_ / "rel/tools");
  writeExecutable(home_ / "rel/tools/whisper-cli", "#!/bin/sh\n");
  // Splits into two empty entries, rel/tools and the bin folder. The empty ones vanish and
  // rel/tools is joined to currentDirectory, which is the fixture's home.
  env_.set("PATH", "::rel/tools:" + bin());
  EXPECT_EQ(findExecutable(locations_, "whisper-cli").value_or("(none)"),
            home_ / "rel/tools/whisper-cli")
      << "relative entry";

  // Not executable, or not a regular file: skipped.
  std::filesystem::create_directories(home_ / "a");
  // A folder bearing the program's name: it normally has the execute bit, so only the regular-file
  // check turns it away.
  std::filesystem::create_directories(home_ / "b/whisper-cli");
  writeFile(home_ / "a/whisper-cli", "#!/bin/sh\n");
  ::chmod((home_ / "a/whisper-cli").c_str(), 0644);
  // Installed only now, so that the relative-entry step above could not have found this copy.
  install("whisper-cli");
  env_.set("PATH", home_ / "a" + ":" + home_ / "b" + ":" + bin());
  EXPECT_EQ(findExecutable(locations_, "whisper-cli").value_or("(none)"), bin() + "/whisper-cli")
      << "non-executable and directory skipped";

  // A symbolic link to an executable counts.
  std::filesystem::create_directories(home_ / "links");
  std::filesystem::create_symlink(bin() + "/whisper-cli", home_ / "links/whisper-cli");
  env_.set("PATH", home_ / "links");
  // The link's own path is expected, not its target: the search returns the joined path without
  // resolving it.
  EXPECT_EQ(findExecutable(locations_, "whisper-cli").value_or("(none)"),
            home_ / "links/whisper-cli")
      << "symlink";

  EXPECT_FALSE(findExecutable(locations_, "no-such-engine-here"));
}

}  // namespace
}  // namespace colloquo
