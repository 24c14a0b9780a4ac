#include "http/qvHttpProxy.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "http/qvHttpAuth.h"
#include "http/qvStreams.h"
#include "http/qvUriUtils.h"
#include "http/qvZLibStreams.h"
#include "message/qvHeaderFieldList.h"
#include "tls/qvTlsStream.h"
#include "util/qvTranslator.h"
#include "zlib/qvZLibBase.h"
#include "platform/qvSockets.h"
#include "platform/qvSysUtils.h"

namespace qv {

const char* const SqvProxyNoReply = "The proxy sent no valid reply";
const char* const SqvProxyBadRequestValue = "Invalid character in a proxy request value";
const char* const SqvProxyHeaderTooLong = "The proxy reply header is too long";

namespace {
const char* const SqvDefaultUserAgent = "Mozilla/4.0 (compatible; qv internet components)";

bool ContainsToken(const std::string& AValue, const char* AToken) {
  // A comma-separated list (Connection: keep-alive, Upgrade) holding AToken, case ignored.
  size_t start = 0;
  for (;;) {
    size_t comma = AValue.find(',', start);
    if (SameText(Trim(AValue.substr(start, comma == std::string::npos ? std::string::npos : comma - start)), AToken))
      return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

bool IsDroppedConnectionCode(int ACode) {
  return ACode == WSAECONNABORTED || ACode == WSAENOTSOCK || ACode == WSAECONNRESET;
}

// Restores the connection's read settings on every exit of the header read.
class TReadSettings {
public:
  explicit TReadSettings(TqvTcpClientConnection& AConnection)
      : FConnection(AConnection), FByteLimit(AConnection.ByteLimit()), FReadUntilClose(AConnection.ReadUntilClose()) {}
  ~TReadSettings() {
    FConnection.SetKeepOpenOnPeerClose(false);
    FConnection.SetByteLimit(FByteLimit);
    FConnection.SetReadUntilClose(FReadUntilClose);
  }
  TReadSettings(const TReadSettings&) = delete;
  TReadSettings& operator=(const TReadSettings&) = delete;

private:
  TqvTcpClientConnection& FConnection;
  int64_t FByteLimit;
  bool FReadUntilClose;
};
}  // namespace

TqvHttpProxy::TqvHttpProxy(TqvComponent* AOwner)
    : TqvTcpProxy(AOwner),
      FRequestHeader(std::make_unique<TqvHttpRequestHeader>()),
      FResponseHeader(std::make_unique<TqvHttpResponseHeader>()),
      FUserAgent(SqvDefaultUserAgent) {
  FRequestHeader->SetAccept("");
  SetPort(8080);
}

TqvHttpProxy::~TqvHttpProxy() { TqvHttpAuthorization::ReleaseOwnerState(this); }

void TqvHttpProxy::ReleaseOwned() { TqvTcpProxy::ReleaseOwned(); }

TqvTcpClientConnection* TqvHttpProxy::GetConnection() {
  return FTunnelConnection ? FTunnelConnection : TqvTcpProxy::GetConnection();
}

void TqvHttpProxy::SetRequestVersion(TqvHttpVersion AValue) { Store(FRequestVersion, AValue); }
void TqvHttpProxy::SetMaxAuthRetries(int AValue) { Store(FMaxAuthRetries, AValue); }
void TqvHttpProxy::SetAuthorizationType(TqvAuthorizationType AValue) { Store(FAuthorizationType, AValue); }
void TqvHttpProxy::SetAuthSchemes(const std::string& AValue) { Store(FAuthSchemes, AValue); }
void TqvHttpProxy::SetUserName(const std::string& AValue) { Store(FUserName, AValue); }
void TqvHttpProxy::SetPassword(const std::string& AValue) { Store(FPassword, AValue); }
void TqvHttpProxy::SetUserAgent(const std::string& AValue) { Store(FUserAgent, AValue); }
void TqvHttpProxy::SetUseTLS(bool AValue) { Store(FUseTLS, AValue); }
void TqvHttpProxy::SetCAFile(const std::string& AValue) { Store(FCAFile, AValue); }
void TqvHttpProxy::SetCertificateFlags(TqvCertificateVerifyFlags AValue) { Store(FCertificateFlags, AValue); }

std::unique_ptr<TqvNetworkStream> TqvHttpProxy::CreateNetworkStream() {
  if (!FUseTLS) return TqvTcpProxy::CreateNetworkStream();
  auto s = std::make_unique<TqvTlsNetworkStream>();
  s->SetTargetName(Server());  // SNI and the name check: the proxy's own name
  s->SetCAFile(FCAFile);
  s->SetCertificateFlags(FCertificateFlags);
  s->SetTLSFlags({tfUseTLS12, tfUseTLS13});
  return s;
}

void TqvHttpProxy::DoSendRequest(const std::string& AHost, int APort, TqvStringList& AHeader) {
  if (FOnSendRequest) FOnSendRequest(this, AHost, APort, AHeader);
}
void TqvHttpProxy::DoReceiveResponse(const std::string& AHost, int APort, TqvStringList& AHeader, TqvStringList& ABody) {
  if (FOnReceiveResponse) FOnReceiveResponse(this, AHost, APort, AHeader, ABody);
}

TqvTcpClientConnection* TqvHttpProxy::OpenTunnel(const std::string& AHost, int APort) {
  return OpenTunnelOn(nullptr, AHost, APort);
}

TqvTcpClientConnection* TqvHttpProxy::OpenTunnelOn(TqvTcpClientConnection* AConnection, const std::string& AHost, int APort) {
  FTunnelConnection = AConnection;
  struct TReset {
    TqvTcpClientConnection*& Ref;
    ~TReset() { Ref = nullptr; }
  } reset{FTunnelConnection};
  TqvStringList request, reply;
  FRequestHeader->BuildHeader(request);
  ConnectExchange(AHost, APort, request, reply);
  TqvTcpClientConnection* c = GetConnection();
  if (FUseTLS && c->Active() && !c->Carrier()) {
    // The TLS session to the proxy goes under the tunnel: the client's stream (plain, or its
    // own TLS to the server) runs through it, and so does a later STARTTLS.
    c->SetCarrier(c->TakeNetworkStream());
    c->SetNetworkStream(std::make_unique<TqvNetworkStream>());
    c->NetworkStream()->TakeOver(c->Carrier());
  }
  return c;
}

std::string TqvHttpProxy::HostPort() const {
  // An IPv6 address goes in brackets (RFC 9112, 3.2.3).
  bool v6 = FTargetHost.find(':') != std::string::npos && (FTargetHost.empty() || FTargetHost.front() != '[');
  return (v6 ? "[" + FTargetHost + "]" : FTargetHost) + ":" + IntToStr(FTargetPort);
}

void TqvHttpProxy::ConnectExchange(const std::string& AHost, int APort, TqvStringList& ARequest, TqvStringList& AReply) {
  // Nothing from outside may break a request line or field apart.
  for (const std::string* v : std::initializer_list<const std::string*>{&AHost, &FUserName, &FUserAgent})
    if (TqvHttpUtils::HasLineBreakOrNul(*v)) throw EqvHttpProxyError(SqvProxyBadRequestValue, qvErrProxyBadRequest);
  if (AHost.empty()) RaiseSocketError(qvErrInvalidHost);
  if (APort < 1 || APort > 65535) RaiseSocketError(qvErrInvalidPort);
  FTargetHost = AHost;
  FTargetPort = APort;
  TqvStringList work(ARequest), body;
  if (FAuthorizationType == atBasic) {
    TqvStringList basic{"Basic"};
    bool unused;
    AuthorizeRequest(basic, work, unused);
  }
  bool closeAfterAttempt = false;
  int authCount = 0;
  std::set<std::string> restarted;
  for (;;) {
    bool wasOpen = Active();
    try {
      closeAfterAttempt = false;
      bool gotReply;
      bool reusable = true;
      try {
        SendRequest(work);
        DoSendRequest(FTargetHost, FTargetPort, work);
        // The time-out bounds the whole reply, header and body, not each arrival.
        TqvReplyClock clock(*GetConnection(), GetConnection()->TimeOut());
        gotReply = ReadResponseHeader(AReply);
        if (gotReply && FStatusCode != 0 && (FStatusCode < 200 || FStatusCode > 299)) reusable = ReadResponseBody(body);
        else body.Clear();
      } catch (const EqvSocketError& e) {
        if (wasOpen && IsDroppedConnectionCode(e.ErrorCode())) {
          Close();  // a kept connection that the proxy had dropped: once more on a new one
          continue;
        }
        throw;
      }
      if (!gotReply && wasOpen) {
        Close();  // the same, seen as an end of stream before the first byte of the reply
        continue;
      }
      DoReceiveResponse(FTargetHost, FTargetPort, AReply, body);
      if (FStatusCode == 0) throw EqvHttpProxyError(SqvProxyNoReply, qvErrProxyNoReply, body.Text());
      closeAfterAttempt = !reusable || !IsKeepAlive();
      if (FStatusCode >= 200 && FStatusCode <= 299) {
        closeAfterAttempt = false;
        return;  // the tunnel stands; the bytes after the header belong to it
      }
      if (FStatusCode != 407) RaiseProxyError(FStatusCode, AReply, body);
      ++authCount;
      if (FMaxAuthRetries > 0 && authCount > FMaxAuthRetries) RaiseProxyError(FStatusCode, AReply, body);
      bool newConnection = false;
      const std::string bound = closeAfterAttempt ? MidHandshakeScheme() : std::string();
      if (!bound.empty()) {
        // The proxy closes the connection in the middle of a handshake that is bound to it
        // (NTLM, Negotiate): the next leg would reach a new connection that knows nothing of
        // this one. Start over from the first message on a new connection, once per scheme.
        if (!restarted.insert(UpperCase(bound)).second) RaiseProxyError(FStatusCode, AReply, body);
        TqvHttpAuthorization::ReleaseOwnerState(this);
        const TqvStringList fresh{bound};
        if (!AuthorizeRequest(AllowedChallenges(fresh), work, newConnection)) RaiseProxyError(FStatusCode, AReply, body);
        Close();
        continue;
      }
      if (!AuthorizeRequest(AllowedChallenges(FResponseHeader->ProxyAuthenticate()), work, newConnection))
        RaiseProxyError(FStatusCode, AReply, body);
      if (authCount == 1 && newConnection) closeAfterAttempt = true;
      if (closeAfterAttempt) Close();
    } catch (...) {
      if (closeAfterAttempt) Close();
      throw;
    }
  }
}

TqvStringList TqvHttpProxy::AllowedChallenges(const TqvStringList& AChallenges) const {
  if (Trim(FAuthSchemes).empty()) return AChallenges;
  TqvStringList allowed;
  for (const auto& challenge : AChallenges) {
    const std::string scheme = Trim(challenge.substr(0, challenge.find_first_of(" \t,")));
    size_t pos = 0;
    while (pos <= FAuthSchemes.size()) {
      size_t comma = FAuthSchemes.find(',', pos);
      if (comma == std::string::npos) comma = FAuthSchemes.size();
      if (SameText(Trim(FAuthSchemes.substr(pos, comma - pos)), scheme)) {
        allowed.Add(challenge);
        break;
      }
      pos = comma + 1;
    }
  }
  return allowed;
}

void TqvHttpProxy::ConnectToProxy() {
  if (FLastServer != Server() || FLastPort != Port()) Close();
  FLastServer = Server();
  FLastPort = Port();
  Open();
}

void TqvHttpProxy::BuildRequest(TqvStringList& AWork) {
  TqvHttpUtils::RemoveRequestLine(AWork);
  TqvHttpUtils::RemoveTrailingEmptyLines(AWork);
  const std::string target = HostPort();
  AWork.Insert(0, "CONNECT " + target + " " + HttpVersionText(FRequestVersion));
  TqvHeaderFieldList fields;
  fields.Parse(0, AWork);
  fields.RemoveField("Host");
  // Fields go in as single lines, never folded (TqvHttpUtils::AddHeaderLine).
  TqvHttpUtils::AddHeaderLine("Host", target, AWork);
  for (const auto& [name, value] : {std::pair<const char*, std::string>{"User-Agent", FUserAgent},
                                    {"Proxy-Connection", "Keep-Alive"},
                                    {"Connection", "Keep-Alive"}}) {
    fields.Parse(0, AWork);
    if (fields.GetFieldIndex(name) < 0) TqvHttpUtils::AddHeaderLine(name, value, AWork);
  }
  fields.Parse(0, AWork);
  fields.RemoveField("Content-Length");
  fields.RemoveField("Content-Type");
  AWork.Add("");
}

void TqvHttpProxy::SendRequest(TqvStringList& AWork) {
  ConnectToProxy();
  BuildRequest(AWork);
  WriteText(*GetConnection(), AWork.Text(), "us-ascii");
}

bool TqvHttpProxy::ReadResponseHeader(TqvStringList& AReply) {
  FStatusCode = 0;
  FStatusText.clear();
  FResponseVersion = FRequestVersion;
  AReply.Clear();
  TqvTcpClientConnection& conn = *GetConnection();
  TqvConnectReplyScanner scanner(FRequestVersion, kMaxHeaderSize);
  bool anything = false;
  {
    TReadSettings restore(conn);
    conn.SetReadUntilClose(false);
    conn.SetKeepOpenOnPeerClose(true);
    std::vector<uint8_t> ahead;
    // Not one byte after the header may be taken from the tunnel: one byte is read (that
    // waits for the proxy), then a look at what has arrived shows how much more is header.
    int64_t take = 1;
    for (;;) {
      TqvMemoryStream piece;
      conn.SetByteLimit(take);
      conn.InitProgress(0, 0);
      conn.ReadData(&piece);
      anything = anything || piece.Size() > 0;
      if (scanner.Take(piece.Memory(), static_cast<size_t>(piece.Size())) == TqvConnectReplyScanner::rsTooLong) {
        conn.CloseIfPeerClosed();
        throw EqvHttpProxyError(SqvProxyHeaderTooLong, qvErrProxyHeaderTooLong);
      }
      if (scanner.State() == TqvConnectReplyScanner::rsDone) break;
      if (conn.EndOfStream() || conn.PeerClosed() || !conn.Active()) break;
      take = 1;
      TqvNetworkStream* s = conn.NetworkStreamOrNull();
      if (!s) continue;
      ahead.resize(16384);
      const int n = s->PeekAvailable(ahead.data(), static_cast<int>(ahead.size()));
      // Nothing more yet, or a stream that cannot look ahead: one byte again.
      if (n > 0) take = std::max<int64_t>(1, scanner.HeaderBytesIn(ahead.data(), static_cast<size_t>(n)));
    }
    if (!anything && (conn.EndOfStream() || conn.PeerClosed() || !conn.Active())) {
      conn.CloseIfPeerClosed();
      return false;
    }
  }
  const bool complete = scanner.State() == TqvConnectReplyScanner::rsDone;
  FResponseVersion = scanner.Version();
  FStatusCode = complete ? scanner.StatusCode() : 0;
  FStatusText = scanner.StatusText();
  TqvMemoryStream header(scanner.Header());
  header.SetPosition(0);
  TqvHttpUtils::ReadHeaderLines(header, header.Size(), AReply);
  if (complete) AReply.Add("");
  FResponseHeader->ParseHeader(AReply);
  conn.CloseIfPeerClosed();
  return true;
}

int64_t TqvHttpProxy::GetResponseLength() {
  // RFC 9112, 6.3: no body for 1xx, 204 and 304; then Content-Length; otherwise until close.
  if (FStatusCode < 200 || FStatusCode == 204 || FStatusCode == 304) return 0;
  int64_t len;
  std::string cl = Trim(FResponseHeader->ContentLength());
  if (!cl.empty() && TryStrToInt64(cl, len) && len >= 0) return len;
  return -1;
}

bool TqvHttpProxy::ReadResponseBody(TqvStringList& ABody) {
  ABody.Clear();
  TqvTcpClientConnection& conn = *GetConnection();
  TqvMemoryStream m;
  TqvLimitStream limited(m, kMaxBodySize);
  std::unique_ptr<TqvGZipInflateStream> gzip;
  TqvStream* d = &limited;
  if (LowerCase(FResponseHeader->ContentEncoding()).find("gzip") != std::string::npos) {
    gzip = std::make_unique<TqvGZipInflateStream>(limited);
    d = gzip.get();
  }
  bool reusable = true;
  const int64_t saved = conn.ByteLimit();
  try {
    if (ContainsToken(FResponseHeader->TransferEncoding(), "chunked")) {
      TqvChunkedStream chunked(*d);
      while (conn.Active() && !chunked.Finished() && !limited.Overflowed()) {
        conn.InitProgress(0, 0);
        conn.ReadData(&chunked);
        if (conn.EndOfStream() || conn.PeerClosed()) break;
      }
      reusable = chunked.Finished();
    } else {
      int64_t len = GetResponseLength();
      int64_t got = 0;
      // Never read past a body of known length: the next reply follows on a kept connection.
      // Without a length the body ends when the proxy closes (or at the cap).
      while (conn.Active() && (len < 0 || got < len) && !limited.Overflowed()) {
        conn.InitProgress(0, 0);
        conn.SetByteLimit(len < 0 ? 65536 : std::min<int64_t>(len - got, 65536));
        conn.ReadData(d);
        got += conn.ProgressDone();
        if (conn.EndOfStream() || conn.PeerClosed()) break;
      }
      reusable = len >= 0 && got >= len;
    }
  } catch (const EqvZLibError&) {
    reusable = false;  // a corrupt error page: keep what was decoded, report the status
  } catch (const EqvStreamError&) {
    reusable = false;
  } catch (...) {
    conn.SetByteLimit(saved);
    throw;
  }
  conn.SetByteLimit(saved);
  if (limited.Overflowed()) reusable = false;
  gzip.reset();
  ABody.SetText(TqvTranslator::GetString(m.Bytes(), FResponseHeader->CharSet()));
  return reusable;
}

bool TqvHttpProxy::IsKeepAlive() {
  // RFC 9112, 9.3: "close" in Connection (or the older Proxy-Connection) ends it; otherwise an
  // HTTP/1.1 reply keeps the connection, an HTTP/1.0 reply only with "keep-alive".
  const std::string& c = FResponseHeader->Connection();
  const std::string& pc = FResponseHeader->ProxyConnection();
  if (ContainsToken(c, "close") || ContainsToken(pc, "close")) return false;
  if (FResponseVersion == hvHttp1_1) return true;
  return ContainsToken(c, "keep-alive") || ContainsToken(pc, "keep-alive");
}

std::string TqvHttpProxy::MidHandshakeScheme() {
  // The scheme whose challenge carries the proxy's token (a leg after the first).
  const TqvStringList& challenges = FResponseHeader->ProxyAuthenticate();
  for (const char* scheme : {"Negotiate", "NTLM"})
    for (const std::string& c : TqvHttpAuthorization::FindChallenges(challenges, scheme))
      if (!TqvHttpAuthorization::ChallengeParams(c).empty()) return scheme;
  return {};
}

bool TqvHttpProxy::AuthorizeRequest(const TqvStringList& AChallenges, TqvStringList& AWork, bool& ANewConnection) {
  TqvUrlParser url;
  url.Parse("http://" + HostPort());
  TqvAuthRequest req;
  req.Url = &url;
  req.Method = "CONNECT";
  req.UserName = FUserName;
  req.Password = FPassword;
  req.Challenges = &AChallenges;
  req.Owner = this;
  req.ServiceHost = Server();
  std::string value;
  bool produced = TqvHttpAuthorization::Authorize(req, value, ANewConnection);
  if (produced) {
    if (TqvHttpUtils::HasLineBreakOrNul(value)) throw EqvHttpProxyError(SqvProxyBadRequestValue, qvErrProxyBadRequest);
    TqvHttpUtils::SetHeaderField("Proxy-Authorization", value, AWork);
  }
  return produced;
}

void TqvHttpProxy::RaiseProxyError(int ACode, const TqvStringList& AReply, const TqvStringList& ABody) {
  std::string text;
  for (int i = 0; i < ABody.Count(); ++i) text += (i ? "\r\n" : "") + ABody[i];
  throw EqvHttpProxyError(AReply.Empty() ? std::string() : AReply[0], ACode, text);
}

}  // namespace qv
