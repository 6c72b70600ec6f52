// The hostile values that the operations' tests send through real shells,
// and a way to run an operation's command as the remote shell would.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/utils/cmd.h"

namespace ostrel::agent {

// Runs an operation's command with the ssh prefix replaced by the remote
// shell ssh would start (`bash -c`), working in `dir`, in the foreground.
inline std::string RunAsRemote(std::string command, const std::string& ssh_prefix,
                               const std::string& background, const std::filesystem::path& dir) {
  command.replace(command.find(ssh_prefix), ssh_prefix.size(), "/bin/bash -c");
  command.replace(command.rfind(background), background.size(), "");
  utils::CommandExecutorWithTimeout run{.cmd = "cd '" + dir.string() + "' && " + command,
                                        .timeout = std::chrono::seconds(10)};
  const Status s = run.Execute();
  return s.ok() ? "" : s.message() + ": " + run.stderr_buf;
}

inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ShellCase {
  const char* value;
  const char* conf_ini;  // what echo -e writes for it
  const char* words;     // the arguments, one per line
};

inline const ShellCase kShellCases[] = {
    {"plain", "plain\n", "plain\n"},
    {"it's", "it's\n", "it's\n"},
    {"say \"hi\"", "say \"hi\"\n", "say\n\"hi\"\n"},
    {"a;touch pwned", "a;touch pwned\n", "a;touch\npwned\n"},
    {"$(touch pwned) `touch pwned`", "$(touch pwned) `touch pwned`\n",
     "$(touch\npwned)\n`touch\npwned`\n"},
    {"k=v\\nx=$HOME", "k=v\nx=$HOME\n", "k=v\\nx=$HOME\n"},
    {"a && b | c > d &", "a && b | c > d &\n", "a\n&&\nb\n|\nc\n>\nd\n&\n"},
    {"'\"'\\\\' * ~", "'\"'\\' * ~\n", "'\"'\\\\'\n*\n~\n"},
};

}  // namespace ostrel::agent
