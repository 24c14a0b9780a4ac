#pragma once
/// \file
/// DKIM canonicalization (RFC 6376 3.4): "simple" and "relaxed" forms of header fields and
/// bodies. A message is a list of lines without line ends: header, an empty line, body.

#include <functional>
#include <string>
#include <string_view>

#include "dkim/qvDkimUtils.h"
#include "platform/qvStringList.h"
#include "util/qvConfig.h"
#include "platform/qvExport.h"

namespace QV_API qv {

/// Receives the canonical body in pieces: the first ACount bytes of ABuffer.
using TqvDkimBodySink = std::function<void(const TqvByteArray& ABuffer, size_t ACount)>;

/// The canonical form of header fields and of the body; created by name through the DKIM
/// registry ("simple", "relaxed").
class TqvDkimCanonicalizer : public TqvConfigObject {
public:
  /// One body line in canonical form (without its line end).
  virtual std::string CanonicalizeBodyLine(const std::string& ALine) = 0;
  /// The canonical value of the field at AFieldIndex of AHeader, followed by CR LF; empty for
  /// an invalid index.
  virtual std::string CanonicalizeHeaderValue(const TqvDkimHeaderFieldList& AHeader, int AFieldIndex) = 0;
  /// The canonical form of a field name as the message writes it.
  virtual std::string CanonicalizeHeaderName(const std::string& AName) = 0;
  /// Writes the canonical form of ALine (at most ALine.size() bytes) at AOut; returns its length.
  virtual size_t CanonicalizeBodyLineTo(const std::string& ALine, uint8_t* AOut) = 0;
  /// True when the canonical form of ALine is empty.
  virtual bool IsEmptyBodyLine(const std::string& ALine) = 0;
  /// The canonical form of an empty body: CR LF for simple, nothing for relaxed.
  virtual std::string EmptyBody() const = 0;

  /// The canonical body of the message lines: every body line followed by CR LF, with the
  /// empty lines at its end removed (RFC 6376 3.4.3, 3.4.4).
  virtual std::string CanonicalizeBody(TqvStringList& ALines);
  /// The same canonical body handed to ASink in pieces of up to 64 KiB (no copy of the whole).
  virtual void CanonicalizeBodyTo(TqvStringList& ALines, const TqvDkimBodySink& ASink);
  /// The canonical fields named in ANames, in that order; each name takes the next instance
  /// from the bottom of the header up, and a name with no instance left adds nothing.
  virtual std::string CanonicalizeHeaders(TqvStringList& ALines, const TqvStringList& ANames);
  /// CanonicalizeHeaders for the one name AName.
  std::string CanonicalizeHeader(TqvStringList& ALines, const std::string& AName);
  /// The canonical text of the field at AFieldIndex: name, ":" and value with CR LF.
  std::string CanonicalizeField(const TqvDkimHeaderFieldList& AHeader, int AFieldIndex);

  /// AText without the empty lines at its end: a text ending in line breaks keeps one CR LF.
  static std::string TrimTrailingLines(const std::string& AText);
};

/// "simple": header fields and body lines as they stand.
class TqvDkimSimpleCanonicalizer : public TqvDkimCanonicalizer {
public:
  std::string CanonicalizeBodyLine(const std::string& ALine) override { return ALine; }
  std::string CanonicalizeHeaderValue(const TqvDkimHeaderFieldList& AHeader, int AFieldIndex) override;
  std::string CanonicalizeHeaderName(const std::string& AName) override { return AName; }
  size_t CanonicalizeBodyLineTo(const std::string& ALine, uint8_t* AOut) override;
  bool IsEmptyBodyLine(const std::string& ALine) override { return ALine.empty(); }
  std::string EmptyBody() const override { return "\r\n"; }
};

/// "relaxed": names lower-cased, values unfolded, runs of white space made one blank.
class TqvDkimRelaxedCanonicalizer : public TqvDkimCanonicalizer {
public:
  std::string CanonicalizeBodyLine(const std::string& ALine) override;
  std::string CanonicalizeHeaderValue(const TqvDkimHeaderFieldList& AHeader, int AFieldIndex) override;
  std::string CanonicalizeHeaderName(const std::string& AName) override;
  size_t CanonicalizeBodyLineTo(const std::string& ALine, uint8_t* AOut) override;
  bool IsEmptyBodyLine(const std::string& ALine) override;
  std::string EmptyBody() const override { return {}; }
};

namespace detail {
/// Appends AText to AResult with every run of TAB, CR, LF or space made one space, and a run
/// at the end dropped.
void AppendCompressedWhiteSpace(std::string& AResult, std::string_view AText);
}  // namespace detail

}  // namespace qv
