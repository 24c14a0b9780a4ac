// The NTLM security package: an NTLMv2 client (MS-NLMP). No LM or NTLMv1 responses are ever
// sent, whatever the server's flags say.

#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "util/qvTranslator.h"
#include "platform/qvSysUtils.h"
#include "security/qvCryptAPI.h"
#include "security/qvCryptHash.h"
#include "security/qvCryptMac.h"
#include "security/qvSspi.h"

namespace qv::detail {

namespace {

constexpr uint32_t NTLMSSP_NEGOTIATE_UNICODE = 0x00000001;
constexpr uint32_t NTLM_NEGOTIATE_OEM = 0x00000002;
constexpr uint32_t NTLMSSP_REQUEST_TARGET = 0x00000004;
constexpr uint32_t NTLMSSP_NEGOTIATE_NTLM = 0x00000200;
constexpr uint32_t NTLMSSP_NEGOTIATE_ALWAYS_SIGN = 0x00008000;
constexpr uint32_t NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
constexpr uint32_t NTLMSSP_NEGOTIATE_TARGET_INFO = 0x00800000;
constexpr uint32_t NTLMSSP_NEGOTIATE_VERSION = 0x02000000;
constexpr uint32_t NTLMSSP_NEGOTIATE_128 = 0x20000000;
constexpr uint32_t NTLMSSP_NEGOTIATE_56 = 0x80000000;

// Offered in the first message, and also the mask that Authenticate lays over the server's flags.
// NTLMSSP_NEGOTIATE_TARGET_INFO is left out, so Authenticate has to copy that bit from the
// challenge separately.
constexpr uint32_t ClientFlags = NTLMSSP_NEGOTIATE_UNICODE | NTLM_NEGOTIATE_OEM | NTLMSSP_REQUEST_TARGET |
                                 NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_ALWAYS_SIGN |
                                 NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY | NTLMSSP_NEGOTIATE_VERSION |
                                 NTLMSSP_NEGOTIATE_128 | NTLMSSP_NEGOTIATE_56;

constexpr uint16_t MsvAvEOL = 0;
constexpr uint16_t MsvAvFlags = 6;
constexpr uint16_t MsvAvTimestamp = 7;
constexpr uint32_t MsvAvFlagMicPresent = 0x2;

const uint8_t Signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// Version: 10.0 build 19041, NTLMSSP revision 15 (informational only).
const uint8_t Version[8] = {10, 0, 0x61, 0x4A, 0, 0, 0, 15};

// Numbers in the messages are little-endian. These readers and the Put writers check no bounds, so
// the caller must make sure the bytes from P on exist.
uint16_t Get16(const TqvByteArray& B, size_t P) { return static_cast<uint16_t>(B[P] | B[P + 1] << 8); }
uint32_t Get32(const TqvByteArray& B, size_t P) {
  // The bytes are widened before the shift: as a plain int, a top byte of 0x80 or more moved up by
  // 24 would run into the sign bit.
  return uint32_t(B[P]) | uint32_t(B[P + 1]) << 8 | uint32_t(B[P + 2]) << 16 | uint32_t(B[P + 3]) << 24;
}
uint64_t Get64(const TqvByteArray& B, size_t P) { return uint64_t(Get32(B, P)) | uint64_t(Get32(B, P + 4)) << 32; }
void Put16(TqvByteArray& B, size_t P, uint16_t V) {
  B[P] = static_cast<uint8_t>(V);
  B[P + 1] = static_cast<uint8_t>(V >> 8);
}
void Put32(TqvByteArray& B, size_t P, uint32_t V) {
  for (int i = 0; i < 4; ++i) B[P + i] = static_cast<uint8_t>(V >> (8 * i));
}
void Append16(TqvByteArray& B, uint16_t V) {
  B.push_back(static_cast<uint8_t>(V));
  B.push_back(static_cast<uint8_t>(V >> 8));
}
void Append32(TqvByteArray& B, uint32_t V) {
  for (int i = 0; i < 4; ++i) B.push_back(static_cast<uint8_t>(V >> (8 * i)));
}
void Append64(TqvByteArray& B, uint64_t V) {
  for (int i = 0; i < 8; ++i) B.push_back(static_cast<uint8_t>(V >> (8 * i)));
}
void Append(TqvByteArray& B, const TqvByteArray& A) { B.insert(B.end(), A.begin(), A.end()); }

// One-shot HMAC-MD5 with a 16-byte result. The NTLMv2 key, the proof, the LM response, the session
// key and the message integrity code are all computed through it.
TqvByteArray Hmac(const TqvByteArray& AKey, const TqvByteArray& AData) {
  TqvHmacMd5 mac;
  mac.Init(AKey);
  mac.Update(AData, 0, static_cast<int>(AData.size()));
  TqvByteArray out;
  mac.Done(out);
  return out;
}

// Upper case of a UTF-16 unit for the user name: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic letters (the scripts of user names in practice); other units stay as they are.
char16_t UpperUnit(char16_t C) {
  if (C >= u'a' && C <= u'z') return static_cast<char16_t>(C - 32);
  if (C < 0x80) return C;
  // U+00E9 becomes U+00C9. U+00F7 is the division sign in the middle of the letters and has no
  // upper case.
  if (C >= 0xE0 && C <= 0xFE && C != 0xF7) return static_cast<char16_t>(C - 32);
  if (C == 0xFF) return 0x178;
  if (C >= 0x100 && C <= 0x17F) {  // pairs: even upper, odd lower (shifted after U+0138)
    // Outside the shifted stretches U+0101 becomes U+0100; inside them the lower case is the even
    // unit, so U+013A becomes U+0139.
    bool shifted = (C >= 0x139 && C <= 0x148) || (C >= 0x179 && C <= 0x17E);
    // Letters without a partner in the pair scheme. Without this exit the odd ones would turn into
    // an unrelated neighbour, U+0149 into U+0148 for instance.
    if (C == 0x131 || C == 0x138 || C == 0x149 || C == 0x17F) return C;
    if (shifted) return (C & 1) == 0 ? static_cast<char16_t>(C - 1) : C;
    return (C & 1) ? static_cast<char16_t>(C - 1) : C;
  }
  if (C >= 0x3B1 && C <= 0x3C9 && C != 0x3C2) return static_cast<char16_t>(C - 32);
  // The final sigma shares its capital with U+03C3; subtracting 32 would give U+03A2, which is no
  // letter.
  if (C == 0x3C2) return 0x3A3;
  if (C >= 0x430 && C <= 0x44F) return static_cast<char16_t>(C - 32);
  // This row lies 80 above its capitals, not 32: U+0451 becomes U+0401.
  if (C >= 0x450 && C <= 0x45F) return static_cast<char16_t>(C - 80);
  return C;
}

// UTF-16LE without a terminator. A surrogate pair simply goes out as its two units.
TqvByteArray UnicodeBytes(const std::u16string& AText) {
  TqvByteArray b;
  b.reserve(AText.size() * 2);
  for (char16_t c : AText) Append16(b, static_cast<uint16_t>(c));
  return b;
}

// The current time as a FILETIME (100 ns units since 1601).
uint64_t FileTimeNow() {
  using namespace std::chrono;
  auto t = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // The constant is the distance from 1601 to the system clock's epoch of 1970, in the same 100 ns
  // units.
  return static_cast<uint64_t>(t / 100) + 116444736000000000ull;
}

// -------------------------------------------------------------------------------------------

class TqvNtlmCredentials : public TqvSecurityCredentials {
public:
  std::string User, Domain, Password;
  ~TqvNtlmCredentials() override {
    WipeString(User);
    WipeString(Domain);
    WipeString(Password);
  }
};

// One authentication, driven by two calls of Initialize: the first yields the negotiate message,
// the second turns the server's challenge into the final answer. An object cannot be used for a
// second authentication, since FState never goes back to 0.
class TqvNtlmContext : public TqvSecurityContext {
public:
  explicit TqvNtlmContext(const TqvNtlmCredentials& ACredentials) : FCredentials(ACredentials) {}
  ~TqvNtlmContext() override {
    WipeBytes(FNegotiate);
  }

  // A null AInput means the start, a non-null one the server's challenge. Any other combination
  // with FState, such as a third call, is refused without changing the state.
  TqvSecResult Initialize(const TqvByteArray* AInput, TqvByteArray& AOutput) override {
    if (FState == 0 && !AInput) {
      FNegotiate = NegotiateMessage();
      // The context keeps its own copy, because the integrity code in the last message covers
      // these exact bytes.
      AOutput = FNegotiate;
      FState = 1;
      return {SEC_I_CONTINUE_NEEDED, {}};
    }
    if (FState == 1 && AInput) {
      // The state moves on before the challenge is looked at, so a malformed challenge ends the
      // authentication and cannot be followed by another one.
      FState = 2;
      return Authenticate(*AInput, AOutput);
    }
    return {SEC_E_INVALID_TOKEN, "unexpected NTLM message"};
  }

private:
  // The message is 40 bytes long: signature 8, type 4, flags 4, two empty fields of 8 each,
  // version 8. The empty fields therefore point to offset 40, the end of the message.
  static TqvByteArray NegotiateMessage() {
    TqvByteArray m(Signature, Signature + 8);
    Append32(m, 1);
    Append32(m, ClientFlags);
    for (int i = 0; i < 2; ++i) {  // no domain, no workstation
      Append16(m, 0);
      Append16(m, 0);
      Append32(m, 40);
    }
    m.insert(m.end(), Version, Version + 8);
    return m;
  }

  // Parses the challenge, derives the NTLMv2 responses from it and lays out the type 3 message.
  // AOutput is assigned only at the very end, so a failure leaves it as it was.
  TqvSecResult Authenticate(const TqvByteArray& AChallenge, TqvByteArray& AOutput) {
    if (AChallenge.size() > MaxNtlmTokenSize) return {SEC_E_INVALID_TOKEN, "NTLM challenge too long"};
    TqvNtlmChallenge ch;
    if (!ch.Parse(AChallenge)) return {SEC_E_INVALID_TOKEN, "malformed NTLM challenge"};

    bool unicode = ch.Flags & NTLMSSP_NEGOTIATE_UNICODE;
    // Only flags that both sides set survive. VERSION and NTLM are forced on, as the answer
    // carries a version block and an NTLM response whatever the server said.
    uint32_t flags = (ch.Flags & ClientFlags) | NTLMSSP_NEGOTIATE_VERSION | NTLMSSP_NEGOTIATE_NTLM;
    flags |= ch.Flags & NTLMSSP_NEGOTIATE_TARGET_INFO;
    // The answer names exactly one character set. A server that offers both gets Unicode, and the
    // text fields below are encoded to match.
    if (!unicode) flags = (flags & ~NTLMSSP_NEGOTIATE_UNICODE) | NTLM_NEGOTIATE_OEM;
    else flags &= ~NTLM_NEGOTIATE_OEM;

    // A timestamp in the target information means the server expects a MIC.
    bool mic = ch.HasTimestamp;
    TqvByteArray targetInfo = mic ? WithMicFlag(ch.TargetInfo) : ch.TargetInfo;
    // The server's own time is preferred, so the local clock matters only when the challenge
    // brings no timestamp.
    uint64_t timestamp = ch.HasTimestamp ? ch.Timestamp : FileTimeNow();

    TqvByteArray clientChallenge(8);
    // RAND_bytes reports success with 1. Going on after a failure could send a client challenge
    // that is still all zeros.
    if (RAND_bytes(clientChallenge.data(), 8) != 1) return {SEC_E_INTERNAL_ERROR, "no random bytes"};

    // This key is enough to compute every response for the account without the password, which is
    // why it is wiped as soon as the responses exist.
    TqvByteArray ntowf = NtOwfV2(FCredentials.User, FCredentials.Password, FCredentials.Domain);
    TqvNtlmV2Response r = NtlmV2Response(ntowf, ch.ServerChallenge, clientChallenge, timestamp, targetInfo, mic);
    WipeBytes(ntowf);

    // Without Unicode the strings go out byte for byte as stored. The key above is derived from
    // UTF-16 text in both cases.
    auto text = [&](const std::string& s) {
      return unicode ? NtlmUnicode(s) : TqvByteArray(s.begin(), s.end());
    };
    TqvByteArray domain = text(FCredentials.Domain), user = text(FCredentials.User), workstation;

    // The message is laid out in one block of its final size: the fixed part, then the
    // payloads in this order, each named by its (length, length, offset) field.
    const size_t header = 88;
    // At is the place of the field in the fixed part; the order of the rows is the order of the
    // payloads. With Unicode, domain "AB" and user "c", the domain takes 4 bytes at 88, the user 2
    // at 92, the empty workstation points to 94, the LM response takes 24 at 94 and the NT
    // response starts at 118.
    const struct {
      size_t At;
      const TqvByteArray* Value;
    } fields[] = {{28, &domain}, {36, &user}, {44, &workstation}, {12, &r.LmChallengeResponse},
                  {20, &r.NtChallengeResponse}};
    size_t total = header;
    for (const auto& f : fields) total += f.Value->size();
    if (total > MaxNtlmTokenSize) return {SEC_E_INSUFFICIENT_MEMORY, "NTLM message too long"};
    // The zero fill matters: the integrity code at 72 to 87 must be zero while it is computed and
    // stays zero when none is sent, and the session key's two lengths at 52 are never written.
    TqvByteArray m(total, 0);
    std::memcpy(m.data(), Signature, 8);
    Put32(m, 8, 3);
    size_t offset = header;
    for (const auto& f : fields) {
      const size_t n = f.Value->size();
      Put16(m, f.At, static_cast<uint16_t>(n));
      Put16(m, f.At + 2, static_cast<uint16_t>(n));
      Put32(m, f.At + 4, static_cast<uint32_t>(offset));
      // An empty array may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (n > 0) std::memcpy(m.data() + offset, f.Value->data(), n);
      offset += n;
    }
    Put32(m, 56, static_cast<uint32_t>(offset));  // the session key: empty, after the payloads
    Put32(m, 60, flags);
    std::memcpy(m.data() + 64, Version, 8);
    // The code is an HMAC over the negotiate message, the challenge as received and this message.
    // It has to be the last change to m: anything written later would no longer match it.
    if (mic) {
      // ExportedSessionKey = KeyExchangeKey = SessionBaseKey (NTLMv2, no key exchange).
      TqvByteArray all = FNegotiate;
      Append(all, AChallenge);
      Append(all, m);
      TqvByteArray code = Hmac(r.SessionBaseKey, all);
      std::memcpy(m.data() + 72, code.data(), 16);
    }
    AOutput = std::move(m);
    return {SEC_E_OK, {}};
  }

  // The target information with MsvAvFlags' MIC bit set (added when absent), EOL last.
  static TqvByteArray WithMicFlag(const TqvByteArray& AInfo) {
    TqvByteArray out;
    bool flagsSeen = false;
    size_t p = 0;
    // The lengths are not checked here. That relies on Parse, which has already refused pairs
    // reaching past the end and cut the list off after its MsvAvEOL.
    while (p + 4 <= AInfo.size()) {
      uint16_t id = Get16(AInfo, p), len = Get16(AInfo, p + 2);
      if (id == MsvAvEOL) break;
      Append16(out, id);
      Append16(out, len);
      if (id == MsvAvFlags && len == 4) {
        // Other bits of the server's value are kept: 1 becomes 3.
        Append32(out, Get32(AInfo, p + 4) | MsvAvFlagMicPresent);
        flagsSeen = true;
      } else {
        out.insert(out.end(), AInfo.begin() + static_cast<ptrdiff_t>(p + 4),
                   AInfo.begin() + static_cast<ptrdiff_t>(p + 4 + len));
      }
      p += 4 + len;
    }
    // The new pair is 8 bytes long: id 6, length 4, value 2. It must come before the terminator,
    // hence the loop stops at MsvAvEOL without copying it.
    if (!flagsSeen) {
      Append16(out, MsvAvFlags);
      Append16(out, 4);
      Append32(out, MsvAvFlagMicPresent);
    }
    Append16(out, MsvAvEOL);
    Append16(out, 0);
    return out;
  }

  // A reference, not a copy: the credentials must outlive the context.
  const TqvNtlmCredentials& FCredentials;
  // 0 before the negotiate message, 1 while the challenge is awaited, 2 once a challenge was
  // taken, whether or not it succeeded.
  int FState = 0;
  TqvByteArray FNegotiate;
};

// Credentials of the local user: the first "DOMAIN:user:password" line of NTLM_USER_FILE.
TqvSecResult ReadUserFile(TqvNtlmCredentials& ACredentials) {
  // Unusable lines are skipped rather than reported, so the error for a file full of them is the
  // same as for an empty file.
  const char* path = std::getenv("NTLM_USER_FILE");
  if (!path || !*path) return {SEC_E_NO_CREDENTIALS, "NTLM_USER_FILE is not set"};
  std::ifstream f(path);
  if (!f) return {SEC_E_NO_CREDENTIALS, std::string("cannot read ") + path};
  std::string line;
  bool found = false;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t a = line.find(':');
    // When the first colon is missing, b becomes npos as well, so the test below covers both
    // colons. It also skips lines with an empty user name; an empty domain or password is
    // accepted.
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos || b == a + 1) continue;
    ACredentials.Domain = line.substr(0, a);
    ACredentials.User = line.substr(a + 1, b - a - 1);
    // The password is the whole rest of the line and may contain colons: "CORP:guest:p:w" has its
    // colons at 4 and 10 and gives the password "p:w".
    ACredentials.Password = line.substr(b + 1);
    found = true;
    break;
  }
  // The buffer still holds the password of the line that was taken.
  WipeString(line);
  if (!found) return {SEC_E_NO_CREDENTIALS, std::string("no credentials in ") + path};
  return {};
}

class TqvNtlmPackage : public TqvSecurityPackage {
public:
  std::string Name() const override { return "NTLM"; }

  // Takes the identity given by the caller, or the user file when there is none. ACredentials is
  // set only on success; on an error the half-filled object is destroyed, which wipes its strings.
  TqvSecResult AcquireCredentials(uint32_t ACredentialUse, const TqvSecWinntAuthIdentity* AIdentity,
                                  std::unique_ptr<TqvSecurityCredentials>& ACredentials) override {
    if (ACredentialUse != SECPKG_CRED_OUTBOUND) return {SEC_E_UNSUPPORTED_FUNCTION, "NTLM is a client only"};
    auto c = std::make_unique<TqvNtlmCredentials>();
    if (AIdentity) {
      // The length decides, not a terminating zero. A null pointer counts as empty text whatever
      // its length says.
      auto str = [](const char* p, uint32_t n) { return p ? std::string(p, n) : std::string(); };
      c->User = str(AIdentity->User, AIdentity->UserLength);
      c->Domain = str(AIdentity->Domain, AIdentity->DomainLength);
      c->Password = str(AIdentity->Password, AIdentity->PasswordLength);
      if (c->User.empty()) return {SEC_E_NO_CREDENTIALS, "no user name"};
    } else {
      TqvSecResult r = ReadUserFile(*c);
      if (r.Status != SEC_E_OK) return r;
    }
    ACredentials = std::move(c);
    return {};
  }

  TqvSecResult CreateContext(TqvSecurityCredentials& ACredentials, const std::string& /*ATargetName*/,
                             uint32_t /*AContextReq*/, std::unique_ptr<TqvSecurityContext>& AContext) override {
    // Credentials made by another package are refused here, before the context takes a reference
    // to them.
    auto* c = dynamic_cast<TqvNtlmCredentials*>(&ACredentials);
    if (!c) return {SEC_E_INVALID_HANDLE, "not NTLM credentials"};
    AContext = std::make_unique<TqvNtlmContext>(*c);
    return {};
  }
};

}  // namespace

TqvNtlmV2Response::~TqvNtlmV2Response() { WipeBytes(SessionBaseKey); }

TqvByteArray NtlmUnicode(const std::string& AText) { return UnicodeBytes(TqvTranslator::AnsiToWide(AText)); }

// HMAC-MD5 of the upper-case user name followed by the domain, keyed with the MD4 hash of the
// UTF-16 password. The domain keeps its case: "Guest" and "Corp" are hashed as "GUESTCorp". The
// server computes the same value, so any difference in the text makes the logon fail.
TqvByteArray NtOwfV2(const std::string& AUser, const std::string& APassword, const std::string& ADomain) {
  TqvByteArray pw = NtlmUnicode(APassword);
  TqvByteArray ntHash = Md4(pw.data(), pw.size());
  WipeBytes(pw);
  std::u16string user = TqvTranslator::AnsiToWide(AUser);
  for (auto& c : user) c = UpperUnit(c);
  TqvByteArray id = UnicodeBytes(user + TqvTranslator::AnsiToWide(ADomain));
  TqvByteArray r = Hmac(ntHash, id);
  WipeBytes(ntHash);
  return r;
}

// Builds both responses and the session key from the key of NtOwfV2. With AZeroLmResponse, which
// Authenticate sets when it sends an integrity code, the LM response is 24 zero bytes.
TqvNtlmV2Response NtlmV2Response(const TqvByteArray& ANtOwfV2, const TqvByteArray& AServerChallenge,
                                 const TqvByteArray& AClientChallenge, uint64_t ATimestamp,
                                 const TqvByteArray& ATargetInfo, bool AZeroLmResponse) {
  // This block is hashed and also sent, so the server can repeat the calculation. Without the
  // target information it has 8 + 8 + 8 + 4 + 4 = 32 bytes, and with the 16-byte proof in front
  // the response has 48.
  TqvByteArray temp = {1, 1, 0, 0, 0, 0, 0, 0};
  Append64(temp, ATimestamp);
  Append(temp, AClientChallenge);
  Append32(temp, 0);
  Append(temp, ATargetInfo);
  Append32(temp, 0);

  TqvByteArray data = AServerChallenge;
  Append(data, temp);
  // The server's challenge goes into the hash but not into the response, as the server knows it
  // already.
  TqvByteArray proof = Hmac(ANtOwfV2, data);

  TqvNtlmV2Response r;
  r.NtChallengeResponse = proof;
  Append(r.NtChallengeResponse, temp);
  // The key is made from the proof alone, not from the whole response.
  r.SessionBaseKey = Hmac(ANtOwfV2, proof);
  if (AZeroLmResponse) {
    r.LmChallengeResponse.assign(24, 0);
  } else {
    TqvByteArray lm = AServerChallenge;
    Append(lm, AClientChallenge);
    r.LmChallengeResponse = Hmac(ANtOwfV2, lm);
    // The client's 8 bytes follow the 16-byte hash, giving the same 24 bytes as the zero form.
    Append(r.LmChallengeResponse, AClientChallenge);
  }
  return r;
}

bool TqvNtlmChallenge::Parse(const TqvByteArray& M) {
  *this = TqvNtlmChallenge{};
  // 32 bytes reach to the end of the server's challenge. The size is tested first because the
  // signature and the type, which must be 2, are read without a check of their own.
  if (M.size() < 32 || M.size() > MaxNtlmTokenSize || std::memcmp(M.data(), Signature, 8) != 0 || Get32(M, 8) != 2)
    return false;
  // Copies the buffer described at AAt; false when it does not lie inside the message.
  auto field = [&](size_t AAt, TqvByteArray& AOut) {
    uint16_t len = Get16(M, AAt);
    uint32_t off = Get32(M, AAt + 4);
    // An empty field is fine whatever its offset says, and leaves AOut empty.
    if (len == 0) return true;
    // Subtracting after the first test can neither wrap nor go below zero. In a message of 100
    // bytes, offset 90 with length 20 fails, as only 10 bytes are left.
    if (off > M.size() || len > M.size() - off) return false;
    AOut.assign(M.begin() + off, M.begin() + off + len);
    return true;
  };
  Flags = Get32(M, 20);
  ServerChallenge.assign(M.begin() + 24, M.begin() + 32);
  // The target name is informational (the answer never uses it), and servers exist whose
  // offset points outside the message (squid's ntlm_fake_auth); clients ignore it, so do we.
  if (!field(12, TargetName)) TargetName.clear();
  // The target information exists only when the server says so; its fields are garbage
  // otherwise. When it is announced it must be there, inside the message.
  if (!(Flags & NTLMSSP_NEGOTIATE_TARGET_INFO)) return true;
  // This field occupies bytes 40 to 47, beyond the 32 that were checked above. Announced but empty
  // information is accepted.
  if (M.size() < 48 || !field(40, TargetInfo)) return false;
  // The AV pairs must lie inside the field and end with MsvAvEOL.
  if (!TargetInfo.empty()) {
    size_t p = 0;
    bool eol = false;
    while (p + 4 <= TargetInfo.size()) {
      uint16_t id = Get16(TargetInfo, p), len = Get16(TargetInfo, p + 2);
      if (len > TargetInfo.size() - p - 4) return false;
      if (id == MsvAvEOL) {
        if (len != 0) return false;
        eol = true;
        // Bytes after the terminator are dropped, so they do not end up in the response.
        TargetInfo.resize(p + 4);
        break;
      }
      if (id == MsvAvTimestamp) {
        if (len != 8) return false;
        HasTimestamp = true;
        // If the pair occurs twice, the last one counts.
        Timestamp = Get64(TargetInfo, p + 4);
      }
      p += 4 + len;
    }
    // Reached without a terminator when fewer than 4 bytes are left for another pair.
    if (!eol) return false;
  }
  return true;
}

std::shared_ptr<TqvSecurityPackage> CreateNtlmPackage() { return std::make_shared<TqvNtlmPackage>(); }

}  // namespace qv::detail
