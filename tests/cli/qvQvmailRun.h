#pragma once
// Running the real qvmail program in the end-to-end tests: its environment, its outputs and
// exit status, a scratch folder, a refusing loopback port and the delivered messages.

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mail/qvMailTestSupport.h"
#include "support/qvLoopback.h"

extern char** environ;

namespace qv::test::qvmail {

namespace fs = std::filesystem;

namespace fs = std::filesystem;

using TEnv = std::map<std::string, std::string>;

struct TRun {
  int Status = -1;
  std::string Out, Err;
};

inline void WriteAll(const fs::path& APath, const std::string& AText) {
  std::ofstream out(APath, std::ios::binary);
  out << AText;
}

// A private scratch folder for this program's files.
inline fs::path Scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::path(testing::TempDir()) / ("qvmail-e2e-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Runs qvmail with AArgs, the secrets and settings of AEnv added to this process's environment,
// standard input from AStdin; collects both outputs and the exit status.
inline TRun RunQvmail(const std::vector<std::string>& AArgs, const TEnv& AEnv = {}, const std::string& AStdin = "/dev/null") {
  static int serial = 0;
  const fs::path out = Scratch() / ("out-" + std::to_string(++serial));
  const fs::path err = Scratch() / ("err-" + std::to_string(serial));

  std::vector<std::string> args{QV_QVMAIL_PATH};
  args.insert(args.end(), AArgs.begin(), AArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!AEnv.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  for (const auto& [k, v] : AEnv) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, AStdin.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  TRun r;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.Err = "posix_spawn failed: " + std::to_string(rc);
    return r;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.Out = ReadFile(out);
  r.Err = ReadFile(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

inline std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> lines;
  std::istringstream in(AText);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A loopback port that refuses connections: bound (so nobody else gets it) but not listening.
struct TClosedPort {
  qv::test::TqvLoopbackListener Socket{{.Listen = false}};
  int Port() const { return Socket.Port(); }
};

// The delivered message whose Subject is ASubject, from AMaildir/new (bounded wait).
inline std::string WaitForDelivery(const std::string& AMaildir, const std::string& ASubject) {
  return WaitForMessage(AMaildir, "\nSubject: " + ASubject + "\n");
}

}  // namespace qv::test::qvmail
