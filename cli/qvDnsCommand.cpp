/*
 * Looks up DNS records of one type for a name and prints them in the short form of dig. Parsing
 * fills an options struct, the lookup turns it into a query, and each answer is formatted by its
 * record class into one line. Lines are collected first and printed only after the lookup has
 * succeeded, so a failure leaves the output stream empty. The exit status separates a missing
 * record from a server that could not be asked.
 */
#include "qvDnsCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <ostream>

#include "dns/qvDnsQuery.h"
#include "platform/qvSysUtils.h"
#include "util/qvIdnTranslator.h"
#include "qvMailCommand.h"

namespace qv::cli {

namespace {

const char* const kDnsFooter = R"(
Prints the records as dig +short does; the strings of a TXT record are joined into one
(a DKIM key split over several strings prints whole).

EXIT STATUS
  0  records found
  1  no such record: the name does not exist (NXDOMAIN) or has no record of the type
  2  bad usage
  3  no server could be asked: time-out, SERVFAIL, REFUSED, no server, a malformed reply

EXAMPLE
  qvmail dns TXT sel._domainkey.example.com --server 127.0.0.1:5353
)";

// One table serves both sides: AddDnsCommand takes the accepted type names from it and RunDns the
// numeric type. A type added here also needs a branch in Shown, or its records print nothing.
struct TTypeName {
  const char* Name;
  int Type;
};
const TTypeName kTypes[] = {{"TXT", qvDnsTypeTXT}, {"A", qvDnsTypeA},     {"AAAA", qvDnsTypeAAAA}, {"MX", qvDnsTypeMX},
                            {"NS", qvDnsTypeNS},   {"CNAME", qvDnsTypeCNAME}, {"PTR", qvDnsTypePTR}, {"SOA", qvDnsTypeSOA}};

/// A TXT string as dig shows it: in double quotes, with quote, backslash and bytes outside
/// 32..126 escaped.
std::string Quoted(const std::string& AText) {
  std::string r = "\"";
  // The unsigned loop variable matters: byte 233 is escaped as \233, where a signed char would be
  // negative. A tab becomes \009.
  for (unsigned char c : AText) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c < 32 || c > 126) {
      // Room for the backslash, three digits and the terminating null; a byte never needs more
      // than three digits.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
      r += buf;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r + "\"";
}

// The final dot marks the name as absolute; an empty name, the root, becomes ".".
std::string Dotted(const std::string& AName) { return AName + "."; }

/// The record's data as dig +short prints it; empty for records of another type.
std::string Shown(const TqvDnsRecord& ARecord, int AType) {
  // The type is compared first, so the caller can ask for a CNAME and for the wanted type in turn
  // and tell by an empty result which one the record is not.
  if (ARecord.RecordType() != AType) return {};
  if (auto* t = dynamic_cast<const TqvDnsTXTRecord*>(&ARecord)) return Quoted(t->Text());
  if (auto* a = dynamic_cast<const TqvDnsARecord*>(&ARecord)) return a->IPAddress();
  if (auto* a6 = dynamic_cast<const TqvDnsAAAARecord*>(&ARecord)) return LowerCase(a6->IPv6Address());
  if (auto* mx = dynamic_cast<const TqvDnsMXRecord*>(&ARecord)) return std::to_string(mx->Preference()) + " " + Dotted(mx->MailServer());
  if (auto* ns = dynamic_cast<const TqvDnsNSRecord*>(&ARecord)) return Dotted(ns->NameServer());
  if (auto* c = dynamic_cast<const TqvDnsCNAMERecord*>(&ARecord)) return Dotted(c->PrimaryName());
  if (auto* p = dynamic_cast<const TqvDnsPTRRecord*>(&ARecord)) return Dotted(p->DomainName());
  if (auto* s = dynamic_cast<const TqvDnsSOARecord*>(&ARecord))
    return Dotted(s->PrimaryNameServer()) + " " + Dotted(s->ResponsibleMailbox()) + " " + std::to_string(s->Serial()) +
           " " + std::to_string(s->Refresh()) + " " + std::to_string(s->Retry()) + " " + std::to_string(s->Expire()) +
           " " + std::to_string(s->MinimumTTL());
  return {};
}

/// HOST, HOST:PORT, [V6]:PORT, [V6] or a bare IPv6 address.
void SplitServer(const std::string& AText, std::string& AHost, int& APort) {
  APort = 53;
  const size_t colons = std::count(AText.begin(), AText.end(), ':');
  // These forms carry no port and would be misread by SplitHostPort, which cuts at the last colon.
  // "::1" is taken whole and "[::1]" loses its brackets, both with port 53; "[::1]:5353" falls
  // through and is split into ::1 and 5353.
  if (AText.empty() || (AText.front() == '[' && AText.back() == ']') || (colons > 1 && AText.front() != '[')) {
    AHost = AText;
    if (AHost.size() > 2 && AHost.front() == '[') AHost = AHost.substr(1, AHost.size() - 2);
    return;
  }
  if (colons == 0) {
    AHost = AText;
    return;
  }
  SplitHostPort(AText, AHost, APort, "--server");
}

}  // namespace

CLI::App* AddDnsCommand(CLI::App& AApp, TqvDnsOptions& AOptions) {
  CLI::App* dns = AApp.add_subcommand("dns", "Ask a DNS server for the records of a name (for instance a DKIM key).");
  dns->footer(kDnsFooter);
  std::vector<std::string> types;
  for (const TTypeName& t : kTypes) types.push_back(t.Name);
  // The transform also rewrites the input to the table's spelling, so "txt" is stored as "TXT".
  dns->add_option("TYPE", AOptions.Type, "record type")->required()->transform(CLI::IsMember(types, CLI::ignore_case));
  dns->add_option("NAME", AOptions.Name, "the name to look up")->required();
  dns->add_option("--server", AOptions.Server, "DNS server HOST[:PORT] (default: the servers of /etc/resolv.conf)");
  dns->add_flag("--tcp", AOptions.Tcp, "ask over TCP only (default: UDP, then TCP for a truncated reply)");
  dns->add_option("--timeout", AOptions.TimeOutMs, "time-out of each wait, in milliseconds")
      ->check(CLI::Range(1, 3600000))
      ->capture_default_str();
  return dns;
}

int RunDns(const TqvDnsOptions& AOptions, std::ostream& AOut, std::ostream& AErr) {
  int type = 0;
  // Repeats the match without regard to case, so it also works for options that were not filled by
  // the parser. A name outside the table leaves type at 0.
  for (const TTypeName& t : kTypes)
    if (SameText(t.Name, AOptions.Type)) type = t.Type;
  TqvDnsQuery query;
  query.SetDisableGuiProcessing(true);
  query.SetTimeOut(AOptions.TimeOutMs);
  if (AOptions.Tcp) query.SetProtocol(dpUseTcp);
  try {
    std::string host;
    int port = 53;
    SplitServer(AOptions.Server, host, port);
    query.SetServer(host);
    query.SetPort(port);
  } catch (const TqvUsageError& e) {
    AErr << "qvmail: usage: " << e.Message << "\n";
    return esUsage;
  }
  std::vector<std::string> lines;
  try {
    if (type == qvDnsTypeTXT) {
      for (const std::string& t : query.ResolveTXTRecords(AOptions.Name)) lines.push_back(Quoted(t));
    } else {
      TqvDnsMessage q;
      q.Header().SetIsQuery(true);
      q.Header().SetRecursionDesired(true);
      auto r = q.CreateRecord(type);
      // The query carries ASCII names only, so an internationalized name is converted to its xn--
      // form first.
      r->SetName(TqvIdnTranslator::ToAsciiDomain(AOptions.Name));
      q.Queries().Add(std::move(r));
      query.Resolve(q, query.ResponseMessage());
      const TqvDnsRecordList& answers = query.ResponseMessage().Answers();
      for (int i = 0; i < answers.Count(); ++i) {
        // Aliases on the way are shown too, as dig shows them.
        const std::string alias = Shown(*answers.Items(i), qvDnsTypeCNAME);
        // When CNAME itself is asked for, alias already holds the text. Otherwise a record of the
        // wanted type wins and an alias is the fallback; an A lookup of an aliased name prints the
        // alias target and the address in the order of the answer.
        const std::string s = type == qvDnsTypeCNAME ? alias : Shown(*answers.Items(i), type);
        if (!s.empty()) lines.push_back(s);
        else if (!alias.empty()) lines.push_back(alias);
      }
      // Aliases alone do not count as a result: an answer with a CNAME but no A record has filled
      // lines, yet must end as "no such record". Throwing inside the try discards those lines and
      // reports it as other lookup failures are.
      bool any = false;
      for (int i = 0; i < answers.Count(); ++i) any = any || answers.Items(i)->RecordType() == type;
      if (!any) throw EqvDnsError(SqvDnsNoRecord, qvDnsErrNoRecord);
    }
  } catch (const EqvSocketError& e) {
    // Exit status 1 is a definite answer from DNS that the record is not there; 3 says nothing
    // about the record, so a script may try again.
    const bool missing = DnsOutcomeOf(e) == doNoSuchRecord;
    AErr << "qvmail: dns: " << e.Message() << " (" << e.ErrorCode() << ")\n";
    return missing ? esOther : esNetwork;
  } catch (const EqvException& e) {
    AErr << "qvmail: dns: " << e.Message() << "\n";
    return esNetwork;
  }
  for (const std::string& l : lines) AOut << l << "\n";
  return esSent;
}

}  // namespace qv::cli
