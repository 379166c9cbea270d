/*
 * Checks that a pending change comes back from its label with the same values, and that text which
 * is incomplete, of the wrong type or not JSON is refused.
 */
#include "host/changes/pending_change.h"

#include <gtest/gtest.h>

namespace orva_host {
namespace {

TEST(PendingChangeTest, LabelRoundTrip) {
  PendingChange change;
  change.id = "change-1";
  change.call.api = "ORVA.Core.Terminal";
  change.call.version = 2;
  change.call.method = "set";
  change.call.params["ssh_port"] = 2222;
  change.call.params["enable_telnet"] = true;
  change.window_seconds = 90;
  change.deadline = 1900000000;
  PendingChange read;
  ASSERT_TRUE(DecodePendingLabel(EncodePendingLabel(change), &read));
  EXPECT_EQ(read.call.api, change.call.api);
  EXPECT_EQ(read.call.version, 2);
  EXPECT_EQ(read.call.method, "set");
  // Json::Value equality includes the type, so a port that came back as the text "2222" would fail
  // here.
  EXPECT_EQ(read.call.params, change.call.params);
  EXPECT_EQ(read.window_seconds, 90);
  EXPECT_EQ(read.deadline, 1900000000);
  EXPECT_EQ(read.id, "");  // the id is the snapshot's name, not in the label
}

TEST(PendingChangeTest, OtherLabelsAreNotPendingChanges) {
  // The last three are each wrong in one place: no deadline, a version given as text, and params
  // given as an array.
  for (const char* label : {
           "",
           "{}",
           "not json",
           R"({"api":"a","version":1,"method":"set","params":{},"window":90})",
           R"({"api":"a","version":"1","method":"set","params":{},"window":90,"deadline":5})",
           R"({"api":"a","version":1,"method":"set","params":[],"window":90,"deadline":5})",
       }) {
    PendingChange read;
    EXPECT_FALSE(DecodePendingLabel(label, &read)) << label;
  }
}

}  // namespace
}  // namespace orva_host
