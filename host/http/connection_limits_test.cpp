#include "host/http/connection_limits.h"

#include <gtest/gtest.h>

namespace orva_host {
namespace {

using Admission = ConnectionLimits::Admission;

TEST(ConnectionLimits, OneAddressCannotTakeTheSlotsOfOthers) {
  ConnectionLimits limits(/*max_connections=*/10, /*per_address=*/3, /*reserved=*/4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limits.Admit("a"), Admission::kAdmitted);
  EXPECT_EQ(limits.Admit("a"), Admission::kRefused);
  EXPECT_EQ(limits.Admit("b"), Admission::kAdmitted);
  // One of a's connections logs in: a may open another unauthenticated one.
  limits.Authenticated("a");
  EXPECT_EQ(limits.Admit("a"), Admission::kAdmitted);
  limits.Closed("a", false);
  EXPECT_EQ(limits.Admit("a"), Admission::kAdmitted);
  EXPECT_EQ(limits.open(), 5);
}

TEST(ConnectionLimits, TheReserveAdmitsOnProbationAndTheCapHolds) {
  ConnectionLimits limits(/*max_connections=*/6, /*per_address=*/6, /*reserved=*/2);
  const struct {
    const char* key;
    Admission expected;
  } kSteps[] =
      {
          {"a", Admission::kAdmitted},    {"b", Admission::kAdmitted},
          {"c", Admission::kAdmitted},    {"d", Admission::kAdmitted},
          {"e", Admission::kOnProbation},  // the unauthenticated share is used up
          {"f", Admission::kOnProbation}, {"g", Admission::kRefused},  // the cap
      };
  for (const auto& step : kSteps) EXPECT_EQ(limits.Admit(step.key), step.expected) << step.key;
  // Logins free the share: the next newcomer is admitted plainly again.
  limits.Authenticated("a");
  limits.Authenticated("b");
  limits.Authenticated("e");
  limits.Closed("f", false);
  EXPECT_EQ(limits.Admit("h"), Admission::kAdmitted);
  limits.Closed("a", true);
  EXPECT_EQ(limits.Admit("i"), Admission::kAdmitted);  // c, d, h, i: the share again
  limits.Closed("b", true);
  EXPECT_EQ(limits.Admit("j"), Admission::kOnProbation);
  EXPECT_EQ(limits.open(), 6);
}

}  // namespace
}  // namespace orva_host
