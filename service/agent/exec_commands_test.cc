/*
 * Checks which one-off commands are refused and with what text, using the waiting form; the
 * loopback case needs a ping that works on the machine running the test.
 */
#include "service/agent/exec_commands.h"

#include <gtest/gtest.h>

namespace ostrel::agent {
namespace {

TEST(ExecCommandTest, OnlyPingIsSupported) {
  const struct {
    const char* exec_type;
    const char* ip;
    const char* error;  // empty: success
  } cases[] = {
      {"ping", "127.0.0.1", ""},
      {"ping", "", "Ip is empty "},
      {"Ping", "127.0.0.1", "暂不支持的执行类型[Ping]"},
      {"", "127.0.0.1", "暂不支持的执行类型[]"},
      {"shell", "127.0.0.1", "暂不支持的执行类型[shell]"},
  };
  for (const auto& c : cases) {
    ExecCommand command;
    command.exec_type = c.exec_type;
    command.ip = c.ip;
    command.cmd = "reboot";  // never run
    EXPECT_EQ(command.DoService().message(), c.error) << c.exec_type << " " << c.ip;
  }
}

TEST(ExecCommandTest, AddressThatLooksLikeAnOptionFails) {
  ExecCommand command;
  command.exec_type = "ping";
  // Ping could read a leading dash as an option; the test asks for a failure, whatever its text.
  command.ip = "-f";
  EXPECT_FALSE(command.DoService().ok());
}

}  // namespace
}  // namespace ostrel::agent
