#pragma once
/// \file
/// Keyed digests: HMAC (RFC 2104) over the binding's digests, and HMAC-MD5.

#include <cstdint>
#include <string>

#include "platform/qvObject.h"
#include "util/qvConfig.h"
#include "platform/qvExport.h"

struct evp_md_ctx_st;

namespace QV_API qv {

/// An abstract message authentication code: Init with a key, Update, Done; the key stays for
/// the next message.
class TqvMac : public TqvConfigObject {
public:
  /// Sets the key to ALength bytes of AKey from AStart (cut to the bytes the key holds).
  virtual void Init(const TqvByteArray& AKey, int AStart, int ALength) = 0;
  /// Sets the key to the whole of AKey.
  virtual void Init(const TqvByteArray& AKey) = 0;
  virtual int GetMacSize() = 0;
  /// MACs ALength bytes of ABuffer from AStart. Raises EqvCryptError for a range outside the
  /// buffer, or when no key was set.
  virtual void Update(const TqvByteArray& ABuffer, int AStart, int ALength) = 0;
  /// MACs AValue as 4 bytes, most significant first.
  virtual void Update(int32_t AValue) = 0;
  /// Returns the MAC of the message; the next Update starts a new message under the same key.
  virtual void Done(TqvByteArray& AMac) = 0;
};

/// HMAC with a 64-byte block over the binding's digest named by GetAlgorithm.
class TqvCryptApiHmac : public TqvMac {
public:
  TqvCryptApiHmac() = default;
  ~TqvCryptApiHmac() override;
  TqvCryptApiHmac(const TqvCryptApiHmac&) = delete;
  TqvCryptApiHmac& operator=(const TqvCryptApiHmac&) = delete;

  using TqvMac::Init;
  using TqvMac::Update;
  void Init(const TqvByteArray& AKey, int AStart, int ALength) override;
  void Init(const TqvByteArray& AKey) override;
  void Update(const TqvByteArray& ABuffer, int AStart, int ALength) override;
  void Update(int32_t AValue) override;
  void Done(TqvByteArray& AMac) override;

  virtual uint32_t GetAlgorithm() = 0;
  virtual std::string GetProviderName() = 0;
  virtual uint32_t GetProviderType() = 0;

  /// The HMAC block size of every descendant.
  static constexpr int BlockSize = 64;

private:
  void Release();
  void CreateHash();
  void HashData(const uint8_t* AData, size_t ACount);
  void ReadHash(TqvByteArray& AValue);

  evp_md_ctx_st* FHash = nullptr;
  std::string FProviderName;
  TqvByteArray FInnerPad;
  TqvByteArray FOuterPad;
};

/// HMAC-MD5 (RFC 2104, RFC 2202).
class TqvHmacMd5 : public TqvCryptApiHmac {
public:
  int GetMacSize() override;
  uint32_t GetAlgorithm() override;
  std::string GetProviderName() override;
  uint32_t GetProviderType() override;
};

}  // namespace qv
