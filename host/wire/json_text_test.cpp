#include "host/wire/json_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orva_host {
namespace {

TEST(JsonText, WritesCompactEnvelopes) {
  Json::Value data(Json::objectValue);
  data["enable_ssh"] = true;
  data["ssh_port"] = 22;
  data["list"] = Json::Value(Json::arrayValue);
  data["list"].append("a\"b\\c\n\x01");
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

}  // namespace
}  // namespace orva_host
