/*
 * Tests the module's API table and the entry functions behind it, linked directly and run over the
 * fake platform. The table tests check the rows, the ending row and the stable address. The entry
 * tests call a row's handler and recognise its operation and version by the calls it makes. The
 * exception tests make a parameter read throw at a chosen moment and check that the exception
 * leaves the handler without an answer. The fake's call log and scripts are shared state, so each
 * fixture resets them before a test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/orva_api.h"
#include "tests/fake/fake_platform.h"

extern "C" const APITableEntry* GetAPITable(void);
// Without braces, extern "C" makes this a declaration and not a second array. The bound of 5
// counts the ending row as well.
extern "C" const APITableEntry gTable[5];

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ModuleTableTest : public ::testing::Test {
 protected:
  void SetUp() override { orva_fake::Reset(); }
};

// The table carries no row count, so a reader depends on the last row to know where to stop.
TEST_F(ModuleTableTest, FourRowsInOrderThenTheAllZeroRow) {
  const APITableEntry* table = GetAPITable();
  ASSERT_EQ(table, gTable);
  struct Row {
    int32_t version;
    std::string method;
  };
  std::vector<Row> rows;
  // Stops only at a row whose four fields are all zero. A row that is merely half empty enters the
  // loop and fails the checks on its name or handler.
  for (const APITableEntry* row = table; row->api != nullptr || row->version != 0 ||
                                         row->method != nullptr || row->handler != nullptr;
       ++row) {
    ASSERT_STREQ(row->api, "ORVA.Core.Terminal");
    ASSERT_NE(row->handler, nullptr);
    rows.push_back({row->version, row->method});
  }
  // Fatal on purpose: the lines below index rows 0 to 3, which must exist.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].version, 1);
  EXPECT_EQ(rows[0].method, "get");
  EXPECT_EQ(rows[1].version, 1);
  EXPECT_EQ(rows[1].method, "set");
  EXPECT_EQ(rows[2].version, 2);
  EXPECT_EQ(rows[2].method, "get");
  EXPECT_EQ(rows[3].version, 2);
  EXPECT_EQ(rows[3].method, "set");
  // Four distinct entry functions.
  std::vector<APIHandler> handlers = {table[0].handler, table[1].handler, table[2].handler,
                                      table[3].handler};
  // std::unique drops only equal neighbours, so sorting comes first to bring a repeated handler
  // next to its twin. An unchanged end then means that no two are equal.
  std::sort(handlers.begin(), handlers.end());
  EXPECT_EQ(std::unique(handlers.begin(), handlers.end()), handlers.end());
}

TEST_F(ModuleTableTest, EveryCallReturnsTheSameAddress) { EXPECT_EQ(GetAPITable(), GetAPITable()); }

// What each entry's handler asks of the request and the platform shows the
// operation and version it runs: "get" reads no parameter and version 2
// reads the SSH daemon configuration; "set" validates the version-2
// parameters only in version 2.
struct EntryCase {
  // Index into gTable, 0 to 3; the ending row has no handler to call.
  int row;
  std::vector<std::string> request_and_platform_calls;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << "row " << c.row; }

class ModuleEntryTest : public ::testing::TestWithParam<EntryCase> {
 protected:
  void SetUp() override { orva_fake::Reset(); }
};

// The request carries no parameters, so "set" has nothing to switch and still answers success.
// What differs between the rows is which questions they ask on the way.
TEST_P(ModuleEntryTest, ReachesItsOwnOperationAndVersion) {
  const EntryCase& c = GetParam();
  ORVA::APIRequest request;
  ORVA::APIResponse response;
  GetAPITable()[c.row].handler(&request, &response);

  std::vector<std::string> calls;
  for (const std::string& call : orva_fake::CallLog()) {
    // rfind() from position 0 is a prefix test. It drops the answer itself and the construction
    // and destruction of the configuration reader, while OrvaConf::Def stays in the list because
    // its name does not start with either prefix.
    if (call.rfind("APIResponse::", 0) != 0 && call.rfind("OrvaConf::OrvaConf", 0) != 0 &&
        call.rfind("OrvaConf::~OrvaConf", 0) != 0) {
      calls.push_back(call);
    }
  }
  EXPECT_EQ(calls, c.request_and_platform_calls);
  EXPECT_EQ(response.AnswerCount(), 1);
  EXPECT_TRUE(response.Succeeded());
}

// Rows 0 and 2 differ only in the SSH configuration read. Rows 1 and 3 differ in that read and in
// the two extra HasParam questions of version 2. In both "set" rows the HasParam calls come before
// the first platform call, which shows that validation runs first.
INSTANTIATE_TEST_SUITE_P(
    Rows, ModuleEntryTest,
    ::testing::Values(
        EntryCase{0, {R"(OLIBServiceIsEnabled("ssh-shell"))", "ORVAServiceStatusGet(4)"}},
        EntryCase{
            1,
            {R"(APIRequest::HasParam("enable_ssh"))", R"(APIRequest::HasParam("enable_telnet"))",
             R"(OLIBServiceIsEnabled("ssh-shell"))", "ORVAServiceStatusGet(4)",
             R"(APIRequest::GetParam("enable_ssh", null))",
             R"(APIRequest::GetParam("enable_telnet", null))",
             R"(OrvaConf::Def("supportssh", ""))"}},
        EntryCase{2,
                  {R"(OLIBServiceIsEnabled("ssh-shell"))", "ORVAServiceStatusGet(4)",
                   "ORVAServiceSSHConfGet({0, 0, 0})"}},
        EntryCase{
            3,
            {R"(APIRequest::HasParam("enable_ssh"))", R"(APIRequest::HasParam("enable_telnet"))",
             R"(APIRequest::HasParam("ssh_port"))",
             R"(APIRequest::HasParam("ssh_hw_acc_cipher_only"))",
             R"(OLIBServiceIsEnabled("ssh-shell"))", "ORVAServiceStatusGet(4)",
             R"(APIRequest::GetParam("enable_ssh", null))",
             R"(APIRequest::GetParam("enable_telnet", null))", R"(OrvaConf::Def("supportssh", ""))",
             "ORVAServiceSSHConfGet({0, 0, 0})"}}),
    [](const ::testing::TestParamInfo<EntryCase>& info) {
      // Builds names such as "getV1" for row 0 and "setV2" for row 3, which are unique because no
      // two rows share both method and version.
      return std::string(gTable[info.param.row].method) + "V" +
             std::to_string(gTable[info.param.row].version);
    });

// An exception from the request or the JSON library leaves the entry
// function as it was thrown, with no answer given; the frames unwind on the
// way, so the system-configuration reader of "set" is destroyed too.
class ScriptedFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ModuleExceptionTest : public ::testing::Test {
 protected:
  void SetUp() override { orva_fake::Reset(); }
};

// "enable_ssh" is read without trouble and the read of "enable_telnet" throws, still within
// validation, so no platform call has been made.
TEST_F(ModuleExceptionTest, RequestExceptionDuringValidationPassesOut) {
  orva_fake::ThrowFromGetParam("enable_telnet",
                               std::make_exception_ptr(ScriptedFailure("request broke")));
  ORVA::APIRequest request(orva_fake::ParseJson(R"({"enable_ssh": true, "enable_telnet": false})"));
  ORVA::APIResponse response;
  try {
    gTable[3].handler(&request, &response);
    // Reached only when the handler returns normally, which would mean that something inside had
    // swallowed the exception.
    FAIL() << "no exception";
  } catch (const ScriptedFailure& e) {
    EXPECT_STREQ(e.what(), "request broke");
  }
  EXPECT_EQ(response.AnswerCount(), 0);
  EXPECT_THAT(orva_fake::PlatformCalls(), IsEmpty());
  const std::vector<std::string> calls = orva_fake::CallLog();
  ASSERT_FALSE(calls.empty());
  // The reader is constructed before the first parameter is checked, so even a failure in
  // validation has to destroy it. The destructor as the last entry proves that the stack was
  // unwound.
  EXPECT_EQ(calls.front(), "OrvaConf::OrvaConf()");
  EXPECT_EQ(calls.back(), "OrvaConf::~OrvaConf()");
  EXPECT_THAT(orva_fake::LogLines(), IsEmpty());
}

TEST_F(ModuleExceptionTest, ExceptionAfterATelnetSwitchRunsNoRollBack) {
  // Answers are used up in order: the first status query sees telnet off, and the query after the
  // switch sees it on, so the switch counts as successful.
  orva_fake::Answer("ORVAServiceStatusGet:4", {0, 1});  // off, then confirmed on
  orva_fake::Answer("OLIBServiceIsEnabled:ssh-shell", {1});
  ORVA::APIRequest request(orva_fake::ParseJson(R"({"enable_telnet": true, "ssh_port": 2222})"));
  ORVA::APIResponse response;
  // Validation reads "ssh_port" first: let that read through, then throw on
  // the read that applies it.
  int reads = 0;
  orva_fake::CurrentScript().get_param = [&reads](const std::string& name,
                                                  const Json::Value& value) {
    // The name is compared first, so only reads of "ssh_port" are counted: read 1 belongs to
    // validation, read 2 to applying the value.
    if (name == "ssh_port" && ++reads == 2) throw ScriptedFailure("port broke");
    return value;
  };
  EXPECT_THROW(gTable[3].handler(&request, &response), ScriptedFailure);
  EXPECT_EQ(response.AnswerCount(), 0);
  // The list is exact. Switching telnet back would show as a second ORVAServiceActionSet, and it
  // is absent: the switch stays in force and its event, 0x11B00100 for telnet enabled, is already
  // logged.
  EXPECT_THAT(
      orva_fake::PlatformCalls(),
      ElementsAre(R"(OLIBServiceIsEnabled("ssh-shell"))", "ORVAServiceStatusGet(4)",
                  "ORVAServiceActionSet(4, 0)", "ORVAServiceStatusGet(4)",
                  R"(ORVALogSet1(2, 1, 0x11B00100, "", "", "", ""))",
                  R"(OrvaConf::Def("supportssh", ""))", "ORVAServiceSSHConfGet({0, 0, 0})"));
  EXPECT_EQ(orva_fake::CallLog().back(), "OrvaConf::~OrvaConf()");
}

TEST_F(ModuleExceptionTest, JsonLibraryExceptionPassesOut) {
  // The host hands "enable_ssh" over as a boolean to validation, then as an
  // object: reading it as a boolean makes the JSON library throw.
  int reads = 0;
  orva_fake::CurrentScript().get_param = [&reads](const std::string& name,
                                                  const Json::Value& value) {
    // The first read must still give the boolean, or validation would refuse the request with a
    // code and nothing would be thrown. An object cannot be converted to a boolean, so the second
    // read raises Json::LogicError.
    if (name == "enable_ssh" && ++reads == 2) return Json::Value(Json::objectValue);
    return value;
  };
  ORVA::APIRequest request(orva_fake::ParseJson(R"({"enable_ssh": true})"));
  ORVA::APIResponse response;
  EXPECT_THROW(gTable[1].handler(&request, &response), Json::LogicError);
  EXPECT_EQ(response.AnswerCount(), 0);
  EXPECT_EQ(orva_fake::CallLog().back(), "OrvaConf::~OrvaConf()");
}

}  // namespace
