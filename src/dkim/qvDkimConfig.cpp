/*
 * Fills the registry at construction, so the names found in a signature's tags can be looked up as
 * soon as it exists.
 */
#include "dkim/qvDkimConfig.h"

#include "crypto/qvCryptSignature.h"
#include "dkim/qvDkimCanonicalizer.h"
#include "security/qvCryptHash.h"

namespace qv {

TqvDkimConfig::TqvDkimConfig() {
  SetType("sha1", ClassOf<TqvSha1>());
  SetType("sha256", ClassOf<TqvSha256>());
  RegisterSignatureTypes(*this);
  SetType("simple", ClassOf<TqvDkimSimpleCanonicalizer>());
  SetType("relaxed", ClassOf<TqvDkimRelaxedCanonicalizer>());
}

}  // namespace qv
