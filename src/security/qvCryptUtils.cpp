#include "security/qvCryptUtils.h"

#include "util/qvTranslator.h"
#include "platform/qvSysUtils.h"
#include "security/qvCryptAPI.h"
#include "security/qvCryptHash.h"
#include "security/qvCryptMac.h"
#include "util/qvUtils.h"

namespace qv {

std::string Md5Hex(const std::string& AText) {
  if (AText.empty()) return {};
  TqvMd5 md5;
  md5.Init();
  TqvByteArray bytes = TqvTranslator::GetBytes(AText);
  md5.Update(bytes, 0, static_cast<int>(bytes.size()));
  TqvByteArray digest;
  md5.Done(digest);
  return LowerCase(BytesToHex(digest));
}

std::string HmacMd5Hex(const std::string& AText, const std::string& AKey) {
  if (AText.empty() || AKey.empty()) return {};
  TqvHmacMd5 mac;
  TqvByteArray key = TqvTranslator::GetBytes(AKey);
  TqvByteArray text = TqvTranslator::GetBytes(AText);
  struct TqvWipe {
    TqvByteArray& Bytes;
    ~TqvWipe() { WipeBytes(Bytes); }
  } wipeKey{key};
  mac.Init(key);
  mac.Update(text, 0, static_cast<int>(text.size()));
  TqvByteArray digest;
  mac.Done(digest);
  return LowerCase(BytesToHex(digest));
}

}  // namespace qv
