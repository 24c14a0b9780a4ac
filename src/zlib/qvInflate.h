#pragma once
/// \file
/// DEFLATE (RFC 1951) decoder, raw or inside the zlib wrapper (RFC 1950), fed in pieces.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/qvObject.h"
#include "zlib/qvChecksum.h"
#include "zlib/qvZLibBuffer.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Which alphabet a decoding table is for; it decides what each symbol means.
enum class TqvCodeKind { ckCodeLengths, ckLiteral, ckDistance };

/// The decoding table of one canonical Huffman code. Building checks the code as zlib does:
/// over-subscribed lengths are refused, an incomplete code only when it is the code-length
/// code or has more than one one-bit code; a code without any length gives a table on which
/// every lookup fails.
class TqvInflaterHuffmanTree {
public:
  TqvInflaterHuffmanTree() = default;
  /// Builds from ACount code lengths (0 to 15); raises EqvZLibError -109 for an invalid code.
  TqvInflaterHuffmanTree(const uint8_t* ALengths, unsigned ACount, TqvCodeKind AKind) { Build(ALengths, ACount, AKind); }
  void Build(const uint8_t* ALengths, unsigned ACount, TqvCodeKind AKind);
  /// Decodes the next symbol's table entry from AReader, or returns false (taking nothing)
  /// when the reader holds too few bits.
  bool NextEntry(TqvInflateBuffer& AReader, uint32_t& AEntry) const;

  // Entry layout: bits 0-7 the code length (a sub-table pointer: its index bits), bits 8-15
  // the operation, bits 16-31 the value.
  static constexpr uint32_t opLiteral = 0x00, opBase = 0x10, opEnd = 0x20, opInvalid = 0x40, opSubTable = 0x80;
  const uint32_t* Table() const { return FTable.data(); }
  unsigned RootBits() const { return FRootBits; }

private:
  std::vector<uint32_t> FTable;
  unsigned FRootBits = 0;
};

/// Reader of a dynamic block header (HLIT, HDIST, HCLEN, the code lengths); resumable.
class TqvInflaterHeader {
public:
  /// Reads as far as the input allows; true when the header is complete. Raises EqvZLibError
  /// for counts out of range, bad repeats, invalid codes and a missing end-of-block code.
  bool ReadFrom(TqvInflateBuffer& AReader);
  void MakeLiteralTree(TqvInflaterHuffmanTree& ATree) const;
  void MakeDistanceTree(TqvInflaterHuffmanTree& ATree) const;

private:
  uint8_t FBlLens[19] = {};
  uint8_t FLengths[288 + 32] = {};
  TqvInflaterHuffmanTree FBlTree;
  int FMode = 0;
  unsigned FLitCount = 0, FDistCount = 0, FBlCount = 0, FTotal = 0;
  unsigned FRepSymbol = 0, FLastLength = 0, FPtr = 0;
};

/// Decoded output: a linear buffer that also keeps the last 32 KiB as history for
/// back-references; delivered bytes leave from the front.
class TqvOutputWindow {
public:
  static constexpr size_t kHistory = 32768;
  static constexpr size_t kCapacity = 4 * kHistory;
  TqvOutputWindow() : FData(new uint8_t[kCapacity]) {}
  /// Bytes decoded and not yet delivered.
  size_t Pending() const { return FWrite - FRead; }
  /// Bytes that can be written before the history must be moved down.
  size_t Room() const { return kCapacity - FWrite; }
  /// Makes Room() at least ANeeded by moving the history down; false while too much is pending.
  bool MakeRoom(size_t ANeeded);
  /// Copies up to ACount of the oldest pending bytes to ABuffer; returns the number copied.
  size_t CopyOut(uint8_t* ABuffer, size_t ACount);
  /// The bytes written so far and kept (history and pending), for tests.
  const uint8_t* Data() const { return FData.get(); }

private:
  friend class TqvInflater;
  std::unique_ptr<uint8_t[]> FData;
  size_t FWrite = 0;  // also the history length: never more than the bytes decoded
  size_t FRead = 0;
};

/// The push decoder: Feed compressed bytes, Expand decoded ones.
class TqvInflater : public TqvObject {
public:
  /// ARaw: plain DEFLATE without the zlib header and trailer.
  explicit TqvInflater(bool ARaw = false);
  ~TqvInflater() override;
  TqvInflater(const TqvInflater&) = delete;
  TqvInflater& operator=(const TqvInflater&) = delete;

  /// Hands over the next compressed bytes, read in place (they must stay unchanged until
  /// consumed). Raises EqvZLibError -101 while earlier input is unread.
  void Feed(const uint8_t* AData, int64_t ACount);
  void Feed(const TqvByteArray& AData, int64_t AOffset, int64_t ACount);
  /// Decodes into ABuffer and returns the count delivered; less than ACount only when more input
  /// is needed or the stream has ended. Raises EqvZLibError for corrupt data (the inflater is
  /// then unusable) and -106 for a negative count.
  int64_t Expand(uint8_t* ABuffer, int64_t ACount);
  int64_t Expand(TqvByteArray& ABuffer, int64_t AOffset, int64_t ACount);

  bool RawMode() const { return FRaw; }
  /// Every fed byte has been fetched (bits may still be held).
  bool InputExhausted() const { return FReader.InputDrained(); }
  /// Fed bytes not yet fetched plus whole bytes still held: after the end, the bytes that follow
  /// the compressed data.
  int64_t UnconsumedCount() const { return FReader.BytesLeft(); }
  /// Those bytes themselves.
  TqvByteArray UnconsumedBytes() const { return FReader.RemainingBytes(); }
  /// The final block (and trailer) has been read and every byte delivered.
  bool StreamEnded() const { return FMode == mFinished && FWindow.Pending() == 0; }
  /// The zlib header asks for a preset dictionary (which this decoder cannot take).
  bool DictionaryRequired() const { return FMode == mDictionary && FNeedBits == 0; }
  uint64_t TotalIn() const { return FTotalIn; }
  uint64_t TotalOut() const { return FTotalOut; }
  /// Adler-32 of the bytes delivered so far.
  uint32_t Adler() const { return FAdler.Value(); }

private:
  enum TMode {
    mZlibHeader = 0, mDictionary = 1, mBlockHeader = 2, mStoredLength = 3, mStoredCopy = 5,
    mDynamicHeader = 6, mSymbol = 7, mLengthExtra = 8, mDistance = 9, mDistanceExtra = 10,
    mChecksum = 11, mFinished = 12, mBroken = 13,
  };
  enum class TRun { rInput, rDrain, rEnd };
  TRun Run();
  TRun RunChecked();
  bool TakeCheckBytes();
  /// Decodes symbols while input and room are plentiful; returns with FMode mSymbol or mBlockHeader.
  void FastSymbols();
  bool SlowSymbols();
  void CopyMatch(size_t ALength, size_t ADistance);

  int FMode;
  bool FRaw;
  bool FLastBlock = false;
  uint32_t FCheck = 0;
  unsigned FNeedBits = 0;
  size_t FLength = 0, FDistance = 0;
  unsigned FExtra = 0;
  uint32_t FStoredLeft = 0;
  uint64_t FTotalIn = 0, FTotalOut = 0;
  TqvInflateBuffer FReader;
  TqvOutputWindow FWindow;
  TqvAdler32 FAdler;
  std::unique_ptr<TqvInflaterHeader> FHeader;
  const TqvInflaterHuffmanTree* FLitTree = nullptr;
  const TqvInflaterHuffmanTree* FDistTree = nullptr;
  TqvInflaterHuffmanTree FOwnLit, FOwnDist;
  int32_t FError = 0;
};

/// Decodes a whole zlib (or, with ARaw, raw DEFLATE) stream at once; raises EqvZLibError for
/// corrupt or truncated data.
TqvByteArray InflateBytes(const TqvByteArray& AData, bool ARaw = false);

}  // namespace qv
