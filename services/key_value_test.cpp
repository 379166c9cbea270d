/*
 * Checks parsing, error reporting and editing of key="value" text on strings alone.
 */
#include "services/key_value.h"

#include <gtest/gtest.h>

namespace orva {
namespace {

TEST(KeyValueTest, ParsesAssignmentsCommentsAndEscapes) {
  KeyValues kv;
  size_t bad = 0;
  // The input mixes a "\r\n" line end, leading blanks, both escapes, an empty value and a last
  // line without a line end.
  ASSERT_TRUE(
      ParseKeyValues("# comment\n\nsupportssh=\"yes\"\r\n  quoted=\"a \\\"b\\\" "
                     "\\\\c\"\nempty=\"\"\nx=\"1\"\nx=\"2\"",
                     &kv, &bad));
  EXPECT_EQ(kv.at("supportssh"), "yes");
  EXPECT_EQ(kv.at("quoted"), "a \"b\" \\c");
  EXPECT_EQ(kv.at("empty"), "");
  EXPECT_EQ(kv.at("x"), "2");  // a later assignment wins
}

TEST(KeyValueTest, ReportsTheFirstMalformedLineAndKeepsTheRest) {
  const struct {
    const char* line;
  } kMalformed[] = {
      {"novalue"},       {"key=unquoted"}, {"key=\"open"},         {"key=\"v\" trailing"},
      {"bad key=\"v\""}, {"=\"v\""},       {"key=\"bad\\escape\""}};
  for (const auto& c : kMalformed) {
    KeyValues kv;
    size_t bad = 0;
    EXPECT_FALSE(ParseKeyValues(std::string("good=\"1\"\n") + c.line + "\n", &kv, &bad)) << c.line;
    EXPECT_EQ(bad, 2u) << c.line;
    EXPECT_EQ(kv.at("good"), "1") << c.line;
  }
}

TEST(KeyValueTest, SetKeyValueReplacesFirstDropsLaterAndKeepsOtherLines) {
  // The quote in the new value must come out escaped in the file text.
  EXPECT_EQ(SetKeyValue("# c\na=\"1\"\nb=\"2\"\na=\"3\"\n", "a", "x\"y"),
            "# c\na=\"x\\\"y\"\nb=\"2\"\n");
  EXPECT_EQ(SetKeyValue("# c\nb=\"2\"", "a", "1"), "# c\nb=\"2\"\na=\"1\"\n");
}

}  // namespace
}  // namespace orva
