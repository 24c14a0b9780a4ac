#pragma once
/// \file
/// SOCKS 4, 4a and 5 network streams (RFC 1928, RFC 1929 user/password authentication).
///
/// A SOCKS stream wraps the stream that will carry the traffic (Inner). Installed on a connection
/// that connects to the firewall, it negotiates the connection to DestinationHost:DestinationPort
/// through the pending-action protocol; once the firewall has granted it, every operation goes to
/// Inner, whose own session (a TLS handshake, for instance) starts at once. Bytes that the
/// firewall sends after its reply belong to Inner and are kept for its first read.

#include <memory>
#include <string>

#include "net/qvSocket.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// A refusal by the firewall; ErrorCode is the code byte of its reply.
class EqvSocksFirewallError : public EqvSocketError {
public:
  using EqvSocketError::EqvSocketError;
};

/// Messages.
extern const char* const SqvSocks4Granted;          ///< "Request granted"
extern const char* const SqvSocks4Rejected;         ///< "SOCKS error: request rejected or failed"
extern const char* const SqvSocks4NoIdentd;         ///< "...cannot connect to identd on the client"
extern const char* const SqvSocks4IdentdMismatch;   ///< "...different user-ids"
extern const char* const SqvSocksUnknownError;      ///< "Unknown SOCKS error occured"
extern const char* const SqvSocks5NoMethods;        ///< "SOCKS error: No acceptable authentication methods"
extern const char* const SqvSocks5AuthFailed;       ///< "SOCKS error: authentication failed"
extern const char* const SqvSocks5AddressTypeNotSupported; ///< "SOCKS error: Address type not supported"
/// A request that the wire format cannot carry (a name, user or password over 255 bytes, a
/// SOCKS 4 request over 1024 bytes, an IPv6 destination for SOCKS 4/4a). ErrorCode -8.
constexpr int qvErrSocksRequest = -8;

/// The message of a SOCKS 5 connect reply code.
std::string Socks5ReplyMessage(int ACode);
/// The message of a SOCKS 4 reply code.
std::string Socks4ReplyMessage(int ACode);

/// The common part of the SOCKS streams.
class TqvSocksNetworkStream : public TqvNetworkStream {
public:
  /// Takes AInner (a plain stream when null); requests a write so that the first request goes out
  /// right after the TCP connect.
  explicit TqvSocksNetworkStream(std::unique_ptr<TqvNetworkStream> AInner);
  ~TqvSocksNetworkStream() override;

  int DestinationPort() const { return FDestinationPort; }
  /// Raises "Invalid port number" (-3) outside 1..65535.
  void SetDestinationPort(int AValue);
  const std::string& DestinationHost() const { return FDestinationHost; }
  void SetDestinationHost(const std::string& AValue) { FDestinationHost = AValue; }
  const std::string& AuthUser() const { return FAuthUser; }
  void SetAuthUser(const std::string& AValue) { FAuthUser = AValue; }
  const std::string& AuthPassword() const { return FAuthPassword; }
  void SetAuthPassword(const std::string& AValue) { FAuthPassword = AValue; }
  /// 0, 1, 2: negotiating; 3: granted; 4: established.
  int Phase() const { return FPhase; }
  TqvNetworkStream* Inner() const { return FInner.get(); }

  void AttachConnection(TqvConnection* AConnection) override;
  void TakeOver(TqvNetworkStream* APrevious) override;
  bool Connect(TqvIPAddress& AAddress, int APort) override;
  void Connected() override;
  void CloseStream(bool ANotifyPeer) override;
  void StreamReady() override;
  void StartClientSession() override;
  bool Read(TqvStream* ADestination) override;
  bool Write(TqvStream* ASource) override;
  int ReadChunkSize() override;
  /// The inner stream's look-ahead once the tunnel stands; none during the negotiation.
  int PeekAvailable(void* ABuffer, int ASize) override;
  int WriteChunkSize() override;
  bool LimitReached() override;
  void ResetCounter() override;
  void CountBytes(int64_t ACount) override;
  bool ReadFrom(TqvStream* ADestination, TqvIPAddress& AAddress, int& APort) override;
  bool WriteTo(TqvStream* ASource, TqvIPAddress& AAddress, int APort) override;
  void EnableBroadcast() override {}
  void Listen() override {}
  void Accept() override {}
  void StartServerSession() override {}
  void SocketClosing() override;

protected:
  /// The request bytes of the current phase.
  virtual TqvByteArray MakeRequest() = 0;
  /// Whether AReply is complete and accepted; raises EqvSocksFirewallError on refusal.
  virtual bool ParseReply(const TqvByteArray& AReply) = 0;
  /// Length of the reply awaited in the current phase.
  virtual int ExpectedReplySize() = 0;
  /// The destination as an address object when DestinationHost is an address literal.
  std::unique_ptr<TqvIPAddress> DestinationAddress() const;
  void SetPhase(int AValue) { FPhase = AValue; }

private:
  bool Established() const { return FPhase >= 4; }
  int FDestinationPort = 0;
  std::string FDestinationHost;
  TqvMemoryStream FReplyBuffer;
  std::string FAuthUser;
  std::string FAuthPassword;
  int FPhase = 0;
  std::unique_ptr<TqvNetworkStream> FInner;
  /// The request being sent (kept until the socket has taken all of it).
  TqvMemoryStream FRequest;
  bool FRequestPending = false;
  /// Copies Inner's state flags after a delegated call.
  void AdoptInner();
};

/// SOCKS 4: the destination is resolved here and sent as an IPv4 address.
class TqvSocks4NetworkStream : public TqvSocksNetworkStream {
public:
  using TqvSocksNetworkStream::TqvSocksNetworkStream;

protected:
  TqvByteArray MakeRequest() override;
  bool ParseReply(const TqvByteArray& AReply) override;
  int ExpectedReplySize() override { return 8; }
  /// The 4 address bytes to send (SOCKS 4: resolved; 4a: 0.0.0.1 for a name).
  virtual TqvByteArray AddressBytes();
  /// The name sent after the user id (4a only).
  virtual std::string TrailingName() { return {}; }
};

/// SOCKS 4a: a host name is sent to the firewall to resolve.
class TqvSocks4aNetworkStream : public TqvSocks4NetworkStream {
public:
  using TqvSocks4NetworkStream::TqvSocks4NetworkStream;

protected:
  TqvByteArray AddressBytes() override;
  std::string TrailingName() override;
};

/// SOCKS 5 with method "none" or user/password.
class TqvSocks5NetworkStream : public TqvSocksNetworkStream {
public:
  using TqvSocksNetworkStream::TqvSocksNetworkStream;
  bool Connect(TqvIPAddress& AAddress, int APort) override;
  int ReplySize() const { return FReplySize; }

protected:
  TqvByteArray MakeRequest() override;
  bool ParseReply(const TqvByteArray& AReply) override;
  int ExpectedReplySize() override;

private:
  int FReplySize = 0;
};

}  // namespace qv
