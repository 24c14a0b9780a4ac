#pragma once
// `qvmail probe`: what the road and the server offer, shown before any mail goes out.

#include <functional>
#include <iosfwd>
#include <string>

namespace qv {
class TqvHttpProxy;
}

namespace qv::cli {

class TqvCommandSmtp;

/// Connects ASmtp (set up as for a send, credentials included) with AOpen, AProxy being the HTTP
/// proxy the road may take, and prints to AOut, one item a
/// line: the road, the schemes a proxy on it asked for, the TLS version and cipher, the
/// server's certificate chain with the verdict on it, the EHLO extensions and the AUTH
/// mechanisms; then logs in when credentials are set and says how that went, and QUITs.
/// A failure is raised as the session raises it, after what was learned before it is printed.
void RunProbe(TqvCommandSmtp& ASmtp, TqvHttpProxy& AProxy, const std::string& ARoad, std::ostream& AOut,
              const std::function<void()>& AOpen);

}  // namespace qv::cli
