#pragma once
/// \file
/// E-mail addresses as users type them ("Name <a@b>", "a@b (Name)", lists separated by commas)
/// parsed into name and address pairs, and written back for From, To, Cc and Bcc fields.

#include <string>
#include <string_view>

#include "platform/qvClasses.h"
#include "platform/qvStringList.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// An address (not its display name) that holds a control character such as CR, LF or NUL: it
/// could carry commands into an SMTP envelope or fields into a header.
class EqvEmailAddressError : public EqvException {
public:
  using EqvException::EqvException;
};

/// One address: display name and bare address.
class TqvEmailAddressItem : public TqvCollectionItem {
public:
  explicit TqvEmailAddressItem(TqvCollection* ACollection = nullptr);

  /// The display name, unquoted and unescaped.
  const std::string& Name() const { return FName; }
  void SetName(const std::string& AValue);
  /// The bare address. Raises EqvEmailAddressError for an address with a control character.
  const std::string& Email() const { return FEmail; }
  void SetEmail(const std::string& AValue);
  /// Name and address as header text: the name (quoted when needed, see QuoteName), NameDelimiter
  /// and the address in angle brackets; the address alone when there is no name or the name
  /// equals it.
  std::string FullAddress() const;
  /// Parses AValue into Email and Name. Raises EqvEmailAddressError as SetEmail, and when AValue
  /// holds a CR or LF.
  void SetFullAddress(const std::string& AValue);
  /// Text between the name and "<" (a space).
  const std::string& NameDelimiter() const { return FNameDelimiter; }
  void SetNameDelimiter(const std::string& AValue) { FNameDelimiter = AValue; }
  /// Name, or Email when Name is empty.
  std::string DisplayName() const { return FName.empty() ? FEmail : FName; }

  /// Empties Name and Email.
  virtual void Clear();
  /// Copies Name and Email of another address item.
  void Assign(const TqvPersistent& ASource) override;

protected:
  virtual void InitializeItem();

private:
  std::string FName;
  std::string FEmail;
  std::string FNameDelimiter;
};

/// A list of addresses (To, Cc, Bcc).
class TqvEmailAddressList : public TqvOwnedCollection<TqvEmailAddressItem> {
public:
  using TqvOwnedCollection<TqvEmailAddressItem>::Add;
  /// A new item with FullAddress set to AFullAddress.
  TqvEmailAddressItem* Add(const std::string& AFullAddress);
  /// Clears the list and adds one item per address of AText. Addresses are separated by ',',
  /// ';', CR or LF outside double quotes, comments and angle brackets (an apostrophe protects
  /// nothing). Raises EqvEmailAddressError as SetEmail.
  void SetEmailAddresses(const std::string& AText);
  /// Appends every item's FullAddress to AStrings (cleared first when AClearFirst).
  void GetFullAddresses(TqvStringList& AStrings, bool AClearFirst) const;
};

/// The bare address in AValue (see the list's rules), or empty when it holds none.
std::string ExtractEmail(std::string_view AValue);
/// The display name in AValue once AEmail is taken out, unquoted and unescaped.
std::string ExtractName(std::string_view AValue, std::string_view AEmail);
/// The display name as a phrase for a header: as it is when it is made of atoms; in double
/// quotes (with '"' and '\' escaped) when it holds a blank, any RFC 5322 special or "=?"; as a
/// UTF-8 Base64 encoded word when it holds a control character (never raw).
std::string QuoteName(std::string_view AName);
/// Parses AValue; AEmail := the address, AName := the name or, when there is none, the address.
/// Returns whether a name was present. Raises EqvEmailAddressError as SetEmail.
bool GetEmailAddressParts(const std::string& AValue, std::string& AName, std::string& AEmail);
/// Raises EqvEmailAddressError when AEmail holds a control character (below 32, or 127).
void CheckEmailAddress(std::string_view AEmail);

}  // namespace qv
