#pragma once
// A program run by a test: its arguments, its environment (this process's with some values laid
// over it), standard input from a file, both outputs collected in private files. The test can
// wait for it or kill it at a moment of its choosing.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace qv::test {

class TqvChildProcess {
public:
  /// Starts AArgs[0] (a path, or a name looked up on PATH) with AArgs. AEnv is laid over this
  /// process's environment; standard input comes from the file AStdin. A program that cannot
  /// start ends at once with status 127 and the reason in Err().
  TqvChildProcess(const std::vector<std::string>& AArgs, const std::map<std::string, std::string>& AEnv = {},
                  const std::string& AStdin = "/dev/null");
  /// Kills a program that still runs and reaps it; removes the output files.
  ~TqvChildProcess();
  TqvChildProcess(const TqvChildProcess&) = delete;
  TqvChildProcess& operator=(const TqvChildProcess&) = delete;

  pid_t Pid() const { return FPid; }
  /// Waits for the end: the exit status, or 128 + the signal that ended it.
  int Wait();
  /// Sends ASignal (a program that has ended is left alone).
  void Kill(int ASignal);
  /// What it wrote, once Wait has returned.
  const std::string& Out() const { return FOut; }
  const std::string& Err() const { return FErr; }

private:
  pid_t FPid = -1;
  int FStatus = -1;
  std::string FOutPath, FErrPath, FOut, FErr;
};

/// How a program ended and what it wrote.
struct TqvRunResult {
  int Status = -1;
  std::string Out, Err;
};

/// Runs a program to its end (see TqvChildProcess).
TqvRunResult RunProgram(const std::vector<std::string>& AArgs, const std::map<std::string, std::string>& AEnv = {},
                        const std::string& AStdin = "/dev/null");

}  // namespace qv::test
