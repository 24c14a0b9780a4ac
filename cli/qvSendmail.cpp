#include "qvSendmail.h"

#include <algorithm>

#include "message/qvEmailAddress.h"
#include "message/qvHeaderFieldList.h"
#include "platform/qvStringList.h"
#include "platform/qvSysUtils.h"
#include "qvMailCommand.h"
#include "util/qvUtils.h"

namespace qv::cli {

namespace {

void CheckAddressText(const std::string& AText) {
  if (AText.find_first_of("\r\n", 0) != std::string::npos || AText.find('\0') != std::string::npos)
    throw TqvUsageError{"an address holds a line break"};
}

// The addresses of every field named AName (a field may occur more than once).
void AddAddresses(const TqvHeaderFieldList& AHeader, const std::string& AName, std::vector<std::string>& AOut) {
  for (int i = 0; i < AHeader.FieldCount(); ++i) {
    if (!SameText(AHeader.GetFieldName(i), AName)) continue;
    TqvEmailAddressList list;
    list.SetEmailAddresses(AHeader.GetFieldValue(i));
    for (int j = 0; j < list.Count(); ++j)
      if (!list.Items(j)->Email().empty()) AOut.push_back(list.Items(j)->Email());
  }
}

}  // namespace

TqvSendmailMessage ReadSendmailMessage(const std::string& AInput, bool AIgnoreDots, bool AFromHeaders,
                                       const std::string& AFrom, const std::string& ASenderName,
                                       const std::vector<std::string>& ARecipients) {
  TqvSendmailMessage m;
  TqvStringList lines;
  size_t pos = 0;
  while (pos < AInput.size()) {
    size_t end = AInput.find('\n', pos);
    std::string line = AInput.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? AInput.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!AIgnoreDots && line == ".") break;
    lines.Add(line);
  }
  // A leading blank line would leave no header at all.
  if (lines.Count() == 0 || lines[0].empty()) throw TqvUsageError{"the message on standard input has no header"};

  TqvHeaderFieldList header;
  header.Parse(0, lines);
  if (header.FieldCount() == 0) throw TqvUsageError{"the message on standard input has no header"};

  for (const auto& r : ARecipients) CheckAddressText(r);
  CheckAddressText(AFrom);
  CheckAddressText(ASenderName);

  m.From = AFrom;
  if (m.From.empty()) {
    std::vector<std::string> from;
    AddAddresses(header, "From", from);
    if (!from.empty()) m.From = from.front();
  }
  if (m.From.empty()) throw TqvUsageError{"no sender: give -f ADDRESS or a From field"};
  if (header.GetFieldIndex("From") < 0) {
    TqvEmailAddressItem item;
    item.SetName(ASenderName);
    item.SetEmail(m.From);
    header.InsertLine(header.HeaderStart(), "From: " + item.FullAddress(), false);
  }
  if (header.GetFieldIndex("Date") < 0) header.InsertLine(header.HeaderStart(), "Date: " + DateTimeToMailTime(Now()), false);

  if (AFromHeaders) {
    std::vector<std::string> all;
    for (const char* f : {"To", "Cc", "Bcc"}) AddAddresses(header, f, all);
    for (const auto& a : all) {
      bool excluded = std::any_of(ARecipients.begin(), ARecipients.end(), [&](const std::string& r) { return SameText(r, a); });
      bool seen = std::any_of(m.Recipients.begin(), m.Recipients.end(), [&](const std::string& r) { return SameText(r, a); });
      if (!excluded && !seen) m.Recipients.push_back(a);
    }
  } else {
    for (const auto& r : ARecipients) {
      TqvEmailAddressList list;
      list.SetEmailAddresses(r);
      for (int j = 0; j < list.Count(); ++j)
        if (!list.Items(j)->Email().empty()) m.Recipients.push_back(list.Items(j)->Email());
    }
  }
  if (m.Recipients.empty()) throw TqvUsageError{AFromHeaders ? "no recipients in To, Cc or Bcc" : "no recipients given"};
  // A blind copy stays blind: no recipient sees the Bcc field, with -t or without.
  while (header.GetFieldIndex("Bcc") >= 0) header.RemoveField(header.GetFieldIndex("Bcc"));
  for (const auto& l : lines) m.Lines.push_back(l);
  return m;
}

}  // namespace qv::cli
