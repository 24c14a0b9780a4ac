#pragma once
/// \file
/// The cryptographic binding: OpenSSL 3 libcrypto, initialised once on first use, and the
/// crypto error exception. Algorithm and provider identifiers keep their classic values so that
/// hash and MAC classes name their algorithm the usual way; provider names are informational.

#include <cstdint>
#include <string>

#include "platform/qvObject.h"
#include "util/qvUtils.h"
#include "platform/qvExport.h"

struct evp_md_st;

namespace QV_API qv {

/// Algorithm identifiers of the digests this library provides.
inline constexpr uint32_t CALG_MD5 = 0x8003;
inline constexpr uint32_t CALG_SHA1 = 0x8004;
inline constexpr uint32_t CALG_SHA_256 = 0x800C;

/// Provider types and names. They select nothing: every digest comes from libcrypto's default
/// provider. They are kept so that descendants can describe themselves as before.
inline constexpr uint32_t PROV_RSA_FULL = 1;
inline constexpr uint32_t PROV_RSA_AES = 24;
inline constexpr const char* MS_DEF_PROV = "Microsoft Base Cryptographic Provider v1.0";
inline constexpr const char* MS_ENH_RSA_AES_PROV = "Microsoft Enhanced RSA and AES Cryptographic Provider";

/// A failure of a cryptographic operation. ErrorCode is libcrypto's packed error code (or 87,
/// "invalid parameter", for a bad argument); the message is libcrypto's reason text, or
/// "<operation> error - <code>" when there is none.
class EqvCryptError : public EqvException {
public:
  EqvCryptError(std::string AMessage, int32_t AErrorCode) : EqvException(std::move(AMessage)), FErrorCode(AErrorCode) {}
  int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
  int32_t FErrorCode;
};

/// Error code of an invalid argument (a byte range outside its buffer).
inline constexpr int32_t CRYPT_ERROR_INVALID_PARAMETER = 87;

/// The message for a failure of AApiName with libcrypto error ACode: its reason text without
/// trailing blanks and full stops, or "<AApiName> error - <ACode>" when there is none.
std::string GetCryptErrorText(int32_t ACode, const std::string& AApiName);
/// Raises EqvCryptError for the failure of AApiName from libcrypto's error queue (the queue is
/// emptied). Never returns.
[[noreturn]] void RaiseCryptError(const std::string& AApiName);
/// Raises EqvCryptError with a ready message and code. Never returns.
[[noreturn]] void RaiseCryptError(const std::string& AMessage, int32_t ACode);

/// An output buffer of a given size for digest values and keys; wiped before it is freed.
class TqvCryptData : public TqvBinaryData {
public:
  explicit TqvCryptData(int ASize = 0) { Allocate(ASize); }
  ~TqvCryptData() override { Clear(); }

protected:
  void FreeMemory(void*& AData) override;
};

/// Overwrites ACount bytes at AData with zeros in a way the compiler keeps.
void SecureZeroMemory(void* AData, size_t ACount);
/// Wipes and empties a byte array / a string holding a secret.
void WipeBytes(TqvByteArray& ABytes);
void WipeString(std::string& AText);

namespace detail {
/// Raises EqvCryptError (code 87) unless ALength bytes from AStart lie inside ABuffer.
void CheckCryptRange(const TqvByteArray& ABuffer, int AStart, int ALength);
/// Initialises libcrypto and fetches the digests once; a failure raises EqvException with
/// libcrypto's reason text and is retried on the next call.
void CryptLoad();
/// The fetched digest for an algorithm identifier, or null when the identifier is unknown.
const evp_md_st* CryptDigest(uint32_t AAlgorithm);
}  // namespace detail

}  // namespace qv
