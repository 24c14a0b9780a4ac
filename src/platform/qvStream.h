#pragma once
/// \file
/// Byte streams: the abstract stream, memory, file and string streams.

#include <cstdint>
#include <string>

#include "platform/qvObject.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// A stream could not deliver or take the bytes asked for.
class EqvReadError : public EqvException {
public:
  using EqvException::EqvException;
};
class EqvWriteError : public EqvException {
public:
  using EqvException::EqvException;
};
/// A file could not be opened or created; the message names the file and the system's reason.
class EqvFileError : public EqvException {
public:
  using EqvException::EqvException;
};

enum class TqvSeekOrigin { soBeginning, soCurrent, soEnd };
using enum TqvSeekOrigin;

/// A sequence of bytes with a position.
class TqvStream : public TqvObject {
public:
  /// Reads up to ACount bytes; returns how many were read (0 at the end).
  virtual int64_t Read(void* ABuffer, int64_t ACount) = 0;
  /// Writes up to ACount bytes; returns how many were written.
  virtual int64_t Write(const void* ABuffer, int64_t ACount) = 0;
  /// Moves the position; returns the new position.
  virtual int64_t Seek(int64_t AOffset, TqvSeekOrigin AOrigin) = 0;
  virtual int64_t Size();
  virtual void SetSize(int64_t ASize) = 0;
  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t APosition) { Seek(APosition, soBeginning); }

  /// Reads exactly ACount bytes; raises EqvReadError otherwise.
  void ReadBuffer(void* ABuffer, int64_t ACount);
  /// Writes exactly ACount bytes; raises EqvWriteError otherwise.
  void WriteBuffer(const void* ABuffer, int64_t ACount);
  void WriteBytes(const TqvByteArray& ABytes) { WriteBuffer(ABytes.data(), static_cast<int64_t>(ABytes.size())); }
  void WriteString(const std::string& AText) { WriteBuffer(AText.data(), static_cast<int64_t>(AText.size())); }
  /// Reads up to ACount bytes (all that is left when negative) into a new array.
  TqvByteArray ReadBytes(int64_t ACount = -1);
  /// Copies ACount bytes of ASource from its position; ACount 0 copies all of ASource from its
  /// start. Returns the number copied; raises EqvReadError when ASource ends early.
  int64_t CopyFrom(TqvStream& ASource, int64_t ACount);
};

/// A stream over a growable memory block.
class TqvMemoryStream : public TqvStream {
public:
  TqvMemoryStream() = default;
  explicit TqvMemoryStream(TqvByteArray AData) : FData(std::move(AData)) {}
  explicit TqvMemoryStream(const std::string& AData) : FData(AData.begin(), AData.end()) {}
  int64_t Read(void* ABuffer, int64_t ACount) override;
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t AOffset, TqvSeekOrigin AOrigin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t ASize) override;
  void Clear();
  uint8_t* Memory() { return FData.data(); }
  const TqvByteArray& Bytes() const { return FData; }
  TqvByteArray& Bytes() { return FData; }
  std::string DataString() const { return std::string(FData.begin(), FData.end()); }
  void LoadFromStream(TqvStream& AStream);
  void SaveToStream(TqvStream& AStream) const;
  void LoadFromFile(const std::string& AFileName);
  void SaveToFile(const std::string& AFileName) const;

private:
  TqvByteArray FData;
  int64_t FPosition = 0;
};

/// A stream whose bytes are a std::string.
class TqvStringStream : public TqvStream {
public:
  explicit TqvStringStream(std::string AData = {}) : FData(std::move(AData)) {}
  int64_t Read(void* ABuffer, int64_t ACount) override;
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t AOffset, TqvSeekOrigin AOrigin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t ASize) override;
  const std::string& DataString() const { return FData; }

private:
  std::string FData;
  int64_t FPosition = 0;
};

/// File open modes.
enum TqvFileMode : unsigned {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmCreate = 0xFF00,
};

/// A stream over a file.
class TqvFileStream : public TqvStream {
public:
  /// Opens or creates AFileName; raises EqvFileError with the system's reason on failure.
  TqvFileStream(const std::string& AFileName, unsigned AMode);
  ~TqvFileStream() override;
  TqvFileStream(const TqvFileStream&) = delete;
  TqvFileStream& operator=(const TqvFileStream&) = delete;
  int64_t Read(void* ABuffer, int64_t ACount) override;
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t AOffset, TqvSeekOrigin AOrigin) override;
  void SetSize(int64_t ASize) override;
  const std::string& FileName() const { return FFileName; }

private:
  std::string FFileName;
  int FHandle = -1;
};

}  // namespace qv
