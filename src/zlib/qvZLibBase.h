#pragma once
/// \file
/// The error class of the inflater and the gzip filter, with its fixed messages.

#include <cstdint>
#include <string>

#include "platform/qvObject.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Error codes of the inflater and the gzip filter.
enum TqvZLibErrorCode : int32_t {
  zeOldInput = -101,          ///< Feed while earlier input is still unread
  zeInvalidStreamOp = -102,   ///< seek of the gzip filter to anywhere but its end
  zeInvalidCrc = -103,        ///< gzip trailer CRC-32 differs
  zeInvalidSize = -104,       ///< gzip trailer size differs
  zeNotAligned = -105,        ///< bit buffer is not byte aligned
  zeArgumentRange = -106,     ///< argument out of range
  zeWindowSize = -107,        ///< zlib header declares a window above 32 KiB
  zeDistanceTooFar = -108,    ///< back-reference before the start of the output
  zeInvalidCodeSet = -109,    ///< code lengths that are over-subscribed or incomplete
  zeUnknown = -110,           ///< bad repeat in a dynamic block header
  zeStaticTree = -111,        ///< the fixed code tables could not be built
  zeWindowFull = -112,        ///< output window overflow
  zeInvalidOperation = -113,  ///< internal bookkeeping error
  zeHeaderChecksum = -114,    ///< zlib header check bits wrong
  zeMethodUnknown = -115,     ///< zlib compression method other than 8
  zeIllegalLengthCode = -116, ///< literal/length symbol without a meaning (286, 287, unused code)
  zeIllegalDistCode = -117,   ///< distance symbol without a meaning (30, 31, unused code)
  zeUnknownMode = -118,       ///< the decoder was used after an error
  zeAdlerMismatch = -119,     ///< zlib trailer Adler-32 differs
  zeUnknownBlockType = -120,  ///< block type 3
  zeBrokenStored = -121,      ///< stored block LEN/NLEN mismatch
  zeNeedDictionary = -122,    ///< zlib stream asks for a preset dictionary
  zeTooManySymbols = -123,    ///< HLIT above 286 or HDIST above 30
  zeMissingEndOfBlock = -124, ///< dynamic block without a code for symbol 256
  zeHeaderTooLong = -125,     ///< gzip member header above its size cap
  zeTruncated = -126,         ///< compressed data ended before the end of the stream
  zeGZipHeader = -127,        ///< gzip member header: wrong magic, reserved flags or header CRC
};

/// The fixed English message of an error code (empty for an unknown code).
std::string ZLibErrorMessage(int32_t ACode);

/// Raised by the inflater, its checksums and the gzip filter.
class EqvZLibError : public EqvException {
public:
  EqvZLibError(std::string AMessage, int32_t AErrorCode) : EqvException(std::move(AMessage)), FErrorCode(AErrorCode) {}
  /// Creates the error with the fixed message of ACode.
  explicit EqvZLibError(int32_t ACode) : EqvZLibError(ZLibErrorMessage(ACode), ACode) {}
  int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
  int32_t FErrorCode;
};

/// Raises EqvZLibError with the fixed message of ACode.
[[noreturn]] void RaiseZLibError(int32_t ACode);

}  // namespace qv
