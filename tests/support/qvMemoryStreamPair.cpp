#include "support/qvMemoryStreamPair.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qv::test {

namespace {

int Fail(int ACode) {
  WSASetLastError(ACode);
  return SOCKET_ERROR;
}

}  // namespace

TqvMemoryStreamPair::TqvMemoryStreamPair() {
  FClient.FPeer = &FServer;
  FServer.FPeer = &FClient;
}

size_t TqvMemoryEnd::Waiting() const {
  size_t n = 0;
  for (const auto& d : FIncoming) n += d.size();
  return n - FFrontRead;
}

std::string TqvMemoryEnd::Unread() const {
  std::string r;
  for (const auto& d : FIncoming) r += d;
  return r.substr(FFrontRead);
}

int TqvMemoryEnd::Receive(void* ABuffer, int ASize) {
  ++FReads;
  if (FFailReadAt > 0 && FReads >= FFailReadAt) {
    ++FEvents;
    return Fail(FFailReadCode);
  }
  if (FLoseAfter == 0) {
    ++FEvents;
    return FLoseCode == 0 ? 0 : Fail(FLoseCode);
  }
  if (Waiting() == 0) {
    if (!FPeerClosed) return Fail(WSAEWOULDBLOCK);
    ++FEvents;
    return 0;
  }
  if (ASize <= 0) return 0;
  size_t want = static_cast<size_t>(ASize);
  if (FReadLimit > 0) want = std::min(want, FReadLimit);
  if (FLoseAfter > 0) want = std::min(want, static_cast<size_t>(FLoseAfter));
  auto* out = static_cast<char*>(ABuffer);
  size_t done = 0;
  while (done < want && !FIncoming.empty()) {
    const std::string& front = FIncoming.front();
    size_t take = std::min(want - done, front.size() - FFrontRead);
    // A cut delivery ends the read at its cut point and at its end.
    if (FCut > 0 && FFrontRead < FCut && FCut < front.size()) take = std::min(take, FCut - FFrontRead);
    std::memcpy(out + done, front.data() + FFrontRead, take);
    done += take;
    FFrontRead += take;
    if (FFrontRead == front.size()) {
      FIncoming.pop_front();
      FFrontRead = 0;
    }
    if (FCut > 0) break;
  }
  FReceived.append(out, done);
  if (FLoseAfter > 0) FLoseAfter -= static_cast<int64_t>(done);
  ++FEvents;
  return static_cast<int>(done);
}

int TqvMemoryEnd::Send(const void* ABuffer, int ALength) {
  ++FWrites;
  if (FFailWriteAt > 0 && FWrites >= FFailWriteAt) {
    ++FEvents;
    return Fail(FFailWriteCode);
  }
  if (FPeer->FPeerClosed) {
    ++FEvents;
    return Fail(WSAESHUTDOWN);
  }
  if (ALength <= 0) return 0;
  size_t n = static_cast<size_t>(ALength);
  if (FPeer->FCapacity > 0) {
    size_t waiting = FPeer->Waiting();
    if (waiting >= FPeer->FCapacity) return Fail(WSAEWOULDBLOCK);
    n = std::min(n, FPeer->FCapacity - waiting);
  }
  std::string d(static_cast<const char*>(ABuffer), n);
  FPeer->FIncoming.push_back(d);
  FSent.push_back(std::move(d));
  FBytesWritten += static_cast<int64_t>(n);
  ++FEvents;
  return static_cast<int>(n);
}

void TqvMemoryEnd::Close() { FPeer->FPeerClosed = true; }

void TqvMemoryEnd::FailRead(int ANth, int ACode) {
  FFailReadAt = ANth;
  FFailReadCode = ACode;
}

void TqvMemoryEnd::FailWrite(int ANth, int ACode) {
  FFailWriteAt = ANth;
  FFailWriteCode = ACode;
}

void TqvMemoryEnd::LoseAfter(int64_t ABytes, int ACode) {
  FLoseAfter = ABytes;
  FLoseCode = ACode;
}

void TqvMemoryEnd::CutDeliveries(size_t AOffset) { FCut = AOffset; }

void TqvMemoryEnd::SetReadLimit(size_t ABytes) { FReadLimit = ABytes; }

void TqvMemoryEnd::SetCapacity(size_t ABytes) { FCapacity = ABytes; }

namespace {

TqvMemoryEnd& EndOf(TqvNetworkStream* AStream) {
  auto* access = dynamic_cast<TqvMemoryEndAccess*>(AStream);
  if (!access) throw std::invalid_argument("the stream of a memory connection must be a TqvMemoryNetworkStream");
  return access->End();
}

}  // namespace

TqvMemoryConnection::TqvMemoryConnection(std::unique_ptr<TqvNetworkStream> AStream) : FEnd(EndOf(AStream.get())) {
  SetNetworkStream(std::move(AStream));
  SetActive(true);
}

TqvMemoryConnection::~TqvMemoryConnection() { DestroyConnection(); }

void TqvMemoryConnection::DoReady() {
  ++FReady;
  TqvConnection::DoReady();
}

void TqvMemoryConnection::CheckLost() {
  if (Active() && NetworkStream()->ConnectionLost()) CloseSocket();
}

bool TqvMemoryConnection::RunActions(TqvStream* ADestination) {
  bool moved = false;
  TqvNetworkStream* s = NetworkStream();
  for (;;) {
    if (!Active()) {
      s->ClearPendingAction();
      return moved;
    }
    TqvPendingAction action = s->PendingAction();
    if (action == paNone) return moved;
    const int64_t before = FEnd.Events();
    if (action == paRead)
      s->Read(ADestination);
    else
      s->Write(nullptr);
    CheckLost();
    if (FEnd.Events() == before && s->PendingAction() == action) return moved;
    moved = true;
  }
}

bool TqvMemoryConnection::ReadData(TqvStream* ADestination) {
  TqvNetworkStream* s = NetworkStream();
  if (!Active()) return true;
  s->Read(ADestination);
  CheckLost();
  RunActions(ADestination);
  return s->PendingAction() == paNone;
}

bool TqvMemoryConnection::WriteData(TqvStream* ASource) {
  TqvNetworkStream* s = NetworkStream();
  if (!Active()) RaiseSocketError(WSAENOTSOCK);
  bool all = s->Write(ASource);
  CheckLost();
  RunActions(nullptr);
  return all && s->PendingAction() == paNone;
}

void Pump(TqvMemoryConnection& AConnectionA, TqvMemoryConnection& AConnectionB, TqvStream* ADestinationA,
          TqvStream* ADestinationB) {
  // Every round moves at least one byte or reports an end, so a finite exchange ends; the bound
  // only turns a stream that keeps asking without progress into a failure instead of a hang.
  for (int round = 0; round < 1000000; ++round) {
    bool a = AConnectionA.RunActions(ADestinationA);
    bool b = AConnectionB.RunActions(ADestinationB);
    if (!a && !b) return;
  }
  throw std::runtime_error("the memory exchange does not come to rest");
}

}  // namespace qv::test
