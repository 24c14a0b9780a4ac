#pragma once
/// \file
/// Write-only filter streams for reply bodies: HTTP chunked decoding and a size cap.

#include <cstdint>
#include <string>

#include "platform/qvStream.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// A filter stream was used in a way it does not allow, or its input is malformed.
class EqvStreamError : public EqvException {
public:
  using EqvException::EqvException;
};

/// Base of the write-only filters: reading gives nothing, and a seek may only ask for the
/// current end (the count of bytes written).
class TqvWriteOnlyFilter : public TqvStream {
public:
  int64_t Read(void* ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t AOffset, TqvSeekOrigin AOrigin) override;
  void SetSize(int64_t ASize) override;
  int64_t BytesWritten() const { return FBytesWritten; }

protected:
  /// Raises the error for a seek elsewhere than the end.
  virtual void RaiseSeekError();
  int64_t FBytesWritten = 0;
};

/// Strips HTTP/1.1 chunked transfer coding (RFC 9112, 7.1) and passes the chunk data to a
/// target it does not own. A size line may have at most 8 significant hexadecimal digits
/// (leading zeros are skipped), must have at least one, and, with its extensions, at most 4096 bytes; trailer fields
/// after the last chunk are skipped up to the empty line (at most 100 of them); chunk data
/// must be followed by its line break (more data than the size said raises); anything else
/// raises EqvStreamError.
class TqvChunkedStream : public TqvWriteOnlyFilter {
public:
  static constexpr int64_t kMaxLineLength = 4096;
  static constexpr int kMaxTrailerLines = 100;
  explicit TqvChunkedStream(TqvStream& ATarget) : FTarget(&ATarget) {}
  /// Takes the whole count (bytes after the last chunk are ignored).
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  /// The zero-size chunk and the line after it have been seen.
  bool Finished() const { return FFinished; }

private:
  TqvStream* FTarget;
  bool FInChunkData = false;
  bool FInDigits = true;
  bool FSawDigit = false;
  int FDigits = 0;
  int64_t FLineLength = 0;
  int64_t FChunkLength = 0;
  int64_t FChunkDone = 0;
  bool FFinished = false;
  bool FLineHasText = false;
  int FTrailerLines = 0;
};

/// Passes at most Limit bytes to its target and drops the rest, noting that it did.
class TqvLimitStream : public TqvWriteOnlyFilter {
public:
  TqvLimitStream(TqvStream& ATarget, int64_t ALimit) : FTarget(&ATarget), FLimit(ALimit) {}
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  /// Bytes beyond the limit arrived and were dropped.
  bool Overflowed() const { return FOverflowed; }
  int64_t Limit() const { return FLimit; }

private:
  TqvStream* FTarget;
  int64_t FLimit;
  int64_t FPassed = 0;
  bool FOverflowed = false;
};

}  // namespace qv
