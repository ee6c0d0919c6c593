#include "library/json.h"

#include <string>

#include <gtest/gtest.h>

#include "library/errors.h"

namespace colloquo {
namespace {

TEST(LibraryJson, SerializesPrettySortedWithSlashesUnescaped) {
  Json value = Json::parse(R"({"zeta": [1, {"b": "x/y", "a": null}], "alpha": "~/Movies/a.mov",
                              "empty": {}, "none": []})");
  EXPECT_EQ(serializeJSON(value),
            "{\n"
            "  \"alpha\": \"~/Movies/a.mov\",\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": null,\n"
            "      \"b\": \"x/y\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(LibraryJson, NumbersKeepTheirKindThroughReadAndWrite) {
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {
      {"12", "12"},
      {"12.0", "12.0"},
      {"1.5", "1.5"},
      {"-3", "-3"},
      {"1e3", "1000.0"},
      {"9007199254740993", "9007199254740993"},  // beyond a double's exact integers
      {"18446744073709551615", "18446744073709551615"},
      {"0.1", "0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serializeJSON(parseJSON(c.input, "t")), c.output) << c.input;
  }
}

TEST(LibraryJson, NonAsciiTextIsWrittenAsUtf8AndInvalidBytesReplaced) {
  EXPECT_EQ(serializeJSON(Json("caf\xC3\xA9 \xE6\x97\xA5")), "\"caf\xC3\xA9 \xE6\x97\xA5\"");
  EXPECT_EQ(serializeJSON(Json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(serializeJSON(Json("tab\there \"q\"")), "\"tab\\there \\\"q\\\"\"");
}

TEST(LibraryJson, ParseFailuresNameTheSubjectAndTheParsersReason) {
  struct Case {
    std::string input;
    std::string message;
  } cases[] = {
      {"[1,", "/d/recordings.json: parse error at line 1, column 4: syntax error while parsing "
              "value - unexpected end of input; expected '[', '{', or a literal"},
      {"", "/d/recordings.json: parse error at line 1, column 1: syntax error while parsing "
           "value - unexpected end of input; expected '[', '{', or a literal"},
      {"[1] x", "/d/recordings.json: parse error at line 1, column 5: syntax error while "
                "parsing value - invalid literal; last read: '1] x'; expected end of input"},
      {"[1E400]", "/d/recordings.json: number overflow parsing '1E400'"},
  };
  for (const auto& c : cases) {
    try {
      parseJSON(c.input, "/d/recordings.json");
      ADD_FAILURE() << "no error for " << c.input;
    } catch (const PlatformError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.input;
    }
  }
}

// Nesting is bounded before the parser sees the text: deeper documents are
// unreadable, whatever their size.
TEST(LibraryJson, DeepNestingIsAParseErrorNotACrash) {
  auto nested = [](size_t levels, const std::string& open, const std::string& close) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += open;
    for (size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  EXPECT_NO_THROW(parseJSON(nested(1000, "[", "]"), "s"));
  EXPECT_NO_THROW(parseJSON("[\"" + std::string(5000, '[') + "\\\"{\"]", "s"));  // inside a string
  struct Case {
    std::string input;
    std::string message;
  } cases[] = {
      {nested(1001, "[", "]"),
       "/d/recordings.json: parse error at line 1, column 1001: nesting deeper than 1000 levels"},
      {"[{\"a\":\n" + nested(300000, "{\"b\":", "}").substr(0, 5 * 2000),
       "/d/recordings.json: parse error at line 2, column 4991: nesting deeper than 1000 levels"},
      {nested(300000, "[", "]"),
       "/d/recordings.json: parse error at line 1, column 1001: nesting deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    try {
      parseJSON(c.input, "/d/recordings.json");
      ADD_FAILURE() << "no error for " << c.input.size() << " bytes";
    } catch (const PlatformError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(LibraryJson, ParsesInvalidUtf8AsAnError) {
  EXPECT_THROW(parseJSON("[\"a\xFF\"]", "s"), PlatformError);
}

}  // namespace
}  // namespace colloquo
