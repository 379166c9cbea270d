/*
 * Checks that an audit row survives being written to a label and read back, and that owed rows and
 * pending changes are not mistaken for each other. This matters because both kinds of text are
 * kept in the same place, the label of a snapshot.
 */
#include "host/changes/owed_row.h"

#include <gtest/gtest.h>

#include "host/changes/pending_change.h"

namespace orva_host {
namespace {

TEST(OwedRowTest, LabelRoundTripAndOtherLabels) {
  ORVAAuditRecord row;
  row.kind = "change";
  row.user = "admin";
  row.address = "::1";
  row.api = "ORVA.Core.Terminal";
  row.version = 2;
  row.method = "set";
  row.params = R"({"ssh_port":2222})";
  row.code = 1024;
  row.before = R"({"ssh_port":22})";
  // Still written as a string, since decoding refuses a row that lacks one of its texts.
  row.after = "";
  row.detail = "the outcome could not be recorded";
  row.intent = 41;
  row.outcome = "not recorded: undone";
  ORVAAuditRecord read;
  ASSERT_TRUE(DecodeOwedLabel(EncodeOwedLabel(row), &read));
  EXPECT_EQ(read.kind, row.kind);
  EXPECT_EQ(read.user, row.user);
  EXPECT_EQ(read.address, row.address);
  EXPECT_EQ(read.api, row.api);
  EXPECT_EQ(read.version, 2);
  EXPECT_EQ(read.method, row.method);
  EXPECT_EQ(read.params, row.params);
  EXPECT_EQ(read.code, 1024);
  EXPECT_EQ(read.before, row.before);
  EXPECT_EQ(read.detail, row.detail);
  EXPECT_EQ(read.intent, 41);
  EXPECT_EQ(read.outcome, row.outcome);

  // A pending change's record, an empty label, other text: no row owed.
  PendingChange pending;
  pending.call.api = "ORVA.Core.Terminal";
  pending.call.params = Json::Value(Json::objectValue);
  // These fail at different steps: the pending record has no "owed", 5 is not an object, and the
  // fourth has its three numbers but none of the texts.
  for (const std::string& label :
       {EncodePendingLabel(pending), std::string(), std::string("{\"owed\":5}"),
        std::string("{\"owed\":{\"version\":1,\"code\":0,\"intent\":1}}"), std::string("x")}) {
    EXPECT_FALSE(DecodeOwedLabel(label, &read)) << label;
  }
  // And an owed row is no pending change.
  EXPECT_FALSE(DecodePendingLabel(EncodeOwedLabel(row), &pending));
}

}  // namespace
}  // namespace orva_host
