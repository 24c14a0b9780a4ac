#include "road/qvWpad.h"

#include <fstream>
#include <sstream>

#include "dns/qvDnsQuery.h"
#include "platform/qvSysUtils.h"
#include "road/qvPac.h"
#include "road/qvProxyUrl.h"

namespace qv {

namespace {

std::vector<std::string> Labels(const std::string& AName) {
  std::vector<std::string> labels;
  std::string n = LowerCase(Trim(AName));
  while (!n.empty() && n.back() == '.') n.pop_back();
  size_t start = 0;
  while (start <= n.size() && !n.empty()) {
    size_t dot = n.find('.', start);
    labels.push_back(n.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels;
}

// The A records of AName (any in the answer: the end of an alias chain included).
std::vector<std::string> Addresses(const TqvWpadSettings& ASettings, const std::string& AName) {
  TqvDnsQuery q;
  q.SetServer(ASettings.DnsServer);
  q.SetPort(ASettings.DnsPort);
  q.SetTimeOut(ASettings.TimeOut);
  q.SetDisableGuiProcessing(true);
  q.SetResolvConfPath(ASettings.ResolvConf);
  TqvDnsMessage query, response;
  query.Header().SetIsQuery(true);
  query.Header().SetRecursionDesired(true);
  auto record = query.CreateRecord(qvDnsTypeA);
  record->SetName(AName);
  record->SetRecordClass(rcIN);
  query.Queries().Add(std::move(record));
  q.Resolve(query, response);
  std::vector<std::string> out;
  for (int i = 0; i < response.Answers().Count(); ++i)
    if (const auto* a = dynamic_cast<const TqvDnsARecord*>(response.Answers().Items(i))) out.push_back(a->IPAddress());
  return out;
}

}  // namespace

std::vector<std::string> TqvWpad::Candidates(const std::vector<std::string>& ADomains) {
  std::vector<std::string> out;
  for (const std::string& d : ADomains) {
    const std::vector<std::string> labels = Labels(d);
    bool bad = false;
    for (const auto& l : labels) bad = bad || l.empty() || l.find_first_of(" \t/:@") != std::string::npos;
    if (bad) continue;
    // Two labels at least: wpad.<top-level domain> is nobody's own network.
    for (size_t first = 0; first + 2 <= labels.size(); ++first) {
      std::string name = "wpad";
      for (size_t i = first; i < labels.size(); ++i) name += "." + labels[i];
      bool seen = false;
      for (const auto& o : out) seen = seen || o == name;
      if (!seen) out.push_back(name);
    }
  }
  return out;
}

std::vector<std::string> TqvWpad::SearchDomains(const std::string& AResolvConf) {
  std::ifstream in(AResolvConf);
  std::vector<std::string> search, domain;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, value;
    words >> key;
    if (key == "search") {
      search.clear();
      while (words >> value) search.push_back(value);
    } else if (key == "domain" && words >> value) {
      domain = {value};
    }
  }
  return search.empty() ? domain : search;
}

std::string TqvWpad::Discover(const TqvWpadSettings& ASettings, std::vector<std::string>& ATrace, std::string& AFrom) {
  const std::vector<std::string> domains = ASettings.Domains.empty() ? SearchDomains(ASettings.ResolvConf) : ASettings.Domains;
  const std::vector<std::string> names = Candidates(domains);
  if (names.empty()) {
    ATrace.push_back("WPAD: no search domain of two labels or more to look in");
    throw EqvRoadError(std::string(SqvRoadPacFetch) + ": WPAD found no domain to look in", qvErrRoadPacFetch);
  }
  for (const std::string& name : names) {
    std::vector<std::string> addresses;
    try {
      addresses = Addresses(ASettings, name);
    } catch (const EqvSocketError& e) {
      ATrace.push_back("WPAD: " + name + ": " + e.what());
      continue;
    }
    if (addresses.empty()) {
      ATrace.push_back("WPAD: " + name + " has no address");
      continue;
    }
    const std::string path = "/wpad.dat";
    const std::string host = name + (ASettings.HttpPort == 80 ? "" : ":" + std::to_string(ASettings.HttpPort));
    try {
      std::string script = TqvPac::FetchFrom(addresses.front(), ASettings.HttpPort, host, path, ASettings.TimeOut);
      AFrom = "http://" + host + path;
      ATrace.push_back("WPAD: " + name + " is " + addresses.front() + "; " + AFrom + " fetched");
      return script;
    } catch (const EqvSocketError& e) {
      ATrace.push_back("WPAD: http://" + host + path + " (" + addresses.front() + "): " + e.what());
    }
  }
  throw EqvRoadError(std::string(SqvRoadPacFetch) + ": WPAD found no wpad.dat (" + names.front() + " and the rest)",
                     qvErrRoadPacFetch);
}

}  // namespace qv
