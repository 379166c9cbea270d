/*
 * Checks the parser on one text that mixes the accepted forms and on a table of malformed ones.
 * Both tests compare line numbers, so they also prove that skipped lines are counted.
 */
#include "host/config/config_file.h"

#include <gtest/gtest.h>

namespace orva_host {
namespace {

TEST(ConfigFileTest, ReadsSettingsInOrderWithTheirLines) {
  const std::string text =
      "# comment\n"
      "\n"
      "port = 8443\n"
      "  address=0.0.0.0  \r\n"
      "web = \" two words \"\n"
      "state-dir =\n"
      "tls_name = \"\"\n"
      "port = 9000";
  std::vector<ConfigSetting> settings;
  std::string error;
  ASSERT_TRUE(ParseConfigText(text, &settings, &error)) << error;
  ASSERT_EQ(settings.size(), 6u);
  const struct {
    const char* key;
    const char* value;
    size_t line;
  } expected[] = {{"port", "8443", 3},  {"address", "0.0.0.0", 4}, {"web", " two words ", 5},
                  {"state-dir", "", 6}, {"tls_name", "", 7},       {"port", "9000", 8}};
  for (size_t i = 0; i < settings.size(); ++i) {
    EXPECT_EQ(settings[i].key, expected[i].key) << i;
    EXPECT_EQ(settings[i].value, expected[i].value) << i;
    EXPECT_EQ(settings[i].line, expected[i].line) << i;
  }
}

TEST(ConfigFileTest, RefusesMalformedLinesNamingTheFirst) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"port 8443\n", "line 1: expected key = value"},
      {"port = 1\n = 2\n", "line 2: no key before '='"},
      {"# a\nmy port = 1\n", "line 2: bad key \"my port\""},
      {"a.b = 1\n", "line 1: bad key \"a.b\""},
      {"web = \"x\n", "line 1: unterminated quote"},
      {"\n\n\nweb = \"x\" y\nport 1\n", "line 4: text after the closing quote"},
  };
  for (const auto& c : cases) {
    std::vector<ConfigSetting> settings;
    std::string error;
    EXPECT_FALSE(ParseConfigText(c.text, &settings, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
}  // namespace orva_host
