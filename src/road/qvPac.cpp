/*
 * Obtains a PAC script, runs it in libpacparser and turns its answer into proxy entries. Fetch
 * returns the script text from a local file or over plain HTTP, FindProxy evaluates it for one URL
 * and host, and ParseAnswer splits the resulting string. The engine and its message buffer are
 * shared by the whole process, so each evaluation holds EngineLock from clearing the messages to
 * Cleanup. Failures raise EqvRoadError, with separate codes for fetching, evaluating and an
 * unusable answer.
 */
#include "road/qvPac.h"

#include <pacparser.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>

#include "http/qvStreams.h"
#include "platform/qvSharedLibrary.h"
#include "platform/qvStream.h"
#include "platform/qvSysUtils.h"
#include "tcp/qvTcpClient.h"

namespace qv {

namespace {

// A local static is built on first use, and the language makes that first use thread-safe.
std::mutex& EngineLock() {
  static std::mutex m;
  return m;
}

// The engine's messages of the current evaluation (under EngineLock).
std::string& EngineMessages() {
  static std::string s;
  return s;
}

// The engine calls this while FindProxy holds the lock. A message is cut at 1023 characters, but
// the returned count is the full length, as with vprintf.
int CollectEngineMessage(const char* AFormat, va_list AArgs) {
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof buf, AFormat, AArgs);
  std::string& m = EngineMessages();
  // The size is tested before appending, so the text can pass 4096 by one message; after that,
  // further messages are dropped.
  if (m.size() < 4096) m += buf;
  return n;
}

// libpacparser (a JavaScript engine) is loaded when a PAC file is first evaluated: a program
// that never meets one starts without it.
struct TqvPacParser {
  // The types come from the library's header through decltype, which does not evaluate its operand
  // and so creates no link-time need for the library.
  decltype(&::pacparser_set_error_printer) SetErrorPrinter = nullptr;
  decltype(&::pacparser_init) Init = nullptr;
  decltype(&::pacparser_parse_pac_string) ParsePacString = nullptr;
  decltype(&::pacparser_find_proxy) FindProxy = nullptr;
  decltype(&::pacparser_cleanup) Cleanup = nullptr;
};

const TqvPacParser& PacParser() {
  static const TqvPacParser lib =
      TqvSharedLibrary::Load<TqvPacParser>("libpacparser.so.1", [](TqvSharedLibrary& so, TqvPacParser& l) {
        so.Bind(l.SetErrorPrinter, "pacparser_set_error_printer");
        so.Bind(l.Init, "pacparser_init");
        so.Bind(l.ParsePacString, "pacparser_parse_pac_string");
        so.Bind(l.FindProxy, "pacparser_find_proxy");
        so.Bind(l.Cleanup, "pacparser_cleanup");
      });
  // The loaded table is kept for the life of the process: if Init is null once, every later call
  // raises this error without another attempt to load.
  if (!lib.Init)
    throw EqvRoadError(
        std::string(SqvRoadPacFailed) + ": PAC files need libpacparser (libpacparser.so.1), which is not installed",
        qvErrRoadPacFailed);
  return lib;
}

// Being noreturn, it can stand as a plain statement in functions that must return a value.
[[noreturn]] void FetchFailed(const std::string& AWhy) {
  throw EqvRoadError(std::string(SqvRoadPacFetch) + ": " + AWhy, qvErrRoadPacFetch);
}

std::string ReadLocalFile(const std::string& APath) {
  std::ifstream in(APath, std::ios::binary);
  if (!in) FetchFailed("cannot read '" + APath + "'");
  std::string text;
  char buf[8192];
  // The last, short block makes read fail but still leaves its bytes counted in gcount. A file of
  // 10000 bytes arrives as 8192 and then 1808.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Testing after each block stops an oversized file early instead of reading it whole.
    if (static_cast<int64_t>(text.size()) > TqvPac::kMaxPacSize) FetchFailed("'" + APath + "' is too large");
  }
  return text;
}

std::string FetchHttp(const std::string& AUrl, int ATimeOut) {
  // http://host[:port][/path]
  std::string rest = AUrl.substr(7);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  for (char c : AUrl)
    if (static_cast<unsigned char>(c) <= 32 || c == 127) FetchFailed("a blank or control character in the URL");
  TqvProxyUrl where = TqvProxyUrl::Parse("http://" + authority);
  if (where.HasCredentials()) FetchFailed("credentials in a PAC URL are not sent");
  // A bracketed IPv6 address has colons even without a port, hence the second test: "[::1]" gets
  // port 80, "[::1]:8080" keeps its own.
  if (authority.find(':') == std::string::npos || (authority.front() == '[' && authority.back() == ']'))
    where.Port = 80;
  // The connection uses the bare address, while the Host field needs the brackets: "::1" with port
  // 8080 becomes "[::1]:8080". Port 80 is left out as the default.
  const bool v6 = where.Host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + where.Host + "]" : where.Host;
  if (where.Port != 80) host += ":" + std::to_string(where.Port);
  return TqvPac::FetchFrom(where.Host, where.Port, host, path, ATimeOut);
}

}  // namespace

// AHost and APort say where to connect; AHostField is only what the Host header and the error
// messages show.
std::string TqvPac::FetchFrom(const std::string& AHost, int APort, const std::string& AHostField,
                              const std::string& APath, int ATimeOut) {
  const std::string url = "http://" + AHostField + APath;
  TqvTcpClient client;
  client.SetServer(AHost);
  client.SetPort(APort);
  client.SetTimeOut(ATimeOut);
  client.SetDisableGuiProcessing(true);
  client.Open();
  TqvTcpClientConnection& conn = *client.GetConnection();
  // HTTP/1.0 with Connection: close asks the server to mark the end of the reply by closing, which
  // is what the read loop below waits for.
  WriteText(conn, "GET " + APath + " HTTP/1.0\r\nHost: " + AHostField +
                      "\r\nAccept: application/x-ns-proxy-autoconfig, */*\r\nConnection: close\r\n\r\n",
            "us-ascii");
  TqvMemoryStream reply;
  conn.SetReadUntilClose(true);
  // The extra 65536 bytes leave room for the headers; the body alone is measured again at the end.
  conn.SetByteLimit(TqvPac::kMaxPacSize + 65536);
  while (conn.Active()) {
    conn.InitProgress(0, 0);
    conn.ReadData(&reply);
    if (conn.EndOfStream() || reply.Size() > TqvPac::kMaxPacSize + 65536) break;
  }
  client.Close();
  std::string text(reply.Bytes().begin(), reply.Bytes().end());
  size_t end = text.find("\r\n\r\n");
  size_t skip = 4;
  // Accepts headers that end in bare line feeds; skip is the length of whichever separator was
  // found.
  if (end == std::string::npos) {
    end = text.find("\n\n");
    skip = 2;
  }
  if (end == std::string::npos) FetchFailed("no complete HTTP reply from " + url);
  std::string head = text.substr(0, end);
  std::string body = text.substr(end + skip);
  size_t lineEnd = head.find('\n');
  std::string status = Trim(head.substr(0, lineEnd));
  // "HTTP/1.x 200 ..."
  size_t blank = status.find(' ');
  if (!StartsText("HTTP/", status) || blank == std::string::npos) FetchFailed("no HTTP reply from " + url);
  int code = 0;
  // Takes the three characters after the first blank, so "HTTP/1.1 200 OK" gives 200. Any other
  // code fails, redirects included.
  if (!TryStrToInt(status.substr(blank + 1, 3), code) || code != 200) FetchFailed(url + " answered " + status);
  // A server may send chunks even though the request was HTTP/1.0; the chunk sizes would otherwise
  // end up inside the script.
  if (LowerCase(head).find("transfer-encoding: chunked") != std::string::npos) {
    TqvMemoryStream decoded;
    TqvChunkedStream chunked(decoded);
    chunked.Write(body.data(), static_cast<int64_t>(body.size()));
    if (!chunked.Finished()) FetchFailed("the chunked body from " + url + " ends early");
    body.assign(decoded.Bytes().begin(), decoded.Bytes().end());
  }
  if (static_cast<int64_t>(body.size()) > TqvPac::kMaxPacSize) FetchFailed(url + " sent more than a PAC file");
  return body;
}

std::string TqvPac::Fetch(const std::string& ASource, int ATimeOut) {
  if (StartsText("http://", ASource)) return FetchHttp(ASource, ATimeOut);
  // Without this test an https address would fall through and be opened as a file name.
  if (StartsText("https://", ASource)) FetchFailed("PAC files are fetched over http:// or read from a file");
  if (StartsText("file://", ASource)) return ReadLocalFile(ASource.substr(7));
  return ReadLocalFile(ASource);
}

std::string TqvPac::FindProxy(const std::string& AScript, const std::string& AUrl, const std::string& AHost) {
  // The engine takes a C string, so a NUL would silently cut the script short.
  if (AScript.find('\0') != std::string::npos)
    throw EqvRoadError(std::string(SqvRoadPacFailed) + ": the file holds a NUL byte", qvErrRoadPacFailed);
  const TqvPacParser& lib = PacParser();
  std::lock_guard<std::mutex> g(EngineLock());
  EngineMessages().clear();
  lib.SetErrorPrinter(CollectEngineMessage);
  // Builds the error text before Cleanup and shuts the engine down before raising, so the next
  // evaluation starts afresh. Line breaks in the messages become blanks to keep the error on one
  // line.
  auto failed = [&](const std::string& AWhat) {
    std::string m = Trim(EngineMessages());
    for (char& c : m)
      if (c == '\n' || c == '\r') c = ' ';
    lib.Cleanup();
    throw EqvRoadError(std::string(SqvRoadPacFailed) + ": " + AWhat + (m.empty() ? "" : " (" + m + ")"),
                       qvErrRoadPacFailed);
  };
  if (!lib.Init()) {
    lib.Cleanup();
    throw EqvRoadError(std::string(SqvRoadPacFailed) + ": the engine did not start", qvErrRoadPacFailed);
  }
  if (!lib.ParsePacString(AScript.c_str())) failed("the script does not run");
  const char* answer = lib.FindProxy(AUrl.c_str(), AHost.c_str());
  if (!answer) failed("FindProxyForURL gave no answer");
  // Copied before Cleanup, as the answer points to memory this function does not own.
  std::string result = answer;
  lib.Cleanup();
  return result;
}

// Entries keep the order of the answer, which in PAC is the order of preference. Empty items, as
// after a final semicolon, are ignored; unusable ones go to ASkipped unless it is null. "PROXY
// a:8080; FOO b:1; DIRECT" gives two entries and one skipped item.
std::vector<TqvPacEntry> TqvPac::ParseAnswer(const std::string& AAnswer, std::vector<std::string>* ASkipped) {
  std::vector<TqvPacEntry> entries;
  size_t start = 0;
  for (;;) {
    size_t semi = AAnswer.find(';', start);
    std::string item = Trim(AAnswer.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (!item.empty()) {
      size_t blank = item.find_first_of(" \t");
      std::string type = UpperCase(item.substr(0, blank));
      std::string where = blank == std::string::npos ? std::string() : Trim(item.substr(blank + 1));
      TqvPacEntry e;
      e.Text = item;
      bool usable = true;
      if (type == "DIRECT" && where.empty()) {
        e.Proxy.Kind = rkDirect;
      } else {
        // "DIRECT" followed by anything also lands here, matches no scheme and is skipped.
        const char* scheme = type == "PROXY" || type == "HTTP" ? "http"
                             : type == "HTTPS"                 ? "https"
                             : type == "SOCKS" || type == "SOCKS4" ? "socks4"
                             : type == "SOCKS5"                ? "socks5h"
                                                               : nullptr;
        // Every PAC entry names its port; "host" alone is not taken on a guess.
        if (!scheme || where.empty() || where.find_first_of(" \t/@") != std::string::npos ||
            where.find(':') == std::string::npos) {
          usable = false;
        } else {
          try {
            e.Proxy = TqvProxyUrl::Parse(std::string(scheme) + "://" + where);
            // The colons inside an IPv6 address satisfy the port test above; a closing bracket at
            // the very end shows that no port follows.
            if (where.back() == ']') usable = false;  // an IPv6 address without a port
          } catch (const EqvRoadError&) {
            // A malformed address costs only its own entry, and the rest of the answer still
            // counts.
            usable = false;
          }
        }
      }
      if (usable)
        entries.push_back(e);
      else if (ASkipped)
        ASkipped->push_back(item);
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  // An empty answer ends here too, so a caller that gets a list back has at least one entry.
  if (entries.empty())
    throw EqvRoadError(std::string(SqvRoadPacAnswer) + ": \"" + AAnswer + "\"", qvErrRoadPacAnswer);
  return entries;
}

}  // namespace qv
