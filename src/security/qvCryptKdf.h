#pragma once
/// \file
/// The SHA-256 building blocks of salted challenge-response logins: the digest, HMAC-SHA-256,
/// PBKDF2 over HMAC-SHA-256 and random bytes. Bytes travel in std::string.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/qvExport.h"

namespace QV_API qv {

/// SHA-256 of AData: 32 bytes. Raises EqvCryptError when the digest fails.
std::string Sha256Bytes(const std::string& AData);

/// HMAC-SHA-256 (RFC 2104) of AData under AKey: 32 bytes. Raises EqvCryptError.
std::string HmacSha256Bytes(const std::string& AKey, const std::string& AData);

/// PBKDF2 (RFC 8018) with HMAC-SHA-256 over APassword and ASalt: ALength bytes (32 by
/// default). Raises EqvCryptError for 0 iterations or a failed derivation.
std::string Pbkdf2HmacSha256(const std::string& APassword, const std::string& ASalt, uint32_t AIterations,
                             size_t ALength = 32);

/// ACount bytes from the system's random generator. Raises EqvCryptError when it fails.
std::string SecureRandomBytes(size_t ACount);

}  // namespace qv
