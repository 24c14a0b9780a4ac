/*
 * Builds the client messages of the PLAIN, OAUTHBEARER and SCRAM-SHA-256 logins and reads the
 * server's answers. PLAIN and OAUTHBEARER take one message each, returned as raw text without
 * Base64. SCRAM is a dialogue on one object: ClientFirst, then ClientFinal with the server's first
 * message, then VerifyServerFinal with its last. The steps share the client nonce, the bare first
 * message and the expected server signature, and a step called before its predecessor is refused.
 * Bad input or replies raise EqvSmtpError, except in DescribeOAuthError, which falls back to the
 * plain text.
 */
#include "mail/qvSasl.h"

#include <utility>
#include <vector>

#include "mail/qvMC.h"
#include "message/qvEncoder.h"
#include "platform/qvSysUtils.h"
#include "security/qvCryptAPI.h"
#include "security/qvCryptKdf.h"

namespace qv {

namespace {

std::string Base64(const std::string& ABytes) { return TqvEncoder::EncodeString(ABytes, cmBase64); }

// Strict Base64: only the alphabet and trailing padding, so that a damaged value is refused
// instead of being read past.
bool IsBase64(const std::string& AText) {
  // "QQ==" passes; "QQ=A" fails at the letter after padding, and "QQ=" fails on its length of 3.
  // Empty text passes, so a caller that needs a value must test for that itself.
  size_t pad = 0;
  for (char c : AText) {
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return false;
    if (!AsciiIsAlnum(c) && c != '+' && c != '/') return false;
  }
  return pad <= 2 && AText.size() % 4 == 0;
}

// The attributes of a SCRAM message ("r=...,s=...,i=..."), in order.
std::vector<std::pair<char, std::string>> ScramAttributes(const std::string& AMessage) {
  std::vector<std::pair<char, std::string>> attrs;
  size_t start = 0;
  // The bound includes the size itself, so an empty message or one with a trailing comma yields an
  // empty last item and is refused. The returned list therefore has at least one element.
  while (start <= AMessage.size()) {
    size_t end = AMessage.find(',', start);
    if (end == std::string::npos) end = AMessage.size();
    std::string item = AMessage.substr(start, end - start);
    if (item.size() < 2 || item[1] != '=' || !AsciiIsAlpha(item[0])) RaiseSmtpError(qvSmtpSaslBadReply);
    // Only the first "=" separates name from value: "s=QQ==" gives 's' and "QQ==", with the
    // padding kept.
    attrs.emplace_back(item[0], item.substr(2));
    start = end + 1;
  }
  return attrs;
}

std::string XorBytes(const std::string& A, const std::string& B) {
  std::string r(A);
  for (size_t i = 0; i < r.size() && i < B.size(); ++i) r[i] = static_cast<char>(r[i] ^ B[i]);
  return r;
}

// Compares in time that does not depend on where the texts differ.
bool SameBytes(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < A.size(); ++i) d |= static_cast<unsigned char>(A[i] ^ B[i]);
  return d == 0;
}

}  // namespace

// NUL separates the three fields, so none may contain one. With no authorization identity, user
// "a" and password "b" give four bytes: NUL, a, NUL, b.
std::string SaslPlainMessage(const std::string& AAuthzId, const std::string& AUserName, const std::string& APassword) {
  for (const std::string* s : {&AAuthzId, &AUserName, &APassword})
    if (s->find('\0') != std::string::npos) RaiseSmtpError(qvSmtpSaslBadCredential);
  return AAuthzId + '\0' + AUserName + '\0' + APassword;
}

// Escapes the two characters that have a meaning in SCRAM and GS2 headers. One pass over the input
// keeps the "=" of an escape from being escaped again: "a,b=c" becomes "a=2Cb=3Dc".
std::string SaslName(const std::string& AName) {
  std::string r;
  r.reserve(AName.size());
  for (char c : AName) {
    if (c == '=') r += "=3D";
    else if (c == ',') r += "=2C";
    else r += c;
  }
  return r;
}

// ^A ends each field, so a value holding one could add fields. An empty host or a port of 0 or
// less is left out. Host "h", port 25 and value "Bearer t" give "n,,^Ahost=h^Aport=25^Aauth=Bearer
// t^A^A".
std::string OAuthBearerMessage(const std::string& AAuthzId, const std::string& AHost, int APort,
                               const std::string& AAuthValue) {
  for (const std::string* s : {&AAuthzId, &AHost, &AAuthValue})
    for (char c : *s)
      if (c == '\x01' || c == '\0') RaiseSmtpError(qvSmtpSaslBadCredential);
  std::string r = "n,";
  if (!AAuthzId.empty()) r += "a=" + SaslName(AAuthzId);
  r += ",\x01";
  if (!AHost.empty()) r += "host=" + AHost + '\x01';
  if (APort > 0) r += "port=" + std::to_string(APort) + '\x01';
  r += "auth=" + AAuthValue + "\x01\x01";
  return r;
}

// Turns {"status":"invalid_token","scope":"x"} into "status=invalid_token, scope=x". Text that
// does not parse this way, or an object without members, comes back whole, with control characters
// blanked and the ends trimmed.
std::string DescribeOAuthError(const std::string& AJson) {
  // A flat object of string (or other scalar) members is all RFC 7628 sends.
  auto plain = [&]() {
    std::string t;
    for (char c : AJson) t += (static_cast<unsigned char>(c) < 32) ? ' ' : c;
    return Trim(t);
  };
  size_t i = 0;
  auto skip = [&]() {
    while (i < AJson.size() && (AJson[i] == ' ' || AJson[i] == '\t' || AJson[i] == '\r' || AJson[i] == '\n')) ++i;
  };
  // Expects the position on the opening quote and leaves it just after the closing one. False
  // means no string starts here or it has no end; the caller then drops what was collected.
  auto readString = [&](std::string& AOut) {
    if (i >= AJson.size() || AJson[i] != '"') return false;
    ++i;
    while (i < AJson.size() && AJson[i] != '"') {
      char c = AJson[i++];
      if (c == '\\') {
        if (i >= AJson.size()) return false;
        char e = AJson[i++];
        switch (e) {
          case 'n': case 'r': case 't': c = ' '; break;
          // The four hexadecimal digits are skipped undecoded, and the position is checked at once
          // because it may now be past the end.
          case 'u': c = '?'; i += 4; if (i > AJson.size()) return false; break;
          default: c = e; break;
        }
      }
      if (static_cast<unsigned char>(c) < 32) c = ' ';
      AOut += c;
    }
    if (i >= AJson.size()) return false;
    ++i;
    return true;
  };
  skip();
  if (i >= AJson.size() || AJson[i] != '{') return plain();
  ++i;
  std::string out;
  for (;;) {
    skip();
    if (i < AJson.size() && AJson[i] == '}') break;
    std::string name, value;
    if (!readString(name)) return plain();
    skip();
    if (i >= AJson.size() || AJson[i] != ':') return plain();
    ++i;
    skip();
    if (i < AJson.size() && AJson[i] == '"') {
      if (!readString(value)) return plain();
    } else {
      while (i < AJson.size() && AJson[i] != ',' && AJson[i] != '}') value += AJson[i++];
      value = Trim(value);
    }
    if (!out.empty()) out += ", ";
    out += name + "=" + value;
    skip();
    if (i < AJson.size() && AJson[i] == ',') {
      ++i;
      continue;
    }
    if (i < AJson.size() && AJson[i] == '}') break;
    return plain();
  }
  if (out.empty()) return plain();
  // Values that are no strings are taken as they stand: no control character may come along.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  return out;
}

TqvScramSha256Client::TqvScramSha256Client(std::string AUserName, std::string APassword, std::string AAuthzId,
                                           TqvScramBinding ABinding, std::string ABindingType,
                                           std::string ABindingData)
    : FUserName(std::move(AUserName)),
      FPassword(std::move(APassword)),
      FAuthzId(std::move(AAuthzId)),
      FBinding(ABinding),
      FBindingType(std::move(ABindingType)),
      FBindingData(std::move(ABindingData)) {}

TqvScramSha256Client::~TqvScramSha256Client() {
  WipeString(FPassword);
  WipeString(FServerSignature);
}

// The header is sent in ClientFirst and repeated inside "c=" by ClientFinal, so both calls must
// produce the same text. Without binding or authorization identity it is "n,,"; with identity
// "bob" it is "n,a=bob,".
std::string TqvScramSha256Client::GS2Header() const {
  std::string h;
  switch (FBinding) {
    case TqvScramBinding::sbNone: h = "n"; break;
    case TqvScramBinding::sbNotOffered: h = "y"; break;
    case TqvScramBinding::sbBound: h = "p=" + FBindingType; break;
  }
  h += ',';
  if (!FAuthzId.empty()) h += "a=" + SaslName(FAuthzId);
  return h + ',';
}

std::string TqvScramSha256Client::ClientFirst(const std::string& ANonce) {
  if (FUserName.find('\0') != std::string::npos || FAuthzId.find('\0') != std::string::npos)
    RaiseSmtpError(qvSmtpSaslBadCredential);
  if (FBinding == TqvScramBinding::sbBound && (FBindingData.empty() || FBindingType.empty()))
    RaiseSmtpError(qvSmtpSaslNoBinding);
  FClientNonce = ANonce;
  if (FClientNonce.empty()) {
    // Base64 of random bytes: printable and without ",".
    FClientNonce = Base64(SecureRandomBytes(18));
  }
  // Kept without the GS2 header, because this bare form is what enters the signed message in
  // ClientFinal.
  FClientFirstBare = "n=" + SaslName(FUserName) + ",r=" + FClientNonce;
  FServerVerified = false;
  return GS2Header() + FClientFirstBare;
}

std::string TqvScramSha256Client::ClientFinal(const std::string& AServerFirst) {
  if (FClientFirstBare.empty()) RaiseSmtpError(qvSmtpSaslBadReply);
  const auto attrs = ScramAttributes(AServerFirst);
  // Tested before the count of attributes, since an error reply may consist of "e=" alone.
  if (!attrs.empty() && attrs[0].first == 'e')
    throw EqvSmtpError(Format("The server refused the login: %s", attrs[0].second), qvSmtpSaslServerError);
  // r, s and i in this order, with no mandatory extension (m) before them.
  if (attrs.size() < 3 || attrs[0].first != 'r' || attrs[1].first != 's' || attrs[2].first != 'i')
    RaiseSmtpError(qvSmtpSaslBadReply);
  const std::string& nonce = attrs[0].second;
  // The server must extend the client's nonce: for "abc", "abcX" passes while "abc" and "abX" are
  // refused. This ties the reply to this login.
  if (nonce.size() <= FClientNonce.size() || nonce.compare(0, FClientNonce.size(), FClientNonce) != 0)
    RaiseSmtpError(qvSmtpSaslBadReply);
  for (char c : nonce)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) RaiseSmtpError(qvSmtpSaslBadReply);
  if (attrs[1].second.empty() || !IsBase64(attrs[1].second)) RaiseSmtpError(qvSmtpSaslBadReply);
  const std::string salt = TqvEncoder::DecodeString(attrs[1].second, cmBase64);
  const std::string& count = attrs[2].second;
  // At most nine digits keeps the value within 32 bits, and the digit check below keeps stoul from
  // throwing. "0" and "04096" are refused for their leading zero.
  if (count.empty() || count.size() > 9 || count[0] == '0') RaiseSmtpError(qvSmtpSaslBadReply);
  for (char c : count)
    if (!AsciiIsDigit(c)) RaiseSmtpError(qvSmtpSaslBadReply);
  const uint32_t iterations = static_cast<uint32_t>(std::stoul(count));
  // The server picks the count, so the cap limits how much key derivation it can demand.
  if (iterations > MaxIterations) RaiseSmtpError(qvSmtpSaslBadReply);

  const std::string binding = GS2Header() + (FBinding == TqvScramBinding::sbBound ? FBindingData : std::string());
  const std::string withoutProof = "c=" + Base64(binding) + ",r=" + nonce;
  // Both sides sign this text, so the server's message goes in exactly as received, not rebuilt
  // from its attributes.
  const std::string authMessage = FClientFirstBare + "," + AServerFirst + "," + withoutProof;

  std::string salted = Pbkdf2HmacSha256(FPassword, salt, iterations);
  std::string clientKey = HmacSha256Bytes(salted, "Client Key");
  std::string storedKey = Sha256Bytes(clientKey);
  std::string clientSignature = HmacSha256Bytes(storedKey, authMessage);
  // The server can undo the XOR with its stored key, then hash the client key to check it, so the
  // password itself is never sent.
  std::string proof = XorBytes(clientKey, clientSignature);
  std::string serverKey = HmacSha256Bytes(salted, "Server Key");
  // Kept for VerifyServerFinal; the intermediate keys are wiped below.
  FServerSignature = HmacSha256Bytes(serverKey, authMessage);
  for (std::string* s : {&salted, &clientKey, &storedKey, &clientSignature, &serverKey}) WipeString(*s);
  return withoutProof + ",p=" + Base64(proof);
}

// Needs the signature computed by ClientFinal. An "e" attribute is reported with the server's own
// reason before any proof is judged; attributes after the first are not examined.
void TqvScramSha256Client::VerifyServerFinal(const std::string& AServerFinal) {
  if (FServerSignature.empty()) RaiseSmtpError(qvSmtpSaslBadReply);
  const auto attrs = ScramAttributes(AServerFinal);
  if (attrs.empty()) RaiseSmtpError(qvSmtpSaslBadReply);
  if (attrs[0].first == 'e')
    throw EqvSmtpError(Format("The server refused the login: %s", attrs[0].second), qvSmtpSaslServerError);
  if (attrs[0].first != 'v' || !IsBase64(attrs[0].second)) RaiseSmtpError(qvSmtpSaslServerUnproven);
  // An empty "v=" passes the Base64 test but fails here, as its length differs from the
  // signature's.
  if (!SameBytes(TqvEncoder::DecodeString(attrs[0].second, cmBase64), FServerSignature))
    RaiseSmtpError(qvSmtpSaslServerUnproven);
  FServerVerified = true;
}

}  // namespace qv
