#include "mail/qvCommandLines.h"

#include <algorithm>
#include <utility>

#include "platform/qvSysUtils.h"
#include "util/qvTranslator.h"
#include "util/qvUtils.h"

namespace qv::detail {

TqvReplyAssembler::TqvReplyAssembler() = default;
TqvReplyAssembler::~TqvReplyAssembler() = default;

void TqvReplyAssembler::Reset() {
  FDecoder.reset();
  FCharSet.clear();
  FOpen = false;
  // (FAfterCr stays: the LF of a CR LF that ended the last reply may arrive with the next one.)
}

bool TqvReplyAssembler::Add(TqvStringList& ALines, std::string_view ABytes, const std::string& ACharSet) {
  if (!FDecoder || ACharSet != FCharSet) {
    FDecoder = std::make_unique<TqvTextDecoder>(ACharSet);
    FCharSet = ACharSet;
  }
  const std::string text = FDecoder->Decode(ABytes, false);
  std::string run;  // text for the open line
  auto flush = [&] {
    if (run.empty()) return;
    if (FOpen && ALines.Count() > 0)
      ALines.SetStrings(ALines.Count() - 1, ALines.Last() + run);
    else
      ALines.Add(run);
    FOpen = true;
    run.clear();
  };
  for (char c : text) {
    // CR LF, a bare CR and a bare LF each end a line; the LF of a CR LF cut between two reads
    // belongs to the CR before it.
    if (FAfterCr && c == '\n') {
      FAfterCr = false;
      continue;
    }
    FAfterCr = false;
    if (c == '\r' || c == '\n') {
      flush();
      if (!FOpen) ALines.Add("");
      FOpen = false;
      FAfterCr = c == '\r';
      continue;
    }
    run += c == '\0' ? ' ' : c;
  }
  flush();
  // After a CR its LF may still be on the way: taking the reply as complete now would leave
  // that LF to be read as the start of whatever comes next.
  return FOpen || FAfterCr;
}

bool IsCodeAccepted(const TqvResponseCodes& ACodes, int32_t ACode) {
  for (int32_t c : ACodes) {
    if (c == 0) break;
    if (c == ACode) return true;
  }
  return false;
}

bool IsWaitForTerminator(const TqvResponseCodes& ACodes) { return ACodes.size() == 1 && ACodes[0] == 1; }

bool IsSingleLineCommand(std::string_view ACommand) {
  return ACommand.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsResponseSizeAllowed(const TqvStringList& ALines) {
  size_t total = 0;
  for (const std::string& l : ALines) {
    if (l.size() > MaxResponseLineSize) return false;
    total += l.size() + 2;
    if (total > MaxResponseSize) return false;
  }
  return true;
}

std::string ResponseText(const TqvStringList& ALines) {
  std::string s;
  for (int i = 0; i < ALines.Count(); ++i) {
    if (i > 0) s += "\r\n";
    s += ALines[i];
  }
  return Trim(s);
}

std::string SmtpChallengeText(const TqvStringList& ALines, bool ATrim) {
  std::string s;
  for (int i = 0; i < ALines.Count(); ++i) {
    if (i > 0) s += "\r\n";
    s += ALines[i];
  }
  if (ATrim) s = Trim(s);
  return s.size() > 4 ? s.substr(4) : std::string();
}

int32_t ParseSmtpResponseCode(const std::string& ALine) {
  if (ALine.find('-') == 3) return 0;
  if (ALine.size() < 3) return 0;
  int32_t code = 0;
  for (int i = 0; i < 3; ++i) {
    if (!AsciiIsDigit(ALine[i])) return 0;
    code = code * 10 + (ALine[i] - '0');
  }
  return code;
}

bool IsConsistentSmtpReply(const TqvStringList& ALines, int AStart, int AEnd) {
  if (AEnd < 0 || AEnd >= ALines.Count()) return true;
  const std::string& last = ALines[AEnd];
  if (ParseSmtpResponseCode(last) == 0) return true;  // a code read by a handler: its own rules
  for (int i = std::max(AStart, 0); i < AEnd; ++i) {
    const std::string& l = ALines[i];
    if (l.size() < 4 || l[3] != '-' || !AsciiIsDigit(l[0]) || !AsciiIsDigit(l[1]) || !AsciiIsDigit(l[2])) continue;
    if (l.compare(0, 3, last, 0, 3) != 0) return false;
  }
  return true;
}

void AppendDataLines(std::vector<std::string>& AOut, std::string_view ALine, bool AStuff) {
  size_t start = 0;
  for (;;) {
    size_t end = ALine.find_first_of("\r\n", start);
    std::string_view piece = ALine.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string l;
    l.reserve(piece.size() + 1);
    if (AStuff && !piece.empty() && piece[0] == '.') l.push_back('.');
    l.append(piece);
    AOut.push_back(std::move(l));
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (ALine[end] == '\r' && start < ALine.size() && ALine[start] == '\n') ++start;
  }
}

TqvStringList ParseSmtpExtensions(const TqvStringList& AResponse) {
  TqvStringList ext;
  for (int i = 1; i < AResponse.Count(); ++i) {
    const std::string& l = AResponse[i];
    size_t dash = l.find('-'), blank = l.find(' ');
    if (dash == 3 || blank == 3) ext.Add(l.substr(4));
  }
  return ext;
}

TqvStringList ParseSmtpAuthMethods(const TqvStringList& AExtensions) {
  TqvStringList methods;
  for (const std::string& e : AExtensions) {
    if (e.compare(0, 4, "AUTH") != 0) continue;
    std::string rest = e.size() > 5 ? e.substr(5) : std::string();
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && rest[i] == ' ') ++i;
      size_t j = i;
      while (j < rest.size() && rest[j] != ' ') ++j;
      if (j > i) {
        std::string w = rest.substr(i, j - i);
        bool seen = false;
        for (const std::string& m : methods) seen = seen || SameText(m, w);
        if (!seen) methods.Add(w);
      }
      i = j;
    }
  }
  return methods;
}

int64_t ParseSmtpMaxSize(const TqvStringList& AResponse) {
  if (AResponse.Count() == 0) return 0;
  std::string last = UpperCase(Trim(AResponse.Last()));
  std::vector<std::string> words;
  size_t i = 0;
  while (i < last.size()) {
    while (i < last.size() && last[i] == ' ') ++i;
    size_t j = i;
    while (j < last.size() && last[j] != ' ') ++j;
    if (j > i) words.push_back(last.substr(i, j - i));
    i = j;
  }
  if (words.size() <= 2 || words[1] != "SIZE") return 0;
  // RFC 1870: the limit is 1*DIGIT; a sign or anything else is no limit we can use.
  for (char c : words[2])
    if (!AsciiIsDigit(c)) return 0;
  int64_t v = 0;
  return TryStrToInt64(words[2], v) ? v : 0;
}

bool HasSmtpExtension(const TqvStringList& AExtensions, std::string_view AKeyword) {
  for (const std::string& e : AExtensions) {
    const std::string_view v(e);
    const size_t end = v.find_first_of(" =");
    if (SameText(v.substr(0, end), AKeyword)) return true;
  }
  return false;
}

int64_t ParseSmtpSizeExtension(const TqvStringList& AExtensions) {
  for (const std::string& e : AExtensions) {
    std::string t = Trim(e);
    if (t.size() < 4 || !SameText(t.substr(0, 4), "SIZE") || (t.size() > 4 && t[4] != ' ')) continue;
    std::string n = Trim(t.substr(4));
    if (n.empty() || n.size() > 18) return 0;
    for (char c : n)
      if (!AsciiIsDigit(c)) return 0;
    int64_t v = 0;
    return TryStrToInt64(n, v) ? v : 0;
  }
  return 0;
}

std::string XText(std::string_view AText) {
  static const char* const hex = "0123456789ABCDEF";
  std::string r;
  r.reserve(AText.size());
  for (char ch : AText) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= '!' && c <= '~' && c != '+' && c != '=') {
      r += ch;
    } else {
      r += '+';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}

std::string ParseEnhancedStatusCode(std::string_view AReplyText, int32_t AReplyCode) {
  if (AReplyText.size() < 4) return {};
  std::string_view t = AReplyText.substr(4);
  size_t i = 0;
  auto digits = [&](size_t AMax) {
    size_t start = i;
    while (i < t.size() && AsciiIsDigit(t[i]) && i - start < AMax) ++i;
    return i > start && (i >= t.size() || !AsciiIsDigit(t[i]));
  };
  if (t.empty() || (t[0] != '2' && t[0] != '4' && t[0] != '5') || t[0] != char('0' + AReplyCode / 100)) return {};
  i = 1;
  if (i >= t.size() || t[i++] != '.' || !digits(3) || i >= t.size() || t[i++] != '.' || !digits(3)) return {};
  if (i < t.size() && t[i] != ' ' && t[i] != '\r' && t[i] != '\n') return {};
  return std::string(t.substr(0, i));
}

bool HasEightBitLine(const TqvStringList& ALines, int AFirst, int ACount) {
  for (int l = AFirst; l < AFirst + ACount; ++l)
    for (char c : ALines[l])
      if (static_cast<unsigned char>(c) > 127) return true;
  return false;
}

bool IsSafeEnvelopeAddress(std::string_view AAddress) {
  bool quoted = false;
  for (size_t i = 0; i < AAddress.size(); ++i) {
    const auto c = static_cast<unsigned char>(AAddress[i]);
    if (c < 32 || c == 127 || c == '<' || c == '>') return false;
    if (c == '\\' && quoted) {
      ++i;  // a quoted pair inside the quoted local part
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == ' ' && !quoted) return false;
  }
  return !quoted;
}

bool HasControlCharacter(std::string_view AText) {
  for (char ch : AText) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127) return true;
  }
  return false;
}

bool IsEnvelopeAddressLengthAllowed(std::string_view AAddress) {
  // "MAIL FROM: <" is the longer of the two command heads (12 octets), "> CR LF" adds 3.
  if (AAddress.size() + 15 > 512) return false;
  const size_t at = AAddress.rfind('@');
  if (at == std::string_view::npos) return AAddress.size() <= 64;
  return at <= 64 && AAddress.size() - at - 1 <= 255;
}

namespace {
bool IsLdhDomain(std::string_view AName) {
  if (AName.empty() || AName.size() > 255) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = AName.find('.', start);
    std::string_view label = AName.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!AsciiIsDigit(c) && !AsciiIsAlpha(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}
}  // namespace

bool IsEhloName(std::string_view AName) {
  if (AName.size() > 2 && AName.front() == '[' && AName.back() == ']') {
    std::string_view inner = AName.substr(1, AName.size() - 2);
    bool v6 = inner.size() > 5 && SameText(std::string(inner.substr(0, 5)), "IPv6:");
    if (v6) inner.remove_prefix(5);
    for (char c : inner)
      if (!AsciiIsDigit(c) && !(v6 && (AsciiIsAlpha(c) || c == ':')) && c != '.') return false;
    return !inner.empty();
  }
  return IsLdhDomain(AName);
}

namespace {
bool Holds(const TqvStringList& AList, std::string_view AName) {
  for (const std::string& s : AList)
    if (SameText(s, AName)) return true;
  return false;
}
}  // namespace

TqvSmtpAuthChoice SmtpAuthByName(std::string_view AName) {
  using enum TqvSmtpAuthChoice;
  static const std::pair<const char*, TqvSmtpAuthChoice> names[] = {
      {"LOGIN", acLogin},   {"CRAM-MD5", acCramMd5},          {"NTLM", acNtlm},
      {"XOAUTH2", acXOAuth2}, {"PLAIN", acPlain},              {"SCRAM-SHA-256", acScram},
      {"SCRAM-SHA-256-PLUS", acScramPlus}, {"OAUTHBEARER", acOAuthBearer}};
  for (const auto& [name, choice] : names)
    if (SameText(AName, name)) return choice;
  return acNone;
}

const TqvStringList& DefaultSaslPreference() {
  static const TqvStringList list{"XOAUTH2", "NTLM", "CRAM-MD5"};
  return list;
}

TqvSmtpAuthChoice ChooseSmtpAuth(bool AHasCredentials, const TqvStringList& AExtensions,
                                 const TqvStringList& AAuthMethods, bool AHasAuthorization,
                                 bool AUseSasl, bool ASaslOnly, const TqvStringList& APreference,
                                 bool ACanBind) {
  using enum TqvSmtpAuthChoice;
  if (!AHasCredentials) return acNone;
  bool offered = false;
  for (const std::string& e : AExtensions) offered = offered || e.find("AUTH") != std::string::npos;
  if (!offered) return AUseSasl && ASaslOnly ? acRefuse : acNone;
  if (!AUseSasl) return acLogin;
  const bool bearerListed = Holds(APreference, "OAUTHBEARER");
  for (const std::string& name : APreference) {
    const TqvSmtpAuthChoice c = SmtpAuthByName(name);
    if (c == acNone) continue;
    if ((c == acXOAuth2 || c == acOAuthBearer) && !AHasAuthorization) continue;
    if (c == acScramPlus && !ACanBind) continue;
    if (Holds(AAuthMethods, name) || (c == acXOAuth2 && !bearerListed && Holds(AAuthMethods, "OAUTHBEARER")))
      return c;
  }
  return ASaslOnly ? acRefuse : acLogin;
}

TqvSmtpAuthChoice ChooseSmtpAuth(bool AHasCredentials, const TqvStringList& AExtensions,
                                 const TqvStringList& AAuthMethods, bool AHasAuthorization,
                                 bool AUseSasl, bool ASaslOnly) {
  return ChooseSmtpAuth(AHasCredentials, AExtensions, AAuthMethods, AHasAuthorization, AUseSasl, ASaslOnly,
                        DefaultSaslPreference());
}

std::string XOAuth2Raw(const std::string& AUserName, const std::string& AAuthorization) {
  return "user=" + AUserName + '\x01' + "auth=" + AAuthorization + "\x01\x01";
}

std::string MaskSecretCommand(const std::string& ALine, size_t AKeepWords) {
  std::string body = ALine;
  std::string tail;
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) {
    tail.insert(tail.begin(), body.back());
    body.pop_back();
  }
  size_t pos = 0;
  for (size_t w = 0; w < AKeepWords; ++w) {
    size_t sp = body.find(' ', pos);
    if (sp == std::string::npos) return ALine;  // nothing beyond the kept words
    pos = sp + 1;
  }
  if (pos >= body.size()) return ALine;
  return body.substr(0, pos) + "********" + tail;
}

}  // namespace qv::detail
