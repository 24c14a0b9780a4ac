#pragma once
/// \file
/// Text helpers over the digests: MD5 and HMAC-MD5 as lower-case hexadecimal.

#include <string>
#include "platform/qvExport.h"

namespace QV_API qv {

/// MD5 of the text's bytes as 32 lower-case hexadecimal digits; empty for an empty text.
/// Raises EqvCryptError when the digest fails.
std::string Md5Hex(const std::string& AText);

/// HMAC-MD5 of the text's bytes under the key's bytes as 32 lower-case hexadecimal digits;
/// empty when the text or the key is empty. Raises EqvCryptError when the digest fails.
std::string HmacMd5Hex(const std::string& AText, const std::string& AKey);

}  // namespace qv
