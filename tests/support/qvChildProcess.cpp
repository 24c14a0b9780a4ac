#include "support/qvChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace qv::test {

namespace {

// A new private file for one output; its path.
std::string OutputFile() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-child-XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd >= 0) ::close(fd);
  return pattern;
}

std::string Slurp(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TqvChildProcess::TqvChildProcess(const std::vector<std::string>& AArgs, const std::map<std::string, std::string>& AEnv,
                                 const std::string& AStdin)
    : FOutPath(OutputFile()), FErrPath(OutputFile()) {
  std::vector<std::string> args = AArgs;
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
  posix_spawn_file_actions_addopen(&fa, 1, FOutPath.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&fa, 2, FErrPath.c_str(), O_WRONLY | O_TRUNC, 0);
  int rc = ::posix_spawnp(&FPid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    FPid = -1;
    FStatus = 127;
    FErr = "cannot start " + AArgs.front() + ": " + std::strerror(rc);
  }
}

TqvChildProcess::~TqvChildProcess() {
  if (FPid > 0 && FStatus < 0) {
    ::kill(FPid, SIGKILL);
    Wait();
  }
  ::unlink(FOutPath.c_str());
  ::unlink(FErrPath.c_str());
}

int TqvChildProcess::Wait() {
  if (FStatus >= 0) return FStatus;
  int status = 0;
  while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
  }
  FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FOut = Slurp(FOutPath);
  FErr = Slurp(FErrPath);
  return FStatus;
}

void TqvChildProcess::Kill(int ASignal) {
  if (FPid > 0 && FStatus < 0) ::kill(FPid, ASignal);
}

TqvRunResult RunProgram(const std::vector<std::string>& AArgs, const std::map<std::string, std::string>& AEnv,
                        const std::string& AStdin) {
  TqvChildProcess p(AArgs, AEnv, AStdin);
  TqvRunResult r;
  r.Status = p.Wait();
  r.Out = p.Out();
  r.Err = p.Err();
  return r;
}

}  // namespace qv::test
