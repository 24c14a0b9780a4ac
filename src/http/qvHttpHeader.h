#pragma once
/// \file
/// HTTP header objects: the fields that requests and replies share, request fields and reply
/// fields, written to and read from blocks of header lines.

#include <memory>
#include <string>

#include "platform/qvClasses.h"
#include "platform/qvStringList.h"
#include "platform/qvExport.h"

namespace QV_API qv {

class TqvHeaderFieldList;

#define QV_HTTP_FIELD(Name)                                        \
 public:                                                           \
  const std::string& Name() const { return F##Name; }              \
  void Set##Name(const std::string& AValue) { SetText(F##Name, AValue); } \
                                                                   \
 private:                                                          \
  std::string F##Name;

/// The fields that requests and replies share. Every field no property maps is kept in
/// ExtraFields. Setters notify OnHeaderChange (deferred inside BeginUpdate/EndUpdate).
class TqvHttpEntityHeader : public TqvPersistent {
public:
  TqvHttpEntityHeader();
  ~TqvHttpEntityHeader() override;
  TqvHttpEntityHeader(const TqvHttpEntityHeader&) = delete;
  TqvHttpEntityHeader& operator=(const TqvHttpEntityHeader&) = delete;

  /// Copies every property from another header of any kind; raises EqvConvertError for any
  /// other object.
  void Assign(const TqvPersistent& ASource) override;
  /// Loads the properties from a block of header lines (one notification).
  void ParseHeader(TqvStringList& ALines);
  /// Appends this header's non-empty fields to the first block of ALines.
  void BuildHeader(TqvStringList& ALines);
  /// Empties every property (one notification).
  virtual void Clear();

  void BeginUpdate() { ++FUpdateDepth; }
  void EndUpdate();
  int UpdateDepth() const { return FUpdateDepth; }
  TqvNotifyEvent OnHeaderChange() const { return FOnHeaderChange; }
  void SetOnHeaderChange(TqvNotifyEvent AValue) { FOnHeaderChange = std::move(AValue); }

  QV_HTTP_FIELD(CacheControl)
  QV_HTTP_FIELD(ProxyConnection)
  QV_HTTP_FIELD(Connection)
  QV_HTTP_FIELD(ContentEncoding)
  QV_HTTP_FIELD(LastModified)
  QV_HTTP_FIELD(ContentType)
  QV_HTTP_FIELD(ContentLanguage)
  QV_HTTP_FIELD(ContentVersion)
  QV_HTTP_FIELD(ContentLength)
  QV_HTTP_FIELD(Expires)
  QV_HTTP_FIELD(Date)
  QV_HTTP_FIELD(TransferEncoding)
  QV_HTTP_FIELD(Boundary)
  QV_HTTP_FIELD(CharSet)

public:
  /// Lines "Name: value" of the fields no property maps, in header order.
  TqvStringList& ExtraFields() { return *FExtraFields; }
  const TqvStringList& ExtraFields() const { return *FExtraFields; }
  void SetExtraFields(const TqvStringList& AValue) { FExtraFields->Assign(AValue); }
  /// The field names the properties map.
  const TqvStringList& MappedFields() const { return *FMappedFields; }

protected:
  /// Calls OnHeaderChange unless an update bracket is open.
  void Changed();
  void SetText(std::string& AField, const std::string& AValue);
  /// Makes a list whose edits notify like a property.
  std::unique_ptr<TqvStringList> NewFieldList();
  /// Must be called by the constructor of the most derived class.
  void Initialize();
  virtual void RegisterMappedFields();
  virtual void ParseFields(TqvHeaderFieldList& AList);
  virtual void WriteFields(TqvHeaderFieldList& AList);
  virtual void ParseContentType(TqvHeaderFieldList& AList);
  virtual void WriteContentType(TqvHeaderFieldList& AList);
  virtual void CreateFieldLists();
  void AddMappedField(const std::string& AName);

private:
  std::unique_ptr<TqvStringList> FExtraFields;
  std::unique_ptr<TqvStringList> FMappedFields;
  int FUpdateDepth = 0;
  TqvNotifyEvent FOnHeaderChange;
};

/// Request fields.
class TqvHttpRequestHeader : public TqvHttpEntityHeader {
public:
  TqvHttpRequestHeader();
  void Assign(const TqvPersistent& ASource) override;
  /// Empties every property; Accept becomes "*/*".
  void Clear() override;

  QV_HTTP_FIELD(Referer)
  QV_HTTP_FIELD(AcceptEncoding)
  QV_HTTP_FIELD(Accept)
  QV_HTTP_FIELD(UserAgent)
  QV_HTTP_FIELD(AcceptLanguage)
  QV_HTTP_FIELD(AcceptCharSet)
  QV_HTTP_FIELD(Authorization)
  QV_HTTP_FIELD(ProxyAuthorization)
  QV_HTTP_FIELD(Range)
  QV_HTTP_FIELD(Host)

protected:
  void RegisterMappedFields() override;
  void ParseFields(TqvHeaderFieldList& AList) override;
  void WriteFields(TqvHeaderFieldList& AList) override;
};

/// Reply fields; every WWW-Authenticate and Proxy-Authenticate field is kept, in order.
class TqvHttpResponseHeader : public TqvHttpEntityHeader {
public:
  TqvHttpResponseHeader();
  ~TqvHttpResponseHeader() override;
  void Assign(const TqvPersistent& ASource) override;
  void Clear() override;

  QV_HTTP_FIELD(Age)
  QV_HTTP_FIELD(AcceptRanges)
  QV_HTTP_FIELD(RetryAfter)
  QV_HTTP_FIELD(Allow)
  QV_HTTP_FIELD(ContentRange)
  QV_HTTP_FIELD(ETag)
  QV_HTTP_FIELD(Server)
  QV_HTTP_FIELD(Location)
  QV_HTTP_FIELD(ContentDisposition)

public:
  TqvStringList& Authenticate() { return *FAuthenticate; }
  const TqvStringList& Authenticate() const { return *FAuthenticate; }
  void SetAuthenticate(const TqvStringList& AValue) { FAuthenticate->Assign(AValue); }
  TqvStringList& ProxyAuthenticate() { return *FProxyAuthenticate; }
  const TqvStringList& ProxyAuthenticate() const { return *FProxyAuthenticate; }
  void SetProxyAuthenticate(const TqvStringList& AValue) { FProxyAuthenticate->Assign(AValue); }

protected:
  void RegisterMappedFields() override;
  void ParseFields(TqvHeaderFieldList& AList) override;
  void WriteFields(TqvHeaderFieldList& AList) override;
  void CreateFieldLists() override;

private:
  std::unique_ptr<TqvStringList> FAuthenticate;
  std::unique_ptr<TqvStringList> FProxyAuthenticate;
};

#undef QV_HTTP_FIELD

}  // namespace qv
