// qvmail dns against dnsmasq (tests/peers/dns): what it prints and its exit status.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/qvPeers.h"

namespace {

struct TDnsRun {
  int Status = -1;
  std::string Out;
};

// Runs "qvmail dns ARGS" (ARGS are plain words of the test) and collects standard output.
TDnsRun Dns(const std::string& AArgs) {
  TDnsRun r;
  FILE* p = ::popen((std::string(QV_QVMAIL_PATH) + " dns " + AArgs + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.Out.append(buf, n);
  const int status = ::pclose(p);
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

TEST(QvmailDns, PrintsRecordsAsDigShortWithTxtStringsJoined) {
  QV_REQUIRE_PEER(port, "DNS_PORT");
  const std::string server = " --server 127.0.0.1:" + port;
  struct Case {
    std::string args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"TXT one.test.qv", 0, "\"v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC\"\n"},
      {"txt multi.test.qv --tcp", 0, "\"first second third\"\n"},
      {"TXT big.test.qv", 0, "\"" + std::string(250, 'A') + std::string(250, 'B') + std::string(250, 'C') + "\"\n"},
      {"TXT keyalias.test.qv", 0, "\"v=DKIM1; k=rsa; p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC\"\n"},
      {"A alias.test.qv", 0, "alias2.test.qv.\nhost.test.qv.\n127.0.0.10\n"},
      {"AAAA host.test.qv", 0, "::1\n"},
      {"MX test.qv", 0, "10 mail.test.qv.\n"},
      {"TXT nope.test.qv", 1, ""},      // NXDOMAIN
      {"TXT host.test.qv", 1, ""},      // no TXT record
      {"TXT outside.example", 3, ""},   // REFUSED: could not ask
  };
  for (const Case& c : cases) {
    TDnsRun r = Dns(c.args + server);
    EXPECT_EQ(r.Status, c.status) << c.args;
    EXPECT_EQ(r.Out, c.out) << c.args;
  }
}

TEST(QvmailDns, NoServerIsExitThreeAndBadUsageTwo) {
  // Port 9 of 127.0.0.1 (discard) has no DNS server: refused or timed out.
  EXPECT_EQ(Dns("TXT one.test.qv --server 127.0.0.1:9 --timeout 500").Status, 3);
  EXPECT_EQ(Dns("TXT one.test.qv --server 127.0.0.1:notaport").Status, 2);
  EXPECT_EQ(Dns("BOGUS one.test.qv").Status, 2);
  EXPECT_EQ(Dns("TXT").Status, 2);
}
