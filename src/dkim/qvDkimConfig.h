#pragma once
/// \file
/// The DKIM registry: the names of a=, c= and k= tags to the classes that implement them.

#include "util/qvConfig.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// A registry filled at its creation with "sha1", "sha256" (hashes), "rsa-sha1", "rsa-sha256",
/// "ed25519-sha256" (signatures), "simple", "relaxed" (canonicalizers), "rsa" and "ed25519"
/// (keys). Names are compared ignoring case.
class TqvDkimConfig : public TqvConfig {
public:
  TqvDkimConfig();
};

}  // namespace qv
