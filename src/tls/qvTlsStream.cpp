#include "tls/qvTlsStream.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "platform/qvSysUtils.h"
#include "tls/qvTlsErrors.h"

namespace qv {

namespace {

// Appends all of AFrom to ATo (whose position, the next byte to send, stays) and empties AFrom.
void MoveAll(TqvMemoryStream& AFrom, TqvMemoryStream& ATo) {
  if (AFrom.Size() > 0) {
    int64_t pos = ATo.Position();
    ATo.Seek(0, soEnd);
    ATo.WriteBuffer(AFrom.Memory(), AFrom.Size());
    ATo.SetPosition(pos);
  }
  AFrom.Clear();
}

}  // namespace

TqvTlsNetworkStream::TqvTlsNetworkStream() = default;

TqvTlsNetworkStream::~TqvTlsNetworkStream() { FreeSession(); }

TqvTlsSspi* TqvTlsNetworkStream::TlsSession() {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  return FTlsSession.get();
}

std::string TqvTlsNetworkStream::ChannelBinding(const std::string& AType) {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  return FTlsSession ? FTlsSession->ChannelBinding(AType) : std::string();
}

void TqvTlsNetworkStream::FreeSession() {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  FTlsSession.reset();
  FPeerChecked = false;
}

void TqvTlsNetworkStream::InstallSession(std::unique_ptr<TqvTlsSspi> ASession, bool AClient) {
  ASession->SetSettings(FSettings);
  {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    FreeSession();
    FTlsSession = std::move(ASession);
  }
  FTokenBuffer.Clear();
  FOutgoingData.Clear();
  // The client speaks first (its next write runs the first step); the server waits.
  FLastResult = AClient ? trNone : trAwaitToken;
  FHandshakePending = AClient;
  RequestAction(AClient ? paWrite : paRead);
}

void TqvTlsNetworkStream::StartClientSession() {
  auto s = std::make_unique<TqvTlsClientSspi>();
  s->SetTargetName(FTargetName);
  InstallSession(std::move(s), true);
}

void TqvTlsNetworkStream::StartServerSession() {
  auto s = std::make_unique<TqvTlsServerSspi>();
  s->SetRequestClientCertificate(FRequestClientCertificate);
  InstallSession(std::move(s), false);
}

void TqvTlsNetworkStream::StreamReady() {
  // The connection learns that the stream is ready when the handshake completes.
}

bool TqvTlsNetworkStream::Write(TqvStream* ASource) {
  ClearPendingAction();
  if (FHandshakePending) {
    FHandshakePending = false;
    RunHandshake(nullptr);
    if (FLastResult != trOk) {
      RequestAction(paRead);
      StartReplyClock();  // the peer's flight has the time-out as a whole
    }
    return true;
  }
  if (!ASource) {
    bool sent = SendRecords(nullptr, 0);
    if (!sent) {
      RequestAction(paWrite);
    } else if (FLastResult != trOk && FLastResult != trClosed && FTlsSession && !FTlsSession->HandshakeComplete()) {
      RequestAction(paRead);  // our flight is out: the peer's answer comes next
      StartReplyClock();
    }
    return sent;
  }
  // A chunk counts, and the source moves past it, only once all its records are out.
  auto settle = [&] {
    if (FLastChunk > 0 && FOutgoingData.Size() == 0) {
      TqvNetworkStream::CountBytes(FLastChunk);
      ASource->Seek(FLastChunk, soCurrent);
      FLastChunk = 0;
    }
  };
  bool sent = true;
  settle();
  while (sent && ASource->Position() < ASource->Size()) {
    if (FOutgoingData.Size() > 0) {
      sent = SendRecords(nullptr, 0);
    } else {
      int batch = OwnerConnection() ? OwnerConnection()->BatchSize() : 8192;
      if (batch < 1) RaiseSocketError(-4);
      FLastChunk = std::min<int64_t>(ASource->Size() - ASource->Position(), batch);
      sent = SendRecords(ASource, FLastChunk);
    }
    settle();
  }
  return sent;
}

bool TqvTlsNetworkStream::SendRecords(TqvStream* ASource, int64_t ACount) {
  if (FOutgoingData.Size() == 0) {
    if (FLastResult == trSendToken || FLastResult == trSendClose) {
      MoveAll(FTokenBuffer, FOutgoingData);
    } else if (FTlsSession && FTlsSession->HandshakeComplete()) {
      TqvMemoryStream records;
      FTlsSession->Encrypt(ACount > 0 ? ASource : nullptr, records, ACount);
      MoveAll(records, FOutgoingData);
    }
    FOutgoingData.SetPosition(0);
  }
  if (FOutgoingData.Size() == 0) return true;
  bool all = TqvNetworkStream::Write(&FOutgoingData);
  if (all) FOutgoingData.Clear();
  return all;
}

void TqvTlsNetworkStream::SendAlertQuietly() {
  try {
    TqvMemoryStream alert;
    MoveAll(FTokenBuffer, alert);
    if (FTlsSession) FTlsSession->TakePendingOutput(alert);
    if (alert.Size() > 0) {
      MoveAll(alert, FOutgoingData);
      TqvNetworkStream::Write(&FOutgoingData);
    }
  } catch (const EqvSocketError&) {
  }
  FOutgoingData.Clear();
}

bool TqvTlsNetworkStream::Read(TqvStream* ADestination) {
  int64_t start = ADestination ? ADestination->Position() : 0;
  ClearPendingAction();
  struct TCount {
    TqvTlsNetworkStream* S;
    TqvStream* D;
    int64_t Start;
    ~TCount() {
      if (D) {
        int64_t added = D->Position() - Start;
        if (added > 0) S->TqvNetworkStream::CountBytes(added);
      }
    }
  } count{this, ADestination, start};
  // A byte limit holds for what is delivered too (a reader that must not take one byte too
  // many, such as a proxy reply's reader): the rest waits for the next read.
  int64_t room = -1;
  TqvConnection* c = OwnerConnection();
  if (ADestination && c && c->ByteLimit() >= 0) room = std::max<int64_t>(0, c->ByteLimit() - BytesDone());
  if (FDecryptedData.Size() > 0 && ADestination) {
    DeliverDecrypted(ADestination, room);
  } else {
    TqvStream* target = ADestination && room < 0 ? ADestination : &FDecryptedData;
    if (target == &FDecryptedData) FDecryptedData.Seek(0, soEnd);
    TqvMemoryStream raw;
    TqvNetworkStream::Read(&raw);
    if (raw.Size() > 0) {
      raw.SetPosition(0);
      ProcessIncoming(raw, target);
    }
    if (ADestination && target == &FDecryptedData) DeliverDecrypted(ADestination, room);
  }
  SetReadPending(FDecryptedData.Size() > 0);
  // A reader whose limit is reached reads no more in this operation (its next read goes on).
  const bool limitReached = room >= 0 && ADestination && ADestination->Position() - start >= room;
  if (FLastResult == trRenegotiate)
    RequestAction(paWrite);
  else if (FLastResult > trNone && FLastResult != trClosed && !limitReached)
    RequestAction(paRead);
  else if (FLastResult == trOk && FTlsSession && FTlsSession->HasPendingOutput())
    RequestAction(paWrite);  // an answer the session owes the peer (a key update)
  return true;
}

void TqvTlsNetworkStream::DeliverDecrypted(TqvStream* ADestination, int64_t AMax) {
  const int64_t n = AMax < 0 ? FDecryptedData.Size() : std::min(AMax, FDecryptedData.Size());
  if (n <= 0) return;
  ADestination->WriteBuffer(FDecryptedData.Memory(), n);
  TqvByteArray& b = FDecryptedData.Bytes();
  b.erase(b.begin(), b.begin() + n);
  FDecryptedData.Seek(0, soEnd);
}

bool TqvTlsNetworkStream::CarrierHasData() { return FDecryptedData.Size() > 0; }

int TqvTlsNetworkStream::CarrierReceive(void* ABuffer, int ASize) {
  for (;;) {
    if (FDecryptedData.Size() > 0) {
      const int n = static_cast<int>(std::min<int64_t>(ASize, FDecryptedData.Size()));
      std::memcpy(ABuffer, FDecryptedData.Memory(), static_cast<size_t>(n));
      TqvByteArray& b = FDecryptedData.Bytes();
      b.erase(b.begin(), b.begin() + n);
      FDecryptedData.Seek(0, soEnd);
      return n;
    }
    if (FLastResult == trClosed) return 0;  // the proxy ended its session
    uint8_t raw[17 * 1024];
    const int r = ThrottledRecv(raw, sizeof raw, 0);
    if (r == SOCKET_ERROR || r == 0) return r;
    TqvMemoryStream m;
    m.WriteBuffer(raw, r);
    m.SetPosition(0);
    FDecryptedData.Seek(0, soEnd);
    ProcessIncoming(m, &FDecryptedData);
    if (FTlsSession && FTlsSession->HasPendingOutput()) {
      // An answer the session owes the proxy (a key update) goes out with the next send.
      TqvMemoryStream owed;
      FTlsSession->TakePendingOutput(owed);
      FCarriedOut.insert(FCarriedOut.end(), owed.Bytes().begin(), owed.Bytes().end());
      if (SendCarried() < 0) return SOCKET_ERROR;
    }
  }
}

int TqvTlsNetworkStream::SendCarried() {
  while (FCarriedSent < FCarriedOut.size()) {
    const int r = ThrottledSend(FCarriedOut.data() + FCarriedSent,
                                static_cast<int>(std::min<size_t>(FCarriedOut.size() - FCarriedSent, 65536)), 0);
    if (r == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    FCarriedSent += static_cast<size_t>(r);
  }
  FCarriedOut.clear();
  FCarriedSent = 0;
  return 1;
}

int TqvTlsNetworkStream::CarrierSend(const void* ABuffer, int ALength) {
  int sent = SendCarried();
  if (sent < 0) return SOCKET_ERROR;
  if (sent == 0) {
    WSASetLastError(WSAEWOULDBLOCK);
    return SOCKET_ERROR;
  }
  if (!FTlsSession || !FTlsSession->HandshakeComplete() || FLastResult == trClosed) {
    WSASetLastError(WSAENOTCONN);
    return SOCKET_ERROR;
  }
  TqvMemoryStream source;
  source.WriteBuffer(ABuffer, ALength);
  source.SetPosition(0);
  TqvMemoryStream records;
  FTlsSession->Encrypt(&source, records, ALength);
  FCarriedOut.assign(records.Bytes().begin(), records.Bytes().end());
  FCarriedSent = 0;
  // The stream above counts the bytes as sent once this returns: the records leave now, not
  // with some later call that may never come.
  auto* sync = dynamic_cast<TqvSyncConnection*>(OwnerConnection());
  const int timeOut = sync ? sync->TimeOut() : 60000;
  const uint64_t start = GetTickCount64();
  while ((sent = SendCarried()) == 0) {
    const int64_t left = static_cast<int64_t>(timeOut) - static_cast<int64_t>(GetTickCount64() - start);
    if (left <= 0) RaiseSocketError(qvErrTimeout);
    pollfd p{SocketHandle(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
  }
  return sent < 0 ? SOCKET_ERROR : ALength;
}

void TqvTlsNetworkStream::ProcessIncoming(TqvMemoryStream& ABytes, TqvStream* ADestination) {
  if (!ADestination) ADestination = &FDecryptedData;
  switch (FLastResult) {
    case trOk:
    case trAwaitToken:
      FTokenBuffer.Clear();
      FTokenBuffer.WriteBuffer(ABytes.Memory(), ABytes.Size());
      FTokenBuffer.SetPosition(0);
      if (FLastResult == trAwaitToken) {
        RunHandshake(ADestination);
        return;
      }
      break;
    case trNeedMoreData:
    case trIncomplete: {
      int64_t pos = FTokenBuffer.Position();
      FTokenBuffer.Seek(0, soEnd);
      FTokenBuffer.WriteBuffer(ABytes.Memory(), ABytes.Size());
      FTokenBuffer.SetPosition(pos);
      if (FLastResult == trNeedMoreData) {
        RunHandshake(ADestination);
        return;
      }
      break;
    }
    case trClosed:
      return;  // nothing is expected after the peer's close_notify
    default:
      break;
  }
  if (!FTlsSession) RaiseSocketError(-6);
  try {
    FLastResult = FTlsSession->Decrypt(FTokenBuffer, *ADestination, FTokenBuffer);
  } catch (const EqvSSPIError&) {
    FTokenBuffer.Clear();
    SendAlertQuietly();
    FLastResult = trClosed;
    SetConnectionLost(true);
    throw;
  }
  switch (FLastResult) {
    case trOk:
      FTokenBuffer.Clear();
      break;
    case trRenegotiate:
      FTokenBuffer.Clear();
      FHandshakePending = true;
      break;
    case trIncompleteRest:
      FLastResult = trIncomplete;
      break;
    default:
      break;
  }
  if (FLastResult == trClosed) SetConnectionLost(true);
}

void TqvTlsNetworkStream::RunHandshake(TqvStream* ADestination) {
  if (!FTlsSession) RaiseSocketError(-6);
  TqvCertificateList list(false);
  if (dynamic_cast<TqvTlsServerSspi*>(FTlsSession.get()))
    for (int i = 0; i < FServerCertificates.Count(); ++i) list.Add(FServerCertificates.Items(i));
  FRecordOverhead = 0;
  bool completed = false;
  try {
    try {
      FLastResult = FTlsSession->Handshake(FTokenBuffer, list, false);
      if (FLastResult == trNeedCertificate) {
        TqvCertificate* cert = nullptr;
        bool handled = false;
        if (FGetCertificateHandler) FGetCertificateHandler(this, cert, &list, handled);
        if (cert) list.Add(cert);
        FLastResult = FTlsSession->Handshake(FTokenBuffer, list, true);
      }
    } catch (const EqvSSPIError&) {
      // Tell the peer why (the alert the failed step left), then report the failure itself.
      SendAlertQuietly();
      FLastResult = trClosed;
      throw;
    }
    if (FLastResult == trNeedCertificate) RaiseSocketError("Error querying local certificate", -9);
    if (FLastResult == trOk || FLastResult == trOkWithExtra) {
      CheckPeer();
      // What the completing step still has for the peer (our Finished, the server's last
      // flight) goes out before anything else.
      TqvMemoryStream& last = FTlsSession->FinalToken();
      if (last.Size() > 0) {
        MoveAll(last, FOutgoingData);
        if (!SendRecords(nullptr, 0)) RequestAction(paWrite);
      }
      completed = true;
    }
    switch (FLastResult) {
      case trSendToken:
        if (!SendRecords(nullptr, 0)) RequestAction(paWrite);
        FLastResult = trAwaitToken;
        StartReplyClock();  // a new flight of the peer's comes next
        break;
      case trOkWithExtra:
        ProcessIncoming(FTokenBuffer, ADestination);
        if (FLastResult != trIncomplete && FLastResult != trClosed) FLastResult = trOk;
        break;
      default:
        break;
    }
  } catch (...) {
    if (FLastResult != trOk && FLastResult != trNeedMoreData) FTokenBuffer.Clear();
    throw;
  }
  if (FLastResult != trOk && FLastResult != trNeedMoreData && FLastResult != trIncomplete) FTokenBuffer.Clear();
  if (completed) {
    StopReplyClock();
    TqvNetworkStream::StreamReady();
  }
}

void TqvTlsNetworkStream::CheckPeer() {
  if (FPeerChecked) return;
  FPeerChecked = FTlsSession->PeerVerified();
  int32_t status = FTlsSession->LastStatus();
  std::string text = TlsStatusText(status);
  if (FVerifyPeerHandler) FVerifyPeerHandler(this, FTlsSession->PeerCertificate(), text, status, FPeerChecked);
  if (!FPeerChecked) RaiseSocketError(text, status);
}

void TqvTlsNetworkStream::CloseStream(bool ANotifyPeer) {
  TqvNetworkStream::CloseStream(ANotifyPeer);
  FLastResult = trOk;
  FTokenBuffer.Clear();
  if (FTlsSession) {
    try {
      FLastResult = FTlsSession->Shutdown(FTokenBuffer);
    } catch (const EqvSSPIError&) {
    }
  }
  if (ANotifyPeer && FLastResult == trSendClose) {
    try {
      FOutgoingData.Clear();  // records that could not go out no longer matter
      if (!SendRecords(nullptr, 0)) RequestAction(paWrite);
    } catch (const EqvSocketError&) {
    }
  }
  FHandshakePending = false;
  FLastResult = trOk;
}

int TqvTlsNetworkStream::RecordOverhead() {
  if (FRecordOverhead == 0 && FLastResult == trOk && FTlsSession && FTlsSession->HandshakeComplete()) {
    try {
      auto z = FTlsSession->GetStreamSizes();
      FRecordOverhead = static_cast<int>(z.Header + z.Trailer);
    } catch (const EqvSSPIError&) {
      FRecordOverhead = 0;
    }
  }
  return FRecordOverhead;
}

int TqvTlsNetworkStream::ReadChunkSize() { return TqvNetworkStream::ReadChunkSize() + RecordOverhead(); }

int TqvTlsNetworkStream::WriteChunkSize() { return TqvNetworkStream::WriteChunkSize() + RecordOverhead(); }

void TqvTlsNetworkStream::CountBytes(int64_t ACount) { FRawBytes += ACount; }

void TqvTlsNetworkStream::ResetCounter() {
  TqvNetworkStream::ResetCounter();
  FRawBytes = 0;
}

bool TqvTlsNetworkStream::LimitReached() {
  if (TqvNetworkStream::LimitReached()) return true;
  TqvConnection* c = OwnerConnection();
  return c && c->ByteLimit() >= 0 && FRawBytes >= c->ByteLimit();
}

void TqvTlsNetworkStream::TakeOver(TqvNetworkStream* APrevious) {
  TqvNetworkStream::TakeOver(APrevious);
  if (auto* t = dynamic_cast<TqvTlsNetworkStream*>(APrevious)) {
    FTargetName = t->FTargetName;
    FSettings = t->FSettings;
    FRequestClientCertificate = t->FRequestClientCertificate;
  }
}

// Settings: stored, and passed on to the current session.
void TqvTlsNetworkStream::SetSettings(const TqvTlsSettings& AValue) {
  FSettings = AValue;
  std::lock_guard<std::recursive_mutex> lock(FLock);
  if (FTlsSession) FTlsSession->SetSettings(FSettings);
}

void TqvTlsNetworkStream::SetTargetName(const std::string& AValue) {
  FTargetName = AValue;
  std::lock_guard<std::recursive_mutex> lock(FLock);
  if (auto* c = dynamic_cast<TqvTlsClientSspi*>(FTlsSession.get())) c->SetTargetName(AValue);
}

void TqvTlsNetworkStream::SetRequestClientCertificate(bool AValue) {
  FRequestClientCertificate = AValue;
  std::lock_guard<std::recursive_mutex> lock(FLock);
  if (auto* s = dynamic_cast<TqvTlsServerSspi*>(FTlsSession.get())) s->SetRequestClientCertificate(AValue);
}

}  // namespace qv
