#include "app/search_index.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "library/errors.h"
#include "library/paths.h"

namespace colloquo {
namespace {

// Bumped whenever what an entry holds changes meaning; an index of another
// version is made anew.
constexpr int kIndexVersion = 2;
// Marks the file as this tool's search index ("CQSI").
constexpr int kApplicationId = 0x43515349;
// An entry is trusted only for a file left alone this long before it was
// read: a coarse file-system clock cannot then hide a later write.
constexpr int64_t kSettledNanoseconds = int64_t{2} * 1000000000;

constexpr const char* kSchema =
    "CREATE TABLE transcripts(path TEXT PRIMARY KEY, device INTEGER NOT NULL,"
    " inode INTEGER NOT NULL, size INTEGER NOT NULL, modified INTEGER NOT NULL,"
    " changed INTEGER NOT NULL, read INTEGER NOT NULL, folded BLOB NOT NULL,"
    " places BLOB NOT NULL);"
    "CREATE TABLE documents(path TEXT PRIMARY KEY, checksum INTEGER NOT NULL,"
    " markdown BLOB NOT NULL);"
    "CREATE TABLE sounds(path TEXT PRIMARY KEY, phones BLOB NOT NULL, words BLOB NOT NULL,"
    " places BLOB NOT NULL);"
    "CREATE TABLE words(word TEXT PRIMARY KEY, phones BLOB NOT NULL);"
    "CREATE TABLE settings(name TEXT PRIMARY KEY, value TEXT NOT NULL);";

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// 64-bit FNV-1a: a document whose bytes were damaged in the index is not
// shown.
int64_t checksum(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return static_cast<int64_t>(hash);
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return nullptr;
  return Statement(statement);
}

int64_t integerPragma(sqlite3* db, const char* sql, bool& ok) {
  Statement statement = prepare(db, sql);
  if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) {
    ok = false;
    return 0;
  }
  return sqlite3_column_int64(statement.get(), 0);
}

Database openDatabase(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_busy_timeout(db.get(), 2000);
  return db;
}

// Whether `db` is an index of this version, making an empty file one.
bool prepareSchema(sqlite3* db) {
  bool ok = true;
  const int64_t application = integerPragma(db, "PRAGMA application_id", ok);
  const int64_t version = integerPragma(db, "PRAGMA user_version", ok);
  const int64_t tables = integerPragma(db, "SELECT count(*) FROM sqlite_master", ok);
  if (!ok) return false;
  if (application == kApplicationId && version == kIndexVersion) return true;
  if (tables != 0 || application != 0) return false;  // someone else's, or another version
  const std::string create = "PRAGMA page_size=16384; BEGIN; " + std::string(kSchema) +
                             " PRAGMA application_id=" + std::to_string(kApplicationId) +
                             "; PRAGMA user_version=" + std::to_string(kIndexVersion) +
                             "; COMMIT;";
  return exec(db, create.c_str());
}

std::string placesBlob(const std::vector<uint32_t>& offsets, const std::vector<uint32_t>& segments) {
  std::string blob(offsets.size() * 8, '\0');
  for (size_t i = 0; i < offsets.size(); ++i) {
    std::memcpy(&blob[i * 8], &offsets[i], 4);
    std::memcpy(&blob[i * 8 + 4], &segments[i], 4);
  }
  return blob;
}

void readPlaces(const void* data, size_t size, std::vector<uint32_t>& offsets,
                std::vector<uint32_t>& segments) {
  const size_t n = size / 8;
  offsets.resize(n);
  segments.resize(n);
  const auto* bytes = static_cast<const char*>(data);
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(&offsets[i], bytes + i * 8, 4);
    std::memcpy(&segments[i], bytes + i * 8 + 4, 4);
  }
}

std::string numbersBlob(const std::vector<uint32_t>& numbers) {
  std::string blob(numbers.size() * 4, '\0');
  if (!numbers.empty()) std::memcpy(blob.data(), numbers.data(), blob.size());
  return blob;
}

void readNumbers(const void* data, size_t size, std::vector<uint32_t>& numbers) {
  numbers.resize(size / 4);
  if (!numbers.empty()) std::memcpy(numbers.data(), data, numbers.size() * 4);
}

std::string blobText(sqlite3_stmt* statement, int column) {
  const void* data = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
}

void bindStamp(sqlite3_stmt* statement, int first, const FileStamp& stamp) {
  sqlite3_bind_int64(statement, first, static_cast<int64_t>(stamp.device));
  sqlite3_bind_int64(statement, first + 1, static_cast<int64_t>(stamp.inode));
  sqlite3_bind_int64(statement, first + 2, stamp.size);
  sqlite3_bind_int64(statement, first + 3, stamp.modifiedNanoseconds);
  sqlite3_bind_int64(statement, first + 4, stamp.changedNanoseconds);
}

// Whether a step's result means the file is damaged rather than busy or
// changed meanwhile.
bool damaging(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_IOERR ||
         primary == SQLITE_FORMAT;
}

class SQLiteReader final : public SearchIndex::Reader {
 public:
  SQLiteReader(Database db, std::atomic<bool>& damaged) : db_(std::move(db)), damaged_(damaged) {
    folded_ = prepare(db_.get(),
                      "SELECT folded, places FROM transcripts WHERE path=?1 AND device=?2 AND"
                      " inode=?3 AND size=?4 AND modified=?5 AND changed=?6 AND read=?7");
    markdown_ = prepare(db_.get(), "SELECT checksum, markdown FROM documents WHERE path=?1");
    sounds_ = prepare(db_.get(), "SELECT phones, words, places FROM sounds WHERE path=?1");
    word_ = prepare(db_.get(), "SELECT phones FROM words WHERE word=?1");
  }

  bool sounds(const std::string& path, const SearchIndex::Entry& entry,
              IndexedTranscript& out) override {
    if (!sounds_ || !folded(path, entry, out)) return false;
    sqlite3_stmt* s = sounds_.get();
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    if (!row(s)) return false;
    out.phones = blobText(s, 0);
    readNumbers(sqlite3_column_blob(s, 1), static_cast<size_t>(sqlite3_column_bytes(s, 1)),
                out.wordStarts);
    readPlaces(sqlite3_column_blob(s, 2), static_cast<size_t>(sqlite3_column_bytes(s, 2)),
               out.firstWords, out.soundSegments);
    sqlite3_reset(s);
    return true;
  }

  bool wordPhones(const std::string& word, std::string& phones) override {
    if (!word_) return false;
    sqlite3_stmt* s = word_.get();
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, word.data(), static_cast<int>(word.size()), SQLITE_TRANSIENT);
    if (!row(s)) return false;
    phones = blobText(s, 0);
    sqlite3_reset(s);
    return true;
  }

  bool folded(const std::string& path, const SearchIndex::Entry& entry,
              IndexedTranscript& out) override {
    if (!folded_) return false;
    sqlite3_stmt* s = folded_.get();
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    bindStamp(s, 2, entry.stamp);
    sqlite3_bind_int64(s, 7, entry.readNanoseconds);
    if (!row(s)) return false;
    out.path = path;
    out.stamp = entry.stamp;
    out.readNanoseconds = entry.readNanoseconds;
    out.folded = blobText(s, 0);
    readPlaces(sqlite3_column_blob(s, 1), static_cast<size_t>(sqlite3_column_bytes(s, 1)),
               out.offsets, out.segments);
    sqlite3_reset(s);
    return true;
  }

  bool markdown(const std::string& path, const SearchIndex::Entry& entry,
                IndexedTranscript& out) override {
    if (!markdown_ || !folded(path, entry, out)) return false;
    sqlite3_stmt* s = markdown_.get();
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    if (!row(s)) return false;
    const int64_t expected = sqlite3_column_int64(s, 0);
    out.markdown = blobText(s, 1);
    sqlite3_reset(s);
    if (checksum(out.markdown) == expected) return true;
    damaged_ = true;
    return false;
  }

 private:
  // Steps `s` to its row; a damaged file is noted.
  bool row(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (damaging(rc) || damaging(sqlite3_extended_errcode(db_.get()))) damaged_ = true;
    sqlite3_reset(s);
    return false;
  }

  Database db_;
  std::atomic<bool>& damaged_;
  Statement folded_;
  Statement markdown_;
  Statement sounds_;
  Statement word_;
};

Database remake(const std::string& path);
bool keepSoundsSource(sqlite3* db, const std::string& source);

class SQLiteSearchIndex final : public SearchIndex {
 public:
  SQLiteSearchIndex(std::string path, std::string sounds_source, Database db)
      : path_(std::move(path)), sounds_source_(std::move(sounds_source)), db_(std::move(db)) {}

  std::map<std::string, Entry> entries() override {
    std::map<std::string, Entry> found;
    Statement s = prepare(db_.get(),
                          "SELECT path, device, inode, size, modified, changed, read FROM"
                          " transcripts");
    if (!s) return found;
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
      const unsigned char* path = sqlite3_column_text(s.get(), 0);
      if (path == nullptr) continue;
      Entry entry;
      entry.stamp.device = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 1));
      entry.stamp.inode = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 2));
      entry.stamp.size = sqlite3_column_int64(s.get(), 3);
      entry.stamp.modifiedNanoseconds = sqlite3_column_int64(s.get(), 4);
      entry.stamp.changedNanoseconds = sqlite3_column_int64(s.get(), 5);
      entry.readNanoseconds = sqlite3_column_int64(s.get(), 6);
      found.emplace(reinterpret_cast<const char*>(path), entry);
    }
    return found;
  }

  std::unique_ptr<Reader> reader() override {
    Database db = openDatabase(path_, SQLITE_OPEN_READONLY);
    if (!db) return nullptr;
    // The pages are read straight from the file's mapping, not copied.
    exec(db.get(), "PRAGMA mmap_size=1073741824");
    return std::make_unique<SQLiteReader>(std::move(db), damaged_);
  }

  void update(const std::vector<IndexedTranscript>& fresh, const std::vector<std::string>& gone,
              const std::map<std::string, std::string>& words) override {
    if (damaged_) {
      // Made anew from what this search read; the next one reads the rest.
      db_.reset();
      db_ = remake(path_);
      if (db_ && !keepSoundsSource(db_.get(), sounds_source_)) db_.reset();
      if (!db_) return;
    }
    if (fresh.empty() && gone.empty() && words.empty()) return;
    sqlite3* db = db_.get();
    if (!exec(db, "BEGIN IMMEDIATE")) return;
    Statement put = prepare(db,
                            "INSERT OR REPLACE INTO transcripts(path, device, inode, size,"
                            " modified, changed, read, folded, places)"
                            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    Statement put_document = prepare(
        db, "INSERT OR REPLACE INTO documents(path, checksum, markdown) VALUES(?1, ?2, ?3)");
    Statement put_sounds = prepare(
        db, "INSERT OR REPLACE INTO sounds(path, phones, words, places) VALUES(?1, ?2, ?3, ?4)");
    Statement put_word = prepare(db, "INSERT OR REPLACE INTO words(word, phones) VALUES(?1, ?2)");
    Statement forget = prepare(db, "DELETE FROM transcripts WHERE path=?1");
    Statement forget_document = prepare(db, "DELETE FROM documents WHERE path=?1");
    Statement forget_sounds = prepare(db, "DELETE FROM sounds WHERE path=?1");
    bool ok = put && put_document && put_sounds && put_word && forget && forget_document &&
              forget_sounds;
    for (const IndexedTranscript& t : fresh) {
      if (!ok) break;
      const std::string places = placesBlob(t.offsets, t.segments);
      sqlite3_reset(put.get());
      sqlite3_bind_text(put.get(), 1, t.path.data(), static_cast<int>(t.path.size()),
                        SQLITE_STATIC);
      bindStamp(put.get(), 2, t.stamp);
      sqlite3_bind_int64(put.get(), 7, t.readNanoseconds);
      sqlite3_bind_blob(put.get(), 8, t.folded.data(), static_cast<int>(t.folded.size()),
                        SQLITE_STATIC);
      sqlite3_bind_blob(put.get(), 9, places.data(), static_cast<int>(places.size()),
                        SQLITE_STATIC);
      ok = sqlite3_step(put.get()) == SQLITE_DONE;
      sqlite3_reset(put_document.get());
      sqlite3_bind_text(put_document.get(), 1, t.path.data(), static_cast<int>(t.path.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(put_document.get(), 2, checksum(t.markdown));
      sqlite3_bind_blob(put_document.get(), 3, t.markdown.data(),
                        static_cast<int>(t.markdown.size()), SQLITE_STATIC);
      ok = ok && sqlite3_step(put_document.get()) == SQLITE_DONE;
      const std::string word_starts = numbersBlob(t.wordStarts);
      const std::string sound_places = placesBlob(t.firstWords, t.soundSegments);
      sqlite3_stmt* s = put_sounds.get();
      sqlite3_reset(s);
      sqlite3_bind_text(s, 1, t.path.data(), static_cast<int>(t.path.size()), SQLITE_STATIC);
      sqlite3_bind_blob(s, 2, t.phones.data(), static_cast<int>(t.phones.size()), SQLITE_STATIC);
      sqlite3_bind_blob(s, 3, word_starts.data(), static_cast<int>(word_starts.size()),
                        SQLITE_STATIC);
      sqlite3_bind_blob(s, 4, sound_places.data(), static_cast<int>(sound_places.size()),
                        SQLITE_STATIC);
      ok = ok && sqlite3_step(s) == SQLITE_DONE;
    }
    for (const auto& [word, phones] : words) {
      if (!ok) break;
      sqlite3_stmt* s = put_word.get();
      sqlite3_reset(s);
      sqlite3_bind_text(s, 1, word.data(), static_cast<int>(word.size()), SQLITE_STATIC);
      sqlite3_bind_blob(s, 2, phones.data(), static_cast<int>(phones.size()), SQLITE_STATIC);
      ok = sqlite3_step(s) == SQLITE_DONE;
    }
    for (const std::string& path : gone) {
      if (!ok) break;
      for (sqlite3_stmt* s : {forget.get(), forget_document.get(), forget_sounds.get()}) {
        sqlite3_reset(s);
        sqlite3_bind_text(s, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
        ok = ok && sqlite3_step(s) == SQLITE_DONE;
      }
    }
    put.reset();
    put_document.reset();
    put_sounds.reset();
    put_word.reset();
    forget.reset();
    forget_document.reset();
    forget_sounds.reset();
    if (!ok || !exec(db, "COMMIT")) exec(db, "ROLLBACK");
  }

 private:
  std::string path_;
  std::string sounds_source_;
  Database db_;
  std::atomic<bool> damaged_{false};
};

// Opens the file at `path` as an index of this version; null when it is not
// one (or cannot be opened).
Database openIndex(const std::string& path) {
  Database db = openDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return nullptr;
  if (!prepareSchema(db.get())) return nullptr;
  // The tables' own pages must read back; a file cut short fails here.
  bool ok = true;
  integerPragma(db.get(), "SELECT count(*) FROM transcripts", ok);
  integerPragma(db.get(), "SELECT count(*) FROM documents", ok);
  // A file cut short of the pages its header counts is damaged.
  const int64_t pages = integerPragma(db.get(), "PRAGMA page_count", ok);
  const int64_t page_size = integerPragma(db.get(), "PRAGMA page_size", ok);
  struct stat info;
  if (!ok || ::stat(path.c_str(), &info) != 0 || info.st_size < pages * page_size) return nullptr;
  return db;
}

// Removes whatever is at `path` and makes an empty index there.
Database remake(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink((path + "-journal").c_str());
  return openIndex(path);
}

}  // namespace

std::string searchIndexPath(const std::string& data_directory) {
  return appendPath(data_directory, "search-index.sqlite");
}

bool entryIsCurrent(const FileStamp& stamp, int64_t read_nanoseconds, const FileStamp& now_stamp) {
  return stamp == now_stamp &&
         read_nanoseconds - stamp.changedNanoseconds >= kSettledNanoseconds &&
         read_nanoseconds - stamp.modifiedNanoseconds >= kSettledNanoseconds;
}

namespace {

// Forgets everything when the pronunciations came from elsewhere.
bool keepSoundsSource(sqlite3* db, const std::string& source) {
  Statement read = prepare(db, "SELECT value FROM settings WHERE name='sounds'");
  if (!read) return false;
  const int rc = sqlite3_step(read.get());
  if (rc == SQLITE_ROW) {
    const unsigned char* value = sqlite3_column_text(read.get(), 0);
    if (value != nullptr && source == reinterpret_cast<const char*>(value)) return true;
  } else if (rc != SQLITE_DONE) {
    return false;
  }
  read.reset();
  if (!exec(db, "BEGIN IMMEDIATE")) return false;
  Statement write = prepare(db, "INSERT OR REPLACE INTO settings(name, value) VALUES('sounds', ?1)");
  bool ok = write && exec(db, "DELETE FROM transcripts; DELETE FROM documents;"
                              " DELETE FROM sounds; DELETE FROM words;");
  if (ok) {
    sqlite3_bind_text(write.get(), 1, source.data(), static_cast<int>(source.size()),
                      SQLITE_STATIC);
    ok = sqlite3_step(write.get()) == SQLITE_DONE;
  }
  write.reset();
  if (ok && exec(db, "COMMIT")) return true;
  exec(db, "ROLLBACK");
  return false;
}

}  // namespace

std::unique_ptr<SearchIndex> SearchIndex::open(const std::string& path,
                                               const std::string& sounds_source) {
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    writeStderrLine("Not using the search index " + path +
                    ": it is not a regular file. Searching the transcripts themselves.");
    return nullptr;
  }
  // Damaged, cut short, or another version's: made anew, never trusted.
  Database db = openIndex(path);
  if (!db) db = remake(path);
  if (db && !keepSoundsSource(db.get(), sounds_source)) db.reset();
  if (!db) return nullptr;
  ::chmod(path.c_str(), 0600);
  return std::make_unique<SQLiteSearchIndex>(path, sounds_source, std::move(db));
}

}  // namespace colloquo
