/*
 * Each test fills its own ModuleRegistry with rows of API name, version, method, handler and file
 * name, then checks which rows AddRow() takes and what Find() and ReadSettings() give back. The
 * handlers differ in how a call ends: with a value, an empty success, an error or an exception. A
 * test picks the outcome by the handler it registers. Only the ReadSettings() checks compare what
 * a handler answered; the others look at the rows and their flags.
 */
#include "host/api/module_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace orva_host {
namespace {

void GetOne(ORVA::APIRequest*, ORVA::APIResponse* response) {
  response->SetSuccess(Json::Value(1));
}
void GetTwo(ORVA::APIRequest*, ORVA::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["value"] = 2;
  response->SetSuccess(data);
}
void Fails(ORVA::APIRequest*, ORVA::APIResponse* response) {
  response->SetError(2401, Json::Value());
}
// Throws an int, which a catch of std::exception alone would let through.
void Throws(ORVA::APIRequest*, ORVA::APIResponse*) { throw 1; }
void Set(ORVA::APIRequest*, ORVA::APIResponse* response) { response->SetSuccess(Json::Value()); }

TEST(ModuleRegistry, RefusesMalformedRepeatedAndReservedRows) {
  ModuleRegistry registry;
  EXPECT_TRUE(registry.AddRow("T", 1, "get", GetOne, "t.so"));
  // Same API, version and method as the row above: refused even though the handler differs.
  EXPECT_FALSE(registry.AddRow("T", 1, "get", GetTwo, "t.so"));
  EXPECT_FALSE(registry.AddRow("T", 1, "set", nullptr, "t.so"));
  EXPECT_FALSE(registry.AddRow("", 1, "set", Set, "t.so"));
  EXPECT_FALSE(registry.AddRow(ModuleRegistry::kHostApi, 1, "list", GetOne, "t.so"));
  registry.Finish();
  // A row kept for the empty or the reserved name would show up here as a second entry.
  ASSERT_EQ(registry.List().size(), 1u);
  const ModuleRegistry::Method* found = nullptr;
  EXPECT_EQ(registry.Find(ModuleRegistry::kHostApi, 1, "list", &found),
            ModuleRegistry::Lookup::kNoSuchApi);
}

TEST(ModuleRegistry, OnlyGetAndListAreReads) {
  const struct {
    const char* method;
    bool changes_state;
  } kCases[] = {{"get", false}, {"list", false}, {"set", true}, {"pending", true}, {"Get", true}};
  ModuleRegistry registry;
  // Every row has the same handler, so changes_state can differ by method name alone. "Get" counts
  // as a change because the match is case-sensitive.
  for (const auto& c : kCases) ASSERT_TRUE(registry.AddRow("T", 1, c.method, Set, "t.so"));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    const ModuleRegistry::Method* found = nullptr;
    ASSERT_EQ(registry.Find("T", 1, c.method, &found), ModuleRegistry::Lookup::kFound);
    EXPECT_EQ(found->changes_state, c.changes_state);
  }
}

TEST(ModuleRegistry, OnlyReadsDeclaredNonBlockingNeverBlock) {
  ModuleRegistry registry;
  ASSERT_TRUE(registry.AddRow("Fast", 1, "get", GetOne, "t.so", true));
  ASSERT_TRUE(registry.AddRow("Fast", 1, "set", Set, "t.so", true));
  ASSERT_TRUE(registry.AddRow("Slow", 1, "get", GetOne, "t.so"));
  // Being declared non-blocking is not enough: "set" of "Fast" was added with true and still comes
  // back false, because it changes state.
  const struct {
    const char* api;
    const char* method;
    bool never_blocks;
  } kCases[] = {{"Fast", "get", true}, {"Fast", "set", false}, {"Slow", "get", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.api) + " " + c.method);
    const ModuleRegistry::Method* found = nullptr;
    ASSERT_EQ(registry.Find(c.api, 1, c.method, &found), ModuleRegistry::Lookup::kFound);
    EXPECT_EQ(found->never_blocks, c.never_blocks);
  }
}

TEST(ModuleRegistry, ReadsSettingsWithTheHighestVersionsGet) {
  ModuleRegistry registry;
  ASSERT_TRUE(registry.AddRow("Two", 1, "get", GetOne, "t.so"));
  ASSERT_TRUE(registry.AddRow("Two", 2, "get", GetTwo, "t.so"));
  // Version 3 is the highest but has no "get", so the answer must come from version 2:
  // {"value":2}, not the 1 of version 1.
  ASSERT_TRUE(registry.AddRow("Two", 3, "set", Set, "t.so"));
  ASSERT_TRUE(registry.AddRow("NoGet", 1, "set", Set, "t.so"));
  ASSERT_TRUE(registry.AddRow("Failing", 1, "get", Fails, "t.so"));
  ASSERT_TRUE(registry.AddRow("Throwing", 1, "get", Throws, "t.so"));
  EXPECT_EQ(registry.ReadSettings("Two"), R"j({"value":2})j");
  // No "get", an error, an exception and an unknown API all give the same empty string, so a
  // caller cannot tell them apart.
  EXPECT_EQ(registry.ReadSettings("NoGet"), "");
  EXPECT_EQ(registry.ReadSettings("Failing"), "");
  EXPECT_EQ(registry.ReadSettings("Throwing"), "");
  EXPECT_EQ(registry.ReadSettings("Unknown"), "");
}

}  // namespace
}  // namespace orva_host
