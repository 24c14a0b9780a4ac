/* A command-line face of libopendkim for the DKIM integration tests.
 *
 *   opendkim_peer sign KEYFILE SELECTOR DOMAIN HDRCANON BODYCANON ALG < message
 *       prints the DKIM-Signature field libopendkim makes (one line per folded line);
 *       ALG: rsa-sha1, rsa-sha256, ed25519-sha256; canon: simple, relaxed.
 *   opendkim_peer verify KEYS < message
 *       KEYS is a text file of "selector._domainkey.domain record" lines (no DNS involved);
 *       prints "d=DOMAIN s=SELECTOR pass" or "... fail ERROR" per signature, exit 0 when every
 *       signature passed and there was one at least.
 * The message is read as it is (CR LF line ends expected; bare LF is fixed up).
 */
// The library header is C: its _Bool is C++'s bool.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool
#include <cstdio>
#include <cstdlib>
#include <cstring>

static unsigned char* read_all(FILE* f, size_t* len) {
  size_t cap = 1 << 16, n = 0;
  unsigned char* buf = static_cast<unsigned char*>(malloc(cap));
  size_t r;
  while ((r = fread(buf + n, 1, cap - n, f)) > 0) {
    n += r;
    if (n == cap) buf = static_cast<unsigned char*>(realloc(buf, cap *= 2));
  }
  *len = n;
  return buf;
}

static int canon(const char* name) { return strcmp(name, "relaxed") == 0 ? DKIM_CANON_RELAXED : DKIM_CANON_SIMPLE; }

static int alg(const char* name) {
  if (strcmp(name, "rsa-sha1") == 0) return DKIM_SIGN_RSASHA1;
  if (strcmp(name, "ed25519-sha256") == 0) return DKIM_SIGN_ED25519SHA256;
  return DKIM_SIGN_RSASHA256;
}

static DKIM_LIB* library(const char* keys) {
  DKIM_LIB* lib = dkim_init(NULL, NULL);
  unsigned int flags = DKIM_LIBFLAGS_FIXCRLF;
  dkim_options(lib, DKIM_OP_SETOPT, DKIM_OPTS_FLAGS, &flags, sizeof flags);
  if (keys) {
    dkim_query_t q = DKIM_QUERY_FILE;
    dkim_options(lib, DKIM_OP_SETOPT, DKIM_OPTS_QUERYMETHOD, &q, sizeof q);
    dkim_options(lib, DKIM_OP_SETOPT, DKIM_OPTS_QUERYINFO, const_cast<char*>(keys), strlen(keys));
  }
  return lib;
}

int main(int argc, char** argv) {
  if (argc >= 8 && strcmp(argv[1], "sign") == 0) {
    size_t keylen, len;
    FILE* kf = fopen(argv[2], "rb");
    if (!kf) return 2;
    unsigned char* key = read_all(kf, &keylen);
    fclose(kf);
    key = static_cast<unsigned char*>(realloc(key, keylen + 1));
    key[keylen] = 0;
    unsigned char* msg = read_all(stdin, &len);
    DKIM_LIB* lib = library(NULL);
    DKIM_STAT st;
    DKIM* d = dkim_sign(lib, (const unsigned char*)"job", NULL, key, (const unsigned char*)argv[3],
                        (const unsigned char*)argv[4], canon(argv[5]), canon(argv[6]), alg(argv[7]), -1, &st);
    if (!d || st != DKIM_STAT_OK) {
      fprintf(stderr, "dkim_sign: %d\n", st);
      return 2;
    }
    if (dkim_chunk(d, msg, len) != DKIM_STAT_OK || dkim_chunk(d, NULL, 0) != DKIM_STAT_OK ||
        dkim_eom(d, NULL) != DKIM_STAT_OK) {
      fprintf(stderr, "signing failed: %s\n", dkim_geterror(d));
      return 2;
    }
    unsigned char hdr[8192];
    if (dkim_getsighdr(d, hdr, sizeof hdr, strlen(DKIM_SIGNHEADER) + 2) != DKIM_STAT_OK) return 2;
    printf("%s: %s\n", DKIM_SIGNHEADER, (char*)hdr);
    dkim_free(d);
    dkim_close(lib);
    free(msg);
    free(key);
    return 0;
  }
  if (argc >= 3 && strcmp(argv[1], "verify") == 0) {
    size_t len;
    unsigned char* msg = read_all(stdin, &len);
    DKIM_LIB* lib = library(argv[2]);
    DKIM_STAT st;
    DKIM* d = dkim_verify(lib, (const unsigned char*)"job", NULL, &st);
    dkim_chunk(d, msg, len);
    dkim_chunk(d, NULL, 0);
    st = dkim_eom(d, NULL);
    DKIM_SIGINFO** sigs = NULL;
    int n = 0, passed = 0;
    if (dkim_getsiglist(d, &sigs, &n) != DKIM_STAT_OK) n = 0;
    for (int i = 0; i < n; ++i) {
      int ok = DKIM_SIG_CHECK(sigs[i]);
      passed += ok;
      printf("d=%s s=%s %s", dkim_sig_getdomain(sigs[i]), dkim_sig_getselector(sigs[i]), ok ? "pass" : "fail");
      if (!ok) printf(" %s bh=%d", dkim_sig_geterrorstr(dkim_sig_geterror(sigs[i])), dkim_sig_getbh(sigs[i]));
      printf("\n");
    }
    printf("status %d\n", st);
    dkim_free(d);
    dkim_close(lib);
    free(msg);
    return n > 0 && passed == n ? 0 : 1;
  }
  fprintf(stderr, "usage: opendkim_peer sign KEY SELECTOR DOMAIN HDRCANON BODYCANON ALG | verify KEYS\n");
  return 2;
}
