#pragma once
/// \file
/// DKIM key records (RFC 6376 3.6.1): the tag list published as a DNS TXT record at
/// selector._domainkey.domain, read into fields and written from them.

#include <memory>
#include <string>
#include <vector>

#include "platform/qvObject.h"
#include "platform/qvSet.h"
#include "platform/qvStringList.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// The services a key may be used for (s=).
enum class TqvDkimKeyServiceType { ddsAll, ddsEmail };
using TqvDkimKeyServiceTypes = TqvSet<TqvDkimKeyServiceType>;
/// The flags of a key (t=): y = the domain is testing DKIM, s = i= must be d= itself.
enum class TqvDkimKeyFlag { ddfTestingDomain, ddfCheckUserIdentityDomain };
using TqvDkimKeyFlags = TqvSet<TqvDkimKeyFlag>;

/// One key record.
class TqvDkimKey : public TqvObject {
public:
  TqvDkimKey() = default;
  TqvDkimKey(const TqvDkimKey&) = delete;
  TqvDkimKey& operator=(const TqvDkimKey&) = delete;

  /// v=: "DKIM1" or empty.
  const std::string& Version() const { return FVersion; }
  void SetVersion(const std::string& AValue) { FVersion = AValue; }
  /// h=: the acceptable hash algorithms; empty = all.
  TqvStringList& HashAlgorithms() { return FHashAlgorithms; }
  const TqvStringList& HashAlgorithms() const { return FHashAlgorithms; }
  /// k=: "rsa", "ed25519" or empty (= rsa).
  const std::string& KeyType() const { return FKeyType; }
  void SetKeyType(const std::string& AValue) { FKeyType = AValue; }
  /// n=, decoded.
  const std::string& Notes() const { return FNotes; }
  void SetNotes(const std::string& AValue) { FNotes = AValue; }
  /// p=, Base64 without white space: a DER SubjectPublicKeyInfo or RSAPublicKey for rsa, the
  /// 32 key bytes for ed25519; empty = revoked.
  const std::string& PublicKey() const { return FPublicKey; }
  void SetPublicKey(const std::string& AValue) { FPublicKey = AValue; }
  /// s=.
  TqvDkimKeyServiceTypes ServiceType() const { return FServiceType; }
  void SetServiceType(TqvDkimKeyServiceTypes AValue) { FServiceType = AValue; }
  /// t=.
  TqvDkimKeyFlags Flags() const { return FFlags; }
  void SetFlags(TqvDkimKeyFlags AValue) { FFlags = AValue; }
  /// The last Parse met a text that is no tag list (a tag twice, a tag without "="); the
  /// fields are then cleared.
  bool Malformed() const { return FMalformed; }

  /// Fills the fields from a record text (the strings of a TXT record joined). Never raises.
  virtual void Parse(const std::string& AText);
  /// The record text of the fields: v, h, k, n, s, t, p, joined with "; " on one line; an
  /// empty p= when PublicKey is empty (a revoked key).
  virtual std::string Build() const;
  /// All fields empty.
  virtual void Clear();

  /// Build cut into the character strings of a TXT record, each at most AMaxLength octets
  /// (DNS allows 255).
  std::vector<std::string> BuildStrings(int AMaxLength = 255) const;
  /// The strings of BuildStrings as a zone file writes them: each quoted, separated by blanks.
  std::string BuildZoneText() const;

private:
  std::string FVersion;
  TqvStringList FHashAlgorithms;
  std::string FKeyType;
  std::string FNotes;
  std::string FPublicKey;
  TqvDkimKeyServiceTypes FServiceType;
  TqvDkimKeyFlags FFlags;
  bool FMalformed = false;
};

/// An owning, ordered list of key records.
class TqvDkimKeyList : public TqvObject {
public:
  /// Takes AKey and returns it.
  TqvDkimKey* Add(std::unique_ptr<TqvDkimKey> AKey);
  int Count() const { return static_cast<int>(FItems.size()); }
  /// Raises EqvListError out of range.
  TqvDkimKey* Items(int AIndex) const;
  void Clear() { FItems.clear(); }

private:
  std::vector<std::unique_ptr<TqvDkimKey>> FItems;
};

}  // namespace qv
