/*
 * Compares the written JSON byte for byte with expected text: values of different types inside an
 * envelope, the escaping of strings, and extra members after the envelope. The last test also
 * checks that adding members to a finished body gives the same text as passing them to the
 * builder.
 */
#include "host/wire/json_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orva_host {
namespace {

TEST(JsonText, WritesCompactEnvelopes) {
  // jsoncpp keeps object members sorted by name, so the expected text starts with "big" whatever
  // the order of assignment here.
  Json::Value data(Json::objectValue);
  data["enable_ssh"] = true;
  data["ssh_port"] = 22;
  data["list"] = Json::Value(Json::arrayValue);
  data["list"].append("a\"b\\c\n\x01");
  // 2^40 does not fit 32 bits; all thirteen digits must come out.
  data["big"] = Json::Value(Json::UInt64(1) << 40);
  data["neg"] = -3;
  data["real"] = 1.5;
  data["inf"] = INFINITY;
  EXPECT_EQ(SuccessBody(data),
            "{\"success\":true,\"data\":{\"big\":1099511627776,\"enable_ssh\":true,\"inf\":null,"
            "\"list\":[\"a\\\"b\\\\c\\n\\u0001\"],\"neg\":-3,\"real\":1.5,\"ssh_port\":22}}");
  EXPECT_EQ(SuccessBody(Json::Value()), "{\"success\":true,\"data\":null}");
  EXPECT_EQ(ErrorBody(2402), "{\"success\":false,\"error\":{\"code\":2402}}");
  EXPECT_EQ(ErrorBody(2401, Json::Value("why")),
            "{\"success\":false,\"error\":{\"code\":2401,\"data\":\"why\"}}");
}

TEST(JsonText, EscapesAtEitherEndAndBetweenRuns) {
  const struct {
    const char* text;
    const char* json;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"\"", "\"\\\"\""},
      {"\"start", "\"\\\"start\""},
      {"end\\", "\"end\\\\\""},
      {"a\tb\rc\x7f\x1f", "\"a\\tb\\rc\\u007f\\u001f\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},  // UTF-8 as it is
  };
  for (const auto& c : cases) {
    // AppendJson() appends, so each case needs an empty string of its own.
    std::string out;
    AppendJson(Json::Value(c.text), &out);
    EXPECT_EQ(out, c.json) << c.text;
  }
}

TEST(JsonText, HostMembersFollowTheEnvelopeInTheirOrder) {
  Json::Value members;
  members["restored"] = true;
  members["failed_check"] = "firewall: ssh port 2222 not accepted";
  members["kept"] = false;
  const std::string success = SuccessBody(Json::Value(), members);
  EXPECT_EQ(success,
            "{\"success\":true,\"data\":null,\"failed_check\":\"firewall: ssh port 2222 not "
            "accepted\",\"kept\":false,\"restored\":true}");
  EXPECT_EQ(success, WithMembers(SuccessBody(Json::Value()), members));
  EXPECT_EQ(ErrorBody(2403, Json::Value(), members), WithMembers(ErrorBody(2403), members));
  EXPECT_EQ(ErrorBody(2601, Json::Value("why"), members),
            WithMembers(ErrorBody(2601, Json::Value("why")), members));
  // Two ways of having no extra members, a null value and an empty object, both leave the bare
  // envelope.
  EXPECT_EQ(SuccessBody(Json::Value(1), Json::Value()), "{\"success\":true,\"data\":1}");
  EXPECT_EQ(ErrorBody(1022, Json::Value(), Json::Value(Json::objectValue)),
            "{\"success\":false,\"error\":{\"code\":1022}}");
}

}  // namespace
}  // namespace orva_host
