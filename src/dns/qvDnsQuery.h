#pragma once
/// \file
/// The DNS query client: asks a server (or the system's servers) over UDP, falls back to TCP
/// for a truncated reply, can follow referrals, and keeps the answers.
///
/// A UDP reply counts only when it comes from the address and port asked (the socket is
/// connected to them), carries the query's Id with QR set and repeats the question; anything
/// else is dropped and the wait goes on until the time-out. Ids are random (cryptographic
/// source) and the source port is the system's choice for every query.
///
/// Outcomes for callers such as DKIM (DnsOutcomeOf, LookupTXT): "no such record" is a reply of
/// NXDOMAIN (EqvDnsError code 3) or an answer without a record of the type asked for
/// (qvDnsErrNoRecord); everything else (time-out, SERVFAIL, REFUSED, no server, a malformed reply,
/// a socket error) is "could not ask".

#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dns/qvDnsMessage.h"
#include "net/qvUdpClient.h"
#include "platform/qvExport.h"
#include "platform/qvStringList.h"
#include "tcp/qvTcpClientTls.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// How queries travel.
enum class TqvDnsProtocol { dpAutodetect, dpUseUdp, dpUseTcp };
using enum TqvDnsProtocol;

/// What a lookup came to.
enum class TqvDnsOutcome {
  doFound,         ///< records of the type asked for
  doNoSuchRecord,  ///< NXDOMAIN or an empty answer: the record does not exist
  doCouldNotAsk    ///< no usable answer: time-out, SERVFAIL, REFUSED, no server, malformed reply
};
using enum TqvDnsOutcome;

/// The outcome an exception of a lookup stands for: doNoSuchRecord for EqvDnsError code 3 or
/// qvDnsErrNoRecord, doCouldNotAsk for anything else.
TqvDnsOutcome DnsOutcomeOf(const std::exception& AError);

/// The result of LookupTXT.
struct TqvDnsTxtResult {
  TqvDnsOutcome Outcome = doCouldNotAsk;
  /// One entry per TXT record of the answer, its character-strings joined in order.
  std::vector<std::string> Records;
  /// The error behind a failure (0 and empty when found).
  int ErrorCode = 0;
  std::string ErrorMessage;
};

/// A host: address and name.
class TqvHostInfo : public TqvObject {
public:
  TqvHostInfo(std::string AIPAddress, std::string AName) : FIPAddress(std::move(AIPAddress)), FName(std::move(AName)) {}
  const std::string& IPAddress() const { return FIPAddress; }
  const std::string& Name() const { return FName; }

private:
  std::string FIPAddress, FName;
};

/// An owning list of hosts.
class TqvHostList : public TqvObject {
public:
  void Add(std::unique_ptr<TqvHostInfo> AItem) { FItems.push_back(std::move(AItem)); }
  int Count() const { return static_cast<int>(FItems.size()); }
  /// Raises EqvListError out of range.
  TqvHostInfo* Items(int AIndex) const;
  void Clear() { FItems.clear(); }

private:
  std::vector<std::unique_ptr<TqvHostInfo>> FItems;
};

class TqvMailServerList : public TqvHostList {};

/// A reply or query packet.
using TqvDnsPacketEvent = std::function<void(TqvObject* Sender, TqvStream* AData)>;
using TqvDnsSetupUdpClientEvent = std::function<void(TqvObject* Sender, TqvUdpClient* AClient)>;
using TqvDnsSetupTcpClientEvent = std::function<void(TqvObject* Sender, TqvTcpClientTls* AClient)>;

/// The DNS query component.
class TqvDnsQuery : public TqvComponent, public TqvChangeNotifier {
public:
  explicit TqvDnsQuery(TqvComponent* AOwner = nullptr);
  ~TqvDnsQuery() override;

  /// Server to ask: an address or host name, an IPv6 address optionally in brackets; empty: the
  /// system's servers (or RootNameServers).
  const std::string& Server() const { return FServer; }
  void SetServer(const std::string& AValue);
  int Port() const { return FPort; }
  void SetPort(int AValue);
  int BatchSize() const { return FBatchSize; }
  void SetBatchSize(int AValue);
  TqvDnsProtocol Protocol() const { return FProtocol; }
  void SetProtocol(TqvDnsProtocol AValue);
  bool IsRecursiveDesired() const { return FIsRecursiveDesired; }
  void SetIsRecursiveDesired(bool AValue);
  bool UseRecursiveQueries() const { return FUseRecursiveQueries; }
  void SetUseRecursiveQueries(bool AValue);
  /// Deepest referral level followed; it also bounds the queries of one lookup (nested address
  /// lookups included) to 4 per level plus 4.
  int MaxRecursiveQueries() const { return FMaxRecursiveQueries; }
  void SetMaxRecursiveQueries(int AValue);
  bool AutodetectServer() const { return FAutodetectServer; }
  void SetAutodetectServer(bool AValue);
  bool UsePrimaryServer() const { return FUsePrimaryServer; }
  void SetUsePrimaryServer(bool AValue);
  TqvStringList& RootNameServers() { return FRootNameServers; }
  void SetRootNameServers(const TqvStringList& AValue);
  bool TranslateIDN() const { return FTranslateIDN; }
  void SetTranslateIDN(bool AValue);
  /// Milliseconds (default 5000). When never set, a "timeout:" option of the resolver file
  /// applies to lookups that read that file.
  int TimeOut() const { return FTimeOut; }
  void SetTimeOut(int AValue);
  /// UDP queries per server before the next one is tried (default 1; "attempts:" of the resolver
  /// file when never set).
  int Attempts() const { return FAttempts; }
  void SetAttempts(int AValue);
  int BitsPerSec() const { return FBitsPerSec; }
  void SetBitsPerSec(int AValue);
  bool UseIpV6() const { return FUseIpV6; }
  void SetUseIpV6(bool AValue);
  const std::string& LocalBinding() const { return FLocalBinding; }
  void SetLocalBinding(const std::string& AValue);
  bool DisableGuiProcessing() const { return FDisableGuiProcessing; }
  void SetDisableGuiProcessing(bool AValue);
  /// The resolver file read by LoadSystemNameServers (default /etc/resolv.conf).
  const std::string& ResolvConfPath() const { return FResolvConfPath; }
  void SetResolvConfPath(const std::string& AValue) { FResolvConfPath = AValue; }

  const TqvNotifyEvent& OnChanged() const { return FOnChanged; }
  void SetOnChanged(TqvNotifyEvent AValue) { FOnChanged = std::move(AValue); }
  const TqvDnsPacketEvent& OnReceivePacket() const { return FOnReceivePacket; }
  void SetOnReceivePacket(TqvDnsPacketEvent AValue) { FOnReceivePacket = std::move(AValue); }
  const TqvDnsPacketEvent& OnSendPacket() const { return FOnSendPacket; }
  void SetOnSendPacket(TqvDnsPacketEvent AValue) { FOnSendPacket = std::move(AValue); }
  const TqvDnsSetupUdpClientEvent& OnSetupUdpClient() const { return FOnSetupUdpClient; }
  void SetOnSetupUdpClient(TqvDnsSetupUdpClientEvent AValue) { FOnSetupUdpClient = std::move(AValue); }
  const TqvDnsSetupTcpClientEvent& OnSetupTcpClient() const { return FOnSetupTcpClient; }
  void SetOnSetupTcpClient(TqvDnsSetupTcpClientEvent AValue) { FOnSetupTcpClient = std::move(AValue); }

  TqvDnsMessage& QueryMessage() { return *FQueryMessage; }
  TqvDnsMessage& ResponseMessage() { return *FResponseMessage; }
  TqvMailServerList& MailServers() { return *FMailServers; }
  TqvStringList& NameServerNames() { return FNameServerNames; }
  TqvHostList& HostsIPv4() { return *FHostsIPv4; }
  TqvHostList& HostsIPv6() { return *FHostsIPv6; }
  TqvStringList& Aliases() { return FAliases; }
  /// The name server a referral led to, or null.
  TqvHostInfo* NameServerInfo() const { return FNameServerInfo.get(); }

  /// The TXT answers of AName, each in double quotes unless it begins or ends with one, joined
  /// with ","; a single answer bare; no answer: empty. Raises what the lookup raised (EqvDnsError
  /// code 3 for NXDOMAIN; the last server's error when every server failed).
  std::string ResolveTXT(const std::string& AName);
  /// Each TXT record of AName (or of the end of its alias chain) with its strings joined. Raises
  /// EqvDnsError qvDnsErrNoRecord for an answer without such records (the size error when that
  /// answer was truncated: dpUseUdp), otherwise as ResolveTXT.
  /// ResolveTXT and LookupTXT go through it: a test may override it to serve records without a
  /// server.
  virtual std::vector<std::string> ResolveTXTRecords(const std::string& AName);
  /// ResolveTXTRecords without exceptions for the outcomes of a lookup.
  TqvDnsTxtResult LookupTXT(const std::string& AName);
  /// Asks AQuery (its first question) and decodes the reply into AResponse, with the servers
  /// found as for ResolveTXT.
  void Resolve(TqvDnsMessage& AQuery, TqvDnsMessage& AResponse);

  /// The nameserver lines of AFile in file order, duplicates dropped (an IPv6 zone index kept);
  /// comments (# and ;) skipped. ATimeOut / AAttempts receive "options timeout:" (as ms) and
  /// "attempts:" (0 when absent). A missing file gives nothing.
  static void ReadResolvConf(const std::string& AFile, TqvStringList& AServers, int* ATimeOut = nullptr,
                             int* AAttempts = nullptr);

protected:
  virtual std::unique_ptr<TqvUdpClient> CreateUdpClient();
  virtual std::unique_ptr<TqvTcpClientTls> CreateTcpClient();
  /// Adds the system's DNS servers (ResolvConfPath) to AList.
  virtual void LoadSystemNameServers(TqvStringList& AList);
  virtual void DoReceivePacket(TqvStream& AData);
  virtual void DoSendPacket(TqvStream& AData);
  virtual void DoSetupUdpClient(TqvUdpClient& AClient);
  virtual void DoSetupTcpClient(TqvTcpClientTls& AClient);
  void DoChanged() override;

  void ExchangeMessages(TqvDnsMessage& AQuery, TqvDnsMessage& AResponse);
  void ResolveRecursive(TqvDnsMessage& AQuery, TqvDnsMessage& AResponse, int ADepth);
  void ApplyUdpSettings();
  void ApplyTcpSettings();
  void ClearResults();
  void CloseClients();

private:
  void ApplySettings();
  std::string EncodeName(const std::string& AName) const;
  void ExchangeUdp(TqvDnsMessage& AQuery, TqvDnsMessage& AResponse);
  void ExchangeTcp(TqvDnsMessage& AQuery, TqvDnsMessage& AResponse);
  void CountQuery();
  std::string QueryAddressOf(const std::string& AName);
  void CollectResults();
  void RunLookup(const std::string& AName);

  std::string FServer;
  int FPort = 53;
  int FBatchSize = 16384;
  TqvDnsProtocol FProtocol = dpAutodetect;
  bool FIsRecursiveDesired = true;
  bool FUseRecursiveQueries = false;
  int FMaxRecursiveQueries = 4;
  bool FAutodetectServer = true;
  bool FUsePrimaryServer = false;
  TqvStringList FRootNameServers;
  bool FTranslateIDN = true;
  int FTimeOut = 5000;
  bool FTimeOutSet = false;
  int FAttempts = 1;
  bool FAttemptsSet = false;
  int FBitsPerSec = 0;
  bool FUseIpV6 = false;
  std::string FLocalBinding;
  bool FDisableGuiProcessing = false;
  std::string FResolvConfPath = "/etc/resolv.conf";
  TqvNotifyEvent FOnChanged;
  TqvDnsPacketEvent FOnReceivePacket, FOnSendPacket;
  TqvDnsSetupUdpClientEvent FOnSetupUdpClient;
  TqvDnsSetupTcpClientEvent FOnSetupTcpClient;

  std::unique_ptr<TqvDnsMessage> FQueryMessage;
  std::unique_ptr<TqvDnsMessage> FResponseMessage;
  std::unique_ptr<TqvMailServerList> FMailServers;
  TqvStringList FNameServerNames;
  std::unique_ptr<TqvHostList> FHostsIPv4;
  std::unique_ptr<TqvUdpClient> FUdpClient;
  std::unique_ptr<TqvTcpClientTls> FTcpClient;
  TqvStringList FAliases;
  std::unique_ptr<TqvHostList> FHostsIPv6;
  std::unique_ptr<TqvHostInfo> FNameServerInfo;

  // One lookup's budget: queries sent and the servers its referral chain has asked.
  int FQueriesLeft = 0;
  int FLookupDepth = 0;
  std::set<std::string> FReferralServers;
  int FEffectiveTimeOut = 5000;
  int FEffectiveAttempts = 1;
};

}  // namespace qv
