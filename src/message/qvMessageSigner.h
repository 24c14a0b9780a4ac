#pragma once
/// \file
/// The contract of a component that signs a finished message (a DKIM signer lives in a higher
/// layer and implements it; the mail message only knows this base).

#include "platform/qvClasses.h"
#include "platform/qvStringList.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// A component that signs the source lines of a message in place.
class TqvMessageSigner : public TqvComponent {
public:
  explicit TqvMessageSigner(TqvComponent* AOwner = nullptr) : TqvComponent(AOwner) {}
  /// Signs the message lines (header, empty line, body; no line ends) and inserts the
  /// signature's header fields into them. Raises the signer's own exceptions.
  virtual void Sign(TqvStringList& ALines) = 0;
};

}  // namespace qv
