/*
 * Looks up DNS records over UDP or TCP and sorts the outcome into found, absent or could not ask.
 * A TXT lookup goes from RunLookup, which clears the old results and builds the question, to
 * Resolve, which picks the servers, then ResolveRecursive, which follows referrals, and
 * ExchangeMessages, which does one exchange on the wire. FServer is the shared cursor of that
 * path: the code moves it with SetServer to aim the next exchange. Nested lookups for name server
 * addresses re-enter Resolve and share the query budget of the outermost call. Result lists are
 * filled after a successful Resolve, so a failed lookup leaves them empty.
 */
#include "dns/qvDnsQuery.h"

#include <fstream>
#include <sstream>

#include "net/qvWinSock2.h"
#include "platform/qvSysUtils.h"
#include "util/qvIdnTranslator.h"

namespace qv {

namespace {

/// Runs a function when the scope ends; its exceptions are swallowed.
template <class F>
class TqvScopeExit {
public:
  explicit TqvScopeExit(F AFunc) : FFunc(std::move(AFunc)) {}
  // The destructor may run while another exception unwinds the stack, and a second one escaping
  // here would end the program.
  ~TqvScopeExit() {
    try {
      FFunc();
    } catch (...) {
    }
  }
  // A copy would run the function a second time.
  TqvScopeExit(const TqvScopeExit&) = delete;
  TqvScopeExit& operator=(const TqvScopeExit&) = delete;

private:
  F FFunc;
};

/// A server text without the brackets of "[v6]".
std::string HostOf(const std::string& AServer) {
  std::string s = Trim(AServer);
  // "[v6]" has size 4, so substr(1, 2) gives "v6". The size check keeps a lone "[" from counting
  // as both brackets.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return s;
}

// DNS errors and socket errors share ErrorCode(), so the type is checked too: a DNS error whose
// number equals the time-out code must not trigger a resend.
bool IsTimeout(const EqvSocketError& AError) {
  return AError.ErrorCode() == qvErrTimeout && dynamic_cast<const EqvDnsError*>(&AError) == nullptr;
}

/// The reply answers the query: same Id, QR set, the same question (name without regard to
/// case, type and class).
bool Answers(const TqvDnsMessage& AQuery, const TqvDnsMessage& AReply) {
  // The Id is 16 bits on the wire, so the query's value is masked before the comparison.
  if (AReply.Header().Id() != (AQuery.Header().Id() & 0xFFFF) || AReply.Header().IsQuery()) return false;
  if (AReply.Queries().Count() != AQuery.Queries().Count()) return false;
  for (int i = 0; i < AQuery.Queries().Count(); ++i) {
    const TqvDnsRecord* q = AQuery.Queries().Items(i);
    const TqvDnsRecord* r = AReply.Queries().Items(i);
    if (!SameDnsName(q->Name(), r->Name()) || q->RecordType() != r->RecordType() ||
        q->RecordClass() != r->RecordClass())
      return false;
  }
  return true;
}

uint64_t TickNow() { return GetTickCount64(); }

}  // namespace

// The cast comes first because a plain socket error could carry the same number as a DNS code.
// NXDOMAIN and an answer without the wanted type both mean the record is absent; a caller may
// treat that as final, unlike doCouldNotAsk.
TqvDnsOutcome DnsOutcomeOf(const std::exception& AError) {
  if (const auto* d = dynamic_cast<const EqvDnsError*>(&AError))
    if (d->ErrorCode() == qvDnsRcodeNameError || d->ErrorCode() == qvDnsErrNoRecord) return doNoSuchRecord;
  return doCouldNotAsk;
}

// The list keeps ownership: the pointer is good until Clear, which ClearResults calls at the start
// of the next lookup.
TqvHostInfo* TqvHostList::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EqvListError("List index out of bounds (" + std::to_string(AIndex) + ")");
  return FItems[static_cast<size_t>(AIndex)].get();
}

// ---- TqvDnsQuery ----

TqvDnsQuery::TqvDnsQuery(TqvComponent* AOwner)
    : TqvComponent(AOwner),
      FQueryMessage(std::make_unique<TqvDnsMessage>()),
      FResponseMessage(std::make_unique<TqvDnsMessage>()),
      FMailServers(std::make_unique<TqvMailServerList>()),
      FHostsIPv4(std::make_unique<TqvHostList>()),
      FHostsIPv6(std::make_unique<TqvHostList>()) {}

// CloseClients swallows the library's exceptions, so a failing Close does not escape the
// destructor.
TqvDnsQuery::~TqvDnsQuery() {
  CloseClients();
  FUdpClient.reset();
  FTcpClient.reset();
}

// Also called by the lookup itself to move between servers, so Server() can change while Resolve
// runs.
void TqvDnsQuery::SetServer(const std::string& AValue) {
  if (Store(FServer, AValue)) ApplySettings();
}

void TqvDnsQuery::SetPort(int AValue) {
  if (Store(FPort, AValue)) ApplySettings();
}

void TqvDnsQuery::SetBatchSize(int AValue) {
  if (Store(FBatchSize, AValue)) ApplySettings();
}

// No ApplySettings here: the protocol is no client setting, ExchangeMessages reads it for each
// exchange.
void TqvDnsQuery::SetProtocol(TqvDnsProtocol AValue) { Store(FProtocol, AValue); }

void TqvDnsQuery::SetIsRecursiveDesired(bool AValue) { Store(FIsRecursiveDesired, AValue); }

void TqvDnsQuery::SetUseRecursiveQueries(bool AValue) { Store(FUseRecursiveQueries, AValue); }

void TqvDnsQuery::SetMaxRecursiveQueries(int AValue) { Store(FMaxRecursiveQueries, AValue); }

void TqvDnsQuery::SetAutodetectServer(bool AValue) { Store(FAutodetectServer, AValue); }

void TqvDnsQuery::SetUsePrimaryServer(bool AValue) { Store(FUsePrimaryServer, AValue); }

// A list that is not empty keeps Resolve from reading the system's servers.
void TqvDnsQuery::SetRootNameServers(const TqvStringList& AValue) {
  FRootNameServers.Assign(AValue);
  Changed();
}

void TqvDnsQuery::SetTranslateIDN(bool AValue) { Store(FTranslateIDN, AValue); }

void TqvDnsQuery::SetTimeOut(int AValue) {
  // Set before the equality test, so that asking for the default value explicitly still outranks
  // the resolver file.
  FTimeOutSet = true;
  if (FTimeOut == AValue) return;
  FTimeOut = AValue;
  FEffectiveTimeOut = AValue;
  ApplySettings();
  Changed();
}

// Works like SetTimeOut, but touches no client: ExchangeUdp reads the count when it starts.
void TqvDnsQuery::SetAttempts(int AValue) {
  FAttemptsSet = true;
  if (FAttempts == AValue) return;
  FAttempts = AValue;
  FEffectiveAttempts = AValue;
  Changed();
}

void TqvDnsQuery::SetBitsPerSec(int AValue) {
  if (Store(FBitsPerSec, AValue)) ApplySettings();
}

void TqvDnsQuery::SetUseIpV6(bool AValue) {
  if (Store(FUseIpV6, AValue)) ApplySettings();
}

void TqvDnsQuery::SetLocalBinding(const std::string& AValue) {
  if (Store(FLocalBinding, AValue)) ApplySettings();
}

void TqvDnsQuery::SetDisableGuiProcessing(bool AValue) {
  if (Store(FDisableGuiProcessing, AValue)) ApplySettings();
}

void TqvDnsQuery::DoChanged() {
  if (FOnChanged) FOnChanged(this);
}

void TqvDnsQuery::DoReceivePacket(TqvStream& AData) {
  if (FOnReceivePacket) FOnReceivePacket(this, &AData);
}

void TqvDnsQuery::DoSendPacket(TqvStream& AData) {
  if (FOnSendPacket) FOnSendPacket(this, &AData);
}

void TqvDnsQuery::DoSetupUdpClient(TqvUdpClient& AClient) {
  if (FOnSetupUdpClient) FOnSetupUdpClient(this, &AClient);
}

void TqvDnsQuery::DoSetupTcpClient(TqvTcpClientTls& AClient) {
  if (FOnSetupTcpClient) FOnSetupTcpClient(this, &AClient);
}

std::unique_ptr<TqvUdpClient> TqvDnsQuery::CreateUdpClient() { return std::make_unique<TqvUdpClient>(); }

std::unique_ptr<TqvTcpClientTls> TqvDnsQuery::CreateTcpClient() { return std::make_unique<TqvTcpClientTls>(); }

// Clients are created at the first exchange that needs them; until then there is nothing to
// update, and the exchange applies the settings itself.
void TqvDnsQuery::ApplySettings() {
  if (FUdpClient) ApplyUdpSettings();
  if (FTcpClient) ApplyTcpSettings();
}

// Needs an existing FUdpClient. The setup event comes last, so a handler's changes win over the
// properties; it fires again each time the settings are applied.
void TqvDnsQuery::ApplyUdpSettings() {
  TqvUdpClient& c = *FUdpClient;
  c.SetServer(HostOf(FServer));
  c.SetPort(FPort);
  // 512 bytes is the classic limit of a DNS message over UDP; ExchangeUdp builds its query to the
  // same limit.
  c.SetDatagramSize(512);
  c.SetTimeOut(FEffectiveTimeOut);
  c.SetBitsPerSec(FBitsPerSec);
  c.SetUseIpV6(FUseIpV6);
  c.SetLocalBinding(FLocalBinding);
  c.SetDisableGuiProcessing(FDisableGuiProcessing);
  DoSetupUdpClient(c);
}

void TqvDnsQuery::ApplyTcpSettings() {
  TqvTcpClientTls& c = *FTcpClient;
  c.SetServer(HostOf(FServer));
  c.SetPort(FPort);
  c.SetBatchSize(FBatchSize);
  c.SetTimeOut(FEffectiveTimeOut);
  c.SetBitsPerSec(FBitsPerSec);
  c.SetUseIpV6(FUseIpV6);
  c.SetLocalBinding(FLocalBinding);
  c.SetDisableGuiProcessing(FDisableGuiProcessing);
  DoSetupTcpClient(c);
}

// Two separate try blocks, so a failure to close the UDP client does not keep the TCP client open.
void TqvDnsQuery::CloseClients() {
  try {
    if (FUdpClient) FUdpClient->Close();
  } catch (const EqvException&) {
  }
  try {
    if (FTcpClient) FTcpClient->Close();
  } catch (const EqvException&) {
  }
}

// Pointers handed out earlier by the host lists or NameServerInfo() dangle after this.
void TqvDnsQuery::ClearResults() {
  FQueryMessage->Clear();
  FResponseMessage->Clear();
  FMailServers->Clear();
  FHostsIPv4->Clear();
  FHostsIPv6->Clear();
  FNameServerNames.Clear();
  FAliases.Clear();
  FNameServerInfo.reset();
}

// ---- system servers ----

void TqvDnsQuery::ReadResolvConf(const std::string& AFile, TqvStringList& AServers, int* ATimeOut, int* AAttempts) {
  // Zeroed before the file is opened, so a missing file also reports "not given".
  if (ATimeOut) *ATimeOut = 0;
  if (AAttempts) *AAttempts = 0;
  std::ifstream in(AFile);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    const size_t comment = line.find_first_of("#;");
    if (comment != std::string::npos) line.erase(comment);
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key)) continue;
    if (key == "nameserver") {
      // AServers is added to, not cleared, so names already in it count as duplicates too.
      if (words >> value && AServers.IndexOf(value) < 0) AServers.Add(value);
    } else if (key == "options") {
      while (words >> value) {
        int n = 0;
        // "timeout:3" gives 3000 ms. Above 3600 seconds the value is capped, which also keeps n *
        // 1000 within an int. Zero, negative or unreadable numbers are ignored, and a later option
        // replaces an earlier one.
        if (ATimeOut && value.rfind("timeout:", 0) == 0 && TryStrToInt(value.substr(8), n) && n > 0)
          *ATimeOut = n > 3600 ? 3600000 : n * 1000;
        // "attempts:3" gives 3 and "attempts:9" is capped to 5.
        if (AAttempts && value.rfind("attempts:", 0) == 0 && TryStrToInt(value.substr(9), n) && n > 0)
          *AAttempts = n > 5 ? 5 : n;
      }
    }
  }
}

// The file's options go to the effective values, leaving TimeOut() and Attempts() as they were,
// and yield to values set by the caller.
void TqvDnsQuery::LoadSystemNameServers(TqvStringList& AList) {
  int timeOut = 0, attempts = 0;
  ReadResolvConf(FResolvConfPath, AList, &timeOut, &attempts);
  if (!FTimeOutSet && timeOut > 0) FEffectiveTimeOut = timeOut;
  if (!FAttemptsSet && attempts > 0) FEffectiveAttempts = attempts;
}

// ---- the lookups ----

void TqvDnsQuery::CountQuery() {
  if (FQueriesLeft <= 0) throw EqvDnsError(SqvDnsTooManyReferrals, qvDnsErrTooManyReferrals);
  --FQueriesLeft;
}

void TqvDnsQuery::Resolve(TqvDnsMessage& AQuery, TqvDnsMessage& AResponse) {
  // Depth 0 is a call from outside; a deeper one comes from QueryAddressOf in the middle of a
  // referral and must not refill the budget.
  const bool outer = FLookupDepth == 0;
  if (outer) {
    // With the default of 4 levels this is 4 * 5 + 4 = 24 queries. The next line keeps at least 4
    // when the maximum is set below zero.
    FQueriesLeft = 4 * (FMaxRecursiveQueries + 1) + 4;
    if (FQueriesLeft < 4) FQueriesLeft = 4;
  } else if (FLookupDepth > FMaxRecursiveQueries + 1) {
    throw EqvDnsError(SqvDnsTooManyReferrals, qvDnsErrTooManyReferrals);
  }
  ++FLookupDepth;
  // A nested lookup starts its own chain, as it asks a different question. The saved set is
  // declared before the guard that refers to it, so it still exists when the guard puts it back.
  const std::set<std::string> outerChain = std::move(FReferralServers);
  FReferralServers.clear();
  TqvScopeExit restore([&] {
    --FLookupDepth;
    FReferralServers = outerChain;
  });

  // The servers found stay in FRootNameServers, so later lookups use them without reading the file
  // again.
  if (FAutodetectServer && FServer.empty() && FRootNameServers.Count() == 0) LoadSystemNameServers(FRootNameServers);
  if (!FServer.empty() || FRootNameServers.Count() == 0) {
    if (FServer.empty()) throw EqvDnsError(SqvDnsNoServer, qvDnsErrNoServer);
    const std::string saved = FServer;
    // Following referrals overwrites FServer; the guard brings back the configured server on
    // success and on failure.
    TqvScopeExit back([&] { SetServer(saved); });
    ResolveRecursive(AQuery, AResponse, 0);
    return;
  }
  std::exception_ptr last;
  // Servers are tried in list order until one gives a usable reply; if none does, the last error
  // is raised.
  for (int i = 0; i < FRootNameServers.Count(); ++i) {
    const std::string line = FRootNameServers[i];
    SetServer(line);
    // Each listed server begins a new chain; entries left by a failed one could otherwise look
    // like a loop.
    FReferralServers.clear();
    try {
      ResolveRecursive(AQuery, AResponse, 0);
      return;
    } catch (const EqvDnsError& e) {
      // A name error is an answer: the name does not exist, whichever server is asked.
      if (e.ErrorCode() == qvDnsRcodeNameError) throw;
      last = std::current_exception();
    } catch (const EqvSocketError&) {
      last = std::current_exception();
    }
    // Leaves the server empty after a failure, so that a lookup following a complete failure goes
    // through the list again.
    SetServer("");
  }
  if (last) std::rethrow_exception(last);
}

// Asks the current FServer, then works down the referral in its reply. ADepth counts the referrals
// followed so far: with a maximum of 4, depths 0 to 4 are asked and 5 raises an error.
void TqvDnsQuery::ResolveRecursive(TqvDnsMessage& AQuery, TqvDnsMessage& AResponse, int ADepth) {
  if (ADepth > FMaxRecursiveQueries) throw EqvDnsError(SqvDnsTooManyReferrals, qvDnsErrTooManyReferrals);
  // The loop key has the form "server#port name/type", lower-cased where case does not matter. The
  // question is part of it because one server may rightly be asked about different names.
  std::string question;
  if (AQuery.Queries().Count() > 0) {
    const TqvDnsRecord* q = AQuery.Queries().Items(0);
    question = LowerCase(q->Name()) + "/" + std::to_string(q->RecordType());
  }
  // The same server asked the same question again on one chain of referrals is a loop.
  if (!FReferralServers.insert(LowerCase(HostOf(FServer)) + "#" + std::to_string(FPort) + " " + question).second)
    throw EqvDnsError(SqvDnsReferralLoop, qvDnsErrReferralLoop);
  ExchangeMessages(AQuery, AResponse);
  // Without UseRecursiveQueries, or once there is an answer, the reply stands as it is.
  if (!FUseRecursiveQueries || AResponse.Answers().Count() > 0) return;
  std::exception_ptr last;
  const int count = AResponse.NameServers().Count();
  for (int i = 0; i < count; ++i) {
    const auto* ns = dynamic_cast<const TqvDnsNSRecord*>(AResponse.NameServers().Items(i));
    // The authority section may hold other types, such as SOA for an empty answer. With no NS
    // record the loop does nothing and the reply is returned without answers.
    if (!ns) continue;
    const std::string nsName = ns->NameServer();
    try {
      // An address sent along with the referral saves a nested lookup.
      if (const auto* glue = dynamic_cast<const TqvDnsARecord*>(AResponse.AdditionalRecords().FindRecord(nsName, qvDnsTypeA))) {
        SetServer(glue->IPAddress());
      } else {
        const std::string address = QueryAddressOf(nsName);
        if (address.empty()) continue;
        SetServer(address);
      }
      // Set before going deeper, so a further referral replaces it with its own server.
      FNameServerInfo = std::make_unique<TqvHostInfo>(FServer, nsName);
      // The reply goes into a separate message because the loop still reads the name servers and
      // addresses of AResponse if this one fails.
      TqvDnsMessage next;
      ResolveRecursive(AQuery, next, ADepth + 1);
      AResponse.Assign(next);
      return;
    } catch (const EqvSocketError&) {
      last = std::current_exception();
    }
  }
  // Every name server of the referral failed: the last failure, not the referral, is the result.
  if (last) std::rethrow_exception(last);
}

// Finds the address of a name server that came without one. Returns an empty string when the first
// answer is not an A record, and the caller then skips that name server.
std::string TqvDnsQuery::QueryAddressOf(const std::string& AName) {
  // With the server empty, Resolve uses the root or system servers instead of the one that sent
  // the referral.
  SetServer("");
  TqvDnsMessage query, response;
  query.Header().SetIsQuery(true);
  query.Header().SetRecursionDesired(FIsRecursiveDesired);
  auto q = query.CreateRecord(qvDnsTypeA);
  q->SetName(AName);
  q->SetRecordClass(rcIN);
  query.Queries().Add(std::move(q));
  Resolve(query, response);
  if (response.Answers().Count() > 0)
    if (const auto* a = dynamic_cast<const TqvDnsARecord*>(response.Answers().Items(0))) return a->IPAddress();
  return {};
}

void TqvDnsQuery::ExchangeMessages(TqvDnsMessage& AQuery, TqvDnsMessage& AResponse) {
  // Runs on every way out, so each exchange opens a fresh socket.
  TqvScopeExit close([this] { CloseClients(); });
  CountQuery();
  bool tcp = FProtocol == dpUseTcp;
  if (!tcp) {
    ExchangeUdp(AQuery, AResponse);
    // With dpUseUdp a truncated reply is kept; ResolveTXTRecords checks the flag if it finds no
    // records.
    tcp = FProtocol == dpAutodetect && AResponse.Header().Truncated();
  }
  if (tcp) ExchangeTcp(AQuery, AResponse);
  // Raised after AResponse is filled, with the response code as the error code; DnsOutcomeOf
  // relies on that to recognise NXDOMAIN.
  if (AResponse.Header().ResponseCode() != 0) throw EqvDnsError(AResponse.Header().ResponseCode());
}

void TqvDnsQuery::ExchangeUdp(TqvDnsMessage& AQuery, TqvDnsMessage& AResponse) {
  if (!FUdpClient) FUdpClient = CreateUdpClient();
  ApplyUdpSettings();
  // Built once, so a resend repeats the same bytes and a late reply to an earlier attempt has a
  // matching Id.
  const TqvByteArray query = AQuery.BuildBytes(512);
  const int attempts = FEffectiveAttempts > 0 ? FEffectiveAttempts : 1;
  // Each attempt waits this long in all (the connection's own time-out shrinks to what is left).
  const int timeOut = FUdpClient->TimeOut();
  // With 2 attempts and 5000 ms, a silent server costs about 10 seconds. Errors other than a
  // time-out end the loop at once.
  for (int attempt = 1;; ++attempt) {
    try {
      FUdpClient->Open();
      // Connected: the system drops datagrams from any other address or port.
      TqvUdpClientConnection& conn = FUdpClient->Connection();
      auto peer = TqvIPAddress::NewFromText(conn.RemoteIP());
      peer->AssignPort(conn.RemotePort());
      if (WsConnect(conn.Socket().Handle(), peer->SockAddr(), static_cast<socklen_t>(peer->SockAddrLength())) != 0)
        RaiseSocketError(WSAGetLastError());
      TqvMemoryStream out(query);
      FUdpClient->SendPacket(out);
      DoSendPacket(out);
      // A time-out of zero or less makes the deadline the present moment: the wait fails
      // immediately and does not last forever.
      const uint64_t deadline = TickNow() + static_cast<uint64_t>(timeOut > 0 ? timeOut : 0);
      bool malformed = false;  // a datagram with our Id that could not be read
      for (;;) {
        const uint64_t now = TickNow();
        TqvMemoryStream in;
        try {
          if (now >= deadline) RaiseSocketError(qvErrTimeout);
          // Datagrams that are dropped use up the time too; without this, a stream of them could
          // extend the wait without end.
          conn.SetTimeOut(static_cast<int>(deadline - now));
          FUdpClient->ReceivePacket(in);
        } catch (const EqvSocketError& e) {
          // Something with our Id did arrive, so the size error tells more than a time-out would.
          if (malformed && IsTimeout(e)) RaiseDnsSizeError();
          throw;
        }
        const TqvByteArray& bytes = in.Bytes();
        TqvDnsMessage reply;
        try {
          reply.ParseBytes(bytes.data(), bytes.size(), false);
        } catch (const EqvDnsError&) {
          // The Id is the first two bytes, high byte first: 0x12 0x34 reads as 0x1234. The wait
          // goes on, as a readable reply may still follow.
          if (bytes.size() >= 2 && ((bytes[0] << 8) | bytes[1]) == (AQuery.Header().Id() & 0xFFFF)) malformed = true;
          continue;
        }
        if (!Answers(AQuery, reply)) continue;
        // Parsing read the bytes directly; the rewind lets the event handler read the packet from
        // its start.
        in.SetPosition(0);
        DoReceivePacket(in);
        AResponse.Assign(reply);
        break;
      }
      FUdpClient->Close();
      return;
    } catch (const EqvSocketError& e) {
      // Closed before the resend, so the next attempt opens and connects a new socket.
      FUdpClient->Close();
      if (attempt >= attempts || !IsTimeout(e)) throw;
    }
  }
}

void TqvDnsQuery::ExchangeTcp(TqvDnsMessage& AQuery, TqvDnsMessage& AResponse) {
  if (!FTcpClient) FTcpClient = CreateTcpClient();
  ApplyTcpSettings();
  // Two bytes of the batch go to the length prefix, which cannot express more than 65535. The
  // default of 16384 leaves 16382.
  const int capacity = FBatchSize - 2 > 0xFFFF ? 0xFFFF : FBatchSize - 2;
  // A DNS header alone takes 12 bytes, so a batch size below 14 is refused.
  if (capacity < 12) RaiseSocketError(qvErrInvalidBatchSize);
  const TqvByteArray query = AQuery.BuildBytes(capacity);
  TqvMemoryStream out;
  // DNS over TCP puts the message length first, high byte first: 300 bytes give 0x01 0x2C.
  const uint8_t length[2] = {static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
  out.WriteBuffer(length, 2);
  out.WriteBytes(query);
  out.SetPosition(0);
  FTcpClient->Open();
  TqvTcpClientConnection* conn = FTcpClient->GetConnection();
  conn->WriteData(&out);
  DoSendPacket(out);
  TqvMemoryStream in;
  // Starts at the length prefix and grows once that is in: a prefix of 300 makes it 302. The
  // prefix may arrive split over two reads.
  size_t need = 2;
  // One deadline for the whole reply, however it drips in.
  const int timeOut = conn->TimeOut();
  const uint64_t deadline = TickNow() + static_cast<uint64_t>(timeOut > 0 ? timeOut : 0);
  while (static_cast<size_t>(in.Size()) < need) {
    // The server closed before the whole reply: what came is no message.
    if (!conn->Active()) RaiseDnsSizeError();
    const uint64_t now = TickNow();
    if (now >= deadline) RaiseSocketError(qvErrTimeout);
    conn->SetTimeOut(static_cast<int>(deadline - now));
    conn->ReadData(&in);
    const TqvByteArray& b = in.Bytes();
    if (b.size() >= 2) need = 2 + ((size_t{b[0]} << 8) | b[1]);
  }
  in.SetPosition(0);
  DoReceivePacket(in);
  TqvDnsMessage reply;
  // Skips the prefix and parses need - 2 bytes, leaving out anything that came after the message.
  reply.ParseBytes(in.Bytes().data() + 2, need - 2, false);
  // Unlike UDP, where a foreign datagram is dropped, a wrong reply on this connection ends the
  // exchange.
  if (!Answers(AQuery, reply)) throw EqvDnsError(SqvDnsMismatch, qvDnsErrMismatch);
  AResponse.Assign(reply);
  FTcpClient->Close();
}

std::string TqvDnsQuery::EncodeName(const std::string& AName) const {
  return FTranslateIDN ? TqvIdnTranslator::ToAsciiDomain(AName) : AName;
}

// Leaves the question in FQueryMessage and the reply in FResponseMessage, where ResolveTXTRecords
// picks them up.
void TqvDnsQuery::RunLookup(const std::string& AName) {
  ClearResults();
  FQueryMessage->Header().SetIsQuery(true);
  FQueryMessage->Header().SetRecursionDesired(FIsRecursiveDesired);
  auto q = FQueryMessage->CreateRecord(qvDnsTypeTXT);
  q->SetName(EncodeName(AName));
  q->SetRecordClass(rcIN);
  FQueryMessage->Queries().Add(std::move(q));
  // Needed when the setter returned early: if the resolver file gave 2000 and the caller then sets
  // 5000, the default, SetTimeOut sees no change and the effective value is corrected here.
  if (FTimeOutSet) FEffectiveTimeOut = FTimeOut;
  if (FAttemptsSet) FEffectiveAttempts = FAttempts;
  Resolve(*FQueryMessage, *FResponseMessage);
  CollectResults();
}

// Hosts come from the additional section alone, and an alias is listed under its owner name, not
// its target.
void TqvDnsQuery::CollectResults() {
  const TqvDnsMessage& r = *FResponseMessage;
  for (int i = 0; i < r.AdditionalRecords().Count(); ++i) {
    const TqvDnsRecord* rec = r.AdditionalRecords().Items(i);
    if (const auto* a = dynamic_cast<const TqvDnsARecord*>(rec))
      FHostsIPv4->Add(std::make_unique<TqvHostInfo>(a->IPAddress(), a->Name()));
    else if (const auto* a6 = dynamic_cast<const TqvDnsAAAARecord*>(rec))
      FHostsIPv6->Add(std::make_unique<TqvHostInfo>(a6->IPv6Address(), a6->Name()));
  }
  for (int i = 0; i < r.NameServers().Count(); ++i)
    if (const auto* ns = dynamic_cast<const TqvDnsNSRecord*>(r.NameServers().Items(i))) FNameServerNames.Add(ns->NameServer());
  for (const TqvDnsRecordList* l : {&r.Answers(), &r.AdditionalRecords()})
    for (int i = 0; i < l->Count(); ++i)
      if (const auto* c = dynamic_cast<const TqvDnsCNAMERecord*>(l->Items(i))) FAliases.Add(c->Name());
}

std::vector<std::string> TqvDnsQuery::ResolveTXTRecords(const std::string& AName) {
  RunLookup(AName);
  // The names that stand for the one asked: itself and the targets of its chain of aliases.
  const TqvDnsRecordList& answers = FResponseMessage->Answers();
  // Taken from the query rather than AName, because the reply repeats the name in its encoded
  // form.
  std::vector<std::string> names{FQueryMessage->Queries().Items(0)->Name()};
  // Repeats until a pass adds nothing, since the records may come in any order. For b to c listed
  // before a to b, the first pass adds b and the second adds c. The check for known names ends a
  // circular chain.
  for (bool grown = true; grown;) {
    grown = false;
    for (int i = 0; i < answers.Count(); ++i) {
      const auto* c = dynamic_cast<const TqvDnsCNAMERecord*>(answers.Items(i));
      if (!c) continue;
      bool owner = false, known = false;
      for (const std::string& n : names) {
        owner = owner || SameDnsName(n, c->Name());
        known = known || SameDnsName(n, c->PrimaryName());
      }
      if (owner && !known) {
        names.push_back(c->PrimaryName());
        grown = true;
      }
    }
  }
  std::vector<std::string> records;
  for (int i = 0; i < answers.Count(); ++i) {
    const auto* t = dynamic_cast<const TqvDnsTXTRecord*>(answers.Items(i));
    if (!t) continue;
    for (const std::string& n : names)
      if (SameDnsName(n, t->Name())) {
        records.push_back(t->Text());
        // One match is enough; going on could add the same record again.
        break;
      }
  }
  if (records.empty()) {
    // A truncated reply without the records (UDP only) says nothing about their existence.
    if (FResponseMessage->Header().Truncated()) RaiseDnsSizeError();
    throw EqvDnsError(SqvDnsNoRecord, qvDnsErrNoRecord);
  }
  return records;
}

std::string TqvDnsQuery::ResolveTXT(const std::string& AName) {
  std::vector<std::string> records;
  try {
    records = ResolveTXTRecords(AName);
  } catch (const EqvDnsError& e) {
    // An answer without TXT records becomes an empty string, while NXDOMAIN and other failures go
    // on to the caller.
    if (e.ErrorCode() != qvDnsErrNoRecord) throw;
    return {};
  }
  if (records.size() == 1) return records[0];
  std::string result;
  for (const std::string& t : records) {
    // Testing the result is enough to find the first entry, since even an empty text adds two
    // quotes.
    if (!result.empty()) result += ',';
    // The texts a and "b" become "a","b": quotes already there are not doubled.
    const bool quoted = !t.empty() && (t.front() == '"' || t.back() == '"');
    result += quoted ? t : "\"" + t + "\"";
  }
  return result;
}

TqvDnsTxtResult TqvDnsQuery::LookupTXT(const std::string& AName) {
  TqvDnsTxtResult r;
  try {
    r.Records = ResolveTXTRecords(AName);
    r.Outcome = doFound;
  } catch (const EqvSocketError& e) {
    r.Outcome = DnsOutcomeOf(e);
    r.ErrorCode = e.ErrorCode();
    r.ErrorMessage = e.Message();
  } catch (const EqvException& e) {
    r.Outcome = doCouldNotAsk;
    r.ErrorMessage = e.Message();
  }
  return r;
}

}  // namespace qv
