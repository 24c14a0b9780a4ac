#pragma once
/// \file
/// Where the bytes of a message go while it is written: a sink receives the message as it is
/// produced (header lines first, then the bodies piece by piece as they are encoded), so that
/// a message of any size can be sent, counted, hashed or split into lines without existing
/// whole in memory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/qvStream.h"
#include "platform/qvExport.h"

namespace QV_API qv {

class TqvLineBlock;
class TqvStringList;

/// Receives the bytes of a message. Every line arrives ended by CR LF and a line may come in
/// several pieces; nothing else (no bare CR or LF) reaches a sink from the message writer.
class TqvMessageSink {
public:
  virtual ~TqvMessageSink() = default;
  /// The next bytes of the message.
  virtual void Write(const char* AData, size_t ACount) = 0;
  /// ALine followed by CR LF.
  void WriteLine(std::string_view ALine);
};

/// Splits what it receives into the lines of a string list (without their CR LF).
class TqvLineListSink : public TqvMessageSink {
public:
  explicit TqvLineListSink(TqvStringList& ALines) : FLines(ALines) {}
  void Write(const char* AData, size_t ACount) override;

private:
  TqvStringList& FLines;
  std::string FLine;
};

/// Packs what it receives into a line block: the bytes go into the block as they come, and
/// only a line cut between two writes is carried over. A line that the writer has not ended
/// when the sink goes is left out, as a string list sink leaves it.
class TqvLineBlockSink : public TqvMessageSink {
public:
  explicit TqvLineBlockSink(TqvLineBlock& ALines) : FLines(ALines) {}
  /// With the size of what is to come (bytes and lines, as a counting sink or an estimate
  /// gives them), reserves room for it in the block once.
  TqvLineBlockSink(TqvLineBlock& ALines, int64_t ABytes, int64_t ALineCount);
  void Write(const char* AData, size_t ACount) override;

private:
  TqvLineBlock& FLines;
  std::string FLine;  // the start of a line whose end has not arrived yet
};

/// Counts lines and bytes and keeps nothing.
class TqvCountingSink : public TqvMessageSink {
public:
  void Write(const char* AData, size_t ACount) override;
  int64_t Lines() const { return FLines; }
  int64_t Bytes() const { return FBytes; }

private:
  int64_t FLines = 0;
  int64_t FBytes = 0;
};

/// Passes everything on to a first sink and to a tap beside it (a hash over the bytes as
/// they go out, a copy for a trace).
class TqvTeeSink : public TqvMessageSink {
public:
  TqvTeeSink(TqvMessageSink& AFirst, TqvMessageSink& ATap) : FFirst(AFirst), FTap(ATap) {}
  void Write(const char* AData, size_t ACount) override {
    FFirst.Write(AData, ACount);
    FTap.Write(AData, ACount);
  }

private:
  TqvMessageSink& FFirst;
  TqvMessageSink& FTap;
};

/// A write-only stream that turns encoded data into message lines for a sink: CR LF, a bare
/// CR and a bare LF each end a line and go on as CR LF (also when a CR LF is cut between two
/// writes); with AReplaceNul a NUL goes on as a blank. Finish ends an unfinished last line.
/// This is the same line reading that splitting the data into a string list does, so the
/// bytes a sink receives are those lines joined with CR LF.
class TqvDataLineStream : public TqvStream {
public:
  explicit TqvDataLineStream(TqvMessageSink& ASink, bool AReplaceNul = true)
      : FSink(ASink), FReplaceNul(AReplaceNul) {}
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t, TqvSeekOrigin) override { return FSize; }
  int64_t Size() override { return FSize; }
  void SetSize(int64_t) override {}
  /// Ends the data: a last line without its line end gets CR LF.
  void Finish();
  /// Data known to hold CR LF line ends only and no NUL (what the Base64, quoted-printable
  /// and UUencode encoders write) passes on as it is, unread.
  void SetCleanLines(bool AValue) { FCleanLines = AValue; }

private:
  TqvMessageSink& FSink;
  bool FReplaceNul;
  bool FCleanLines = false;
  bool FPendingCr = false;   // the last byte written was a CR, its LF may follow
  bool FLineOpen = false;    // bytes of an unfinished line have gone to the sink
  int64_t FSize = 0;
};

}  // namespace qv
