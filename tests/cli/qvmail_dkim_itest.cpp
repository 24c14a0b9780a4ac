// qvmail signs with DKIM: a message sent through the real Postfix with an RSA and an Ed25519
// signature arrives signed, and `qvmail dkim verify` and dkimpy pass both signatures with the
// keys the dkim peer publishes. `qvmail dkim keygen` writes a key that signs for its record.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mail/qvMailTestSupport.h"
#include "support/qvPeers.h"

using namespace qv;
using namespace qv::test;

namespace {

namespace fs = std::filesystem;

// The directory is made on the first call and kept for the whole process, because a static local
// is initialised once. The process id in its name keeps two test programs running at once out of
// each other's files.
fs::path DkimScratch() {
  static const fs::path dir = [] {
    fs::path d = fs::path(testing::TempDir()) / ("qvmail-dkim-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Status is the exit code of the command, or -1 when it did not exit by itself, for example when a
// signal ended it; no test here expects -1.
struct TResult {
  int Status;
  std::string Out;
};

// Runs a shell command line (arguments are ours, never outside input); output and errors
// together.
TResult Shell(const std::string& ACommand) {
  static int n = 0;
  const fs::path out = DkimScratch() / ("run-" + std::to_string(++n));
  const int rc = std::system((ACommand + " >" + out.string() + " 2>&1").c_str());
  TResult r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(out)};
  fs::remove(out);
  return r;
}

std::string DataFile(const std::string& AName) { return std::string(QV_TEST_DATA_DIR) + "/dkim/" + AName; }

}  // namespace

TEST(QvmailDkim, SendsSignedMailThatPeersVerify) {
  QV_REQUIRE_PEER(user, "SMTP_USER");
  QV_REQUIRE_PEER(password, "SMTP_PASSWORD");
  QV_REQUIRE_PEER(maildir, "SMTP_MAILDIR");
  QV_REQUIRE_PEER(domain, "SMTP_DOMAIN");
  QV_REQUIRE_PEER(port, "SMTP_PORT");
  QV_REQUIRE_PEER(dnsPort, "DKIM_DNS_PORT");

  // The wait loop finds this run's letter by its subject, so the process id must make it differ
  // from letters earlier runs left in the Maildir.
  const std::string subject = "qvmail dkim " + std::to_string(::getpid());
  const fs::path body = DkimScratch() / "body.txt";
  // The trailing spaces and the empty last line are what DKIM body canonicalization treats
  // specially. The stream is a temporary, closed at the end of the statement, so the file is
  // complete before the command reads it.
  std::ofstream(body, std::ios::binary) << "Hello Bob,\r\n\r\nthis letter is signed twice.  \r\n\r\n";
  ::setenv("QV_DKIM_E2E_PASS", password.c_str(), 1);
  // Only the name of the variable stands on the command line; the child inherits its value from
  // setenv above. Each --dkim-selector follows the --dkim-key it belongs to, while the domain is
  // given once for both.
  const TResult sent = Shell(std::string(QV_QVMAIL_PATH) + " send --server localhost --port " + port +
                             " --tls none --user " + user + " --password-env QV_DKIM_E2E_PASS --auth login" +
                             " --from 'Alice <alice@dkim.test>' --to bob@" + domain + " --subject '" + subject + "'" +
                             " --body-file " + body.string() + " --dkim-key " + DataFile("rsa2048.pem") +
                             " --dkim-selector rsa2048 --dkim-key " + DataFile("ed25519.pem") +
                             " --dkim-selector ed25519 --dkim-domain dkim.test --dkim-oversign");
  ::unsetenv("QV_DKIM_E2E_PASS");
  ASSERT_EQ(sent.Status, 0) << sent.Out;
  EXPECT_EQ(sent.Out.find(password), std::string::npos);

  // The delivered copy (bounded wait for the local delivery agent).
  std::string delivered;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (delivered.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& f : MaildirMessages(maildir + "/bob")) {
      std::string m = ReadFile(f);
      // The line feeds on both sides make this a match of the whole header line, so a subject
      // ending in process id 123 is not taken for one ending in 1234.
      if (m.find("\nSubject: " + subject + "\n") != std::string::npos) delivered = m;
    }
    if (delivered.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(delivered.empty()) << "no delivery of " << subject;
  const fs::path file = DkimScratch() / "delivered.eml";
  std::ofstream(file, std::ios::binary) << delivered;

  const TResult ours = Shell(std::string(QV_QVMAIL_PATH) + " dkim verify " + file.string() + " --dns 127.0.0.1:" + dnsPort);
  EXPECT_EQ(ours.Status, 0) << ours.Out << delivered;
  EXPECT_NE(ours.Out.find("d=dkim.test s=rsa2048 a=rsa-sha256 pass"), std::string::npos) << ours.Out;
  EXPECT_NE(ours.Out.find("d=dkim.test s=ed25519 a=ed25519-sha256 pass"), std::string::npos) << ours.Out;
  // dkimpy is a second implementation, so a mistake that signing and verifying in qvmail had in
  // common would still show here.
  const TResult dkimpy = Shell("/usr/bin/python3 " + std::string(QV_SOURCE_DIR) +
                               "/tests/dkim/peer/dkimpy_peer.py verify --dns " + dnsPort + " <" + file.string());
  EXPECT_EQ(dkimpy.Status, 0) << dkimpy.Out;

  // A changed body fails: exit 1, the reason on the line.
  std::string tampered = delivered;
  // Twelve characters become thirteen, all in the body. The header and its signatures stay as they
  // were, so the body hash is what fails.
  tampered.replace(tampered.find("signed twice"), 12, "signed twice!");
  std::ofstream(file, std::ios::binary) << tampered;
  const TResult bad = Shell(std::string(QV_QVMAIL_PATH) + " dkim verify " + file.string() + " --dns 127.0.0.1:" + dnsPort);
  EXPECT_EQ(bad.Status, 1) << bad.Out;
  EXPECT_NE(bad.Out.find("fail (Body hash values differ)"), std::string::npos) << bad.Out;
}

TEST(QvmailDkim, VerifyExitStatuses) {
  QV_REQUIRE_PEER(dnsPort, "DKIM_DNS_PORT");
  const fs::path unsignedFile = DkimScratch() / "unsigned.eml";
  std::ofstream(unsignedFile, std::ios::binary) << "From: a@dkim.test\r\nSubject: x\r\n\r\nbody\r\n";
  TResult r = Shell(std::string(QV_QVMAIL_PATH) + " dkim verify " + unsignedFile.string() + " --dns 127.0.0.1:" + dnsPort);
  EXPECT_EQ(r.Status, 1) << r.Out;
  EXPECT_NE(r.Out.find("no DKIM signature"), std::string::npos);
  // A signature whose key cannot be fetched: 3.
  const fs::path signedFile = DkimScratch() / "nokey.eml";
  std::ofstream(signedFile, std::ios::binary)
      << "DKIM-Signature: v=1; a=rsa-sha256; d=dkim.test; s=rsa2048; h=From; bh=AAAA; b=AAAA\r\n"
      << "From: a@dkim.test\r\n\r\nbody\r\n";
  // The verdict is the body hash although port 1 is to give no key: the hash is compared before
  // the key is looked up, so the status is 1, not 3.
  r = Shell(std::string(QV_QVMAIL_PATH) + " dkim verify " + signedFile.string() + " --dns 127.0.0.1:1");
  EXPECT_NE(r.Out.find("fail (Body hash values differ)"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Status, 1);
  // Unknown key (NXDOMAIN): a permanent error.
  std::ofstream(signedFile, std::ios::binary)
      << "DKIM-Signature: v=1; a=rsa-sha256; d=dkim.test; s=nope; h=From; bh=Ck5SoRNWUpSR4X0COv7R5ub2pUTtl6xz4dTFz++ji4M=; b=AAAA\r\n"
      << "From: a@dkim.test\r\n\r\nbody\r\n";
  // This bh fits the body, so verification gets as far as the key lookup. The DNS peer answers
  // that the name does not exist, which a retry would not change, so the status is 1.
  r = Shell(std::string(QV_QVMAIL_PATH) + " dkim verify " + signedFile.string() + " --dns 127.0.0.1:" + dnsPort);
  EXPECT_NE(r.Out.find("d=dkim.test s=nope a=rsa-sha256 permerror (The key is required"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Status, 1);
  // Same file, but now no DNS answer comes at all. That may pass later, so it is a temporary error
  // with status 3.
  r = Shell(std::string(QV_QVMAIL_PATH) + " dkim verify " + signedFile.string() + " --dns 127.0.0.1:1");
  EXPECT_NE(r.Out.find("temperror"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Status, 3);
}

TEST(QvmailDkim, KeygenWritesAPrivateKeyAndItsRecord) {
  for (const char* algorithm : {"rsa", "ed25519"}) {
    const fs::path key = DkimScratch() / (std::string("gen-") + algorithm + ".pem");
    // keygen refuses an existing file, so a leftover from an earlier run with the same process id
    // has to go first.
    fs::remove(key);
    TResult r = Shell(std::string(QV_QVMAIL_PATH) + " dkim keygen --domain dkim.test --selector gen --algorithm " +
                      algorithm + " --out " + key.string());
    ASSERT_EQ(r.Status, 0) << r.Out;
    EXPECT_NE(r.Out.find("gen._domainkey.dkim.test. IN TXT \"v=DKIM1; k=" + std::string(algorithm) + "; p="),
              std::string::npos)
        << r.Out;
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone,
    // since this is a private key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // openssl reads the key; a second keygen never overwrites it.
    EXPECT_EQ(Shell("openssl pkey -in " + key.string() + " -noout").Status, 0);
    // The printed record is the key's: dkimpy signs with the key and verifies with the record.
    std::string record;
    // A TXT string holds at most 255 bytes, so a long key is printed as several quoted strings.
    // The loop joins what lies between each pair of quotes: "p=AB" "CD" gives p=ABCD. Moving q
    // past the closing quote keeps the gap between two strings out.
    for (size_t q = r.Out.find('"'); q != std::string::npos; q = r.Out.find('"', q)) {
      const size_t end = r.Out.find('"', q + 1);
      record += r.Out.substr(q + 1, end - q - 1);
      q = end + 1;
    }
    const fs::path keys = DkimScratch() / "keys.txt";
    std::ofstream(keys) << "gen._domainkey.dkim.test " << record << "\n";
    const fs::path message = DkimScratch() / "keygen.eml";
    std::ofstream(message, std::ios::binary) << "From: a@dkim.test\r\nTo: b@example.com\r\nSubject: s\r\n\r\nbody\r\n";
    const std::string peer = "/usr/bin/python3 " + std::string(QV_SOURCE_DIR) + "/tests/dkim/peer/dkimpy_peer.py ";
    const fs::path signedMessage = DkimScratch() / "keygen-signed.eml";
    const TResult field = Shell(peer + "sign " + key.string() + " gen dkim.test relaxed relaxed " +
                                (std::string(algorithm) == "rsa" ? "rsa-sha256" : "ed25519-sha256") + " <" + message.string());
    ASSERT_EQ(field.Status, 0) << field.Out;
    // The peer prints just the signature field, so it is put in front of the unchanged message to
    // form the signed one.
    std::ofstream(signedMessage, std::ios::binary) << field.Out << ReadFile(message);
    const TResult verified = Shell(peer + "verify --keys " + keys.string() + " <" + signedMessage.string());
    EXPECT_EQ(verified.Status, 0) << verified.Out << record;
    // The key file exists by now, so this run must be refused with status 2. It comes last because
    // the steps above still need the first key.
    r = Shell(std::string(QV_QVMAIL_PATH) + " dkim keygen --domain dkim.test --selector gen --out " + key.string());
    EXPECT_EQ(r.Status, 2) << r.Out;
  }
}
