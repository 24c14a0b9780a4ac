#pragma once
/// \file
/// X.509 certificates and certificate lists: the peer certificate of a TLS session and the
/// certificates (with their private keys and chains) that an application hands to one.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/qvObject.h"
#include "platform/qvExport.h"

// The library's certificate and key objects (opaque here; see the TLS module).
struct x509_st;
struct evp_pkey_st;

namespace QV_API qv {

/// A certificate could not be loaded (file missing, wrong password, no certificate, key that
/// does not belong to the certificate).
class EqvCertificateError : public EqvException {
public:
  using EqvException::EqvException;
};

/// One X.509 certificate, optionally with its private key and the chain above it. Every
/// attribute is read once, at creation; the object is immutable afterwards.
class TqvCertificate : public TqvObject {
public:
  /// Takes a reference of its own on AContext (the caller keeps and frees its own).
  explicit TqvCertificate(x509_st* AContext);
  /// The same with a private key and the intermediate certificates to send with it (each
  /// referenced, not taken); AKeyContainer names where the key came from.
  TqvCertificate(x509_st* AContext, evp_pkey_st* APrivateKey, const std::vector<x509_st*>& AChain,
                 const std::string& AKeyContainer = {}, const std::string& AFriendlyName = {});
  ~TqvCertificate() override;
  TqvCertificate(const TqvCertificate&) = delete;
  TqvCertificate& operator=(const TqvCertificate&) = delete;

  /// Loads the first certificate of a PEM file; further certificates of the file become its
  /// chain. The private key comes from AKeyFile, or from ACertFile when AKeyFile is empty
  /// (a file without a key gives a certificate without one). APassword opens an encrypted key.
  /// Raises EqvCertificateError.
  static std::unique_ptr<TqvCertificate> LoadFromPemFile(const std::string& ACertFile,
                                                         const std::string& AKeyFile = {},
                                                         const std::string& APassword = {});
  /// The same from PEM text in memory.
  static std::unique_ptr<TqvCertificate> LoadFromPem(const std::string& ACertPem, const std::string& AKeyPem = {},
                                                     const std::string& APassword = {});
  /// Loads certificate, private key and chain from a PKCS#12 file. Raises EqvCertificateError.
  static std::unique_ptr<TqvCertificate> LoadFromPkcs12File(const std::string& AFileName,
                                                            const std::string& APassword);

  /// The certificate itself (borrowed; valid while this object lives).
  x509_st* Context() const { return FContext; }
  /// The private key, or nullptr (borrowed).
  evp_pkey_st* PrivateKey() const { return FPrivateKey; }
  bool HasPrivateKey() const { return FPrivateKey != nullptr; }
  /// The intermediate certificates sent with this one (borrowed).
  const std::vector<x509_st*>& Chain() const { return FChain; }

  const std::string& SubjectName() const { return FSubjectName; }
  const std::string& EmailAddress() const { return FEmailAddress; }
  const std::string& IssuerName() const { return FIssuerName; }
  /// End and start of validity, local time.
  TqvDateTime NotAfter() const { return FNotAfter; }
  TqvDateTime NotBefore() const { return FNotBefore; }
  /// The serial number's bytes as encoded (sign byte included), most significant first, two
  /// upper-case hex digits each.
  const std::string& SerialNumberHex() const { return FSerialNumberHex; }
  const std::string& CertFriendlyName() const { return FCertFriendlyName; }
  /// 0, 1 or 2 for X.509 versions 1 to 3.
  uint8_t X509Version() const { return FX509Version; }
  /// Where the private key came from (its file), empty without a key.
  const std::string& KeyContainer() const { return FKeyContainer; }
  const std::string& KeyAlgorithmOid() const { return FKeyAlgorithmOid; }
  const std::string& KeyAlgorithmLabel() const { return FKeyAlgorithmLabel; }
  const std::string& SignatureOid() const { return FSignatureOid; }
  const std::string& SignatureLabel() const { return FSignatureLabel; }
  /// The extended key usage OIDs joined by ","; empty when the certificate has none (valid for
  /// every use).
  const std::string& EnhancedKeyUsage() const { return FEnhancedKeyUsage; }
  /// SHA-1 of the DER certificate (the thumbprint), upper-case hex.
  const std::string& Sha1Hash() const { return FSha1Hash; }
  const std::string& SubjectKeyId() const { return FSubjectKeyId; }
  /// Public key length in bits.
  uint32_t KeyLength() const { return FKeyLength; }

private:
  void ReadAttributes();

  x509_st* FContext = nullptr;
  evp_pkey_st* FPrivateKey = nullptr;
  std::vector<x509_st*> FChain;
  std::string FSubjectName;
  std::string FEmailAddress;
  std::string FIssuerName;
  TqvDateTime FNotAfter = 0;
  TqvDateTime FNotBefore = 0;
  std::string FSerialNumberHex;
  std::string FCertFriendlyName;
  uint8_t FX509Version = 0;
  std::string FKeyContainer;
  std::string FKeyAlgorithmOid;
  std::string FKeyAlgorithmLabel;
  std::string FSignatureOid;
  std::string FSignatureLabel;
  std::string FEnhancedKeyUsage;
  std::string FSha1Hash;
  std::string FSubjectKeyId;
  uint32_t FKeyLength = 0;
};

/// An ordered list of certificates that frees them on Clear only when it owns them.
class TqvCertificateList : public TqvObject {
public:
  explicit TqvCertificateList(bool AOwnsCertificates);
  ~TqvCertificateList() override;
  TqvCertificateList(const TqvCertificateList&) = delete;
  TqvCertificateList& operator=(const TqvCertificateList&) = delete;

  /// Appends ACertificate (taken over when the list owns its certificates); returns its index.
  int Add(TqvCertificate* ACertificate);
  int Count() const { return static_cast<int>(FItems.size()); }
  /// Raises EqvListError for an index out of range.
  TqvCertificate* Items(int AIndex) const;
  /// Frees every certificate when the list owns them, then empties the list.
  void Clear();
  bool OwnsCertificates() const { return FOwnsCertificates; }

private:
  bool FOwnsCertificates;
  std::vector<TqvCertificate*> FItems;
};

}  // namespace qv
