#include "security/qvCryptKdf.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

#include "security/qvCryptAPI.h"

namespace qv {

namespace {
const unsigned char* Bytes(const std::string& AText) { return reinterpret_cast<const unsigned char*>(AText.data()); }
}  // namespace

std::string Sha256Bytes(const std::string& AData) {
  std::string out(32, '\0');
  unsigned int length = 0;
  if (EVP_Digest(AData.data(), AData.size(), reinterpret_cast<unsigned char*>(out.data()), &length, EVP_sha256(),
                 nullptr) != 1 ||
      length != out.size())
    RaiseCryptError("CryptHashData");
  return out;
}

std::string HmacSha256Bytes(const std::string& AKey, const std::string& AData) {
  std::string out(32, '\0');
  unsigned int length = 0;
  if (AKey.size() > INT_MAX ||
      HMAC(EVP_sha256(), AKey.data(), static_cast<int>(AKey.size()), Bytes(AData), AData.size(),
           reinterpret_cast<unsigned char*>(out.data()), &length) == nullptr ||
      length != out.size())
    RaiseCryptError("CryptHashData");
  return out;
}

std::string Pbkdf2HmacSha256(const std::string& APassword, const std::string& ASalt, uint32_t AIterations,
                             size_t ALength) {
  if (AIterations == 0 || AIterations > INT_MAX || APassword.size() > INT_MAX || ASalt.size() > INT_MAX ||
      ALength == 0 || ALength > INT_MAX)
    RaiseCryptError(GetCryptErrorText(0, "CryptDeriveKey"), CRYPT_ERROR_INVALID_PARAMETER);
  std::string out(ALength, '\0');
  if (PKCS5_PBKDF2_HMAC(APassword.data(), static_cast<int>(APassword.size()), Bytes(ASalt),
                        static_cast<int>(ASalt.size()), static_cast<int>(AIterations), EVP_sha256(),
                        static_cast<int>(ALength), reinterpret_cast<unsigned char*>(out.data())) != 1)
    RaiseCryptError("CryptDeriveKey");
  return out;
}

std::string SecureRandomBytes(size_t ACount) {
  std::string out(ACount, '\0');
  if (ACount > INT_MAX || (ACount > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()),
                                                      static_cast<int>(ACount)) != 1))
    RaiseCryptError("CryptGenRandom");
  return out;
}

}  // namespace qv
