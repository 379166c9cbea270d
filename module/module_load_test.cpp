// Loads the built ORVA.Core.Terminal.so the way the host does and serves
// requests through its table, over the platform library and the host's
// request/response objects, with a fresh platform root.
// Usage: terminal_module_load_test PATH/ORVA.Core.Terminal.so
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/orva_api.h"
#include "platform/orva_platform_admin.h"

namespace {

// Set by main() before the tests run, because a fixture's SetUp() takes no arguments.
std::string g_module_path;

// Gives each test a new temporary directory as platform root and its own load of the module.
// Pointers obtained from the module, table rows included, are valid only until TearDown() closes
// it.
class ModuleLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orva-module-load-XXXXXX";
    // mkdtemp() writes the final name over the X's in place, so it needs the string's own writable
    // buffer. `root_` is set only after success, which keeps TearDown() from removing a directory
    // that was never created.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_EQ(ORVAPlatformSeedRoot(root_.c_str()), 0);
    ASSERT_EQ(ORVAPlatformSetRoot(root_.c_str()), 0);

    // RTLD_NOW resolves the module's undefined functions at once, so a missing one fails here and
    // not in the middle of a request. RTLD_LOCAL keeps the module's symbols out of the global
    // scope, so the tests look them up through the handle.
    module_ = dlopen(g_module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
  }

  // Also runs after a fatal failure in SetUp(), hence the two checks. The error_code form of
  // remove_all() reports a failure without throwing.
  void TearDown() override {
    if (module_ != nullptr) dlclose(module_);
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  // The row serving (version, method), or null.
  const APITableEntry* Row(int32_t version, const std::string& method) {
    // Looked up on each call, since every test has a handle of its own.
    auto get_table = reinterpret_cast<GetAPITableFunc>(dlsym(module_, "GetAPITable"));
    if (get_table == nullptr) return nullptr;
    for (const APITableEntry* row = get_table(); row->api != nullptr; ++row) {
      if (row->version == version && method == row->method) return row;
    }
    return nullptr;
  }

  std::string root_;
  void* module_ = nullptr;
};

TEST_F(ModuleLoadTest, TableReadFromGetAPITableEndsAfterFourRows) {
  auto get_table = reinterpret_cast<GetAPITableFunc>(dlsym(module_, "GetAPITable"));
  ASSERT_NE(get_table, nullptr) << dlerror();
  const APITableEntry* table = get_table();
  EXPECT_EQ(static_cast<const void*>(table), dlsym(module_, "gTable"));
  EXPECT_EQ(get_table(), table);
  int rows = 0;
  while (table[rows].api != nullptr) {
    EXPECT_STREQ(table[rows].api, "ORVA.Core.Terminal");
    ++rows;
  }
  EXPECT_EQ(rows, 4);
  // The loop above looks only at `api`; these lines check that the rest of the ending row is zero
  // too.
  EXPECT_EQ(table[4].version, 0);
  EXPECT_EQ(table[4].method, nullptr);
  EXPECT_EQ(table[4].handler, nullptr);
  // The entry functions are reached through the table only.
  EXPECT_EQ(dlsym(module_, "TerminalGet"), nullptr);
}

TEST_F(ModuleLoadTest, GetThroughTheTableAnswersOnce) {
  for (int32_t version : {1, 2}) {
    const APITableEntry* row = Row(version, "get");
    ASSERT_NE(row, nullptr);
    ORVA::APIRequest request;
    ORVA::APIResponse response;
    row->handler(&request, &response);
    ASSERT_EQ(response.AnswerCount(), 1);
    ASSERT_TRUE(response.Succeeded()) << "version " << version << ": " << response.ErrorCode();
    EXPECT_TRUE(response.Data()["enable_ssh"].isBool());
    EXPECT_TRUE(response.Data()["enable_telnet"].isBool());
    // The member must be there in version 2 and must be missing in version 1, so one comparison
    // covers both passes.
    EXPECT_EQ(response.Data().isMember("ssh_port"), version == 2);
    if (version == 2) {
      EXPECT_EQ(response.Data()["ssh_port"].type(), Json::uintValue);
      EXPECT_EQ(response.Data()["ssh_hw_acc_cipher_list"], Json::Value(""));
    }
  }
}

TEST_F(ModuleLoadTest, SetThroughTheTableRefusesAWrongType) {
  const APITableEntry* row = Row(2, "set");
  ASSERT_NE(row, nullptr);
  Json::Value params(Json::objectValue);
  params["enable_ssh"] = "yes";
  ORVA::APIRequest request(params);
  ORVA::APIResponse response;
  row->handler(&request, &response);
  ASSERT_EQ(response.AnswerCount(), 1);
  // The number is written out because it is what a client of the API receives.
  EXPECT_EQ(response.ErrorCode(), 2402);
}

TEST_F(ModuleLoadTest, SetThroughTheTableChangesWhatGetReports) {
  const APITableEntry* set = Row(1, "set");
  const APITableEntry* get = Row(1, "get");
  ASSERT_NE(set, nullptr);
  ASSERT_NE(get, nullptr);
  // Whatever state telnet starts in, the first pass leaves it on, so the second pass is a real
  // change. Each result is read back through a separate request and handler, so the setting has to
  // be held by the platform and not by a handler.
  for (bool telnet : {true, false}) {
    Json::Value params(Json::objectValue);
    params["enable_telnet"] = telnet;
    ORVA::APIRequest request(params);
    ORVA::APIResponse response;
    set->handler(&request, &response);
    ASSERT_EQ(response.AnswerCount(), 1);
    ASSERT_TRUE(response.Succeeded()) << response.ErrorCode();
    EXPECT_TRUE(response.Data().isNull());

    ORVA::APIRequest get_request;
    ORVA::APIResponse get_response;
    get->handler(&get_request, &get_response);
    ASSERT_TRUE(get_response.Succeeded());
    EXPECT_EQ(get_response.Data()["enable_telnet"], Json::Value(telnet));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest() has already taken its own flags out of argv, so what remains must be the
  // program name and the module's path.
  if (argc != 2) {
    fprintf(stderr, "usage: %s PATH/ORVA.Core.Terminal.so\n", argv[0]);
    return 2;
  }
  g_module_path = argv[1];
  return RUN_ALL_TESTS();
}
