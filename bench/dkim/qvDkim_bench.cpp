// DKIM signing, verifying and body canonicalization with hashing, ours against libopendkim
// (linked here) and dkimpy (timed by its own script in the same run), on 10 KiB and 1 MiB
// messages with an RSA-2048 key, relaxed/relaxed. The OpenSSL RSA-2048 sign of a short input is
// the floor of any signing. Bytes/s are message bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

// The library header is C: its _Bool is C++'s bool.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool

#include "crypto/qvCryptSignature.h"
#include "dkim/qvDkim.h"
#include "dkim/qvDkimCanonicalizer.h"
#include "security/qvCryptHash.h"

using namespace qv;

namespace {

const std::string KeyFile = std::string(QV_SOURCE_DIR) + "/tests/data/dkim/rsa2048.pem";

std::string ReadFile(const std::string& APath) {
  std::ifstream f(APath, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A plain-text letter of about ASize bytes: lines of words, some with runs of blanks and
// blanks at their ends, some empty.
std::string Letter(size_t ASize) {
  static const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "mail", "proxy",
                                "tunnel", "header", "signature", "domain"};
  std::mt19937 rng(7);
  std::string r =
      "Date: Sat, 26 Dec 2026 04:00:00 +0000\r\nFrom: Joe <joe@bench.test>\r\nTo: Suzie <suzie@example.net>\r\n"
      "Subject: A letter to sign\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"us-ascii\"\r\n\r\n";
  const size_t start = r.size();
  while (r.size() - start < ASize) {
    std::string line;
    while (line.size() < 64) line += std::string(words[rng() % 14]) + (rng() % 9 == 0 ? "   " : " ");
    if (rng() % 11 == 0) line.clear();
    r += line + "\r\n";
  }
  return r;
}

const std::string& Message(int64_t ASize) {
  static std::map<int64_t, std::string> cache;
  auto& m = cache[ASize];
  if (m.empty()) m = Letter(static_cast<size_t>(ASize));
  return m;
}

TqvStringList Lines(const std::string& AText) {
  TqvStringList l;
  l.SetText(AText);
  return l;
}

TqvDkim& Signer() {
  static TqvDkim* d = [] {
    auto* dkim = new TqvDkim();
    dkim->SetDomain("bench.test");
    dkim->SetSelector("bench");
    dkim->SetCanonicalization("relaxed/relaxed");
    dkim->SignedHeaderFields().Clear();
    for (const char* n : {"From", "To", "Subject", "Date"}) dkim->SignedHeaderFields().Add(n);
    dkim->Key().ImportPrivateKeyPem(ReadFile(KeyFile));
    static const TqvByteArray pub = dkim->Key().ExportPublicKeyInfo();
    dkim->SetOnGetPublicKey([](TqvObject*, TqvDkimSignature*, TqvByteArray& AKey) { AKey = pub; });
    return dkim;
  }();
  return *d;
}

std::string PublicRecord() {
  TqvDkim& d = Signer();
  return d.BuildKeyRecord();
}

void Bytes(benchmark::State& AState, size_t ASize) {
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations()) * static_cast<int64_t>(ASize));
}

// ---- canonicalization and body hash -----------------------------------------------------------

void BM_BodyHash_Ours(benchmark::State& AState) {
  TqvStringList lines = Lines(Message(AState.range(0)));
  TqvDkimRelaxedCanonicalizer c;
  TqvSha256 hash;
  TqvByteArray digest;
  for (auto _ : AState) {
    hash.Init();
    c.CanonicalizeBodyTo(lines, [&](const TqvByteArray& ABuffer, size_t ACount) {
      hash.Update(ABuffer, 0, static_cast<int>(ACount));
    });
    hash.Done(digest);
    benchmark::DoNotOptimize(digest.data());
  }
  Bytes(AState, Message(AState.range(0)).size());
}

// The two halves of the body hash: the canonical form alone, and SHA-256 alone (OpenSSL).
void BM_Canonicalize_Ours(benchmark::State& AState) {
  TqvStringList lines = Lines(Message(AState.range(0)));
  TqvDkimRelaxedCanonicalizer c;
  size_t total = 0;
  for (auto _ : AState) {
    c.CanonicalizeBodyTo(lines, [&](const TqvByteArray&, size_t ACount) { total += ACount; });
    benchmark::DoNotOptimize(total);
  }
  Bytes(AState, Message(AState.range(0)).size());
}

void BM_Sha256_OpenSsl(benchmark::State& AState) {
  const std::string& text = Message(AState.range(0));
  unsigned char md[32];
  unsigned int len = 0;
  for (auto _ : AState) {
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md[0]);
  }
  Bytes(AState, text.size());
}

void BM_BodyHash_OursFromText(benchmark::State& AState) {
  const std::string& text = Message(AState.range(0));
  TqvDkimRelaxedCanonicalizer c;
  TqvSha256 hash;
  TqvByteArray digest;
  for (auto _ : AState) {
    TqvStringList lines = Lines(text);
    hash.Init();
    c.CanonicalizeBodyTo(lines, [&](const TqvByteArray& ABuffer, size_t ACount) {
      hash.Update(ABuffer, 0, static_cast<int>(ACount));
    });
    hash.Done(digest);
    benchmark::DoNotOptimize(digest.data());
  }
  Bytes(AState, text.size());
}

// ---- signing ---------------------------------------------------------------------------------

void BM_Sign_Ours(benchmark::State& AState) {
  TqvStringList lines = Lines(Message(AState.range(0)));
  for (auto _ : AState) {
    TqvStringList m = lines;
    Signer().Sign(m);
    benchmark::DoNotOptimize(m.Count());
  }
  Bytes(AState, Message(AState.range(0)).size());
}

void BM_Sign_OursFromText(benchmark::State& AState) {
  const std::string& text = Message(AState.range(0));
  for (auto _ : AState) {
    TqvStringList m = Lines(text);
    Signer().Sign(m);
    benchmark::DoNotOptimize(m.Count());
  }
  Bytes(AState, text.size());
}

DKIM_LIB* OpenDkim() {
  static DKIM_LIB* lib = [] {
    DKIM_LIB* l = dkim_init(nullptr, nullptr);
    static const std::string keys = [] {
      std::string path = "/tmp/qv-dkim-bench-keys-" + std::to_string(getpid());
      std::ofstream(path) << "bench._domainkey.bench.test " << PublicRecord() << "\n";
      return path;
    }();
    dkim_query_t q = DKIM_QUERY_FILE;
    dkim_options(l, DKIM_OP_SETOPT, DKIM_OPTS_QUERYMETHOD, &q, sizeof q);
    dkim_options(l, DKIM_OP_SETOPT, DKIM_OPTS_QUERYINFO, const_cast<char*>(keys.c_str()), keys.size());
    return l;
  }();
  return lib;
}

void BM_Sign_LibOpenDkim(benchmark::State& AState) {
  std::string text = Message(AState.range(0));
  static std::string key = ReadFile(KeyFile);
  DKIM_LIB* lib = OpenDkim();
  for (auto _ : AState) {
    DKIM_STAT st;
    DKIM* d = dkim_sign(lib, reinterpret_cast<const unsigned char*>("b"), nullptr, reinterpret_cast<dkim_sigkey_t>(key.data()),
                        reinterpret_cast<const unsigned char*>("bench"), reinterpret_cast<const unsigned char*>("bench.test"),
                        DKIM_CANON_RELAXED, DKIM_CANON_RELAXED, DKIM_SIGN_RSASHA256, -1, &st);
    dkim_chunk(d, reinterpret_cast<unsigned char*>(text.data()), text.size());
    dkim_chunk(d, nullptr, 0);
    if (dkim_eom(d, nullptr) != DKIM_STAT_OK) AState.SkipWithError("libopendkim failed to sign");
    unsigned char hdr[4096];
    dkim_getsighdr(d, hdr, sizeof hdr, 16);
    dkim_free(d);
  }
  Bytes(AState, text.size());
}

// ---- verifying -------------------------------------------------------------------------------

std::string SignedText(int64_t ASize) {
  TqvStringList m = Lines(Message(ASize));
  Signer().Sign(m);
  return m.Text();
}

void BM_Verify_Ours(benchmark::State& AState) {
  const std::string text = SignedText(AState.range(0));
  TqvStringList lines = Lines(text);
  TqvDkim& d = Signer();
  for (auto _ : AState) {
    d.Verify(lines);
    if (d.Signatures().Items(0)->VerifyStatus().Status() != dkim_status::Verified) AState.SkipWithError("no pass");
  }
  Bytes(AState, text.size());
}

void BM_Verify_LibOpenDkim(benchmark::State& AState) {
  std::string text = SignedText(AState.range(0));
  DKIM_LIB* lib = OpenDkim();
  for (auto _ : AState) {
    DKIM_STAT st;
    DKIM* d = dkim_verify(lib, reinterpret_cast<const unsigned char*>("v"), nullptr, &st);
    dkim_chunk(d, reinterpret_cast<unsigned char*>(text.data()), text.size());
    dkim_chunk(d, nullptr, 0);
    if (dkim_eom(d, nullptr) != DKIM_STAT_OK) AState.SkipWithError("libopendkim did not verify");
    dkim_free(d);
  }
  Bytes(AState, text.size());
}

// ---- dkimpy, timed by itself in this run ------------------------------------------------------

void Dkimpy(benchmark::State& AState, const char* AMode) {
  const int64_t size = AState.range(0);
  static std::map<std::pair<std::string, int64_t>, double> perOp;
  auto key = std::make_pair(std::string(AMode), size);
  if (!perOp.count(key)) {
    const std::string file = "/tmp/qv-dkim-bench-msg-" + std::to_string(getpid());
    std::ofstream(file, std::ios::binary) << Message(size);
    const std::string cmd = "/usr/bin/python3 " + std::string(QV_SOURCE_DIR) + "/bench/dkim/dkimpy_timing.py " + AMode +
                            " " + KeyFile + " '" + PublicRecord() + "' " + file + " " + (size > 100000 ? "10" : "200");
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64] = {};
    const bool ok = p && fgets(buf, sizeof buf, p);
    if (p) pclose(p);
    std::remove(file.c_str());
    perOp[key] = ok ? std::atof(buf) : 0;
  }
  if (perOp[key] <= 0) {
    AState.SkipWithError("dkimpy timing failed");
    return;
  }
  for (auto _ : AState) AState.SetIterationTime(perOp[key]);
  Bytes(AState, Message(size).size());
}
void BM_Sign_Dkimpy(benchmark::State& AState) { Dkimpy(AState, "sign"); }
void BM_Verify_Dkimpy(benchmark::State& AState) { Dkimpy(AState, "verify"); }

// ---- the floor: one RSA-2048 signature with OpenSSL ----------------------------------------------

void BM_RsaSign_OpenSsl(benchmark::State& AState) {
  const std::string pem = ReadFile(KeyFile);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  const std::string data(300, 'h');  // about the size of the signed header fields
  unsigned char sig[512];
  for (auto _ : AState) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sizeof sig;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig[0]);
  }
  EVP_PKEY_free(pkey);
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(10 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond); }

}  // namespace

BENCHMARK(BM_BodyHash_Ours)->Apply(Sizes);
BENCHMARK(BM_Canonicalize_Ours)->Apply(Sizes);
BENCHMARK(BM_Sha256_OpenSsl)->Apply(Sizes);
BENCHMARK(BM_BodyHash_OursFromText)->Apply(Sizes);
BENCHMARK(BM_Sign_Ours)->Apply(Sizes);
BENCHMARK(BM_Sign_OursFromText)->Apply(Sizes);
BENCHMARK(BM_Sign_LibOpenDkim)->Apply(Sizes);
BENCHMARK(BM_Sign_Dkimpy)->Apply(Sizes)->UseManualTime();
BENCHMARK(BM_Verify_Ours)->Apply(Sizes);
BENCHMARK(BM_Verify_LibOpenDkim)->Apply(Sizes);
BENCHMARK(BM_Verify_Dkimpy)->Apply(Sizes)->UseManualTime();
BENCHMARK(BM_RsaSign_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
