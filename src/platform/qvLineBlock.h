#pragma once
/// \file
/// Text lines packed into one block: the lines follow each other with their CR LF in a single
/// string, and a table of offsets finds each one. Holding a large message this way costs two
/// growing buffers instead of one string per line.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/qvExport.h"

namespace QV_API qv {

class TqvStream;
class TqvStringList;

/// An ordered list of text lines kept in one block, each line followed by CR LF. Lines are
/// read as views into the block; a view stays valid until the block is next changed.
class TqvLineBlock {
public:
  /// Reads the lines of a block in order.
  class TqvIterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    TqvIterator() = default;
    std::string_view operator*() const { return FBlock->LineAt(FIndex); }
    TqvIterator& operator++() {
      ++FIndex;
      return *this;
    }
    TqvIterator operator++(int) {
      TqvIterator r = *this;
      ++FIndex;
      return r;
    }
    bool operator==(const TqvIterator& AOther) const { return FIndex == AOther.FIndex; }

  private:
    friend class TqvLineBlock;
    TqvIterator(const TqvLineBlock* ABlock, size_t AIndex) : FBlock(ABlock), FIndex(AIndex) {}
    const TqvLineBlock* FBlock = nullptr;
    size_t FIndex = 0;
  };

  TqvLineBlock() = default;

  int Count() const { return static_cast<int>(FStarts.size() - 1); }
  bool Empty() const { return FStarts.size() == 1; }
  /// The line at AIndex without its CR LF; raises EqvListError out of range.
  std::string_view Line(int AIndex) const;
  std::string_view operator[](int AIndex) const { return Line(AIndex); }
  /// The last line; raises EqvListError on an empty block.
  std::string_view Last() const;

  /// Appends one line (a CR or LF inside it is kept as it is, as a string list keeps it).
  void Add(std::string_view ALine);
  /// Appends the lines of AText, in which each LF ends a line and a CR just before it belongs
  /// to that line end (a line ended by LF alone is stored with CR LF); bytes after the last
  /// LF form one more line.
  void AddText(std::string_view AText);
  /// Replaces ACount lines from AIndex with the lines of ALines (0 <= AIndex <= Count, and
  /// AIndex + ACount <= Count); raises EqvListError otherwise.
  void ReplaceLines(int AIndex, int ACount, const TqvStringList& ALines);
  void Clear();
  /// Room for ABytes of text (line ends included) and ALines lines, so that filling the block
  /// up to that size does not grow it again.
  void Reserve(size_t ABytes, size_t ALines);

  /// Every line followed by CR LF: the block itself, valid until the next change.
  std::string_view Text() const { return FText; }
  /// The lines AIndex to AIndex + ACount - 1 with their CR LF (ACount -1: to the end); the
  /// range is clipped to the block.
  std::string_view Text(int AIndex, int ACount = -1) const;
  /// The size of Text in bytes.
  size_t Size() const { return FText.size(); }

  /// Writes Text to AStream; raises EqvWriteError when the stream takes less.
  void SaveToStream(TqvStream& AStream) const;
  /// Writes Text to a file; raises EqvFileError when it cannot be written.
  void SaveToFile(const std::string& AFileName) const;
  /// Index of the first line equal to ALine, or -1.
  int IndexOf(std::string_view ALine) const;

  /// Replaces the lines of ALines by ACount lines from AIndex (ACount -1: to the end; the
  /// range is clipped to the block): a string per line, made only for a caller that needs it.
  void AssignTo(TqvStringList& ALines, int AIndex = 0, int ACount = -1) const;
  /// Replaces the lines by those of ALines.
  void Assign(const TqvStringList& ALines);

  TqvIterator begin() const { return TqvIterator(this, 0); }
  TqvIterator end() const { return TqvIterator(this, FStarts.size() - 1); }

  bool operator==(const TqvLineBlock& AOther) const { return FText == AOther.FText && FStarts == AOther.FStarts; }

private:
  std::string_view LineAt(size_t AIndex) const {
    return std::string_view(FText).substr(FStarts[AIndex], FStarts[AIndex + 1] - FStarts[AIndex] - 2);
  }
  void CheckIndex(int AIndex) const;

  std::string FText;
  // Where each line starts, and one entry more: the end of the block.
  std::vector<size_t> FStarts{0};
};

}  // namespace qv
