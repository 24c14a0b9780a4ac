// The CONNECT reply reader on any bytes a proxy may send, arriving in any pieces: the reader
// never takes a byte after the final header (the tunnel's first bytes stay unread), however
// the bytes arrive it finds the same header and status, interim replies are dropped, and the
// cap holds for them all.

#include <algorithm>
#include <string>

#include "http/qvHttpUtils.h"
#include "qvFuzz.h"

namespace {

// Feeds AData as a connection would: a piece arrives (its size from the cuts), the reader takes
// one byte, then looks at what has arrived and takes what it says is header.
qv::TqvConnectReplyScanner Feed(const uint8_t* AData, size_t ASize, uint8_t ASeed, int64_t ACap, bool ALook) {
  qv::TqvConnectReplyScanner s(qv::hvHttp1_1, ACap);
  size_t arrived = 0, taken = 0;
  for (size_t piece : qvfuzz::Pieces(ASize, ASeed)) {
    arrived += piece;
    while (taken < arrived && s.State() == qv::TqvConnectReplyScanner::rsMore) {
      size_t take = 1;
      if (ALook && taken + 1 < arrived) {
        s.Take(AData + taken, 1);
        ++taken;
        if (s.State() != qv::TqvConnectReplyScanner::rsMore) break;
        const int64_t n = s.HeaderBytesIn(AData + taken, arrived - taken);
        QV_FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= arrived - taken);
        take = static_cast<size_t>(std::max<int64_t>(n, 1));
      }
      s.Take(AData + taken, take);
      taken += take;
    }
    if (s.State() != qv::TqvConnectReplyScanner::rsMore) break;
  }
  QV_FUZZ_CHECK_MSG(s.Extra().empty(), "took " + std::to_string(s.Extra().size()) + " bytes past the header");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  qvfuzz::TInput in(AData, ASize);
  const uint8_t seed = in.Byte();
  const int64_t cap = 16 + in.Byte() * 16;  // small caps, so that inputs reach them
  const uint8_t* data = in.RestData();
  const size_t size = in.RestSize();

  const qv::TqvConnectReplyScanner byByte = Feed(data, size, 0, cap, false);
  const qv::TqvConnectReplyScanner looking = Feed(data, size, seed, cap, true);
  QV_FUZZ_CHECK(byByte.State() == looking.State());
  QV_FUZZ_CHECK(byByte.Header() == looking.Header());
  QV_FUZZ_CHECK(byByte.StatusCode() == looking.StatusCode());
  QV_FUZZ_CHECK(byByte.StatusText() == looking.StatusText());
  QV_FUZZ_CHECK(byByte.Dropped() == looking.Dropped());

  const qv::TqvConnectReplyScanner& s = looking;
  QV_FUZZ_CHECK(s.Dropped() + static_cast<int64_t>(s.Header().size()) <= cap + 1 ||
                s.State() == qv::TqvConnectReplyScanner::rsDone);
  if (s.State() == qv::TqvConnectReplyScanner::rsDone) {
    // The header ends with its empty line, and it is the first end in it.
    const qv::TqvByteArray& h = s.Header();
    QV_FUZZ_CHECK(h.size() >= 2 && h.back() == '\n');
    const int code = s.StatusCode();
    QV_FUZZ_CHECK(code >= 0);
    QV_FUZZ_CHECK(code < 100 || code > 199 || code == 101);
    QV_FUZZ_CHECK(s.BadStatusLine() == (code == 0));
    QV_FUZZ_CHECK(s.Dropped() + static_cast<int64_t>(h.size()) <= static_cast<int64_t>(size));
  }
  return 0;
}
