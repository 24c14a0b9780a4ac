// TLS throughput and handshake rate of the library's TLS client against openssl's own client,
// in one run, to the same openssl s_server on loopback:
//  - bulk: N bytes written through TqvTlsNetworkStream (TqvTcpClientTls, implicit TLS) against
//    `openssl s_client -quiet -no_ign_eof < file` moving the same bytes;
//  - handshakes per second: Open/Close of the client against `openssl s_time -new`.
// The certificate is made here with openssl. Usage: qv_bench_tls [MEGABYTES] [SECONDS]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/qvLoopback.h"
#include "tcp/qvTcpClientTls.h"

namespace {

using Clock = std::chrono::steady_clock;

// A port that was free a moment ago, for a server program to take.
int FreePort() { return qv::test::TqvLoopbackListener({.Listen = false}).Port(); }

bool Listening(int APort) {
  int s = qv::test::ConnectLoopback(APort);
  if (s >= 0) close(s);
  return s >= 0;
}

pid_t Spawn(const std::string& ACommand) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", ACommand.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

double Seconds(Clock::time_point AStart) { return std::chrono::duration<double>(Clock::now() - AStart).count(); }

struct TServer {
  pid_t Pid = 0;
  int Port = 0;
  TServer(const std::string& ADir, const char* AVersion) {
    Port = FreePort();
    // Its input stays open (an input at its end makes s_server drop connections).
    Pid = Spawn("sleep 3600 | openssl s_server -quiet " + std::string(AVersion) + " -accept 127.0.0.1:" +
                std::to_string(Port) + " -cert " + ADir + "/cert.pem -key " + ADir + "/key.pem >/dev/null 2>&1");
    for (int i = 0; i < 300 && !Listening(Port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~TServer() {
    kill(-Pid, SIGTERM);
    waitpid(Pid, nullptr, 0);
  }
};

void Configure(qv::TqvTcpClientTls& AClient, int APort, const std::string& ADir, qv::TqvTlsFlags AFlags) {
  AClient.SetServer("localhost");
  AClient.SetPort(APort);
  AClient.SetUseTLS(qv::ctImplicit);
  AClient.SetTLSFlags(AFlags);
  AClient.SetCAFile(ADir + "/cert.pem");
  AClient.SetTimeOut(30000);
  AClient.SetBatchSize(65536);
}

}  // namespace

int Run(int argc, char** argv);

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
  }
}

int Run(int argc, char** argv) {
  int megabytes = argc > 1 ? std::atoi(argv[1]) : 256;
  double seconds = argc > 2 ? std::atof(argv[2]) : 3;
  char tmpl[] = "/tmp/qv-bench-tls-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                   "/key.pem -out " + dir + "/cert.pem -subj /CN=localhost -addext subjectAltName=DNS:localhost"
                   " -days 1 2>/dev/null")
                      .c_str()) != 0)
    return 1;
  const size_t total = static_cast<size_t>(megabytes) << 20;
  std::string payload(1 << 20, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + (i >> 9));
  {
    std::ofstream f(dir + "/payload.bin", std::ios::binary);
    for (int i = 0; i < megabytes; ++i) f.write(payload.data(), static_cast<std::streamsize>(payload.size()));
  }

  std::printf("TLS bulk transfer, %d MiB to openssl s_server on loopback\n", megabytes);
  for (auto [name, flags, opt] : {std::tuple{"TLS 1.3", qv::TqvTlsFlags{qv::tfUseTLS13}, "-tls1_3"},
                                  std::tuple{"TLS 1.2", qv::TqvTlsFlags{qv::tfUseTLS12}, "-tls1_2"}}) {
    TServer server(dir, opt);
    auto t0 = Clock::now();
    {
      qv::TqvTcpClientTls client;
      Configure(client, server.Port, dir, flags);
      client.Open();
      qv::TqvMemoryStream chunk(payload);
      for (size_t done = 0; done < total; done += payload.size()) {
        chunk.SetPosition(0);
        client.GetConnection()->WriteData(&chunk);
      }
      client.Close();
    }
    double ours = Seconds(t0);
    t0 = Clock::now();
    std::string cmd = "openssl s_client -quiet -no_ign_eof " + std::string(opt) + " -connect 127.0.0.1:" +
                      std::to_string(server.Port) + " < " + dir + "/payload.bin >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    double peer = Seconds(t0);
    double mbOurs = megabytes / ours, mbPeer = megabytes / peer;
    std::printf("  %s  qv: %8.1f MiB/s   openssl s_client: %8.1f MiB/s   ratio qv/peer: %.2f%s\n", name, mbOurs,
                mbPeer, mbOurs / mbPeer, rc == 0 ? "" : "  (s_client failed)");
  }

  std::printf("TLS handshakes per second, %.0f s each (new: full handshakes; reuse: resumed)\n", seconds);
  for (auto [name, flags, opt, reuse] :
       {std::tuple{"TLS 1.3 new  ", qv::TqvTlsFlags{qv::tfUseTLS13}, "-tls1_3", false},
        std::tuple{"TLS 1.2 new  ", qv::TqvTlsFlags{qv::tfUseTLS12}, "-tls1_2", false},
        std::tuple{"TLS 1.3 reuse", qv::TqvTlsFlags{qv::tfUseTLS13}, "-tls1_3", true},
        std::tuple{"TLS 1.2 reuse", qv::TqvTlsFlags{qv::tfUseTLS12}, "-tls1_2", true}}) {
    TServer server(dir, opt);
    int count = 0;
    qv::TqvTlsClientSspi::ClearSessionCache();
    auto t0 = Clock::now();
    while (Seconds(t0) < seconds) {
      if (!reuse) qv::TqvTlsClientSspi::ClearSessionCache();
      qv::TqvTcpClientTls client;
      Configure(client, server.Port, dir, flags);
      client.Open();
      if (reuse && flags.Contains(qv::tfUseTLS13)) {
        // TLS 1.3 tickets come after the handshake: wait for them.
        qv::TqvMemoryStream in;
        client.GetConnection()->ReadData(&in);
      }
      client.Close();
      ++count;
    }
    double ours = count / Seconds(t0);
    std::string out = dir + "/s_time.txt";
    std::string cmd = std::string("openssl s_time ") + (reuse ? "-reuse " : "-new ") + std::string(opt) + " -connect 127.0.0.1:" + std::to_string(server.Port) +
                      " -time " + std::to_string(static_cast<int>(seconds)) + " > " + out + " 2>&1";
    int rc = std::system(cmd.c_str());
    double peer = 0;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      // "N connections in T.TTs; X.XX connections/user sec" / "N connections in T real seconds"
      auto p = line.find(" connections in ");
      auto r = line.find(" real seconds");
      if (p != std::string::npos && r != std::string::npos) {
        double n = std::atof(line.c_str());
        double t = std::atof(line.c_str() + p + 16);
        if (t > 0) peer = n / t;
      }
    }
    std::printf("  %s  qv: %8.1f /s   openssl s_time: %8.1f /s   ratio qv/peer: %.2f%s\n", name, ours, peer,
                peer > 0 ? ours / peer : 0.0, rc == 0 ? "" : "  (s_time failed)");
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
