// The entries' shared steps: which lookup each entry uses, and the texts
// filled with a record's values.
#include "service/agent/entry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "service/agent/exec_clean.h"
#include "service/agent/exec_delivery.h"
#include "service/agent/exec_init.h"
#include "service/agent/exec_install.h"
#include "service/agent/exec_isolate.h"
#include "service/agent/exec_reboot.h"
#include "service/agent/exec_reinstall.h"
#include "service/agent/test_env.h"

namespace ostrel::agent {
namespace {

TEST(FillNamedTest, FillsNamesOnceAndLeavesOtherBracesAlone) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      // A value is a client's text: a name inside it is not filled again.
      {"服务器[{sn}]当前状态[{status}]", "服务器[{status}]当前状态[isolating]"},
      {"{error}, tail", "{status}, tail"},
      {"{unknown} {status", "{unknown} {status"},
      {"{{status}}", "{isolating}"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        FillNamed(c.text, {{"sn", "{status}"}, {"status", "isolating"}, {"error", "{status}"}}),
        c.want)
        << c.text;
  }
}

class EntryTest : public AgentTestBase {};

// A record under the requested ip with another serial number is another
// server's: some entries answer as for no record, others with the store's
// error, and none of them runs anything.
TEST_F(EntryTest, AnotherServersRecordIsMissingOrAnErrorAsEachEntrySays) {
  ScriptedRunner runner({});
  env_.runner = &runner;
  entity::ServerInfo other{.ip = "10.0.0.1", .sn = "SN2"};
  other.status = std::string(entity::status::kIsolating);
  ASSERT_TRUE(store_->Put(other).ok());

  constexpr std::string_view kMismatch = "not found, sn is not match";
  struct Case {
    const char* name;
    std::function<Reply()> call;
    std::string_view error;
    std::string_view fail;
  };
  const Case cases[] = {
      {"Clean", [&] { return Clean("10.0.0.1", "SN1", env_); },
       "agent cache not found, 请联系系统运维处理", "not found"},
      {"Reboot", [&] { return Reboot("10.0.0.1", "SN1", "pxe", env_); },
       "agent cache not foun, 联系系统运维处理", "agent cache not foun, 联系系统运维处理"},
      {"Reinstall", [&] { return Reinstall("10.0.0.1", "SN1", "centos7", env_); },
       "agent cache not foun, 联系系统运维处理", "not found"},
      {"Install", [&] { return Install("10.0.0.1", "SN1", "centos7", "k=v", env_); }, kMismatch,
       kMismatch},
      {"RecallIsolate", [&] { return RecallIsolate("10.0.0.1", "SN1", env_); },
       "task not found in agent", "task not found in agent"},
      {"Init", [&] { return Init("10.0.0.1", "SN1", env_); }, kMismatch, kMismatch},
      {"Delivery", [&] { return Delivery("10.0.0.1", "SN1", env_); }, kMismatch, kMismatch},
  };
  for (const Case& c : cases) {
    const Reply reply = c.call();
    EXPECT_EQ(reply.code, 400) << c.name;
    EXPECT_EQ(reply.error, c.error) << c.name;
    EXPECT_EQ(reply.call.message(), c.fail) << c.name;
  }
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_TRUE(publisher_.sent.empty());
  EXPECT_EQ(store_->Get("10.0.0.1", "SN2")->status, entity::status::kIsolating);
}

}  // namespace
}  // namespace ostrel::agent
