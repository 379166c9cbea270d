/*
 * Checks what an audit row holds: which parameter values stay readable, and which settings are
 * recorded around a call. The recorder is given ReadSetting as its source of settings and a
 * RecordingTrail that collects rows in memory. The calls under test are lambdas that change
 * g_setting, so a row's before and after texts show when the recorder read the setting relative to
 * the call.
 */
#include "host/changes/audit_trail.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "host/changes/change_audit_recorder.h"

namespace orva_host {
namespace {

// A parse failure is reported with the text but does not stop the test, which goes on with
// whatever value is there.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) << text;
  return value;
}

// Only the documented settings keep their values; a secret under any other
// name (api_key, pwd, pin, auth), nested values and other APIs' parameters
// are hidden.
TEST(AuditParamsText, KeepsOnlyDocumentedSettingsInClear) {
  // Expected texts list members by name, since Json::Value keeps objects sorted, whatever the
  // order of the input. A listed name is not enough: ssh_port is hidden when it holds an object or
  // an array, and also under ORVA.Other, an API that has no list of its own.
  const struct {
    const char* api;
    const char* params;
    const char* recorded;
  } kCases[] = {
      {"ORVA.Core.Terminal", R"j({"ssh_port":2222,"enable_telnet":true})j",
       R"j({"enable_telnet":true,"ssh_port":2222})j"},
      {"ORVA.Core.Terminal", R"j({"enable_ssh":false,"ssh_hw_acc_cipher_only":true})j",
       R"j({"enable_ssh":false,"ssh_hw_acc_cipher_only":true})j"},
      {"ORVA.Core.Terminal", R"j({"password":"hunter2"})j", R"j({"password":"(hidden)"})j"},
      {"ORVA.Core.Terminal", R"j({"api_key":"k","pwd":"p","pin":"1234","auth":"a"})j",
       R"j({"api_key":"(hidden)","auth":"(hidden)","pin":"(hidden)","pwd":"(hidden)"})j"},
      {"ORVA.Core.Terminal", R"j({"ssh_port":{"password":"y"}})j",
       R"j({"ssh_port":"(hidden)"})j"},
      {"ORVA.Core.Terminal", R"j({"ssh_port":[1,"hunter2"]})j", R"j({"ssh_port":"(hidden)"})j"},
      {"ORVA.Host", R"j({"id":"change-1","token":"t"})j",
       R"j({"id":"change-1","token":"(hidden)"})j"},
      {"ORVA.Other", R"j({"ssh_port":22,"value":5})j",
       R"j({"ssh_port":"(hidden)","value":"(hidden)"})j"},
      {"ORVA.Core.Terminal", "{}", "{}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(AuditParamsText(c.api, ParseJson(c.params)), c.recorded);
  }
}

// Keeps rows in the order they were recorded, so tests can find a call's row by its index.
class RecordingTrail : public AuditTrail {
 public:
  void Record(const ORVAAuditRecord& record) override { rows.push_back(record); }
  std::vector<ORVAAuditRecord> rows;
};

// One API's setting, as its "get" would answer it; an API of another name
// has no "get".
int g_setting = 1;
// Reads g_setting at the moment of the call, so the same API answers differently before and after
// a change. For other names the empty string stands for having no settings to record.
std::string ReadSetting(const std::string& api) {
  if (api != "ORVA.Core.Terminal" && api != "Test.Setting") return std::string();
  return "{\"value\":" + std::to_string(g_setting) + "}";
}

TEST(ChangeAuditRecorder, RecordsWhoWhatTheCodeAndTheSettingsAroundTheCall) {
  RecordingTrail trail;
  ChangeAuditRecorder audit(ReadSetting, &trail);
  const AuditedCall call{"alice", "::1", "ORVA.Core.Terminal", 2, "set", ""};

  // g_setting outlives a test, so a test that expects certain settings sets it first.
  g_setting = 1;
  // The lambda moves the setting from 1 to 5, so the row can show 1 before and 5 after only if the
  // recorder reads once on each side of the call.
  audit.Run(call, ParseJson(R"j({"ssh_port":5,"password":"p"})j"), [] {
    g_setting = 5;
    return 0;
  });
  // Fails without touching the setting: the row is still written, with the returned code and the
  // same settings, 5, on both sides.
  audit.Run(call, ParseJson(R"j({"ssh_port":-1})j"), [] { return 2402; });
  // Takes no lambda, as a refused call never runs; the code and the reason are passed in instead.
  audit.Refused(call, ParseJson(R"j({"ssh_port":7})j"), 1020, "role may not change settings");

  ASSERT_EQ(trail.rows.size(), 3u);
  const ORVAAuditRecord& changed = trail.rows[0];
  EXPECT_EQ(changed.kind, "change");
  EXPECT_EQ(changed.user, "alice");
  EXPECT_EQ(changed.address, "::1");
  EXPECT_EQ(changed.api, "ORVA.Core.Terminal");
  EXPECT_EQ(changed.version, 2);
  EXPECT_EQ(changed.method, "set");
  // The recorder filters parameters by the called API's list, so the password is hidden while
  // ssh_port stays readable.
  EXPECT_EQ(changed.params, R"j({"password":"(hidden)","ssh_port":5})j");
  EXPECT_EQ(changed.code, 0);
  EXPECT_EQ(changed.before, R"j({"value":1})j");
  EXPECT_EQ(changed.after, R"j({"value":5})j");
  EXPECT_EQ(trail.rows[1].code, 2402);
  EXPECT_EQ(trail.rows[1].before, trail.rows[1].after);
  // A refused call is a refusal: pruned with the refused logins, never in
  // place of a change.
  const ORVAAuditRecord& refused = trail.rows[2];
  EXPECT_EQ(refused.kind, "refused");
  EXPECT_EQ(refused.method, "set");
  EXPECT_EQ(refused.code, 1020);
  EXPECT_EQ(refused.detail, "role may not change settings");
  EXPECT_EQ(refused.before, "");
  EXPECT_EQ(refused.after, "");
  EXPECT_EQ(refused.params, R"j({"ssh_port":7})j");
}

TEST(ChangeAuditRecorder, AnApiWithoutGetRecordsNoSettingsAndNoTrailRecordsNothing) {
  RecordingTrail trail;
  bool called = false;
  // ReadSetting knows no Test.NoGet, yet the call must run and still leave a row.
  ChangeAuditRecorder(ReadSetting, &trail)
      .Run({"bob", "127.0.0.1", "Test.NoGet", 1, "set", ""}, Json::Value(Json::objectValue), [&called] {
        called = true;
        return 0;
      });
  EXPECT_TRUE(called);
  ASSERT_EQ(trail.rows.size(), 1u);
  EXPECT_EQ(trail.rows[0].before, "");
  EXPECT_EQ(trail.rows[0].after, "");

  // Reset, or the first run's true would satisfy the last check even if the second call never ran.
  called = false;
  // A null trail turns off the recording only; the call itself still has to happen.
  ChangeAuditRecorder(ReadSetting, nullptr)
      .Run({"bob", "127.0.0.1", "Test.NoGet", 1, "set", ""}, Json::Value(Json::objectValue), [&called] {
        called = true;
        return 0;
      });
  EXPECT_TRUE(called);
}

// Keeping or undoing a pending change is a row of "ORVA.Host" that carries
// the settings of the changed API around it.
TEST(ChangeAuditRecorder, KeepsAndUndosCarryTheSettingsOfTheChangedApi) {
  RecordingTrail trail;
  ChangeAuditRecorder audit(ReadSetting, &trail);

  g_setting = 5;
  // The row is filed under ORVA.Host, for which ReadSetting has no answer. The settings 5 and 1
  // can therefore only come from the API named in the last field, Test.Setting.
  audit.Run({"alice", "::1", "ORVA.Host", 1, "revert", "Test.Setting"},
            ParseJson(R"j({"id":"change-1","change":{"value":5}})j"), [] {
              // Plays the undo: the pending value 5 goes back to 1 while the recorder is between
              // its two reads.
              g_setting = 1;
              return 0;
            });
  ASSERT_EQ(trail.rows.size(), 1u);
  const ORVAAuditRecord& undone = trail.rows[0];
  EXPECT_EQ(undone.api, "ORVA.Host");
  EXPECT_EQ(undone.method, "revert");
  EXPECT_EQ(undone.before, R"j({"value":5})j");
  EXPECT_EQ(undone.after, R"j({"value":1})j");
}

}  // namespace
}  // namespace orva_host
