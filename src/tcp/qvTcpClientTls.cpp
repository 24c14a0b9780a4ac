#include "tcp/qvTcpClientTls.h"

namespace qv {

TqvTcpClientTls::TqvTcpClientTls(TqvComponent* AOwner) : TqvTcpClient(AOwner) {}

TqvTcpClientTls::~TqvTcpClientTls() { DestroyClient(); }

#define QV_CLIENT_TLS_SETTER(NAME, TYPE, FIELD) \
  void TqvTcpClientTls::Set##NAME(TYPE AValue) { \
    if (FIELD == AValue) return;                 \
    FIELD = AValue;                              \
    Changed();                                   \
  }
QV_CLIENT_TLS_SETTER(UseTLS, TqvClientTlsMode, FUseTLS)
QV_CLIENT_TLS_SETTER(CertificateFlags, TqvCertificateVerifyFlags, FCertificateFlags)
QV_CLIENT_TLS_SETTER(CertChainFlags, TqvCertificateChainVerifyFlags, FCertChainFlags)
QV_CLIENT_TLS_SETTER(CertChainRetrievalTimeout, int32_t, FCertChainRetrievalTimeout)
QV_CLIENT_TLS_SETTER(TLSFlags, TqvTlsFlags, FTLSFlags)
QV_CLIENT_TLS_SETTER(UseSystemTLSFlags, bool, FUseSystemTLSFlags)
QV_CLIENT_TLS_SETTER(SendRootCertificate, bool, FSendRootCertificate)
QV_CLIENT_TLS_SETTER(UseStrongCryptoAlgorithms, bool, FUseStrongCryptoAlgorithms)
QV_CLIENT_TLS_SETTER(SecurityPackage, const std::string&, FSecurityPackage)
QV_CLIENT_TLS_SETTER(CAFile, const std::string&, FCAFile)
QV_CLIENT_TLS_SETTER(CRLFile, const std::string&, FCRLFile)
#undef QV_CLIENT_TLS_SETTER

std::unique_ptr<TqvNetworkStream> TqvTcpClientTls::CreateNetworkStream() {
  if (FUseTLS == ctImplicit || (FUseTLS == ctAutomatic && Port() != GetDefaultPort())) return CreateTlsStream();
  return TqvTcpClient::CreateNetworkStream();
}

std::unique_ptr<TqvTlsNetworkStream> TqvTcpClientTls::CreateTlsStream() {
  auto s = std::make_unique<TqvTlsNetworkStream>();
  s->SetCertificateFlags(FCertificateFlags);
  s->SetCertChainFlags(FCertChainFlags);
  s->SetCertChainRetrievalTimeout(FCertChainRetrievalTimeout);
  s->SetTLSFlags(FTLSFlags);
  s->SetUseSystemTLSFlags(FUseSystemTLSFlags);
  s->SetSendRootCertificate(FSendRootCertificate);
  s->SetUseStrongCryptoAlgorithms(FUseStrongCryptoAlgorithms);
  s->SetTargetName(Server());
  s->SetSecurityPackage(FSecurityPackage);
  s->SetCAFile(FCAFile);
  s->SetCRLFile(FCRLFile);
  s->SetGetCertificateHandler(
      [this](TqvTlsNetworkStream*, TqvCertificate*& ACertificate, TqvCertificateList* AExtra, bool& AHandled) {
        DoGetCertificate(ACertificate, AExtra, AHandled);
      });
  s->SetVerifyPeerHandler([this](TqvTlsNetworkStream*, TqvCertificate* ACertificate, const std::string& AText,
                                 int ACode, bool& AVerified) { DoVerifyServer(ACertificate, AText, ACode, AVerified); });
  return s;
}

bool TqvTcpClientTls::ExplicitTlsRequired() {
  bool required = FUseTLS == ctExplicit || (FUseTLS == ctAutomatic && Port() == GetDefaultPort());
  if (required) StartTls();
  return required;
}

namespace {
TqvTlsNetworkStream* EstablishedTls(TqvTcpClientConnection* AConnection) {
  if (AConnection == nullptr) return nullptr;
  auto* tls = dynamic_cast<TqvTlsNetworkStream*>(AConnection->NetworkStreamOrNull());
  if (tls == nullptr) return nullptr;
  TqvTlsSspi* session = tls->TlsSession();
  return session != nullptr && session->HandshakeComplete() ? tls : nullptr;
}
}  // namespace

bool TqvTcpClientTls::TlsActive() { return Active() && EstablishedTls(GetConnection()) != nullptr; }

std::string TqvTcpClientTls::TlsChannelBinding(const std::string& AType) {
  TqvTlsNetworkStream* tls = Active() ? EstablishedTls(GetConnection()) : nullptr;
  return tls ? tls->ChannelBinding(AType) : std::string();
}

std::string TqvTcpClientTls::TlsProtocolVersion() {
  TqvTlsNetworkStream* tls = Active() ? EstablishedTls(GetConnection()) : nullptr;
  return tls ? tls->TlsSession()->ProtocolVersion() : std::string();
}

void TqvTcpClientTls::StartTls() {
  if (FUseTLS == ctNone) SetUseTLS(ctExplicit);
  try {
    TqvTcpClientConnection* c = GetConnection();
    c->SetNetworkStream(CreateTlsStream());
    c->StartSession();
  } catch (...) {
    SetSkipCloseSession(true);
    try {
      Close();
    } catch (const EqvSocketError&) {
    }
    SetSkipCloseSession(false);
    throw;
  }
}

void TqvTcpClientTls::DoGetCertificate(TqvCertificate*& ACertificate, TqvCertificateList* AExtraCerts,
                                       bool& AHandled) {
  if (FOnGetCertificate) FOnGetCertificate(this, ACertificate, AExtraCerts, AHandled);
}

void TqvTcpClientTls::DoVerifyServer(TqvCertificate* ACertificate, const std::string& AStatusText, int AStatusCode,
                                     bool& AVerified) {
  if (FOnVerifyServer) FOnVerifyServer(this, ACertificate, AStatusText, AStatusCode, AVerified);
}

}  // namespace qv
