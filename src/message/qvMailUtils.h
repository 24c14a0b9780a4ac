#pragma once
/// \file
/// Services of the SMTP client: message identifiers and the ASCII (IDN) form of addresses.

#include <string>
#include "platform/qvExport.h"

namespace QV_API qv {

/// AAddress with the part before the first "@" converted as an IDN label and the part after it
/// as an IDN domain (ASCII parts unchanged); an address without "@" is returned unchanged.
/// Raises EqvEmailAddressError for an address with a control character, EqvIdnError when a part
/// cannot be converted.
std::string GetIdnEmail(const std::string& AAddress);

/// A new message identifier "<...@AHostName>": tick count, date and time, a process-wide counter,
/// the process id and 64 random bits, all upper-case hexadecimal, so identifiers differ across
/// calls, threads and processes. A host name with characters that a message identifier cannot
/// hold is replaced by "localhost".
std::string GenerateMessageId(const std::string& AHostName);

}  // namespace qv
