/*
 * Keeps unsent mail in one SQLite table whose state column steers each message: queued, then
 * sending once Claim has it, then deleted by Delivered, put back by Deferred or set aside by
 * Failed. Several processes may share the file, so a claim is a single conditional UPDATE that
 * records the claimer's pid, and RecoverInterrupted uses that pid to release claims whose process
 * is gone. Options and recipients are flattened to lines of text on the way in and split again by
 * List. SQLite calls go through a table of function pointers filled on first use, and failures
 * surface as TqvUsageError.
 */
#include "qvQueue.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sqlite3.h>

#include "platform/qvSharedLibrary.h"

#include "qvMailCommand.h"

namespace qv::cli {

namespace {

// Wall-clock time, since created and next_try are compared by later processes and after a reboot,
// where a steady clock would mean nothing.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Lines "key=value"; values never hold a line break (the options are checked on the way in).
std::string JoinOptions(const std::map<std::string, std::vector<std::string>>& AOptions) {
  std::string s;
  // A key without values writes no line and is gone after a round trip, while an empty value
  // writes "key=" and survives.
  for (const auto& [k, vs] : AOptions)
    for (const auto& v : vs) s += k + "=" + v + "\n";
  return s;
}

// Reverses JoinOptions. The split is at the first '=', so "a=b=c" gives key "a" and value "b=c"; a
// key must therefore hold no '='. Repeated keys collect their values in the order written.
std::map<std::string, std::vector<std::string>> SplitOptions(const std::string& AText) {
  std::map<std::string, std::vector<std::string>> o;
  size_t pos = 0;
  while (pos < AText.size()) {
    size_t end = AText.find('\n', pos);
    if (end == std::string::npos) end = AText.size();
    std::string line = AText.substr(pos, end - pos);
    size_t eq = line.find('=');
    // A line without '=' is dropped rather than raised as an error.
    if (eq != std::string::npos) o[line.substr(0, eq)].push_back(line.substr(eq + 1));
    pos = end + 1;
  }
  return o;
}

std::string JoinLines(const std::vector<std::string>& AItems) {
  std::string s;
  for (const auto& i : AItems) s += i + "\n";
  return s;
}

// Reverses JoinLines. Empty lines are skipped, so an empty item does not come back, and a last
// line without a line break still counts.
std::vector<std::string> SplitLines(const std::string& AText) {
  std::vector<std::string> v;
  size_t pos = 0;
  while (pos < AText.size()) {
    size_t end = AText.find('\n', pos);
    if (end == std::string::npos) end = AText.size();
    if (end > pos) v.push_back(AText.substr(pos, end - pos));
    pos = end + 1;
  }
  return v;
}

// Guards the line-based columns: a break inside a recipient would come back from SplitLines as two
// recipients. Add calls it before anything is written.
void CheckNoBreak(const std::string& AText) {
  if (AText.find_first_of("\r\n", 0) != std::string::npos) throw TqvUsageError{"a queued value holds a line break"};
}

// SQLite is loaded when the queue is first opened: a send that does not queue starts without it.
struct TqvSqlite {
  // decltype takes each signature from sqlite3.h without calling the function, so the pointers
  // stay in step with the header and no link to the library is needed.
  decltype(&::sqlite3_bind_int64) BindInt64 = nullptr;
  decltype(&::sqlite3_bind_text) BindText = nullptr;
  decltype(&::sqlite3_busy_timeout) BusyTimeout = nullptr;
  decltype(&::sqlite3_changes) Changes = nullptr;
  decltype(&::sqlite3_close) Close = nullptr;
  decltype(&::sqlite3_column_bytes) ColumnBytes = nullptr;
  decltype(&::sqlite3_column_int64) ColumnInt64 = nullptr;
  decltype(&::sqlite3_column_text) ColumnText = nullptr;
  decltype(&::sqlite3_errmsg) Errmsg = nullptr;
  decltype(&::sqlite3_exec) Exec = nullptr;
  decltype(&::sqlite3_finalize) Finalize = nullptr;
  decltype(&::sqlite3_free) Free = nullptr;
  decltype(&::sqlite3_last_insert_rowid) LastInsertRowid = nullptr;
  decltype(&::sqlite3_open_v2) OpenV2 = nullptr;
  decltype(&::sqlite3_prepare_v2) PrepareV2 = nullptr;
  decltype(&::sqlite3_step) Step = nullptr;
};

// The table is filled once per process. The test for OpenV2 stands outside the initialiser, so it
// runs on each call and a library that did not load is reported again instead of ending in a call
// through a null pointer.
const TqvSqlite& Sqlite() {
  static const TqvSqlite lib =
      TqvSharedLibrary::Load<TqvSqlite>("libsqlite3.so.0", [](TqvSharedLibrary& so, TqvSqlite& l) {
        so.Bind(l.BindInt64, "sqlite3_bind_int64");
        so.Bind(l.BindText, "sqlite3_bind_text");
        so.Bind(l.BusyTimeout, "sqlite3_busy_timeout");
        so.Bind(l.Changes, "sqlite3_changes");
        so.Bind(l.Close, "sqlite3_close");
        so.Bind(l.ColumnBytes, "sqlite3_column_bytes");
        so.Bind(l.ColumnInt64, "sqlite3_column_int64");
        so.Bind(l.ColumnText, "sqlite3_column_text");
        so.Bind(l.Errmsg, "sqlite3_errmsg");
        so.Bind(l.Exec, "sqlite3_exec");
        so.Bind(l.Finalize, "sqlite3_finalize");
        so.Bind(l.Free, "sqlite3_free");
        so.Bind(l.LastInsertRowid, "sqlite3_last_insert_rowid");
        so.Bind(l.OpenV2, "sqlite3_open_v2");
        so.Bind(l.PrepareV2, "sqlite3_prepare_v2");
        so.Bind(l.Step, "sqlite3_step");
      });
  if (!lib.OpenV2) throw TqvUsageError{"the queue needs SQLite (libsqlite3.so.0), which is not installed"};
  return lib;
}

// One prepared statement, finalized on every path.
class TqvStatement {
public:
  TqvStatement(sqlite3* ADb, const char* ASql) : FDb(ADb) {
    // When prepare fails SQLite leaves FStmt null, so there is nothing to finalize even though the
    // destructor does not run after a throwing constructor.
    if (Sqlite().PrepareV2(ADb, ASql, -1, &FStmt, nullptr) != SQLITE_OK)
      throw TqvUsageError{std::string("queue: ") + Sqlite().Errmsg(ADb)};
  }
  ~TqvStatement() { Sqlite().Finalize(FStmt); }
  TqvStatement(const TqvStatement&) = delete;
  TqvStatement& operator=(const TqvStatement&) = delete;
  // Parameters count from 1, while the columns read by Text and Int count from 0. SQLITE_TRANSIENT
  // makes SQLite copy the bytes at once, which Add relies on: the strings from JoinOptions and
  // JoinLines are temporaries, gone before Step runs. The explicit length keeps zero bytes inside
  // a message.
  TqvStatement& Bind(int AIndex, const std::string& AText) {
    Sqlite().BindText(FStmt, AIndex, AText.data(), static_cast<int>(AText.size()), SQLITE_TRANSIENT);
    return *this;
  }
  TqvStatement& Bind(int AIndex, int64_t AValue) {
    Sqlite().BindInt64(FStmt, AIndex, AValue);
    return *this;
  }
  // True while there is a row to read, false when the statement has finished. Any other result
  // raises, including a lock still held by another process when the busy time-out ends.
  bool Step() {
    int rc = Sqlite().Step(FStmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw TqvUsageError{std::string("queue: ") + Sqlite().Errmsg(FDb)};
  }
  // ColumnText is called before ColumnBytes because it may convert the value, and the length must
  // be that of the converted text. NULL reads as "".
  std::string Text(int ACol) {
    const unsigned char* t = Sqlite().ColumnText(FStmt, ACol);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(Sqlite().ColumnBytes(FStmt, ACol)))
             : "";
  }
  int64_t Int(int ACol) { return Sqlite().ColumnInt64(FStmt, ACol); }

private:
  sqlite3* FDb;
  sqlite3_stmt* FStmt = nullptr;
};

}  // namespace

// A relative XDG_STATE_HOME is ignored, as the XDG rules ask. Without a HOME the path starts at
// the current folder.
std::string TqvQueue::DefaultPath() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/qvmail/queue.sqlite";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/state/qvmail/queue.sqlite";
}

// 1 attempt gives 300 s, 2 give 600, 3 give 1200 and 6 give 9600; the 7th reaches 19200 and is cut
// to 14400. The loop stops once the cap is passed, so a large count cannot overflow.
int64_t TqvQueue::BackOffSeconds(int AAttempts) {
  int64_t s = 300;
  for (int i = 1; i < AAttempts && s < 4 * 3600; ++i) s *= 2;
  return std::min<int64_t>(s, 4 * 3600);
}

TqvQueue::TqvQueue(const std::string& APath) : FPath(APath) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(APath).parent_path();
  // A folder that exists already keeps its mode; the chmod applies to one made here.
  if (!dir.empty() && !std::filesystem::exists(dir)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) throw TqvUsageError{"cannot make the queue folder " + dir.string() + ": " + ec.message()};
    ::chmod(dir.c_str(), 0700);
  }
  // SQLite creates the file with the process umask applied, so 077 makes it private from its first
  // moment, with no gap before a chmod. The umask belongs to the whole process and is put back
  // right after the open.
  mode_t old = ::umask(077);
  int rc =
      Sqlite().OpenV2(APath.c_str(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  ::umask(old);
  // SQLite usually hands out a handle even when the open fails, and it has to be closed. The
  // message belongs to that handle, so it is copied before Close.
  if (rc != SQLITE_OK) {
    std::string why = FDb ? Sqlite().Errmsg(FDb) : "out of memory";
    Sqlite().Close(FDb);
    FDb = nullptr;
    throw TqvUsageError{"cannot open the queue " + APath + ": " + why};
  }
  // Another qvmail may hold the write lock: statements wait up to 10 seconds for it before they
  // fail. It is set first so that the set-up statements below wait too.
  Sqlite().BusyTimeout(FDb, 10000);
  // Every change is durable when its statement returns: a kill at any point loses nothing.
  Exec("PRAGMA journal_mode=WAL");
  // In WAL mode NORMAL may lose the latest commits in a power cut; FULL syncs the log at each
  // commit.
  Exec("PRAGMA synchronous=FULL");
  // AUTOINCREMENT keeps the id of a deleted message from being given out again, so an id noted
  // earlier cannot come to mean other mail. An existing table is left as it is, so a new column
  // here does not reach queue files already made.
  Exec(
      "CREATE TABLE IF NOT EXISTS messages ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT, created INTEGER NOT NULL, account TEXT NOT NULL,"
      " options TEXT NOT NULL, mail_from TEXT NOT NULL, recipients TEXT NOT NULL, data BLOB NOT NULL,"
      " attempts INTEGER NOT NULL DEFAULT 0, next_try INTEGER NOT NULL DEFAULT 0,"
      " last_error TEXT NOT NULL DEFAULT '', state TEXT NOT NULL DEFAULT 'queued',"
      " claimed_by INTEGER NOT NULL DEFAULT 0, interrupted INTEGER NOT NULL DEFAULT 0)");
}

TqvQueue::~TqvQueue() {
  // SQLite refuses to close a handle with live statements; each TqvStatement is local to a method,
  // so none is left by now.
  if (FDb) Sqlite().Close(FDb);
}

void TqvQueue::Exec(const std::string& ASql) {
  char* err = nullptr;
  if (Sqlite().Exec(FDb, ASql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : "error";
    // The error text is allocated by SQLite and must go back through its own free, after the copy.
    Sqlite().Free(err);
    throw TqvUsageError{"queue " + FPath + ": " + why};
  }
}

// The fields stored as lines are checked before the insert; account and data have columns of their
// own and need no check. Attempts, State and Interrupted of AMessage are not written: a new row
// starts with the table's defaults, 0, 'queued' and 0.
int64_t TqvQueue::Add(const TqvQueuedMessage& AMessage) {
  CheckNoBreak(AMessage.From);
  for (const auto& r : AMessage.Recipients) CheckNoBreak(r);
  for (const auto& [k, vs] : AMessage.Options) {
    CheckNoBreak(k);
    for (const auto& v : vs) CheckNoBreak(v);
  }
  TqvStatement st(FDb,
                  "INSERT INTO messages (created, account, options, mail_from, recipients, data, next_try, last_error)"
                  " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  // Created 0 stands for now. NextTry 0 is stored as it is and makes the message due at once,
  // because Claim asks for next_try <= now.
  st.Bind(1, AMessage.Created ? AMessage.Created : NowSeconds())
      .Bind(2, AMessage.Account)
      .Bind(3, JoinOptions(AMessage.Options))
      .Bind(4, AMessage.From)
      .Bind(5, JoinLines(AMessage.Recipients))
      .Bind(6, AMessage.Data)
      .Bind(7, AMessage.NextTry)
      .Bind(8, AMessage.LastError);
  st.Step();
  return Sqlite().LastInsertRowid(FDb);
}

// The column numbers below follow the order of the SELECT, so both change together. Each message
// is read with its full data.
std::vector<TqvQueuedMessage> TqvQueue::List() {
  TqvStatement st(FDb,
                  "SELECT id, created, account, options, mail_from, recipients, data, attempts, next_try, last_error,"
                  " state, interrupted FROM messages ORDER BY id");
  std::vector<TqvQueuedMessage> out;
  while (st.Step()) {
    TqvQueuedMessage m;
    m.Id = st.Int(0);
    m.Created = st.Int(1);
    m.Account = st.Text(2);
    m.Options = SplitOptions(st.Text(3));
    m.From = st.Text(4);
    m.Recipients = SplitLines(st.Text(5));
    m.Data = st.Text(6);
    m.Attempts = static_cast<int>(st.Int(7));
    m.NextTry = st.Int(8);
    m.LastError = st.Text(9);
    m.State = st.Text(10);
    m.Interrupted = st.Int(11) != 0;
    out.push_back(std::move(m));
  }
  return out;
}

// Test and change are one UPDATE, so of two processes after the same message only one finds it
// still 'queued' and the other changes 0 rows. AForce skips the due time but not the state: a
// failed message cannot be claimed.
bool TqvQueue::Claim(int64_t AId, bool AForce) {
  TqvStatement st(FDb,
                  "UPDATE messages SET state = 'sending', claimed_by = ? WHERE id = ? AND state = 'queued'"
                  " AND (? OR next_try <= ?)");
  st.Bind(1, static_cast<int64_t>(::getpid())).Bind(2, AId).Bind(3, static_cast<int64_t>(AForce ? 1 : 0)).Bind(4, NowSeconds());
  st.Step();
  return Sqlite().Changes(FDb) == 1;
}

void TqvQueue::Delivered(int64_t AId) {
  TqvStatement st(FDb, "DELETE FROM messages WHERE id = ?");
  st.Bind(1, AId);
  st.Step();
}

// The new attempt count is needed here for the back-off and is also raised in the UPDATE; both
// arrive at the same number. With 2 attempts stored, attempts becomes 3 and next_try lies 1200 s
// ahead.
void TqvQueue::Deferred(int64_t AId, const std::vector<std::string>& ARecipients, const std::string& AError) {
  TqvStatement st(FDb,
                  "UPDATE messages SET state = 'queued', claimed_by = 0, attempts = attempts + 1,"
                  " next_try = ? + ?, last_error = ?, recipients = ? WHERE id = ?");
  int attempts = 1;
  {
    // The inner block finalizes this SELECT before the UPDATE is stepped. An id that is not there
    // leaves attempts at 1, and the UPDATE then changes nothing.
    TqvStatement a(FDb, "SELECT attempts FROM messages WHERE id = ?");
    a.Bind(1, AId);
    if (a.Step()) attempts = static_cast<int>(a.Int(0)) + 1;
  }
  st.Bind(1, NowSeconds()).Bind(2, BackOffSeconds(attempts)).Bind(3, AError).Bind(4, JoinLines(ARecipients)).Bind(5, AId);
  st.Step();
}

// Claim takes only 'queued' rows, so the message stays in the list with its reason and is not sent
// from this state.
void TqvQueue::Failed(int64_t AId, const std::vector<std::string>& ARecipients, const std::string& AReason) {
  TqvStatement st(FDb,
                  "UPDATE messages SET state = 'failed', claimed_by = 0, attempts = attempts + 1, last_error = ?,"
                  " recipients = ? WHERE id = ?");
  st.Bind(1, AReason).Bind(2, JoinLines(ARecipients)).Bind(3, AId);
  st.Step();
}

bool TqvQueue::Drop(int64_t AId) {
  TqvStatement st(FDb, "DELETE FROM messages WHERE id = ?");
  st.Bind(1, AId);
  st.Step();
  return Sqlite().Changes(FDb) == 1;
}

// Call this before the process claims anything itself, since a claim under its own pid counts as
// left over. The claims are collected first, so that the SELECT is finished before rows change.
// Returns how many went back.
int TqvQueue::RecoverInterrupted() {
  std::vector<std::pair<int64_t, int64_t>> claims;
  {
    TqvStatement st(FDb, "SELECT id, claimed_by FROM messages WHERE state = 'sending'");
    while (st.Step()) claims.emplace_back(st.Int(0), st.Int(1));
  }
  int n = 0;
  for (auto [id, pid] : claims) {
    // Signal 0 only asks whether the process exists; EPERM means it does but belongs to another
    // user.
    bool alive = pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    // A claim with our own pid can stem from a dead run whose number the system has reused.
    if (alive && pid != ::getpid()) continue;
    // The state is tested again because another run may have released the row since the SELECT; it
    // is then neither changed nor counted.
    TqvStatement st(FDb,
                    "UPDATE messages SET state = 'queued', claimed_by = 0, interrupted = 1 WHERE id = ? AND state = 'sending'");
    st.Bind(1, id);
    st.Step();
    n += Sqlite().Changes(FDb);
  }
  return n;
}

}  // namespace qv::cli
