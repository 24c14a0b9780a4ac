#include "tcp/qvTcpClientTls.h"

namespace qv {

TqvTcpClientTls::TqvTcpClientTls(TqvComponent* AOwner) : TqvTcpClient(AOwner) {}

TqvTcpClientTls::~TqvTcpClientTls() = default;

void TqvTcpClientTls::SetUseTLS(TqvClientTlsMode AValue) { Store(FUseTLS, AValue); }
void TqvTcpClientTls::SetTlsSettings(const TqvTlsSettings& AValue) { Store(FTlsSettings, AValue); }
void TqvTcpClientTls::SetCertificateFlags(TqvCertificateVerifyFlags AValue) {
  Store(FTlsSettings.CertificateFlags, AValue);
}
void TqvTcpClientTls::SetCertChainFlags(TqvCertificateChainVerifyFlags AValue) {
  Store(FTlsSettings.CertChainFlags, AValue);
}
void TqvTcpClientTls::SetCertChainRetrievalTimeout(int32_t AValue) {
  Store(FTlsSettings.CertChainRetrievalTimeout, AValue);
}
void TqvTcpClientTls::SetTLSFlags(TqvTlsFlags AValue) { Store(FTlsSettings.TLSFlags, AValue); }
void TqvTcpClientTls::SetUseSystemTLSFlags(bool AValue) { Store(FTlsSettings.UseSystemTLSFlags, AValue); }
void TqvTcpClientTls::SetSendRootCertificate(bool AValue) { Store(FTlsSettings.SendRootCertificate, AValue); }
void TqvTcpClientTls::SetUseStrongCryptoAlgorithms(bool AValue) {
  Store(FTlsSettings.UseStrongCryptoAlgorithms, AValue);
}
void TqvTcpClientTls::SetSecurityPackage(const std::string& AValue) { Store(FTlsSettings.SecurityPackage, AValue); }
void TqvTcpClientTls::SetCAFile(const std::string& AValue) { Store(FTlsSettings.CAFile, AValue); }
void TqvTcpClientTls::SetCRLFile(const std::string& AValue) { Store(FTlsSettings.CRLFile, AValue); }

std::unique_ptr<TqvNetworkStream> TqvTcpClientTls::CreateNetworkStream() {
  if (FUseTLS == ctImplicit || (FUseTLS == ctAutomatic && Port() != GetDefaultPort())) return CreateTlsStream();
  return TqvTcpClient::CreateNetworkStream();
}

std::unique_ptr<TqvTlsNetworkStream> TqvTcpClientTls::CreateTlsStream() {
  auto s = std::make_unique<TqvTlsNetworkStream>();
  s->SetSettings(FTlsSettings);
  s->SetTargetName(Server());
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
