#include "http/qvHttpHeader.h"

#include "http/qvHttpUtils.h"
#include "message/qvHeaderFieldList.h"
#include "platform/qvSysUtils.h"

namespace qv {

// ---------------------------------------------------------------------------------------------
// Shared fields

TqvHttpEntityHeader::TqvHttpEntityHeader() { Initialize(); }
TqvHttpEntityHeader::~TqvHttpEntityHeader() = default;

void TqvHttpEntityHeader::Initialize() {
  CreateFieldLists();
  RegisterMappedFields();
  Clear();
}

std::unique_ptr<TqvStringList> TqvHttpEntityHeader::NewFieldList() {
  auto list = std::make_unique<TqvStringList>();
  list->SetOnChange([this](TqvObject*) { Changed(); });
  return list;
}

void TqvHttpEntityHeader::CreateFieldLists() {
  if (!FExtraFields) FExtraFields = NewFieldList();
  if (!FMappedFields) FMappedFields = std::make_unique<TqvStringList>();
}

void TqvHttpEntityHeader::AddMappedField(const std::string& AName) {
  if (FMappedFields->IndexOf(AName) < 0) FMappedFields->Add(AName);
}

void TqvHttpEntityHeader::RegisterMappedFields() {
  for (const char* n : {"Cache-Control", "Connection", "Content-Encoding", "Content-Language", "Content-Length",
                        "Content-Type", "Content-Version", "Date", "Expires", "Last-Modified", "Proxy-Connection",
                        "Transfer-Encoding"})
    AddMappedField(n);
}

void TqvHttpEntityHeader::Changed() {
  if (FUpdateDepth == 0 && FOnHeaderChange) FOnHeaderChange(this);
}

void TqvHttpEntityHeader::EndUpdate() {
  if (FUpdateDepth == 0) return;
  --FUpdateDepth;
  Changed();
}

void TqvHttpEntityHeader::SetText(std::string& AField, const std::string& AValue) {
  StoreProperty(AField, AValue, [this] { Changed(); });
}

void TqvHttpEntityHeader::Clear() {
  TqvUpdateGuard<TqvHttpEntityHeader> guard(*this);
  for (std::string* f : {&FCacheControl, &FProxyConnection, &FConnection, &FContentEncoding, &FLastModified,
                         &FContentType, &FContentLanguage, &FContentVersion, &FContentLength, &FExpires, &FDate,
                         &FTransferEncoding, &FBoundary, &FCharSet})
    SetText(*f, {});
  FExtraFields->Clear();
}

void TqvHttpEntityHeader::Assign(const TqvPersistent& ASource) {
  const auto* src = dynamic_cast<const TqvHttpEntityHeader*>(&ASource);
  TqvUpdateGuard<TqvHttpEntityHeader> guard(*this);
  if (!src) {
    TqvPersistent::Assign(ASource);
    return;
  }
  SetCacheControl(src->CacheControl());
  SetProxyConnection(src->ProxyConnection());
  SetConnection(src->Connection());
  SetContentEncoding(src->ContentEncoding());
  SetLastModified(src->LastModified());
  SetContentType(src->ContentType());
  SetContentLanguage(src->ContentLanguage());
  SetContentVersion(src->ContentVersion());
  SetContentLength(src->ContentLength());
  SetExpires(src->Expires());
  SetDate(src->Date());
  SetExtraFields(src->ExtraFields());
  SetTransferEncoding(src->TransferEncoding());
  SetBoundary(src->Boundary());
  SetCharSet(src->CharSet());
}

void TqvHttpEntityHeader::ParseFields(TqvHeaderFieldList& AList) {
  SetCacheControl(AList.GetFieldValue("Cache-Control"));
  SetProxyConnection(AList.GetFieldValue("Proxy-Connection"));
  SetConnection(AList.GetFieldValue("Connection"));
  SetContentEncoding(AList.GetFieldValue("Content-Encoding"));
  SetLastModified(AList.GetFieldValue("Last-Modified"));
  SetContentLanguage(AList.GetFieldValue("Content-Language"));
  SetContentVersion(AList.GetFieldValue("Content-Version"));
  SetContentLength(AList.GetFieldValue("Content-Length"));
  SetExpires(AList.GetFieldValue("Expires"));
  SetDate(AList.GetFieldValue("Date"));
  SetTransferEncoding(AList.GetFieldValue("Transfer-Encoding"));
  ParseContentType(AList);
}

void TqvHttpEntityHeader::ParseContentType(TqvHeaderFieldList& AList) {
  std::string v = AList.GetFieldValue("Content-Type");
  SetContentType(AList.GetFieldItem(v, ""));
  SetBoundary(AList.GetFieldItem(v, "boundary"));
  SetCharSet(AList.GetFieldItem(v, "charset"));
}

void TqvHttpEntityHeader::WriteContentType(TqvHeaderFieldList& AList) {
  if (FContentType.empty()) return;
  AList.AddField("Content-Type", FContentType);
  // a value that is no token (a blank, ';', '"' ...) is written as a quoted string
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"boundary", FBoundary},
                                    std::pair<const char*, const std::string&>{"charset", FCharSet}}) {
    if (Trim(value).empty()) continue;
    if (TqvHttpUtils::IsToken(value))
      AList.AddFieldItem("Content-Type", name, value);
    else
      AList.AddQuotedFieldItem("Content-Type", name, value);
  }
}

void TqvHttpEntityHeader::WriteFields(TqvHeaderFieldList& AList) {
  AList.AddField("Content-Encoding", FContentEncoding);
  AList.AddField("Content-Language", FContentLanguage);
  AList.AddField("Content-Length", FContentLength);
  AList.AddField("Content-Version", FContentVersion);
  WriteContentType(AList);
  AList.AddField("Date", FDate);
  AList.AddField("Expires", FExpires);
  AList.AddField("Last-Modified", FLastModified);
  AList.AddField("Transfer-Encoding", FTransferEncoding);
  AList.AddField("Cache-Control", FCacheControl);
  AList.AddField("Connection", FConnection);
  AList.AddField("Proxy-Connection", FProxyConnection);
  TqvStringList extra;
  for (const auto& l : *FExtraFields)
    if (!l.empty()) extra.Add(l);
  AList.AddFields(extra);
}

void TqvHttpEntityHeader::ParseHeader(TqvStringList& ALines) {
  TqvUpdateGuard<TqvHttpEntityHeader> guard(*this);
  Clear();
  TqvHeaderFieldList list;
  list.Parse(0, ALines);
  ParseFields(list);
  for (int i = 0; i < list.FieldCount(); ++i) {
    std::string name = list.GetFieldName(i);
    if (FMappedFields->IndexOf(name) >= 0) continue;
    FExtraFields->Add(name + ": " + list.GetFieldValue(i));
  }
}

void TqvHttpEntityHeader::BuildHeader(TqvStringList& ALines) {
  ALines.BeginUpdate();
  try {
    TqvHeaderFieldList list;
    list.SetCharsPerLine(-1);  // HTTP fields are never folded (RFC 9112, 5.2)
    list.Parse(0, ALines);
    WriteFields(list);
  } catch (...) {
    ALines.EndUpdate();
    throw;
  }
  ALines.EndUpdate();
}

// ---------------------------------------------------------------------------------------------
// Request

TqvHttpRequestHeader::TqvHttpRequestHeader() { Initialize(); }

void TqvHttpRequestHeader::RegisterMappedFields() {
  TqvHttpEntityHeader::RegisterMappedFields();
  for (const char* n : {"Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization", "Host",
                        "Proxy-Authorization", "Range", "Referer", "User-Agent"})
    AddMappedField(n);
}

void TqvHttpRequestHeader::Clear() {
  TqvUpdateGuard<TqvHttpEntityHeader> guard(*this);
  TqvHttpEntityHeader::Clear();
  for (std::string* f : {&FReferer, &FAcceptEncoding, &FAccept, &FUserAgent, &FAcceptLanguage, &FAcceptCharSet,
                         &FAuthorization, &FProxyAuthorization, &FRange, &FHost})
    SetText(*f, {});
  SetAccept("*/*");
}

void TqvHttpRequestHeader::Assign(const TqvPersistent& ASource) {
  TqvUpdateGuard<TqvHttpEntityHeader> guard(*this);
  TqvHttpEntityHeader::Assign(ASource);
  const auto* src = dynamic_cast<const TqvHttpRequestHeader*>(&ASource);
  if (!src) return;
  SetReferer(src->Referer());
  SetAcceptEncoding(src->AcceptEncoding());
  SetAccept(src->Accept());
  SetUserAgent(src->UserAgent());
  SetAcceptLanguage(src->AcceptLanguage());
  SetAcceptCharSet(src->AcceptCharSet());
  SetAuthorization(src->Authorization());
  SetProxyAuthorization(src->ProxyAuthorization());
  SetRange(src->Range());
  SetHost(src->Host());
}

void TqvHttpRequestHeader::ParseFields(TqvHeaderFieldList& AList) {
  TqvHttpEntityHeader::ParseFields(AList);
  SetReferer(AList.GetFieldValue("Referer"));
  SetAcceptEncoding(AList.GetFieldValue("Accept-Encoding"));
  SetAccept(AList.GetFieldValue("Accept"));
  SetUserAgent(AList.GetFieldValue("User-Agent"));
  SetAcceptLanguage(AList.GetFieldValue("Accept-Language"));
  SetAcceptCharSet(AList.GetFieldValue("Accept-Charset"));
  SetAuthorization(AList.GetFieldValue("Authorization"));
  SetProxyAuthorization(AList.GetFieldValue("Proxy-Authorization"));
  SetRange(AList.GetFieldValue("Range"));
  SetHost(AList.GetFieldValue("Host"));
}

void TqvHttpRequestHeader::WriteFields(TqvHeaderFieldList& AList) {
  AList.AddField("Accept", FAccept);
  AList.AddField("Accept-Charset", FAcceptCharSet);
  AList.AddField("Accept-Encoding", FAcceptEncoding);
  AList.AddField("Accept-Language", FAcceptLanguage);
  AList.AddField("Range", FRange);
  AList.AddField("Referer", FReferer);
  AList.AddField("Host", FHost);
  AList.AddField("User-Agent", FUserAgent);
  AList.AddField("Authorization", FAuthorization);
  AList.AddField("Proxy-Authorization", FProxyAuthorization);
  TqvHttpEntityHeader::WriteFields(AList);
}

// ---------------------------------------------------------------------------------------------
// Response

TqvHttpResponseHeader::TqvHttpResponseHeader() { Initialize(); }
TqvHttpResponseHeader::~TqvHttpResponseHeader() = default;

void TqvHttpResponseHeader::CreateFieldLists() {
  TqvHttpEntityHeader::CreateFieldLists();
  if (!FAuthenticate) FAuthenticate = NewFieldList();
  if (!FProxyAuthenticate) FProxyAuthenticate = NewFieldList();
}

void TqvHttpResponseHeader::RegisterMappedFields() {
  TqvHttpEntityHeader::RegisterMappedFields();
  for (const char* n : {"Accept-Ranges", "Age", "Allow", "WWW-Authenticate", "Content-Range", "Content-Disposition",
                        "ETag", "Location", "Proxy-Authenticate", "Retry-After", "Server"})
    AddMappedField(n);
}

void TqvHttpResponseHeader::Clear() {
  TqvUpdateGuard<TqvHttpEntityHeader> guard(*this);
  TqvHttpEntityHeader::Clear();
  for (std::string* f : {&FAge, &FAcceptRanges, &FRetryAfter, &FAllow, &FContentRange, &FETag, &FServer, &FLocation,
                         &FContentDisposition})
    SetText(*f, {});
  if (FAuthenticate) FAuthenticate->Clear();
  if (FProxyAuthenticate) FProxyAuthenticate->Clear();
}

void TqvHttpResponseHeader::Assign(const TqvPersistent& ASource) {
  TqvUpdateGuard<TqvHttpEntityHeader> guard(*this);
  TqvHttpEntityHeader::Assign(ASource);
  const auto* src = dynamic_cast<const TqvHttpResponseHeader*>(&ASource);
  if (!src) return;
  SetAge(src->Age());
  SetAcceptRanges(src->AcceptRanges());
  SetRetryAfter(src->RetryAfter());
  SetAuthenticate(src->Authenticate());
  SetAllow(src->Allow());
  SetProxyAuthenticate(src->ProxyAuthenticate());
  SetContentRange(src->ContentRange());
  SetETag(src->ETag());
  SetServer(src->Server());
  SetLocation(src->Location());
  SetContentDisposition(src->ContentDisposition());
}

void TqvHttpResponseHeader::ParseFields(TqvHeaderFieldList& AList) {
  TqvHttpEntityHeader::ParseFields(AList);
  SetAge(AList.GetFieldValue("Age"));
  SetAcceptRanges(AList.GetFieldValue("Accept-Ranges"));
  SetRetryAfter(AList.GetFieldValue("Retry-After"));
  SetAllow(AList.GetFieldValue("Allow"));
  SetContentRange(AList.GetFieldValue("Content-Range"));
  SetETag(AList.GetFieldValue("ETag"));
  SetServer(AList.GetFieldValue("Server"));
  SetLocation(AList.GetFieldValue("Location"));
  SetContentDisposition(AList.GetFieldValue("Content-Disposition"));
  FAuthenticate->BeginUpdate();
  FProxyAuthenticate->BeginUpdate();
  FAuthenticate->Clear();
  FProxyAuthenticate->Clear();
  for (int i = 0; i < AList.FieldCount(); ++i) {
    const std::string& n = AList.FieldList()[static_cast<size_t>(i)].Name;
    if (n == "www-authenticate") FAuthenticate->Add(AList.GetFieldValue(i));
    else if (n == "proxy-authenticate") FProxyAuthenticate->Add(AList.GetFieldValue(i));
  }
  FProxyAuthenticate->EndUpdate();
  FAuthenticate->EndUpdate();
}

void TqvHttpResponseHeader::WriteFields(TqvHeaderFieldList& AList) {
  AList.AddField("Allow", FAllow);
  AList.AddField("Accept-Ranges", FAcceptRanges);
  AList.AddField("Age", FAge);
  AList.AddField("Content-Range", FContentRange);
  AList.AddField("Content-Disposition", FContentDisposition);
  AList.AddField("ETag", FETag);
  AList.AddField("Location", FLocation);
  AList.AddField("Retry-After", FRetryAfter);
  AList.AddField("Server", FServer);
  for (const auto& v : *FAuthenticate)
    if (!v.empty()) AList.AddField("WWW-Authenticate", v);
  for (const auto& v : *FProxyAuthenticate)
    if (!v.empty()) AList.AddField("Proxy-Authenticate", v);
  TqvHttpEntityHeader::WriteFields(AList);
}

}  // namespace qv
