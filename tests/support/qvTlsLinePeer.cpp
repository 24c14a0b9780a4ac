#include "support/qvTlsLinePeer.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "support/qvTestCerts.h"

namespace qv::test {

TqvTlsLinePeer::TqvTlsLinePeer(int AFd, bool ATls13) {
  fcntl(AFd, F_SETFL, fcntl(AFd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{10, 0};
  setsockopt(AFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto& pki = TqvTestPki::Get();
  FCtx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_max_proto_version(FCtx, ATls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_use_certificate(FCtx, pki.Server().Cert);
  SSL_CTX_use_PrivateKey(FCtx, pki.Server().Key);
  FSsl = SSL_new(FCtx);
  SSL_set_fd(FSsl, AFd);
}

TqvTlsLinePeer::~TqvTlsLinePeer() {
  SSL_shutdown(FSsl);
  SSL_free(FSsl);
  SSL_CTX_free(FCtx);
}

bool TqvTlsLinePeer::Accept() { return SSL_accept(FSsl) == 1; }

std::string TqvTlsLinePeer::ReadLine() {
  std::string line;
  char c;
  while (SSL_read(FSsl, &c, 1) == 1) {
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  return line;
}

void TqvTlsLinePeer::Write(const std::string& AText) { SSL_write(FSsl, AText.data(), static_cast<int>(AText.size())); }

void TqvTlsLinePeer::WaitForClose() {
  char c;
  while (SSL_read(FSsl, &c, 1) == 1) {
  }
}

std::string TqvTlsLinePeer::ChannelBinding(const std::string& AType) {
  if (AType == "tls-exporter") {
    std::string out(32, '\0');
    static const char label[] = "EXPORTER-Channel-Binding";
    SSL_export_keying_material(FSsl, reinterpret_cast<unsigned char*>(out.data()), out.size(), label,
                               sizeof label - 1, nullptr, 0, 0);
    return out;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(SSL_get_certificate(FSsl), EVP_sha256(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

}  // namespace qv::test
