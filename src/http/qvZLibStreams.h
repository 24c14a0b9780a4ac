#pragma once
/// \file
/// A write-only filter that decodes gzip members (RFC 1952) into a target stream.

#include <cstdint>
#include <memory>

#include "http/qvStreams.h"
#include "zlib/qvChecksum.h"
#include "zlib/qvInflate.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Decodes the gzip data written into it and writes the result to a target it does not own.
/// Every member is decoded and checked against its trailer (CRC-32 and the size modulo 2^32).
/// The file name and comment of a member header may each have at most 64 KiB.
/// Errors are EqvZLibError: -102 for a seek, -103/-104 for a trailer mismatch, -125 for an
/// overlong header field, -127 for a member header without the gzip magic, with reserved flag
/// bits or a wrong header CRC, -115 for a method other than deflate, and the inflater's
/// errors for corrupt data. Bytes after a member start another member, so trailing garbage
/// is refused like a bad header (as zlib does).
class TqvGZipInflateStream : public TqvWriteOnlyFilter {
public:
  static constexpr uint32_t kMaxHeaderField = 65536;
  explicit TqvGZipInflateStream(TqvStream& ATarget);
  ~TqvGZipInflateStream() override;
  /// Takes the whole count.
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  /// Starts a new member: a fresh decoder, checksum and size.
  void ResetMember();
  /// Decoded bytes of the current member.
  uint64_t OutputSize() const { return FOutputSize; }
  /// The member header has been read and its data is being decoded.
  bool InBody() const { return FState == sBody; }
  /// The deflate data of the member has ended and its trailer is expected.
  bool InTrailer() const { return FState == sTrailer; }
  /// Members completely decoded and checked.
  int MembersDone() const { return FMembersDone; }

protected:
  void RaiseSeekError() override;

private:
  enum TState { sHeader, sBody, sTrailer };
  enum THeaderPart { hFixed, hExtraLength, hExtra, hName, hComment, hHeaderCrc, hDone };
  /// Reads member-header bytes; returns how many it took.
  size_t ParseHeader(const uint8_t* AData, size_t ACount);
  void NextHeaderPart();
  void Drain();

  TqvStream* FTarget;
  std::unique_ptr<TqvInflater> FDecoder;
  TqvCrc32 FCrc;
  uint64_t FOutputSize = 0;
  TState FState = sHeader;
  THeaderPart FPart = hFixed;
  uint8_t FFixed[10] = {};
  uint32_t FHave = 0;   // bytes of the current header part or trailer
  uint32_t FNeed = 0;   // bytes of the current header part still to skip
  uint8_t FTrailer[8] = {};
  uint8_t FExtraLength[2] = {};
  TqvCrc32 FHeaderCrc;  // of the member header up to its CRC field
  uint8_t FHeaderCrcBytes[2] = {};
  int FMembersDone = 0;
};

}  // namespace qv
