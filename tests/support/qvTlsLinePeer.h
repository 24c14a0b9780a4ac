#pragma once
// The TLS side of a scripted peer: run from a step of TqvScriptedPeer (Do) after the peer
// answered STARTTLS, it takes the socket over with an OpenSSL server session (the test PKI's
// server certificate) and lets a dialogue read and write lines through it.
//
//   peer...ExpectLine("STARTTLS").Send("220 go\r\n").Do([&](int AFd) {
//     TqvTlsLinePeer tls(AFd, true);            // TLS 1.3 at most (false: TLS 1.2)
//     if (!tls.Accept()) return;
//     tls.ReadLine(); tls.Write("250 ok\r\n"); ...
//   });
//
// Every read is bounded (10 s). The session ends with close_notify when the object goes.

#include <openssl/ssl.h>

#include <string>

namespace qv::test {

class TqvTlsLinePeer {
public:
  TqvTlsLinePeer(int AFd, bool ATls13);
  ~TqvTlsLinePeer();
  TqvTlsLinePeer(const TqvTlsLinePeer&) = delete;
  TqvTlsLinePeer& operator=(const TqvTlsLinePeer&) = delete;

  /// Runs the server handshake; false when it fails.
  bool Accept();
  /// One line without its CR LF (empty at the end of the data).
  std::string ReadLine();
  void Write(const std::string& AText);
  /// Reads until the client closes the session.
  void WaitForClose();
  /// The channel-binding data of this session as the server sees it: "tls-exporter" or
  /// "tls-server-end-point" (the test certificates sign with SHA-256).
  std::string ChannelBinding(const std::string& AType);
  SSL* Session() const { return FSsl; }

private:
  SSL_CTX* FCtx = nullptr;
  SSL* FSsl = nullptr;
};

}  // namespace qv::test
