// A stand-in remote host for the commands that fetch a script over ssh and
// start it: the command runs through a real /bin/sh as the agent runs it,
// with /usr/bin/ssh replaced by a stand-in that runs the remote part with
// bash in a scratch folder (standing for the server's /root), and a wget
// first on PATH that either fetches a script that exits 0 or fails.
//
//   ExpectDownloadIsACondition(runner_.commands[0]);
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/core/status.h"
#include "common/utils/cmd.h"

namespace ostrel::agent {

// The command's exit as a Status, run against the stand-in host with a
// download that succeeds or fails.
inline Status RunAgainstStandInHost(std::string command, bool download_ok) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "ostrel_remote_test.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Status::Error("mkdtemp failed");
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path bin = dir / "bin", home = dir / "root";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(home);
  {
    // The remote part is its last argument; the server's /root is the
    // scratch home.
    std::ofstream ssh(bin / "ssh");
    ssh << "#!/bin/bash\nfor last; do :; done\n"
        << "cd \"$STANDIN_HOME\" && HOME=\"$STANDIN_HOME\" exec bash -c "
        << "\"${last//\\/root\\//$STANDIN_HOME/}\"\n";
  }
  {
    std::ofstream wget(bin / "wget");
    wget << "#!/bin/bash\n[ \"$STANDIN_WGET\" = ok ] || exit 4\nout=\n"
         << "while [ $# -gt 0 ]; do\n"
         << "  case \"$1\" in -O) out=$2; shift;; http://*) url=$1;; esac; shift\n"
         << "done\n"
         << "echo 'exit 0' > \"${out:-${url##*/}}\"\n";
  }
  std::filesystem::permissions(bin / "ssh", std::filesystem::perms::owner_all);
  std::filesystem::permissions(bin / "wget", std::filesystem::perms::owner_all);

  const std::string kSsh = "/usr/bin/ssh";
  for (size_t at = command.find(kSsh); at != std::string::npos; at = command.find(kSsh, at)) {
    command.replace(at, kSsh.size(), (bin / "ssh").string());
  }
  utils::ShellRunner shell;
  std::string out;
  Status s = shell.Run(command, std::chrono::seconds(20), &out,
                       {{"PATH", bin.string() + ":" + ::getenv("PATH")},
                        {"STANDIN_HOME", home.string()},
                        {"STANDIN_WGET", download_ok ? "ok" : "fail"}});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return s;
}

// A failed download fails the command; a good one lets it succeed.
inline void ExpectDownloadIsACondition(const std::string& command) {
  SCOPED_TRACE(command);
  Status fetched = RunAgainstStandInHost(command, true);
  EXPECT_TRUE(fetched.ok()) << fetched.message();
  EXPECT_FALSE(RunAgainstStandInHost(command, false).ok());
}

}  // namespace ostrel::agent
