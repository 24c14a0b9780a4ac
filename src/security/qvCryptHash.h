#pragma once
/// \file
/// Message digests: MD5, SHA-1 and SHA-256 over libcrypto, created by name through the
/// configuration registry. Also the MD4 digest that the NTLM package needs.

#include <cstdint>
#include <string>

#include "platform/qvObject.h"
#include "util/qvConfig.h"
#include "platform/qvExport.h"

struct evp_md_ctx_st;

namespace QV_API qv {

/// An abstract message digest: Init, any number of Update calls, Done.
class TqvHash : public TqvConfigObject {
public:
  /// Starts a new digest; must be called before the first Update.
  virtual void Init() = 0;
  /// The digest length in bytes (valid after Init).
  virtual int GetHashSize() = 0;
  /// Hashes ALength bytes of ABuffer from index AStart. Raises EqvCryptError when the range lies
  /// outside the buffer or the digest fails.
  virtual void Update(const TqvByteArray& ABuffer, int AStart, int ALength) = 0;
  /// Returns the digest and starts a new one (no Init needed before the next Update).
  virtual void Done(TqvByteArray& ADigest) = 0;
};

/// A digest of the cryptographic binding, selected by GetAlgorithm.
class TqvCryptApiHash : public TqvHash {
public:
  TqvCryptApiHash() = default;
  ~TqvCryptApiHash() override;
  TqvCryptApiHash(const TqvCryptApiHash&) = delete;
  TqvCryptApiHash& operator=(const TqvCryptApiHash&) = delete;

  void Init() override;
  int GetHashSize() override { return FHashSize; }
  void Update(const TqvByteArray& ABuffer, int AStart, int ALength) override;
  void Done(TqvByteArray& ADigest) override;

  /// The algorithm identifier (CALG_MD5, CALG_SHA1, CALG_SHA_256).
  virtual uint32_t GetAlgorithm() = 0;
  /// The provider's name and type; informational only.
  virtual std::string GetProviderName() = 0;
  virtual uint32_t GetProviderType() = 0;

  /// The provider name cached by the last Init (empty before).
  const std::string& ProviderName() const { return FProviderName; }

private:
  void Release();

  evp_md_ctx_st* FHash = nullptr;
  int FHashSize = 0;
  std::string FProviderName;
};

/// MD5 (RFC 1321).
class TqvMd5 : public TqvCryptApiHash {
public:
  uint32_t GetAlgorithm() override;
  std::string GetProviderName() override;
  uint32_t GetProviderType() override;
};

/// SHA-1 (FIPS 180).
class TqvSha1 : public TqvCryptApiHash {
public:
  uint32_t GetAlgorithm() override;
  std::string GetProviderName() override;
  uint32_t GetProviderType() override;
};

/// SHA-256 (FIPS 180).
class TqvSha256 : public TqvCryptApiHash {
public:
  uint32_t GetAlgorithm() override;
  std::string GetProviderName() override;
  uint32_t GetProviderType() override;
};

namespace detail {
/// MD4 (RFC 1320) of ACount bytes at AData: the 16-byte digest. Our own code, since libcrypto 3
/// keeps MD4 in its legacy provider; used only to derive NTLM password hashes.
TqvByteArray Md4(const void* AData, size_t ACount);
}  // namespace detail

}  // namespace qv
