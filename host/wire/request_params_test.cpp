/*
 * Exercises the parameter decoders from the single value up to several sources in a row. The first
 * tests fix which JSON type a piece of text becomes and compare integers with a strict jsoncpp
 * reader set up here; the next ones pass query strings and JSON bodies through the decoders, both
 * accepted and refused. The last test chains the decoders over one params object and one pair of
 * slots, because a repeated key must be noticed across sources as well as within one.
 */
#include "host/wire/request_params.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

namespace orva_host {
namespace {

// Decodes into a fresh object, so no key carries over between calls. Success is reported through
// `ok`; after a refusal the returned object may hold the parameters decoded before it.
Json::Value Form(const std::string& encoded, bool* ok) {
  Json::Value params(Json::objectValue);
  *ok = DecodeFormParams(encoded, &params);
  return params;
}

TEST(DecodeParamValue, KeepsTheJsonTypeTheCallerMeant) {
  // `is_int` is separate from `type` because a 64-bit integer still has type intValue while
  // isInt() asks for the 32-bit range: 4294967296 is intValue, yet not isInt().
  struct Case {
    const char* text;
    Json::ValueType type;
    bool is_int;
  };
  const Case cases[] = {
      {"true", Json::booleanValue, false},
      {"false", Json::booleanValue, false},
      {"2222", Json::intValue, true},
      {"-5", Json::intValue, true},
      {"null", Json::nullValue, false},
      {"1099511627776", Json::intValue, false},  // 2^40: 64-bit, refused by isInt()
      {"4294967296", Json::intValue, false},
      {"{\"a\":{\"b\":[1,2]}}", Json::objectValue, false},
      {"[1,2]", Json::arrayValue, false},
      {"\"quoted\"", Json::stringValue, false},
      {"abc", Json::stringValue, false},
      {"", Json::stringValue, false},
      {"1 2", Json::stringValue, false},  // trailing garbage
      {"true x", Json::stringValue, false},
      {"{\"a\":1,\"a\":2}", Json::stringValue, false},  // duplicate key
      {"/*c*/1", Json::stringValue, false},             // comments
      {"NaN", Json::stringValue, false},
      {"'x'", Json::stringValue, false},
      {"get", Json::stringValue, false},
      {"nope", Json::stringValue, false},
      {" 7", Json::intValue, true},
  };
  for (const Case& c : cases) {
    const Json::Value value = DecodeParamValue(c.text);
    EXPECT_EQ(value.type(), c.type) << c.text;
    EXPECT_EQ(value.isInt(), c.is_int) << c.text;
  }
  // Text that fails to parse comes back whole, not cut at the point of failure: "1 2" does not
  // turn into "1".
  EXPECT_EQ(DecodeParamValue("abc").asString(), "abc");
  EXPECT_EQ(DecodeParamValue("1 2").asString(), "1 2");
  EXPECT_EQ(DecodeParamValue("1099511627776").asInt64(), int64_t{1} << 40);
}

TEST(DecodeParamValue, IntegersAreWhatTheStrictReaderMakesOfThem) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // A bare number is neither an object nor an array, which a strict root would require.
  builder.settings_["strictRoot"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Values on both sides of the shortcut: up to 18 digits are converted without the reader, while
  // 9223372036854775807 has 19 and goes to the reader, as do "-0", "007" and "1e3". The neighbours
  // of the 32-bit limits show where isInt() changes.
  for (const char* text : {"0",
                           "7",
                           "22",
                           "2222",
                           "-5",
                           "-1",
                           "2147483647",
                           "2147483648",
                           "-2147483648",
                           "-2147483649",
                           "4294967296",
                           "123456789012345678",
                           "-123456789012345678",
                           "999999999999999999",
                           "9223372036854775807",
                           "9223372036854775808",
                           "-9223372036854775808",
                           "18446744073709551616",
                           "-0",
                           "007",
                           "0.5",
                           "1e3",
                           "-",
                           "12a"}) {
    Json::Value expected;
    const std::string_view view(text);
    // What the reader refuses is expected as a string, the same fallback DecodeParamValue() takes.
    if (!reader->parse(view.data(), view.data() + view.size(), &expected, nullptr)) {
      expected = Json::Value(text);
    }
    const Json::Value got = DecodeParamValue(text);
    EXPECT_EQ(got.type(), expected.type()) << text;
    EXPECT_EQ(got, expected) << text;
    EXPECT_EQ(got.isInt(), expected.isInt()) << text;
  }
}

TEST(DecodeParamValue, TooDeepIsAString) {
  // 37 nested arrays against a limit of 32: the reader throws, the parse counts as failed and the
  // text stays a string.
  const std::string deep =
      std::string(kMaxJsonDepth + 5, '[') + std::string(kMaxJsonDepth + 5, ']');
  EXPECT_TRUE(DecodeParamValue(deep).isString());
  const std::string fine = std::string(8, '[') + std::string(8, ']');
  EXPECT_TRUE(DecodeParamValue(fine).isArray());
}

TEST(DecodeFormParams, DecodesPercentPlusAndTypes) {
  bool ok = false;
  // Six keys: "flag" has no '=' and gets an empty string, and the empty piece between the two
  // ampersands after it is skipped. %7B%22k%22%3A1%7D is decoded to {"k":1} first and only then
  // read as JSON.
  const Json::Value params = Form(
      "api=ORVA.Core.Terminal&version=2&enable_ssh=true&name=a+b%20c&flag&&x=%7B%22k%22%3A1%7D",
      &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(params["api"].asString(), "ORVA.Core.Terminal");
  EXPECT_TRUE(params["version"].isInt());
  EXPECT_TRUE(params["enable_ssh"].isBool());
  EXPECT_EQ(params["name"].asString(), "a b c");
  EXPECT_EQ(params["flag"].asString(), "");
  EXPECT_EQ(params["x"]["k"].asInt(), 1);
  EXPECT_EQ(params.size(), 6u);
}

TEST(DecodeFormParams, StopsAtTheEndOfItsView) {
  const std::string target = "a=get&zz=1 HTTP/1.1";
  Json::Value params(Json::objectValue);
  // The first 10 characters are "a=get&zz=1". Reading on would meet the raw space, which is
  // refused.
  ASSERT_TRUE(DecodeFormParams(std::string_view(target).substr(0, 10), &params));
  EXPECT_TRUE(params["zz"].isInt());
  bool ok = false;
  EXPECT_EQ(Form("k=a=b", &ok)["k"].asString(), "a=b");
  EXPECT_TRUE(ok);
}

TEST(DecodeFormParams, RefusesMalformedInput) {
  const char* bad[] = {
      "a=%zz",        // bad escape
      "a=%4",         // cut escape
      "a=1&a=2",      // duplicate
      "=1",           // empty key with a value
      "a=%ff",        // not UTF-8
      "a=%c0%af",     // overlong
      "a=%ed%a0%80",  // surrogate
      "a=%00",        // NUL
      "a=b c",        // raw space
      "a=\xc3\xa9",   // raw non-ASCII is not allowed in a query
  };
  for (const char* encoded : bad) {
    bool ok = true;
    Form(encoded, &ok);
    EXPECT_FALSE(ok) << encoded;
  }
  bool ok = false;
  EXPECT_EQ(Form("a=%C3%A9", &ok)["a"].asString(), "\xc3\xa9");
  EXPECT_TRUE(ok);
}

TEST(DecodeJsonObjectParams, TakesOneStrictObject) {
  Json::Value params(Json::objectValue);
  ASSERT_TRUE(DecodeJsonObjectParams(R"({"version":2,"ssh_port":2222,"x":null})", &params));
  EXPECT_TRUE(params["version"].isInt());
  // A member given as null is still present, so isNull() alone would not tell it from a missing
  // one.
  EXPECT_TRUE(params.isMember("x"));
  EXPECT_TRUE(params["x"].isNull());

  const char* bad[] = {
      "[1]", "2", "", "{\"a\":1} x", "{\"a\":1,\"a\":2}", "{a:1}", "{\"a\":\"\xff\"}"};
  for (const char* body : bad) {
    Json::Value p(Json::objectValue);
    EXPECT_FALSE(DecodeJsonObjectParams(body, &p)) << body;
  }
  // A key also given in the query string.
  Json::Value with_query(Json::objectValue);
  with_query["api"] = "x";
  EXPECT_FALSE(DecodeJsonObjectParams(R"({"api":"y"})", &with_query));
}

TEST(ParamSlots, TakeTheirKeysApartAndRefuseThemTwice) {
  // Decodes the sources in turn, query first, then the optional bodies, where a null pointer means
  // none. They share the slots and `params`, which is how a later source sees the keys of an
  // earlier one.
  const auto decode = [](const char* query, const char* json_body, const char* form_body,
                         ParamSlot(&slots)[2], Json::Value* params) {
    if (!DecodeFormParams(query, params, slots, 2)) return false;
    if (json_body != nullptr && !DecodeJsonObjectParams(json_body, params, slots, 2)) return false;
    return form_body == nullptr || DecodeFormParams(form_body, params, slots, 2);
  };
  {
    ParamSlot slots[2] = {ParamSlot("api"), ParamSlot("version")};
    Json::Value params(Json::objectValue);
    ASSERT_TRUE(decode("api=ORVA.Core.Terminal&ssh_port=22&name=a+b%21", R"({"version":2})",
                       nullptr, slots, &params));
    EXPECT_TRUE(slots[0].given);
    EXPECT_EQ(slots[0].value.asString(), "ORVA.Core.Terminal");
    EXPECT_TRUE(slots[1].given);
    EXPECT_TRUE(slots[1].value.isInt());
    // The slot keys must be missing here; the names come back sorted, not in query order.
    EXPECT_EQ(params.getMemberNames(), (std::vector<std::string>{"name", "ssh_port"}));
    EXPECT_EQ(params["name"].asString(), "a b!");
  }
  {
    ParamSlot slots[2] = {ParamSlot("api"), ParamSlot("version")};
    Json::Value params(Json::objectValue);
    ASSERT_TRUE(decode("x=1", nullptr, nullptr, slots, &params));
    EXPECT_FALSE(slots[0].given);
    EXPECT_FALSE(slots[1].given);
  }
  // Repeats within one source and across two, for slot keys and for "x", which has no slot and is
  // looked up in `params`.
  const struct {
    const char* query;
    const char* json_body;
    const char* form_body;
  } twice[] = {
      {"api=a&api=b", nullptr, nullptr},   {"api=a", R"({"api":"b"})", nullptr},
      {"version=1", nullptr, "version=2"}, {"x=1&x=2", nullptr, nullptr},
      {"x=1", R"({"x":2})", nullptr},
  };
  for (const auto& c : twice) {
    ParamSlot slots[2] = {ParamSlot("api"), ParamSlot("version")};
    Json::Value params(Json::objectValue);
    EXPECT_FALSE(decode(c.query, c.json_body, c.form_body, slots, &params)) << c.query;
  }
}

}  // namespace
}  // namespace orva_host
