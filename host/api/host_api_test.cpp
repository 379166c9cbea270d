/*
 * Tests the host's API through Find and Call, with real registries and session stores and a
 * recording fake for the change transactions. They check the sorted method list, the flags in the
 * rows, the ending of one user's sessions, and how confirm and revert pass on the id and turn
 * failures into answers. The Call helper joins the returned code and the response body into one
 * string, so that one comparison covers both.
 */
#include "host/api/host_api.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <string>
#include <vector>

#include "host/wire/json_text.h"

namespace orva_host {
namespace {

// Only fills the handler argument of AddRow; no test here runs it.
void Answer(ORVA::APIRequest*, ORVA::APIResponse* response) { response->SetSuccess(Json::Value()); }

// Records what the host's methods asked of the pending change.
class RecordingGate : public ChangeTransactions {
 public:
  // HostApi calls neither ValidWindow nor Apply; they are here to complete the interface.
  bool ValidWindow(int64_t) const override { return true; }
  ChangeResult Apply(const ChangeCall&, int, const std::function<CallAnswer()>&) override {
    return ChangeResult();
  }
  // Confirm succeeds and Revert fails, so the two together take both ways out of ActOnPending.
  bool Confirm(const std::string& id, const ChangeCaller&, Json::Value* data, HostError*) override {
    asked.push_back("confirm " + id);
    *data = Json::Value("confirmed");
    return true;
  }
  bool Revert(const std::string& id, const ChangeCaller&, Json::Value*, HostError* error) override {
    // An empty id is recorded as "revert " with its trailing space.
    asked.push_back("revert " + id);
    *error = kNoPendingChange;
    return false;
  }
  Json::Value Pending() override { return Json::Value("none"); }
  std::vector<std::string> asked;
};

std::string Call(const HostApi& api, const char* method, const Json::Value& params) {
  const HostMethod* row = nullptr;
  EXPECT_EQ(api.Find(1, method, &row), ModuleRegistry::Lookup::kFound) << method;
  // EXPECT_EQ does not stop the helper, so a method that was not found must return before the row
  // is used.
  if (row == nullptr) return std::string();
  HttpResponse res;
  const int32_t code = api.Call(*row, params, ChangeCaller{"admin", "::1"}, &res);
  return std::to_string(code) + " " + res.body();
}

TEST(HostApi, ListsTheModulesRowsAndItsOwnSorted) {
  ModuleRegistry registry;
  // Added in the reverse of their sorted order, so the expected list below holds only if the rows
  // get sorted.
  ASSERT_TRUE(registry.AddRow("ORVA.Zeta", 1, "get", Answer, "z.so"));
  ASSERT_TRUE(registry.AddRow("ORVA.Core.Terminal", 2, "set", Answer, "t.so"));
  registry.Finish();
  const HostApi api(&registry, nullptr);
  const std::string listed = Call(api, "list", Json::Value(Json::objectValue));
  EXPECT_EQ(listed,
            "0 " + SuccessBody([] {
              Json::Value rows(Json::arrayValue);
              for (const auto& [name, method] : std::vector<std::pair<const char*, const char*>>{
                       {"ORVA.Core.Terminal", "set"},
                       {"ORVA.Host", "confirm"},
                       {"ORVA.Host", "end_sessions"},
                       {"ORVA.Host", "list"},
                       {"ORVA.Host", "pending"},
                       {"ORVA.Host", "revert"},
                       {"ORVA.Host", "status"},
                       {"ORVA.Zeta", "get"}}) {
                Json::Value row(Json::objectValue);
                row["api"] = name;
                // Only the terminal's row was added with version 2; the host's rows have kVersion,
                // which is 1.
                row["version"] = std::string(name) == "ORVA.Core.Terminal" ? 2 : 1;
                row["method"] = method;
                rows.append(row);
              }
              return rows;
            }()));
}

TEST(HostApi, EachRowSaysWhetherItChangesStateAndMayBlock) {
  ModuleRegistry registry;
  registry.Finish();
  const HostApi api(&registry, nullptr);
  const struct {
    const char* method;
    bool changes_state;
    bool may_block;
  } kRows[] = {{"list", false, false},
               {"pending", false, false},
               {"confirm", true, true},
               {"revert", true, true},
               {"end_sessions", true, true}};
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.method);
    const HostMethod* row = nullptr;
    ASSERT_EQ(api.Find(1, r.method, &row), ModuleRegistry::Lookup::kFound);
    EXPECT_EQ(row->changes_state, r.changes_state);
    EXPECT_EQ(row->may_block, r.may_block);
  }
  const HostMethod* row = nullptr;
  // The method list exists, but version 2 is refused before the name is looked at. The second name
  // begins like status and must still fail, since whole names are compared.
  EXPECT_EQ(api.Find(2, "list", &row), ModuleRegistry::Lookup::kNoSuchVersion);
  EXPECT_EQ(api.Find(1, "status-of-everything", &row), ModuleRegistry::Lookup::kNoSuchMethod);
}

// An administrator ends every session of one user, and only that user's.
TEST(HostApi, EndSessionsEndsEverySessionOfTheUserNamed) {
  ModuleRegistry registry;
  registry.Finish();
  SessionStore sessions(std::chrono::seconds(600));
  std::string alice1, alice2, bob, csrf;
  // Two sessions of one user and one of another, so the count of 2 below shows that both of
  // alice's ended and bob's was left out.
  ASSERT_TRUE(sessions.Create({"alice", Role::kViewer}, &alice1, &csrf));
  ASSERT_TRUE(sessions.Create({"alice", Role::kViewer}, &alice2, &csrf));
  ASSERT_TRUE(sessions.Create({"bob", Role::kAdministrator}, &bob, &csrf));
  const HostApi api(&registry, nullptr, &sessions);
  const HostMethod* row = nullptr;
  ASSERT_EQ(api.Find(1, "end_sessions", &row), ModuleRegistry::Lookup::kFound);
  Json::Value params(Json::objectValue);
  params["user"] = "alice";
  HttpResponse res;
  EXPECT_EQ(api.Call(*row, params, ChangeCaller(), &res), 0);
  EXPECT_EQ(res.body(), R"({"success":true,"data":{"ended":2}})");
  // A null CSRF pointer checks the session alone.
  EXPECT_EQ(sessions.Validate(alice1, nullptr, nullptr), SessionStore::Check::kUnknown);
  EXPECT_EQ(sessions.Validate(alice2, nullptr, nullptr), SessionStore::Check::kUnknown);
  EXPECT_EQ(sessions.Validate(bob, nullptr, nullptr), SessionStore::Check::kValid);
  // No user, an empty one and a number, each refused before the session store is touched.
  for (const char* bad : {R"({})", R"({"user":""})", R"({"user":7})"}) {
    Json::Value p;
    Json::Reader().parse(bad, p);
    HttpResponse refused;
    EXPECT_EQ(api.Call(*row, p, ChangeCaller(), &refused), kBadRequest) << bad;
  }
}

TEST(HostApi, ActsOnThePendingChangeItIsNamed) {
  ModuleRegistry registry;
  registry.Finish();
  RecordingGate gate;
  const HostApi api(&registry, &gate);
  Json::Value by_id(Json::objectValue);
  by_id["id"] = "c1";
  Json::Value bad_id(Json::objectValue);
  // A number is not converted to text: it is refused with 1007 and the gate never hears of it, as
  // the two entries in asked show.
  bad_id["id"] = 7;
  EXPECT_EQ(Call(api, "pending", by_id), R"(0 {"success":true,"data":"none"})");
  EXPECT_EQ(Call(api, "confirm", by_id), R"(0 {"success":true,"data":"confirmed"})");
  // The gate's own error, kNoPendingChange, comes back as code 1014; only the code and its space
  // are compared.
  EXPECT_EQ(Call(api, "revert", Json::Value(Json::objectValue)).substr(0, 5), "1014 ");
  EXPECT_EQ(Call(api, "confirm", bad_id).substr(0, 5), "1007 ");
  EXPECT_EQ(gate.asked, (std::vector<std::string>{"confirm c1", "revert "}));

  // Without transactions the same 1014 comes from HostApi itself.
  const HostApi without_changes(&registry, nullptr);
  EXPECT_EQ(Call(without_changes, "pending", by_id).substr(0, 5), "1014 ");
  EXPECT_EQ(Call(without_changes, "confirm", by_id).substr(0, 5), "1014 ");
}

}  // namespace
}  // namespace orva_host
