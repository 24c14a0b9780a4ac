#include "qvAccounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <toml++/toml.h>

#include "message/qvEmailAddress.h"
#include "platform/qvSysUtils.h"
#include "qvMailCommand.h"

namespace qv::cli {

std::string TqvAccount::Get(const std::string& AKey) const {
  auto it = Values.find(AKey);
  return it == Values.end() || it->second.empty() ? std::string() : it->second.front();
}

const std::vector<std::string>& AccountKeys() {
  static const std::vector<std::string> keys = {
      "server", "port", "tls", "cacert", "helo", "timeout", "max-time",
      "user", "auth", "password", "password-env", "password-file", "password-command", "password-keyring",
      "token", "token-env", "token-file", "token-command", "token-keyring",
      "proxy", "proxy-user", "proxy-auth", "proxy-password", "proxy-password-env", "proxy-password-file",
      "proxy-password-command", "proxy-password-keyring", "proxy-cacert", "proxy-insecure", "proxy-pac",
      "noproxy", "no-env-proxy",
      "socks4", "socks4a", "socks5", "socks-user", "socks-password", "socks-password-env", "socks-password-file",
      "socks-password-command", "socks-password-keyring", "socks-local-dns",
      "from", "charset", "queue",
      "dkim-key", "dkim-domain", "dkim-selector", "dkim-algorithm", "dkim-canon", "dkim-headers", "dkim-oversign"};
  return keys;
}

bool IsSecretKey(const std::string& AKey) {
  return AKey == "password" || AKey == "token" || AKey == "proxy-password" || AKey == "socks-password";
}

std::string DefaultConfigPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/qvmail/config.toml";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.config/qvmail/config.toml";
}

namespace {

std::string Where(const std::string& APath, const toml::source_region& ARegion) {
  std::ostringstream s;
  s << APath;
  if (ARegion.begin.line) s << ":" << ARegion.begin.line;
  return s.str();
}

std::string NormalKey(std::string AKey) {
  std::replace(AKey.begin(), AKey.end(), '_', '-');
  return AKey;
}

// A scalar as the command line would spell it; false for a value of another kind.
bool ScalarText(const toml::node& ANode, std::string& AText) {
  if (auto s = ANode.value<std::string>(); s && ANode.is_string()) {
    AText = *s;
    return true;
  }
  if (ANode.is_integer()) {
    AText = std::to_string(*ANode.value<int64_t>());
    return true;
  }
  if (ANode.is_boolean()) {
    AText = *ANode.value<bool>() ? "true" : "false";
    return true;
  }
  return false;
}

TqvAccount ReadTable(const toml::table& ATable, const std::string& AName, const std::string& APath) {
  TqvAccount a;
  a.Name = AName;
  const auto& keys = AccountKeys();
  for (const auto& [k, node] : ATable) {
    std::string key = NormalKey(std::string(k.str()));
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
      throw TqvUsageError{Where(APath, k.source()) + ": '" + std::string(k.str()) + "' is not a setting of an account"};
    std::vector<std::string> values;
    std::string text;
    if (const toml::array* arr = node.as_array()) {
      for (const auto& item : *arr) {
        if (!ScalarText(item, text))
          throw TqvUsageError{Where(APath, item.source()) + ": '" + key + "' holds a value that is no string, number or boolean"};
        values.push_back(text);
      }
    } else if (ScalarText(node, text)) {
      values.push_back(text);
    } else {
      throw TqvUsageError{Where(APath, node.source()) + ": '" + key + "' holds a value that is no string, number or boolean"};
    }
    for (const auto& v : values)
      if (v.find_first_of("\r\n", 0) != std::string::npos || v.find('\0') != std::string::npos)
        throw TqvUsageError{Where(APath, node.source()) + ": '" + key + "' holds a line break"};
    a.Values[key] = std::move(values);
  }
  return a;
}

std::string AddressOf(const std::string& AText) {
  if (AText.empty()) return {};
  try {
    TqvEmailAddressItem item;
    item.SetFullAddress(AText);
    return LowerCase(item.Email());
  } catch (const std::exception&) {
    return LowerCase(AText);
  }
}

}  // namespace

TqvConfigFile ParseConfig(const std::string& AText, const std::string& APath) {
  TqvConfigFile c;
  c.Path = APath;
  toml::table root;
  try {
    root = toml::parse(AText, APath);
  } catch (const toml::parse_error& e) {
    throw TqvUsageError{Where(APath, e.source()) + ": " + std::string(e.description())};
  }
  for (const auto& [k, node] : root) {
    const std::string key(k.str());
    if (key == "defaults") {
      const toml::table* t = node.as_table();
      if (!t) throw TqvUsageError{Where(APath, node.source()) + ": [defaults] must be a table"};
      c.Defaults = ReadTable(*t, "", APath);
    } else if (key == "account") {
      const toml::table* t = node.as_table();
      if (!t) throw TqvUsageError{Where(APath, node.source()) + ": 'account' must hold tables ([account.NAME])"};
      for (const auto& [name, acc] : *t) {
        const toml::table* at = acc.as_table();
        if (!at) throw TqvUsageError{Where(APath, acc.source()) + ": account '" + std::string(name.str()) + "' must be a table"};
        c.Accounts.push_back(ReadTable(*at, std::string(name.str()), APath));
      }
    } else {
      throw TqvUsageError{Where(APath, k.source()) + ": '" + key + "' is neither [defaults] nor [account.NAME]"};
    }
  }
  return c;
}

TqvConfigFile LoadConfig(const std::string& APath, bool AMissingOk) {
  std::ifstream in(APath, std::ios::binary);
  if (!in) {
    if (AMissingOk && errno == ENOENT) return TqvConfigFile{APath, {}, {}};
    throw TqvUsageError{"cannot read the configuration file '" + APath + "': " + std::strerror(errno)};
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TqvConfigFile c = ParseConfig(text, APath);
  bool secret = false;
  auto holds = [&](const TqvAccount& a) {
    for (const auto& [k, v] : a.Values)
      if (IsSecretKey(k)) secret = true;
  };
  holds(c.Defaults);
  for (const auto& a : c.Accounts) holds(a);
  struct stat st {};
  if (secret && ::stat(APath.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    throw TqvUsageError{"the configuration file '" + APath +
                        "' holds a secret and others may read it: chmod 600 it, or name the secret with "
                        "password-command, password-keyring or password-file"};
  return c;
}

TqvAccount SelectAccount(const TqvConfigFile& AConfig, const std::string& AName, const std::string& AFrom) {
  TqvAccount merged = AConfig.Defaults;
  const TqvAccount* chosen = nullptr;
  if (!AName.empty()) {
    for (const auto& a : AConfig.Accounts)
      if (a.Name == AName) chosen = &a;
    if (!chosen) {
      std::string names;
      for (const auto& a : AConfig.Accounts) names += (names.empty() ? "" : ", ") + a.Name;
      throw TqvUsageError{"no account '" + AName + "' in " + AConfig.Path +
                          (names.empty() ? std::string(" (it has none)") : " (it has " + names + ")")};
    }
  } else if (!AFrom.empty()) {
    const std::string want = AddressOf(AFrom);
    for (const auto& a : AConfig.Accounts)
      if (!chosen && a.Has("from") && AddressOf(a.Get("from")) == want) chosen = &a;
  }
  if (chosen) {
    merged.Name = chosen->Name;
    for (const auto& [k, v] : chosen->Values) merged.Values[k] = v;
  }
  return merged;
}

}  // namespace qv::cli
