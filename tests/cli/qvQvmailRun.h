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
#include "support/qvChildProcess.h"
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
  std::vector<std::string> args{QV_QVMAIL_PATH};
  args.insert(args.end(), AArgs.begin(), AArgs.end());
  const TqvRunResult r = RunProgram(args, AEnv, AStdin);
  return TRun{r.Status, r.Out, r.Err};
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
