/*
 * Runs the index reader against real files in a temporary home: reading and validating
 * recordings.json, converting dates both ways, and choosing a recording's date. Each test gets its
 * own fixture, so the index is absent until the test writes it. Dates are held in seconds from
 * 2001-01-01 UTC, which is why clock readings and file times are shifted by
 * kReferenceDateUnixTime. A fake container reader supplies embedded dates, so no real media is
 * needed.
 */
#include "library/index_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "library/cache_layout.h"
#include "library/errors.h"
#include "library/locations.h"
#include "testutil/test_util.h"

namespace colloquo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

class LibraryIndexReader : public ::testing::Test {
 protected:
  LibraryIndexReader() : locations_(makeLocations(home_.path())) {
    fs::create_directories(locations_.dataDirectory);
  }
  void writeIndex(const std::string& text) { writeFile(locations_.indexFileURL, text); }

  // Declared before locations_, which is built from its path: members are initialised in the order
  // of declaration.
  TempDir home_;
  Locations locations_;
};

TEST_F(LibraryIndexReader, MissingOrEmptyIndexHasNoEntries) {
  // Nothing has written the index yet, so this first read meets a missing file.
  EXPECT_TRUE(readRecordingIndex(locations_).empty());
  writeIndex("[]");
  EXPECT_TRUE(readRecordingIndex(locations_).empty());
}

TEST_F(LibraryIndexReader, EntriesComeInFileOrder) {
  // The empty object counts as an entry: the reader asks only that each element be an object, not
  // that it have an id.
  writeIndex(R"([{"id": "b", "extra": [1, 2.5]}, {"id": "a"}, {}])");
  std::vector<Json> entries = readRecordingIndex(locations_);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], Json::parse(R"({"id": "b", "extra": [1, 2.5]})"));
  EXPECT_EQ(entries[1], Json::parse(R"({"id": "a"})"));
  EXPECT_EQ(entries[2], Json::object());
}

TEST_F(LibraryIndexReader, RefusesAnythingButAnArrayOfObjects) {
  // One bad element refuses the whole file, even after a good one, as in the third text.
  for (const char* text : {"{}", "[1]", R"([{"id": "a"}, "b"])", "[[]]", "[null]", "\"text\"", "7"}) {
    writeIndex(text);
    try {
      readRecordingIndex(locations_);
      ADD_FAILURE() << "accepted " << text;
    } catch (const CLIError& error) {
      EXPECT_EQ(error.message(), "recordings.json must be a JSON array; it has been left unchanged.") << text;
    }
    EXPECT_EQ(testing::readFile(locations_.indexFileURL), text) << "left unchanged";
  }
}

TEST_F(LibraryIndexReader, PassesReadAndParseErrorsUp) {
  // The text stops after 11 characters, so the parser reports the end of input at column 12.
  writeIndex(R"([{"id": "a")");
  try {
    readRecordingIndex(locations_);
    ADD_FAILURE() << "truncated file accepted";
  } catch (const PlatformError& error) {
    EXPECT_EQ(std::string(error.what()),
              locations_.indexFileURL +
                  ": parse error at line 1, column 12: syntax error while parsing object - "
                  "unexpected end of input; expected '}'");
  }
  // A folder in the index's place passes the existence check and fails only in readFileBytes.
  fs::remove(locations_.indexFileURL);
  fs::create_directory(locations_.indexFileURL);
  try {
    readRecordingIndex(locations_);
    ADD_FAILURE() << "directory read as index";
  } catch (const PlatformError& error) {
    EXPECT_EQ(std::string(error.what()), locations_.indexFileURL + ": Is a directory");
  }
}

TEST_F(LibraryIndexReader, ParseCreatedAtAcceptsNumbersAndInternetDates) {
  // 978307200 seconds are 11323 days, the span from 1970 to 2001: counted from 2001 they end in
  // 2032, and the negative lands on 1970-01-01. Offsets are subtracted, so 10:30 at +02:00 and
  // 01:00 at -07:30 are both 08:30 UTC.
  struct Case {
    const char* json;
    const char* formatted;  // nullptr: no date
  } cases[] = {
      {"0", "2001-01-01T00:00:00Z"},
      {"978307200", "2032-01-02T00:00:00Z"},  // not Unix time
      {"-978307200", "1970-01-01T00:00:00Z"},
      {"86399.75", "2001-01-01T23:59:59Z"},
      {"\"2024-05-01T08:30:00Z\"", "2024-05-01T08:30:00Z"},
      {"\"2024-05-01T10:30:00+02:00\"", "2024-05-01T08:30:00Z"},
      {"\"2024-05-01T01:00:00-07:30\"", "2024-05-01T08:30:00Z"},
      {"\"2024-05-01T08:30:00.250Z\"", "2024-05-01T08:30:00Z"},
      {"\"2024-02-29T23:59:59.999999+00:00\"", "2024-02-29T23:59:59Z"},
      {"\"2000-01-01T00:00:00Z\"", "2000-01-01T00:00:00Z"},
      {"\"2024-05-01\"", nullptr},
      {"\"2024-05-01 08:30:00\"", nullptr},
      {"\"2024-05-01T08:30:00\"", nullptr},  // no zone
      {"\"2024-05-01T08:30Z\"", nullptr},
      {"\"2024-05-01T08:30:00+0200\"", nullptr},
      {"\"2024-05-01T08:30:00.Z\"", nullptr},
      {"\"2024-05-01T08:30:00z\"", nullptr},
      {"\"2023-02-29T00:00:00Z\"", nullptr},
      {"\"2024-13-01T00:00:00Z\"", nullptr},
      {"\"2024-05-01T24:00:00Z\"", nullptr},
      {"\"2024-05-01T08:30:00Z \"", nullptr},
      {"\"\"", nullptr},
      {"null", nullptr},
      {"true", nullptr},
      {"[0]", nullptr},
      {"{\"s\": 0}", nullptr},
  };
  for (const auto& c : cases) {
    Json value = Json::parse(c.json);
    std::optional<double> date = parseCreatedAt(&value);
    if (c.formatted == nullptr) {
      EXPECT_FALSE(date.has_value()) << c.json;
    } else {
      // The "(none)" text turns a wrongly refused date into a readable mismatch instead of a read
      // from an empty optional.
      EXPECT_EQ(date ? formatISO8601(*date) : "(none)", c.formatted) << c.json;
    }
  }
  EXPECT_FALSE(parseCreatedAt(nullptr).has_value()) << "absent key";
  // formatISO8601 drops fractions, so these values are compared as numbers. Midnight at +01:00 is
  // 23:00 UTC the day before, hence -3600.
  Json fraction = "2001-01-01T00:00:00.250Z";
  EXPECT_DOUBLE_EQ(parseCreatedAt(&fraction).value(), 0.25);
  Json offset = "2001-01-01T00:00:00+01:00";
  EXPECT_DOUBLE_EQ(parseCreatedAt(&offset).value(), -3600);
}

TEST_F(LibraryIndexReader, FormatsWholeSecondsInUtc) {
  // Fractions go down to the earlier second, so -0.5 falls in the previous year, not at midnight.
  // Values out of range stop at the first second of year 1 or the last of year 9999, and NaN takes
  // the lower end.
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {kDistantPast, "0001-01-01T00:00:00Z"},
      {-0.5, "2000-12-31T23:59:59Z"},
      {0.999, "2001-01-01T00:00:00Z"},
      {7.6e8, "2025-01-31T07:06:40Z"},
      {-1e20, "0001-01-01T00:00:00Z"},
      {1e20, "9999-12-31T23:59:59Z"},
      {std::numeric_limits<double>::quiet_NaN(), "0001-01-01T00:00:00Z"},
      {std::numeric_limits<double>::infinity(), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatISO8601(c.seconds), c.text) << c.seconds;
}

TEST_F(LibraryIndexReader, RecordingFromIndexEntryFillsIdDateAndRow) {
  std::string movie = home_ / "r.mov";
  writeFile(movie, "m");
  // An empty string is still text and is kept as the id; the number 42 is not, so that id comes
  // from the path. The entry's filePath plays no part: the url is the location passed in.
  struct Case {
    std::string entry;
    std::string id;
  } cases[] = {
      {R"({"id": "ABC", "createdAt": 10})", "ABC"},
      {R"({"id": "", "createdAt": 10})", ""},
      {R"({"id": 42, "createdAt": 10})", pathRecordingId(movie)},
      {R"({"createdAt": 10, "filePath": "~/r.mov"})", pathRecordingId(movie)},
  };
  for (const auto& c : cases) {
    Json entry = Json::parse(c.entry);
    Recording recording = recordingFromIndexEntry(movie, entry, EmbeddedDateReader());
    EXPECT_EQ(recording.id, c.id) << c.entry;
    EXPECT_EQ(recording.url, movie) << c.entry;
    EXPECT_EQ(recording.created, 10) << c.entry;
    EXPECT_EQ(recording.row, entry) << c.entry;
  }
}

TEST_F(LibraryIndexReader, CreationDateFallsBackToTheFileThenTheDistantPast) {
  std::string movie = home_ / "r.mov";
  writeFile(movie, "m");
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
               kReferenceDateUnixTime;
  // "soon" parses to no date and counts like an absent key; with an empty reader the file's own
  // times come next.
  Recording from_file = recordingFromIndexEntry(movie, Json::parse(R"({"createdAt": "soon"})"),
                                                EmbeddedDateReader());
  EXPECT_NEAR(from_file.created, now, 120) << "the file was made just now";

  Recording missing =
      recordingFromIndexEntry(home_ / "gone.mov", Json::object(), EmbeddedDateReader());
  EXPECT_EQ(missing.created, kDistantPast);
  EXPECT_EQ(missing.id, pathRecordingId(home_ / "gone.mov"));
  EXPECT_EQ(missing.row, Json::object());
}

}  // namespace

// A copy renews a file's birth time; the date the container holds, else the
// earlier of birth and modification time, survives it. The index's own date
// is never replaced.
TEST_F(LibraryIndexReader, FilesWithoutAnIndexDateAreDatedByWhatSurvivesACopy) {
  const std::string copied = home_ / "copied.m4a";
  writeFile(copied, "m");
  // cp -p, rsync -t, a restore: the modification time of the original.
  const double modified = 800000000;  // 2026-05-09T06:13:20Z
  struct timespec times[2];
  // utimensat counts from 1970, so the value is shifted back. Only the access and modification
  // times move; the birth time stays the moment of creation.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(modified + kReferenceDateUnixTime);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, copied.c_str(), times, 0), 0);

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
      kReferenceDateUnixTime;
  // 2024-05-06 begins 8526 days after the reference date: 8526 * 86400 + 25689 (07:08:09) =
  // 736672089. The refused dates fail for different reasons: two do not parse, two lie before 1990
  // (the first by one second), and one is later than now.
  const struct {
    const char* label;
    std::optional<std::string> embedded;  // what the container holds
    double expected;
  } kCases[] = {
      {"no container date", std::nullopt, modified},
      {"container date", "2024-05-06T07:08:09.000000Z", 736672089},
      {"container date with an offset", "2024-05-06T09:08:09+02:00", 736672089},
      {"malformed", "2024-13-06T07:08:09Z", modified},
      {"not a date", "yesterday", modified},
      {"before 1990", "1989-12-31T23:59:59Z", modified},
      {"a header left at zero", "1904-01-01T00:00:00.000000Z", modified},
      {"in the future", "2999-01-01T00:00:00Z", modified},
  };
  for (const auto& c : kCases) {
    EmbeddedDateReader reader = [&](const std::string& path) -> std::optional<std::string> {
      EXPECT_EQ(path, copied) << c.label;
      return c.embedded;
    };
    EXPECT_EQ(recordedDate(copied, reader), c.expected) << c.label;
    EXPECT_EQ(recordingFromIndexEntry(copied, Json::object(), reader).created, c.expected)
        << c.label;
    // The recorder's own createdAt stays whatever the file holds.
    EXPECT_EQ(recordingFromIndexEntry(copied, Json::parse(R"({"createdAt": 10})"), reader).created,
              10)
        << c.label;
  }
  // A file made just now, whose birth and modification times are both now.
  const std::string fresh = home_ / "fresh.m4a";
  // Written after `now` was taken, so the two differ slightly; the tolerance of 120 seconds covers
  // that.
  writeFile(fresh, "m");
  EXPECT_NEAR(recordedDate(fresh, EmbeddedDateReader()), now, 120);
}

}  // namespace colloquo
