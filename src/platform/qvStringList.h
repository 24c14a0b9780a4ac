#pragma once
/// \file
/// A list of text lines with name=value access, update brackets and change notification.

#include <string>
#include <vector>

#include "platform/qvClasses.h"
#include "platform/qvExport.h"

namespace QV_API qv {

class TqvStream;

/// An ordered list of strings. Setting Text breaks lines at CR, LF and CR LF; Text joins every
/// line with CR LF after it. Changes are reported through OnChanging/OnChange, deferred to the
/// outermost EndUpdate inside update brackets.
class TqvStringList : public TqvPersistent {
public:
  TqvStringList() = default;
  TqvStringList(std::initializer_list<std::string> ALines);
  TqvStringList(const TqvStringList& ASource);
  TqvStringList& operator=(const TqvStringList& ASource);

  int Count() const { return static_cast<int>(FItems.size()); }
  bool Empty() const { return FItems.empty(); }
  /// The line at AIndex; raises EqvListError out of range.
  const std::string& Strings(int AIndex) const;
  const std::string& operator[](int AIndex) const { return Strings(AIndex); }
  /// Replaces the line at AIndex; raises EqvListError out of range.
  void SetStrings(int AIndex, const std::string& AValue);
  /// The last line; raises EqvListError on an empty list.
  const std::string& Last() const;

  /// Appends a line and returns its index.
  int Add(const std::string& AValue);
  /// Appends every line of AList.
  void AddStrings(const TqvStringList& AList);
  void AddStrings(const std::vector<std::string>& ALines);
  /// Inserts a line at AIndex (0..Count).
  void Insert(int AIndex, const std::string& AValue);
  void Delete(int AIndex);
  void Clear();
  void Exchange(int AIndex1, int AIndex2);
  void Move(int ACurIndex, int ANewIndex);

  /// Index of the first line equal to AValue, ignoring ASCII case (CaseSensitive off), or -1.
  int IndexOf(const std::string& AValue) const;
  bool CaseSensitive() const { return FCaseSensitive; }
  void SetCaseSensitive(bool AValue) { FCaseSensitive = AValue; }

  /// Name=value access. NameValueSeparator is '=' by default.
  char NameValueSeparator() const { return FNameValueSeparator; }
  void SetNameValueSeparator(char AValue) { FNameValueSeparator = AValue; }
  /// The name part of line AIndex (empty when it has no separator).
  std::string Names(int AIndex) const;
  /// The value part of line AIndex.
  std::string ValueFromIndex(int AIndex) const;
  /// Index of the first line whose name is AName (ASCII case ignored), or -1.
  int IndexOfName(const std::string& AName) const;
  /// The value of the first line named AName, or empty.
  std::string Values(const std::string& AName) const;
  /// Sets the value of AName; an empty value removes the line.
  void SetValues(const std::string& AName, const std::string& AValue);

  /// Every line followed by CR LF.
  std::string Text() const;
  /// Replaces the lines by those of AText; CR, LF and CR LF each end a line, and a final
  /// line end adds no empty line.
  void SetText(const std::string& AText);
  /// The lines joined with ',' (lines with blanks, commas or quotes in double quotes).
  std::string CommaText() const;

  std::vector<std::string>::const_iterator begin() const { return FItems.begin(); }
  std::vector<std::string>::const_iterator end() const { return FItems.end(); }
  const std::vector<std::string>& Lines() const { return FItems; }

  void LoadFromStream(TqvStream& AStream);
  void SaveToStream(TqvStream& AStream) const;
  /// Raises EqvFileError when the file cannot be read or written.
  void LoadFromFile(const std::string& AFileName);
  void SaveToFile(const std::string& AFileName) const;

  void Assign(const TqvPersistent& ASource) override;

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  TqvNotifyEvent OnChange() const { return FOnChange; }
  void SetOnChange(TqvNotifyEvent AValue) { FOnChange = std::move(AValue); }
  TqvNotifyEvent OnChanging() const { return FOnChanging; }
  void SetOnChanging(TqvNotifyEvent AValue) { FOnChanging = std::move(AValue); }

  bool operator==(const TqvStringList& AOther) const { return FItems == AOther.FItems; }

protected:
  virtual void Changing();
  virtual void Changed();

private:
  void CheckIndex(int AIndex) const;
  bool SameItem(const std::string& A, const std::string& B) const;

  std::vector<std::string> FItems;
  bool FCaseSensitive = false;
  char FNameValueSeparator = '=';
  int FUpdateCount = 0;
  bool FChangedInUpdate = false;
  TqvNotifyEvent FOnChange;
  TqvNotifyEvent FOnChanging;
};

}  // namespace qv
