/*
 * Converts a DKIM key record between its DNS text and separate fields, and cuts the text into
 * strings for a TXT record. Parse splits the tag list and turns words into sets through the two
 * word tables; Build goes the other way through the same tables. BuildStrings cuts what Build
 * returns, and BuildZoneText quotes those pieces.
 */
#include "dkim/qvDkimKey.h"

#include "dkim/qvDkimUtils.h"
#include "platform/qvSysUtils.h"

namespace qv {

namespace {

struct TqvTagWord {
  int Member;
  const char* Word;
};
// WriteWords emits words in table order, so flags read from "s:y" are written back as "y:s".
constexpr TqvTagWord ServiceWords[] = {{static_cast<int>(TqvDkimKeyServiceType::ddsAll), "*"},
                                       {static_cast<int>(TqvDkimKeyServiceType::ddsEmail), "email"}};
constexpr TqvTagWord FlagWords[] = {{static_cast<int>(TqvDkimKeyFlag::ddfTestingDomain), "y"},
                                    {static_cast<int>(TqvDkimKeyFlag::ddfCheckUserIdentityDomain), "s"}};

// The pieces of a ":"-separated value, trimmed, empty ones left out.
std::vector<std::string> SplitColons(const std::string& AText) {
  std::vector<std::string> r;
  size_t pos = 0;
  while (pos <= AText.size()) {
    size_t end = AText.find(':', pos);
    if (end == std::string::npos) end = AText.size();
    std::string piece = Trim(std::string_view(AText).substr(pos, end - pos));
    if (!piece.empty()) r.push_back(piece);
    pos = end + 1;
  }
  return r;
}

// Words are compared exactly, case included, and an unknown one is skipped: "email:other" gives a
// set with ddsEmail alone.
template <class TEnum, size_t N>
TqvSet<TEnum> ReadWords(const std::string& AText, const TqvTagWord (&AWords)[N]) {
  TqvSet<TEnum> set;
  for (const std::string& piece : SplitColons(AText))
    for (const auto& w : AWords)
      if (piece == w.Word) set.Include(static_cast<TEnum>(w.Member));
  return set;
}

template <class TEnum, size_t N>
std::string WriteWords(TqvSet<TEnum> ASet, const TqvTagWord (&AWords)[N]) {
  std::string r;
  for (const auto& w : AWords)
    if (ASet.Contains(static_cast<TEnum>(w.Member))) r += (r.empty() ? "" : ":") + std::string(w.Word);
  return r;
}

}  // namespace

void TqvDkimKey::Clear() {
  FVersion.clear();
  FHashAlgorithms.Clear();
  FKeyType.clear();
  FNotes.clear();
  FPublicKey.clear();
  FServiceType = {};
  FFlags = {};
  FMalformed = false;
}

void TqvDkimKey::Parse(const std::string& AText) {
  Clear();
  TqvDkimTagList tags;
  if (!tags.TryParse(AText)) {
    FMalformed = true;
    return;
  }
  FVersion = tags.Value("v");
  for (const std::string& h : SplitColons(tags.Value("h"))) FHashAlgorithms.Add(h);
  FKeyType = tags.Value("k");
  // White space goes before decoding, because a blank that belongs to the note is itself encoded
  // and raw ones are folding.
  FNotes = TqvDkimQuotedPrintableEncoder::Decode(RemoveWhiteSpace(tags.Value("n")));
  FPublicKey = RemoveWhiteSpace(tags.Value("p"));
  FServiceType = ReadWords<TqvDkimKeyServiceType>(tags.Value("s"), ServiceWords);
  FFlags = ReadWords<TqvDkimKeyFlag>(tags.Value("t"), FlagWords);
}

std::string TqvDkimKey::Build() const {
  std::vector<std::pair<std::string, std::string>> items;
  // A value that is blank after trimming leaves its tag out of the record.
  auto add = [&](const char* ATag, const std::string& AValue) {
    if (!Trim(AValue).empty()) items.emplace_back(ATag, Trim(AValue));
  };
  add("v", FVersion);
  std::string h;
  for (const std::string& a : FHashAlgorithms) h += (h.empty() ? "" : ":") + Trim(a);
  add("h", h);
  add("k", FKeyType);
  add("n", TqvDkimQuotedPrintableEncoder::Encode(FNotes));
  add("s", WriteWords(FServiceType, ServiceWords));
  add("t", WriteWords(FFlags, FlagWords));
  std::string text;
  for (const auto& [tag, value] : items) text += tag + "=" + value + "; ";
  // p= is written even when empty, since that marks a revoked key, and as the last tag it needs no
  // "; " after it.
  return text + "p=" + RemoveWhiteSpace(FPublicKey);
}

// A cut may fall inside a tag, as readers join the strings without a separator: 600 characters
// give 255, 255 and 90. A width of zero or less means 255.
std::vector<std::string> TqvDkimKey::BuildStrings(int AMaxLength) const {
  const size_t width = AMaxLength > 0 ? static_cast<size_t>(AMaxLength) : 255;
  const std::string text = Build();
  std::vector<std::string> r;
  for (size_t i = 0; i < text.size(); i += width) r.push_back(text.substr(i, width));
  // Build is virtual and an override may return nothing; the record still gets one, empty, string.
  if (r.empty()) r.emplace_back();
  return r;
}

std::string TqvDkimKey::BuildZoneText() const {
  std::string r;
  for (const std::string& s : BuildStrings()) {
    r += r.empty() ? "\"" : " \"";
    for (char c : s) {
      // Escapes are added after the cut, so the 255 limit counts record octets and not the
      // backslashes.
      if (c == '"' || c == '\\') r += '\\';
      r += c;
    }
    r += '"';
  }
  return r;
}

TqvDkimKey* TqvDkimKeyList::Add(std::unique_ptr<TqvDkimKey> AKey) {
  FItems.push_back(std::move(AKey));
  return FItems.back().get();
}

TqvDkimKey* TqvDkimKeyList::Items(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) throw EqvListError(Format("List index out of bounds (%d)", AIndex));
  return FItems[static_cast<size_t>(AIndex)].get();
}

}  // namespace qv
