// The Negotiate security package: SPNEGO with Kerberos through MIT GSSAPI. With explicit
// credentials that Kerberos cannot use, it falls back to the NTLM package.

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include <openssl/rand.h>

#include <cstring>

#include "platform/qvSharedLibrary.h"
#include "platform/qvSysUtils.h"
#include "util/qvUtils.h"

#include "security/qvCryptAPI.h"
#include "security/qvSspi.h"

namespace qv::detail {

namespace {

gss_OID_desc SpnegoOid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc Krb5Oid = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
gss_OID_set_desc SpnegoSet = {1, &SpnegoOid};
gss_OID_set_desc Krb5Set = {1, &Krb5Oid};

// MIT GSSAPI (and with it Kerberos and five more libraries) is loaded when Negotiate first
// acquires credentials: a program that never meets a Negotiate proxy starts without them.
struct TqvGssApi {
  decltype(&::gss_display_status) DisplayStatus = nullptr;
  decltype(&::gss_release_buffer) ReleaseBuffer = nullptr;
  decltype(&::gss_release_name) ReleaseName = nullptr;
  decltype(&::gss_release_cred) ReleaseCred = nullptr;
  decltype(&::gss_delete_sec_context) DeleteSecContext = nullptr;
  decltype(&::gss_init_sec_context) InitSecContext = nullptr;
  decltype(&::gss_import_name) ImportName = nullptr;
  decltype(&::gss_acquire_cred) AcquireCred = nullptr;
  decltype(&::gss_acquire_cred_with_password) AcquireCredWithPassword = nullptr;
  decltype(&::gss_acquire_cred_from) AcquireCredFrom = nullptr;
  decltype(&::gss_store_cred_into) StoreCredInto = nullptr;
  decltype(&::gss_set_neg_mechs) SetNegMechs = nullptr;
  decltype(&::krb5_init_context) Krb5InitContext = nullptr;
  decltype(&::krb5_cc_resolve) Krb5CcResolve = nullptr;
  decltype(&::krb5_cc_destroy) Krb5CcDestroy = nullptr;
  decltype(&::krb5_free_context) Krb5FreeContext = nullptr;
  gss_OID NtUserName = GSS_C_NO_OID;
  gss_OID NtHostBasedService = GSS_C_NO_OID;
};

// The library's functions, or nullptr when it is not installed.
const TqvGssApi* GssApi() {
  static const TqvGssApi api =
      TqvSharedLibrary::Load<TqvGssApi>("libgssapi_krb5.so.2", [](TqvSharedLibrary& so, TqvGssApi& a) {
        so.Bind(a.DisplayStatus, "gss_display_status");
        so.Bind(a.ReleaseBuffer, "gss_release_buffer");
        so.Bind(a.ReleaseName, "gss_release_name");
        so.Bind(a.ReleaseCred, "gss_release_cred");
        so.Bind(a.DeleteSecContext, "gss_delete_sec_context");
        so.Bind(a.InitSecContext, "gss_init_sec_context");
        so.Bind(a.ImportName, "gss_import_name");
        so.Bind(a.AcquireCred, "gss_acquire_cred");
        so.Bind(a.AcquireCredWithPassword, "gss_acquire_cred_with_password");
        so.Bind(a.AcquireCredFrom, "gss_acquire_cred_from");
        so.Bind(a.StoreCredInto, "gss_store_cred_into");
        so.Bind(a.SetNegMechs, "gss_set_neg_mechs");
        // Kerberos's own functions come from libkrb5.so.3, which the library depends on.
        so.Bind(a.Krb5InitContext, "krb5_init_context");
        so.Bind(a.Krb5CcResolve, "krb5_cc_resolve");
        so.Bind(a.Krb5CcDestroy, "krb5_cc_destroy");
        so.Bind(a.Krb5FreeContext, "krb5_free_context");
        // The name types are variables of the library that point to its OIDs.
        auto* user = static_cast<gss_OID*>(so.Symbol("GSS_C_NT_USER_NAME"));
        auto* service = static_cast<gss_OID*>(so.Symbol("GSS_C_NT_HOSTBASED_SERVICE"));
        if (user && service) {
          a.NtUserName = *user;
          a.NtHostBasedService = *service;
        }
      });
  return api.InitSecContext ? &api : nullptr;
}

// The library's functions, once GssApi() has found it (every object below exists only then).
const TqvGssApi& Gss() { return *GssApi(); }

// GSSAPI's text for a major and minor status.
std::string StatusText(OM_uint32 AMajor, OM_uint32 AMinor, gss_OID AMech) {
  std::string out;
  auto add = [&](OM_uint32 ACode, int AType) {
    OM_uint32 ctx = 0, minor = 0;
    do {
      gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
      if (GSS_ERROR(Gss().DisplayStatus(&minor, ACode, AType, AMech, &ctx, &buf))) break;
      if (buf.length) {
        if (!out.empty()) out += ": ";
        out.append(static_cast<const char*>(buf.value), buf.length);
      }
      Gss().ReleaseBuffer(&minor, &buf);
    } while (ctx != 0);
  };
  if (AMajor) add(AMajor, GSS_C_GSS_CODE);
  if (AMinor) add(AMinor, GSS_C_MECH_CODE);
  return out;
}

bool IsLogonDenied(OM_uint32 AMinor) {
  auto m = static_cast<krb5_error_code>(AMinor);
  return m == KRB5KDC_ERR_PREAUTH_FAILED || m == KRB5KRB_AP_ERR_BAD_INTEGRITY || m == KRB5KDC_ERR_CLIENT_REVOKED ||
         m == KRB5KDC_ERR_KEY_EXP;
}

// The security status of a failed GSSAPI call. Kerberos codes come through as they are from the
// Kerberos mechanism; through SPNEGO the library renumbers them, and then only the text of the
// Kerberos error (fixed by MIT's error table) tells an unknown service from other failures.
TqvSecStatus MapStatus(OM_uint32 AMajor, OM_uint32 AMinor, const std::string& AText = {}) {
  auto m = static_cast<krb5_error_code>(AMinor);
  if (IsLogonDenied(AMinor)) return SEC_E_LOGON_DENIED;
  if (m == KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN) return SEC_E_TARGET_UNKNOWN;
  if (AText.find("Server ") != std::string::npos && AText.find("not found in Kerberos database") != std::string::npos)
    return SEC_E_TARGET_UNKNOWN;
  if (AText.find("Cannot find KDC for realm") != std::string::npos) return SEC_E_NO_AUTHENTICATING_AUTHORITY;
  if (m == KRB5_KDC_UNREACH || m == KRB5_REALM_UNKNOWN) return SEC_E_NO_AUTHENTICATING_AUTHORITY;
  switch (GSS_ROUTINE_ERROR(AMajor)) {
    case GSS_S_NO_CRED:
    case GSS_S_CREDENTIALS_EXPIRED:
    case GSS_S_DEFECTIVE_CREDENTIAL:
      return SEC_E_NO_CREDENTIALS;
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE:
      return SEC_E_TARGET_UNKNOWN;
    case GSS_S_DEFECTIVE_TOKEN:
    case GSS_S_BAD_SIG:
    case GSS_S_DUPLICATE_TOKEN:
    case GSS_S_OLD_TOKEN:
    case GSS_S_UNSEQ_TOKEN:
    case GSS_S_GAP_TOKEN:
      return SEC_E_INVALID_TOKEN;
    case GSS_S_BAD_MECH:
      return SEC_E_SECPKG_NOT_FOUND;
    default:
      return SEC_E_INTERNAL_ERROR;
  }
}

class TqvGssName {
public:
  ~TqvGssName() {
    OM_uint32 minor = 0;
    if (Name != GSS_C_NO_NAME) Gss().ReleaseName(&minor, &Name);
  }
  gss_name_t Name = GSS_C_NO_NAME;
};

class TqvGssCred {
public:
  ~TqvGssCred() { Release(); }
  void Release() {
    OM_uint32 minor = 0;
    if (Cred != GSS_C_NO_CREDENTIAL) Gss().ReleaseCred(&minor, &Cred);
    Cred = GSS_C_NO_CREDENTIAL;
  }
  gss_cred_id_t Cred = GSS_C_NO_CREDENTIAL;
};

// A process-private Kerberos credential cache in memory, destroyed with the object.
class TqvMemoryCache {
public:
  TqvMemoryCache() {
    uint8_t r[12];
    if (RAND_bytes(r, sizeof r) != 1) return;
    FName = "MEMORY:qv-" + LowerCase(BufferToHex(r, sizeof r));
  }
  ~TqvMemoryCache() {
    if (FName.empty()) return;
    krb5_context ctx = nullptr;
    if (Gss().Krb5InitContext(&ctx) != 0) return;
    krb5_ccache cc = nullptr;
    if (Gss().Krb5CcResolve(ctx, FName.c_str(), &cc) == 0) Gss().Krb5CcDestroy(ctx, cc);
    Gss().Krb5FreeContext(ctx);
  }
  TqvMemoryCache(const TqvMemoryCache&) = delete;
  TqvMemoryCache& operator=(const TqvMemoryCache&) = delete;
  bool Valid() const { return !FName.empty(); }
  const std::string& Name() const { return FName; }

private:
  std::string FName;
};

class TqvNegotiateCredentials : public TqvSecurityCredentials {
public:
  std::unique_ptr<TqvMemoryCache> Cache;              // the tickets of an explicit identity
  TqvGssCred Gss;                                     // SPNEGO limited to Kerberos; released first
  std::unique_ptr<TqvSecurityCredentials> Fallback;   // NTLM credentials, when Kerberos cannot serve
};

class TqvNegotiateContext : public TqvSecurityContext {
public:
  TqvNegotiateContext(gss_cred_id_t ACred, gss_name_t ATarget, OM_uint32 AFlags)
      : FCred(ACred), FTarget(ATarget), FFlags(AFlags) {}
  ~TqvNegotiateContext() override {
    OM_uint32 minor = 0;
    if (FContext != GSS_C_NO_CONTEXT) Gss().DeleteSecContext(&minor, &FContext, GSS_C_NO_BUFFER);
    if (FTarget != GSS_C_NO_NAME) Gss().ReleaseName(&minor, &FTarget);
  }

  TqvSecResult Initialize(const TqvByteArray* AInput, TqvByteArray& AOutput) override {
    if (FComplete) return {SEC_E_INVALID_TOKEN, "the context is complete"};
    if (AInput && AInput->size() > MaxNegotiateTokenSize) return {SEC_E_INVALID_TOKEN, "token too long"};
    if ((AInput != nullptr) != FStarted) return {SEC_E_INVALID_TOKEN, "unexpected token"};
    gss_buffer_desc in = GSS_C_EMPTY_BUFFER, out = GSS_C_EMPTY_BUFFER;
    if (AInput) {
      in.length = AInput->size();
      in.value = const_cast<uint8_t*>(AInput->data());
    }
    OM_uint32 minor = 0;
    OM_uint32 major = Gss().InitSecContext(&minor, FCred, &FContext, FTarget, &SpnegoOid, FFlags, GSS_C_INDEFINITE,
                                           GSS_C_NO_CHANNEL_BINDINGS, AInput ? &in : GSS_C_NO_BUFFER, nullptr, &out,
                                           nullptr, nullptr);
    FStarted = true;
    if (out.length) AOutput.assign(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
    OM_uint32 m2 = 0;
    Gss().ReleaseBuffer(&m2, &out);
    if (GSS_ERROR(major)) {
      AOutput.clear();
      std::string text = StatusText(major, minor, &SpnegoOid);
      return {MapStatus(major, minor, text), text};
    }
    if (AOutput.size() > MaxNegotiateTokenSize) return {SEC_E_INTERNAL_ERROR, "token too long"};
    if (major & GSS_S_CONTINUE_NEEDED) return {SEC_I_CONTINUE_NEEDED, {}};
    FComplete = true;
    return {SEC_E_OK, {}};
  }

private:
  gss_cred_id_t FCred;
  gss_name_t FTarget;
  OM_uint32 FFlags;
  gss_ctx_id_t FContext = GSS_C_NO_CONTEXT;
  bool FStarted = false;
  bool FComplete = false;
};

// "HTTP/host" -> host-based service "HTTP@host"; "service@host" as it is; a bare host name
// names its "host" service.
std::string ServiceName(const std::string& ATarget) {
  std::string t = ATarget;
  size_t at = t.find('@');
  size_t slash = t.find('/');
  if (slash != std::string::npos) {
    if (at != std::string::npos && at > slash) t.resize(at);  // a realm suffix goes
    t[slash] = '@';
    return t;
  }
  if (at != std::string::npos) return t;
  return "host@" + t;
}

class TqvNegotiatePackage : public TqvSecurityPackage {
public:
  explicit TqvNegotiatePackage(std::shared_ptr<TqvSecurityPackage> ANtlm) : FNtlm(std::move(ANtlm)) {}

  std::string Name() const override { return "Negotiate"; }

  TqvSecResult AcquireCredentials(uint32_t ACredentialUse, const TqvSecWinntAuthIdentity* AIdentity,
                                  std::unique_ptr<TqvSecurityCredentials>& ACredentials) override {
    if (ACredentialUse != SECPKG_CRED_OUTBOUND) return {SEC_E_UNSUPPORTED_FUNCTION, "Negotiate is a client only"};
    if (!GssApi())
      return {SEC_E_SECPKG_NOT_FOUND, "Negotiate needs MIT Kerberos (libgssapi_krb5.so.2), which is not installed"};
    auto c = std::make_unique<TqvNegotiateCredentials>();
    OM_uint32 major = 0, minor = 0;
    if (AIdentity) {
      std::string user = AIdentity->User ? std::string(AIdentity->User, AIdentity->UserLength) : std::string();
      if (user.empty()) return {SEC_E_NO_CREDENTIALS, "no user name"};
      // "DOMAIN\\user" is user@REALM; realms are upper case, domains are typed in any case.
      if (AIdentity->Domain && AIdentity->DomainLength)
        user += "@" + UpperCase(std::string(AIdentity->Domain, AIdentity->DomainLength));
      TqvGssName name;
      gss_buffer_desc nb = {user.size(), user.data()};
      major = Gss().ImportName(&minor, &nb, Gss().NtUserName, &name.Name);
      if (GSS_ERROR(major)) return {SEC_E_UNKNOWN_CREDENTIALS, StatusText(major, minor, GSS_C_NO_OID)};
      std::string pw = AIdentity->Password ? std::string(AIdentity->Password, AIdentity->PasswordLength) : std::string();
      gss_buffer_desc pb = {pw.size(), pw.data()};
      // Kerberos alone first: it tells whether the realm can serve this user at all.
      TqvGssCred krb5;
      major = Gss().AcquireCredWithPassword(&minor, name.Name, &pb, GSS_C_INDEFINITE, &Krb5Set, GSS_C_INITIATE,
                                            &krb5.Cred, nullptr, nullptr);
      if (GSS_ERROR(major)) {
        std::string detail = StatusText(major, minor, &Krb5Oid);
        WipeString(pw);
        if (IsLogonDenied(minor)) return {SEC_E_LOGON_DENIED, detail};
        TqvSecResult r = FNtlm->AcquireCredentials(ACredentialUse, AIdentity, c->Fallback);
        if (r.Status != SEC_E_OK) return r;
        ACredentials = std::move(c);
        return {};
      }
      WipeString(pw);
      // SPNEGO takes its credentials from a private memory cache holding that ticket: no second
      // exchange with the KDC, and no other mechanism ever sees the password.
      c->Cache = std::make_unique<TqvMemoryCache>();
      if (!c->Cache->Valid()) return {SEC_E_INTERNAL_ERROR, "cannot create a memory credential cache"};
      gss_key_value_element_desc element = {"ccache", c->Cache->Name().c_str()};
      gss_key_value_set_desc store = {1, &element};
      major = Gss().StoreCredInto(&minor, krb5.Cred, GSS_C_INITIATE, &Krb5Oid, 1, 0, &store, nullptr, nullptr);
      if (GSS_ERROR(major)) return {SEC_E_INTERNAL_ERROR, StatusText(major, minor, &Krb5Oid)};
      major = Gss().AcquireCredFrom(&minor, name.Name, GSS_C_INDEFINITE, &SpnegoSet, GSS_C_INITIATE, &store,
                                    &c->Gss.Cred, nullptr, nullptr);
    } else {
      TqvGssCred krb5;
      major = Gss().AcquireCred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &Krb5Set, GSS_C_INITIATE, &krb5.Cred, nullptr,
                                nullptr);
      if (GSS_ERROR(major)) return {SEC_E_NO_CREDENTIALS, StatusText(major, minor, &Krb5Oid)};
      major = Gss().AcquireCred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &SpnegoSet, GSS_C_INITIATE, &c->Gss.Cred,
                                nullptr, nullptr);
    }
    if (GSS_ERROR(major)) return {MapStatus(major, minor), StatusText(major, minor, &SpnegoOid)};
    // SPNEGO offers Kerberos only; NTLM is our own package.
    major = Gss().SetNegMechs(&minor, c->Gss.Cred, &Krb5Set);
    if (GSS_ERROR(major)) return {SEC_E_INTERNAL_ERROR, StatusText(major, minor, &SpnegoOid)};
    ACredentials = std::move(c);
    return {};
  }

  TqvSecResult CreateContext(TqvSecurityCredentials& ACredentials, const std::string& ATargetName, uint32_t AContextReq,
                             std::unique_ptr<TqvSecurityContext>& AContext) override {
    auto* c = dynamic_cast<TqvNegotiateCredentials*>(&ACredentials);
    if (!c) return {SEC_E_INVALID_HANDLE, "not Negotiate credentials"};
    if (c->Fallback) return FNtlm->CreateContext(*c->Fallback, ATargetName, AContextReq, AContext);
    if (ATargetName.empty() || ATargetName.find('\0') != std::string::npos)
      return {SEC_E_TARGET_UNKNOWN, "no target name"};
    std::string service = ServiceName(ATargetName);
    gss_buffer_desc nb = {service.size(), service.data()};
    gss_name_t target = GSS_C_NO_NAME;
    OM_uint32 minor = 0;
    OM_uint32 major = Gss().ImportName(&minor, &nb, Gss().NtHostBasedService, &target);
    if (GSS_ERROR(major)) return {SEC_E_TARGET_UNKNOWN, StatusText(major, minor, GSS_C_NO_OID)};
    // Delegation only where the realm's policy marks the target ok-as-delegate: a ticket is
    // never forwarded to a service merely because it asks.
    OM_uint32 flags = 0;
    if (AContextReq & ISC_REQ_DELEGATE) flags |= GSS_C_DELEG_POLICY_FLAG;
    if (AContextReq & ISC_REQ_MUTUAL_AUTH) flags |= GSS_C_MUTUAL_FLAG;
    if (AContextReq & ISC_REQ_REPLAY_DETECT) flags |= GSS_C_REPLAY_FLAG;
    if (AContextReq & ISC_REQ_SEQUENCE_DETECT) flags |= GSS_C_SEQUENCE_FLAG;
    if (AContextReq & ISC_REQ_CONFIDENTIALITY) flags |= GSS_C_CONF_FLAG;
    if (AContextReq & ISC_REQ_INTEGRITY) flags |= GSS_C_INTEG_FLAG;
    AContext = std::make_unique<TqvNegotiateContext>(c->Gss.Cred, target, flags);
    return {};
  }

private:
  std::shared_ptr<TqvSecurityPackage> FNtlm;
};

}  // namespace

std::shared_ptr<TqvSecurityPackage> CreateNegotiatePackage() {
  return std::make_shared<TqvNegotiatePackage>(CreateNtlmPackage());
}

}  // namespace qv::detail
