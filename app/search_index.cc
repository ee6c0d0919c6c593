#include "app/search_index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <utility>

#include "app/search_hits.h"
#include "library/checksum.h"
#include "library/errors.h"
#include "library/file_handles.h"
#include "library/paths.h"
#include "library/text_match.h"

namespace colloquo {
namespace {

// Bumped whenever what an entry holds changes meaning; an index of another
// version is made anew.
constexpr int kIndexVersion = 8;
// Marks the file as this tool's search index ("CQSI").
constexpr int kApplicationId = 0x43515349;
// An entry is trusted only for a file left alone this long before it was
// read: a coarse file-system clock cannot then hide a later write.
constexpr int64_t kSettledNanoseconds = int64_t{2} * 1000000000;

// The pack: a header (magic, then the generation the database names), then
// records. A pack whose generation is not the database's holds nothing.
constexpr char kPackMagic[8] = {'C', 'Q', 'S', 'I', 'P', 'A', 'C', 'K'};
constexpr size_t kPackHeader = 16;

constexpr const char* kSchema =
    "CREATE TABLE transcripts(path TEXT PRIMARY KEY, device INTEGER NOT NULL,"
    " inode INTEGER NOT NULL, size INTEGER NOT NULL, modified INTEGER NOT NULL,"
    " changed INTEGER NOT NULL, read INTEGER NOT NULL, offset INTEGER NOT NULL,"
    " length INTEGER NOT NULL, checksum INTEGER NOT NULL);"
    "CREATE TABLE words(word TEXT PRIMARY KEY, phones BLOB NOT NULL, uses INTEGER NOT NULL);"
    "CREATE TABLE settings(name TEXT PRIMARY KEY, value TEXT NOT NULL);";

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

uint64_t checksum(std::string_view bytes) { return quickChecksum(bytes); }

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
  const std::string create = "BEGIN; " + std::string(kSchema) +
                             " PRAGMA application_id=" + std::to_string(kApplicationId) +
                             "; PRAGMA user_version=" + std::to_string(kIndexVersion) +
                             "; COMMIT;";
  return exec(db, create.c_str());
}

// Opens the file at `path` as an index of this version; null when it is not
// one (or cannot be opened).
Database openIndex(const std::string& path) {
  Database db = openDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return nullptr;
  if (!prepareSchema(db.get())) return nullptr;
  // The tables' own pages must read back; a file cut short fails here.
  bool ok = true;
  integerPragma(db.get(), "SELECT count(*) FROM transcripts", ok);
  // A file cut short of the pages its header counts is damaged.
  const int64_t pages = integerPragma(db.get(), "PRAGMA page_count", ok);
  const int64_t page_size = integerPragma(db.get(), "PRAGMA page_size", ok);
  struct stat info;
  if (!ok || ::stat(path.c_str(), &info) != 0 || info.st_size < pages * page_size) return nullptr;
  // What is deleted is overwritten, not left in free space: a removed
  // transcript's words do not linger in the file.
  if (!exec(db.get(), "PRAGMA secure_delete=ON")) return nullptr;
  return db;
}

// Removes whatever is at `path` and makes an empty index there.
Database remake(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink((path + "-journal").c_str());
  return openIndex(path);
}

std::string setting(sqlite3* db, const char* name) {
  Statement read = prepare(db, "SELECT value FROM settings WHERE name=?1");
  if (!read) return std::string();
  sqlite3_bind_text(read.get(), 1, name, -1, SQLITE_STATIC);
  if (sqlite3_step(read.get()) != SQLITE_ROW) return std::string();
  const unsigned char* value = sqlite3_column_text(read.get(), 0);
  return value == nullptr ? std::string() : reinterpret_cast<const char*>(value);
}

bool putSetting(sqlite3* db, const char* name, const std::string& value) {
  Statement write = prepare(db, "INSERT OR REPLACE INTO settings(name, value) VALUES(?1, ?2)");
  if (!write) return false;
  sqlite3_bind_text(write.get(), 1, name, -1, SQLITE_STATIC);
  sqlite3_bind_text(write.get(), 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  return sqlite3_step(write.get()) == SQLITE_DONE;
}

// Forgets every entry when the pronunciations came from elsewhere.
bool keepSoundsSource(sqlite3* db, const std::string& source) {
  if (setting(db, "sounds") == source) return true;
  if (!exec(db, "BEGIN IMMEDIATE")) return false;
  if (exec(db, "DELETE FROM transcripts; DELETE FROM words;") &&
      putSetting(db, "sounds", source) && exec(db, "COMMIT")) {
    return true;
  }
  exec(db, "ROLLBACK");
  return false;
}

// The record of one transcript in the pack: a header, the filter of its
// folded text (see TrigramFilter), then six parts, each starting at a
// multiple of 4 bytes so that its numbers are read in place (the rows at a
// multiple of 8): the folded text; its places (offsets, segments); the
// phones; their places (word starts, first words, sound segments); the
// segment rows (PackedSegment); the document they are rows of. The header
// holds the seven counts and the checksums of the filter and of each of the
// first four parts, which a search checks whenever it reads them; the
// database holds the header's. The header and the filter are read as one,
// so that a record whose filter rules the query out costs one small read.
// The rows, and the bytes each names, carry checksums of their own, checked
// row by row as hits are made, so that the document kept beside them is
// read only where a hit is. Records start at multiples of 8 bytes.
struct RecordHeader {
  // folded, offsets, phones, wordStarts, firstWords, rows, document
  uint32_t counts[7];
  uint32_t zero;
  uint64_t sums[4];  // of the first four parts, in order
  uint64_t filterSum;
  uint64_t zero2;
};
static_assert(sizeof(RecordHeader) == 80);
constexpr int kParts = 6;
constexpr int kCheckedParts = 4;
constexpr size_t kRecordHead = sizeof(RecordHeader) + kTrigramFilterBytes;

size_t roundedUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Erases `length` bytes at `offset` of the file `fd`: a hole where the file
// system makes one (its blocks are freed, and it reads as zeros), zeros
// written over them elsewhere.
bool erase(int fd, uint64_t offset, uint64_t length) {
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0) {
    return true;
  }
  const std::string zeros(std::min<uint64_t>(length, uint64_t{1} << 20), '\0');
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, zeros.data(), std::min<uint64_t>(length, zeros.size()),
                               static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

// Where each part of a record with `header` begins, and where it ends.
struct RecordLayout {
  uint64_t begin[kParts];
  uint64_t end[kParts];
  uint64_t size;
};

RecordLayout layoutOf(const RecordHeader& header) {
  const uint64_t lengths[kParts] = {
      header.counts[0],
      uint64_t{header.counts[1]} * 8,
      header.counts[2],
      uint64_t{header.counts[3]} * 4 + uint64_t{header.counts[4]} * 8,
      uint64_t{header.counts[5]} * sizeof(PackedSegment),
      header.counts[6]};
  RecordLayout layout;
  uint64_t at = kRecordHead;
  for (int part = 0; part < kParts; ++part) {
    if (part == 4) at = roundedUp(at, 8);
    layout.begin[part] = at;
    layout.end[part] = at + lengths[part];
    at = roundedUp(layout.end[part], 4);
  }
  layout.size = roundedUp(at, 8);
  return layout;
}

std::string packRecord(const IndexedTranscript& t) {
  RecordHeader header = {{static_cast<uint32_t>(t.folded.size()),
                          static_cast<uint32_t>(t.offsets.size()),
                          static_cast<uint32_t>(t.phones.size()),
                          static_cast<uint32_t>(t.wordStarts.size()),
                          static_cast<uint32_t>(t.firstWords.size()),
                          static_cast<uint32_t>(t.rows.size() / sizeof(PackedSegment)),
                          static_cast<uint32_t>(t.document.size())},
                         0,
                         {},
                         0,
                         0};
  const RecordLayout layout = layoutOf(header);
  std::string record(layout.size, '\0');
  auto put = [&record](uint64_t at, const void* data, size_t size) {
    if (size > 0) std::memcpy(record.data() + at, data, size);
  };
  put(layout.begin[0], t.folded.data(), t.folded.size());
  put(layout.begin[1], t.offsets.data(), t.offsets.size() * 4);
  put(layout.begin[1] + t.offsets.size() * 4, t.segments.data(), t.segments.size() * 4);
  put(layout.begin[2], t.phones.data(), t.phones.size());
  put(layout.begin[3], t.wordStarts.data(), t.wordStarts.size() * 4);
  put(layout.begin[3] + t.wordStarts.size() * 4, t.firstWords.data(), t.firstWords.size() * 4);
  put(layout.begin[3] + t.wordStarts.size() * 4 + t.firstWords.size() * 4,
      t.soundSegments.data(), t.soundSegments.size() * 4);
  put(layout.begin[4], t.rows.data(), layout.end[4] - layout.begin[4]);
  put(layout.begin[5], t.document.data(), t.document.size());
  for (int part = 0; part < kCheckedParts; ++part) {
    header.sums[part] = checksum(std::string_view(record).substr(
        layout.begin[part], layout.end[part] - layout.begin[part]));
  }
  const TrigramFilter filter = TrigramFilter::of(t.folded);
  put(sizeof header, filter.bytes().data(), kTrigramFilterBytes);
  header.filterSum = checksum(filter.bytes());
  put(0, &header, sizeof header);
  return record;
}

// The pack, open for reading; records are read with pread into each
// reader's own buffers (mapping it costs more: every page a search touches
// would be a fault, and the pack is large), and a pack cut short or
// replaced meanwhile is a short read rather than a fault.
class Pack {
 public:
  // Opens the pack at `path` when its generation is `generation`.
  Pack(const std::string& path, const std::string& generation) {
    if (generation.empty()) return;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info;
    char header[kPackHeader];
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::pread(fd.get(), header, kPackHeader, 0) != static_cast<ssize_t>(kPackHeader) ||
        std::memcmp(header, kPackMagic, 8) != 0 ||
        std::string_view(header + 8, 8) != generation.substr(0, 8)) {
      return;
    }
    fd_ = std::move(fd);
  }
  Pack(const Pack&) = delete;
  Pack& operator=(const Pack&) = delete;

  bool usable() const { return fd_.get() >= 0; }

  // Reads [offset, offset + length) of the pack into `out`; false when it
  // is not all there.
  bool read(uint64_t offset, uint64_t length, char* out) const {
    if (!usable()) return false;
    while (length > 0) {
      const ssize_t n = ::pread(fd_.get(), out, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out += n;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    return true;
  }

 private:
  FileDescriptor fd_{-1};
};

// Bytes read from the pack, kept from record to record so that their pages
// are touched once.
class Buffer {
 public:
  // Room for `size` bytes, the first `kept` of them as they were.
  char* reserve(size_t size, size_t kept = 0) {
    if (size > capacity_) {
      capacity_ = std::max(size, capacity_ * 2);
      // Uninitialized: every byte used is read into it first.
      std::unique_ptr<char[]> grown(new char[capacity_]);
      if (kept > 0) std::memcpy(grown.get(), bytes_.get(), kept);
      bytes_ = std::move(grown);
    }
    return bytes_.get();
  }
  const char* data() const { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
};

// One record being read: its header (checked), and which parts are read and
// checked so far.
class RecordReader {
 public:
  // Starts on the record of `entry`: reads its header and filter, and
  // checks the header.
  bool start(const Pack& pack, const SearchIndex::Entry& entry) {
    offset_ = entry.packOffset;
    front_begin_ = front_end_ = 0;
    checked_ = 0;
    filter_checked_ = false;
    back_ = false;
    if (entry.packOffset < kPackHeader || entry.packOffset % 8 != 0 ||
        entry.packLength < kRecordHead) {
      return false;
    }
    if (!pack.read(offset_, kRecordHead, head_) ||
        checksum(std::string_view(head_, sizeof(RecordHeader))) != entry.checksum) {
      return false;
    }
    std::memcpy(&header_, head_, sizeof header_);
    layout_ = layoutOf(header_);
    return layout_.size == entry.packLength;
  }

  // Reads, checks and points `out` at the `parts` asked for.
  bool read(const Pack& pack, unsigned parts, ScannedTranscript& out) {
    if ((parts & SearchIndex::Reader::kFilter) != 0 && !filter_checked_) {
      if (checksum(filter()) != header_.filterSum) return false;
      filter_checked_ = true;
    }
    // The first four parts are read as one run from the first asked for,
    // grown as later parts are asked for; the rows and the document as
    // another.
    int first = -1;
    int last = -1;
    for (int part = 0; part < kCheckedParts; ++part) {
      if ((parts & (1u << part)) == 0) continue;
      if (first < 0) first = part;
      last = part;
    }
    if (first >= 0) {
      const uint64_t begin = layout_.begin[first];
      const uint64_t end = layout_.end[last];
      if (front_end_ == 0 || begin < front_begin_) {
        // Read anew from `begin`: what was checked before is checked again,
        // as the bytes are new.
        parts |= checked_;
        checked_ = 0;
        const uint64_t to = std::max(end, front_end_);
        if (!pack.read(offset_ + begin, to - begin, front_.reserve(to - begin))) return false;
        front_begin_ = begin;
        front_end_ = to;
      } else if (end > front_end_) {
        const uint64_t kept = front_end_ - front_begin_;
        char* bytes = front_.reserve(end - front_begin_, kept);
        if (!pack.read(offset_ + front_end_, end - front_end_, bytes + kept)) return false;
        front_end_ = end;
      }
    }
    for (int part = 0; part < kCheckedParts; ++part) {
      if ((parts & (1u << part)) == 0 || (checked_ & (1u << part)) != 0) continue;
      if (checksum(frontPart(part)) != header_.sums[part]) return false;
      checked_ |= 1u << part;
    }
    if ((parts & SearchIndex::Reader::kSegments) != 0 && !back_) {
      const uint64_t size = layout_.end[5] - layout_.begin[4];
      if (!pack.read(offset_ + layout_.begin[4], size, back_bytes_.reserve(size))) return false;
      back_ = true;
    }
    // Every part read so far, as the first run may have moved in growing.
    parts = checked_ | (back_ ? SearchIndex::Reader::kSegments : 0u) |
            (filter_checked_ ? SearchIndex::Reader::kFilter : 0u);
    if ((parts & SearchIndex::Reader::kFilter) != 0) out.filter = filter();
    if ((parts & SearchIndex::Reader::kFolded) != 0) out.folded = frontPart(0);
    if ((parts & SearchIndex::Reader::kTextPlaces) != 0) {
      out.offsets = numbers(layout_.begin[1], header_.counts[1]);
      out.segments = numbers(layout_.begin[1] + uint64_t{header_.counts[1]} * 4,
                             header_.counts[1]);
    }
    if ((parts & SearchIndex::Reader::kPhones) != 0) out.phones = frontPart(2);
    if ((parts & SearchIndex::Reader::kSoundPlaces) != 0) {
      const uint64_t first_words = layout_.begin[3] + uint64_t{header_.counts[3]} * 4;
      out.wordStarts = numbers(layout_.begin[3], header_.counts[3]);
      out.firstWords = numbers(first_words, header_.counts[4]);
      out.soundSegments = numbers(first_words + uint64_t{header_.counts[4]} * 4, header_.counts[4]);
    }
    if ((parts & SearchIndex::Reader::kSegments) != 0) {
      const std::string_view back(back_bytes_.data(), layout_.end[5] - layout_.begin[4]);
      out.rows = back.substr(0, layout_.end[4] - layout_.begin[4]);
      out.document = back.substr(layout_.begin[5] - layout_.begin[4], header_.counts[6]);
    }
    return true;
  }

 private:
  std::string_view filter() const {
    return std::string_view(head_ + sizeof(RecordHeader), kTrigramFilterBytes);
  }
  std::string_view frontPart(int part) const {
    return std::string_view(front_.data() + (layout_.begin[part] - front_begin_),
                            layout_.end[part] - layout_.begin[part]);
  }
  // `count` numbers at `at` of the record: parts of numbers begin at
  // multiples of 4, as does the first run, whose buffer is aligned.
  std::span<const uint32_t> numbers(uint64_t at, size_t count) const {
    return std::span<const uint32_t>(
        reinterpret_cast<const uint32_t*>(front_.data() + (at - front_begin_)), count);
  }

  uint64_t offset_ = 0;
  alignas(8) char head_[kRecordHead];
  RecordHeader header_{};
  RecordLayout layout_{};
  bool filter_checked_ = false;
  Buffer front_;
  uint64_t front_begin_ = 0;  // where the first run begins and ends (record offsets)
  uint64_t front_end_ = 0;    // 0: nothing read yet
  unsigned checked_ = 0;
  Buffer back_bytes_;
  bool back_ = false;
};

// Whether a step's result means the file is damaged rather than busy or
// changed meanwhile.
bool damaging(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_IOERR ||
         primary == SQLITE_FORMAT;
}

void bindStamp(sqlite3_stmt* statement, int first, const FileStamp& stamp) {
  sqlite3_bind_int64(statement, first, static_cast<int64_t>(stamp.device));
  sqlite3_bind_int64(statement, first + 1, static_cast<int64_t>(stamp.inode));
  sqlite3_bind_int64(statement, first + 2, stamp.size);
  sqlite3_bind_int64(statement, first + 3, stamp.modifiedNanoseconds);
  sqlite3_bind_int64(statement, first + 4, stamp.changedNanoseconds);
}

std::string blobText(sqlite3_stmt* statement, int column) {
  const void* data = sqlite3_column_blob(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
}

class SQLiteReader final : public SearchIndex::Reader {
 public:
  SQLiteReader(std::string path, const Pack& pack, std::atomic<bool>& damaged)
      : path_(std::move(path)), pack_(pack), damaged_(damaged) {}

  bool scanned(const SearchIndex::Entry& entry, unsigned parts, ScannedTranscript& out) override {
    if (current_ != &entry) {
      current_ = &entry;
      started_ = record_.start(pack_, entry);
    }
    if (!started_ || !record_.read(pack_, parts, out)) {
      if (pack_.usable()) reportDamage(entry);
      return false;
    }
    return true;
  }

  void reportDamage(const SearchIndex::Entry& entry) override {
    // Another search may have let go of the record and erased it since the
    // entries were read: then it is only stale, and the file is read.
    if (!named(entry)) return;
    damaged_ = true;
  }

  bool wordPhones(const std::string& word, std::string& phones) override {
    if (!word_) {
      if (!database()) return false;
      word_ = prepare(db_.get(), "SELECT phones FROM words WHERE word=?1");
      if (!word_) return false;
    }
    sqlite3_stmt* s = word_.get();
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, word.data(), static_cast<int>(word.size()), SQLITE_TRANSIENT);
    if (!row(s)) return false;
    phones = blobText(s, 0);
    sqlite3_reset(s);
    return true;
  }

 private:
  // The database, opened on first need: most searches read the pack alone.
  sqlite3* database() {
    if (!opened_) {
      opened_ = true;
      db_ = openDatabase(path_, SQLITE_OPEN_READONLY);
    }
    return db_.get();
  }

  // Whether the database still names `entry`'s record; true when it cannot
  // tell, so that damage is never taken for staleness.
  bool named(const SearchIndex::Entry& entry) {
    if (!database()) return true;
    Statement s = prepare(db_.get(),
                          "SELECT count(*) FROM transcripts WHERE offset=?1 AND length=?2 AND"
                          " checksum=?3");
    if (!s) return true;
    sqlite3_bind_int64(s.get(), 1, static_cast<int64_t>(entry.packOffset));
    sqlite3_bind_int64(s.get(), 2, static_cast<int64_t>(entry.packLength));
    sqlite3_bind_int64(s.get(), 3, static_cast<int64_t>(entry.checksum));
    return sqlite3_step(s.get()) != SQLITE_ROW || sqlite3_column_int64(s.get(), 0) != 0;
  }

  // Steps `s` to its row; a damaged file is noted.
  bool row(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (damaging(rc) || damaging(sqlite3_extended_errcode(db_.get()))) damaged_ = true;
    sqlite3_reset(s);
    return false;
  }

  const std::string path_;
  const Pack& pack_;
  std::atomic<bool>& damaged_;
  bool opened_ = false;
  const SearchIndex::Entry* current_ = nullptr;  // the entry `record_` reads
  bool started_ = false;
  RecordReader record_;
  Database db_;
  Statement word_;
};

std::string newGeneration() {
  std::random_device random;
  std::string generation;
  const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) generation += digits[random() % 16];
  return generation;
}

class SQLiteSearchIndex final : public SearchIndex {
 public:
  SQLiteSearchIndex(std::string path, std::string sounds_source, Database db)
      : path_(std::move(path)),
        pack_path_(path_ + ".pack"),
        sounds_source_(std::move(sounds_source)),
        db_(std::move(db)),
        pack_(std::make_unique<Pack>(pack_path_, setting(db_.get(), "pack"))) {}

  std::map<std::string, Entry> entries() override {
    std::map<std::string, Entry> found;
    // Entries whose records are gone with their pack count as none.
    if (!pack_->usable()) return found;
    Statement s = prepare(db_.get(),
                          "SELECT path, device, inode, size, modified, changed, read, offset,"
                          " length, checksum FROM transcripts");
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
      entry.packOffset = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 7));
      entry.packLength = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 8));
      entry.checksum = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 9));
      found.emplace(reinterpret_cast<const char*>(path), entry);
    }
    return found;
  }

  std::unique_ptr<Reader> reader() override {
    return std::make_unique<SQLiteReader>(path_, *pack_, damaged_);
  }

  void update(const std::vector<IndexedTranscript>& fresh, const std::vector<std::string>& gone,
              const std::map<std::string, std::string>& words) override {
    if (damaged_) {
      // Made anew from what this search read; the next one reads the rest.
      db_.reset();
      db_ = remake(path_);
      if (db_ && !keepSoundsSource(db_.get(), sounds_source_)) db_.reset();
      if (!db_) return;
      pack_ = std::make_unique<Pack>(pack_path_, "");
    }
    // A pack the database does not name (it was made anew, say) may still
    // hold the text of transcripts gone since: it is replaced even when
    // there is nothing to store.
    struct stat left;
    const bool stray = !pack_->usable() && ::lstat(pack_path_.c_str(), &left) == 0;
    if (fresh.empty() && gone.empty() && words.empty() && !stray) return;
    // One writer at a time (SQLite's own locks are fcntl locks; this is
    // flock, so the two do not meet).
    FileDescriptor lock(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (lock.get() < 0 || lockFile(lock.get(), LOCK_EX) != 0) return;
    sqlite3* db = db_.get();
    if (!exec(db, "BEGIN IMMEDIATE")) return;
    // A pack that is not the one the database names (none yet, damaged, or
    // let go for its size) is replaced by a new one, made beside it and
    // renamed over it, so that a search reading the old one keeps it.
    std::string generation = setting(db, "pack");
    FileDescriptor pack(::open(pack_path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    char header[kPackHeader] = {};
    struct stat info;
    const bool same = !generation.empty() && pack.get() >= 0 && ::fstat(pack.get(), &info) == 0 &&
                      S_ISREG(info.st_mode) &&
                      ::pread(pack.get(), header, kPackHeader, 0) ==
                          static_cast<ssize_t>(kPackHeader) &&
                      std::memcmp(header, kPackMagic, 8) == 0 &&
                      std::string_view(header + 8, 8) == generation;
    bool ok = true;
    // The records this update lets go of (of entries replaced or forgotten),
    // and how many entries hold each word once it is done.
    std::vector<Entry> dropped;
    std::map<std::string, int64_t> uses;
    bool words_unknown = false;  // a dropped record's words could not be read
    if (same) ok = letGo(fresh, gone, dropped, uses, words_unknown);
    // Records start at multiples of 8, whatever a failed write left at the end.
    off_t end = same ? static_cast<off_t>(roundedUp(static_cast<size_t>(info.st_size), 8))
                     : static_cast<off_t>(kPackHeader);
    const std::string new_pack = pack_path_ + ".new";
    FileDescriptor made(same ? -1
                             : ::open(new_pack.c_str(),
                                      O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int target = same ? pack.get() : made.get();
    if (!same) {
      // Every record goes with the old pack, and with them every word's uses.
      generation = newGeneration();
      std::memcpy(header, kPackMagic, 8);
      std::memcpy(header + 8, generation.data(), 8);
      ok = ok && made.get() >= 0 &&
           ::pwrite(made.get(), header, kPackHeader, 0) == static_cast<ssize_t>(kPackHeader) &&
           exec(db, "DELETE FROM transcripts; UPDATE words SET uses=0;") &&
           putSetting(db, "pack", generation);
    }
    // Without the words of a record let go of, no count can be trusted: the
    // store of words starts again (it is only a cache).
    if (ok && words_unknown) ok = exec(db, "DELETE FROM words;");
    Statement put = prepare(db,
                            "INSERT OR REPLACE INTO transcripts(path, device, inode, size,"
                            " modified, changed, read, offset, length, checksum)"
                            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    Statement put_word = prepare(db,
                                 "INSERT INTO words(word, phones, uses) VALUES(?1, ?2, 0)"
                                 " ON CONFLICT(word) DO UPDATE SET phones=excluded.phones");
    Statement count_word = prepare(db, "UPDATE words SET uses=uses+?2 WHERE word=?1");
    Statement forget = prepare(db, "DELETE FROM transcripts WHERE path=?1");
    ok = ok && put && put_word && count_word && forget;
    for (const IndexedTranscript& t : fresh) {
      if (!ok) break;
      const std::string record = packRecord(t);
      ok = ::pwrite(target, record.data(), record.size(), end) ==
           static_cast<ssize_t>(record.size());
      sqlite3_stmt* s = put.get();
      sqlite3_reset(s);
      sqlite3_bind_text(s, 1, t.path.data(), static_cast<int>(t.path.size()), SQLITE_STATIC);
      bindStamp(s, 2, t.stamp);
      sqlite3_bind_int64(s, 7, t.readNanoseconds);
      sqlite3_bind_int64(s, 8, static_cast<int64_t>(end));
      sqlite3_bind_int64(s, 9, static_cast<int64_t>(record.size()));
      sqlite3_bind_int64(s, 10,
                         static_cast<int64_t>(checksum(std::string_view(record).substr(
                             0, sizeof(RecordHeader)))));
      ok = ok && sqlite3_step(s) == SQLITE_DONE;
      end += static_cast<off_t>(record.size());
      for (const std::string& word : t.vocabulary) ++uses[word];
    }
    for (const auto& [word, phones] : words) {
      if (!ok) break;
      sqlite3_stmt* s = put_word.get();
      sqlite3_reset(s);
      sqlite3_bind_text(s, 1, word.data(), static_cast<int>(word.size()), SQLITE_STATIC);
      sqlite3_bind_blob(s, 2, phones.data(), static_cast<int>(phones.size()), SQLITE_STATIC);
      ok = sqlite3_step(s) == SQLITE_DONE;
    }
    for (const auto& [word, change] : uses) {
      if (!ok) break;
      if (change == 0) continue;
      sqlite3_stmt* s = count_word.get();
      sqlite3_reset(s);
      sqlite3_bind_text(s, 1, word.data(), static_cast<int>(word.size()), SQLITE_STATIC);
      sqlite3_bind_int64(s, 2, change);
      ok = sqlite3_step(s) == SQLITE_DONE;
    }
    for (const std::string& path : gone) {
      if (!ok) break;
      sqlite3_stmt* s = forget.get();
      sqlite3_reset(s);
      sqlite3_bind_text(s, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      ok = ok && sqlite3_step(s) == SQLITE_DONE;
    }
    // Words no entry holds go once any record has gone: those of the text
    // let go of, and those only ever searched for.
    if (ok && (!dropped.empty() || !same)) ok = exec(db, "DELETE FROM words WHERE uses<=0;");
    // Erased records still take room in the pack's length (not on disk, where
    // the file system can punch holes); once they are most of it, the next
    // search starts a new pack (and indexes every transcript again).
    if (ok) {
      bool counted = true;
      const int64_t live = integerPragma(db, "SELECT total(length) FROM transcripts", counted);
      if (counted && end > static_cast<off_t>(2 * live + (int64_t{64} << 20))) {
        ok = putSetting(db, "pack", "");
      }
    }
    put.reset();
    put_word.reset();
    count_word.reset();
    forget.reset();
    if (ok && !same) ok = ::rename(new_pack.c_str(), pack_path_.c_str()) == 0;
    if (!ok || !exec(db, "COMMIT")) {
      exec(db, "ROLLBACK");
      if (!same) ::unlink(new_pack.c_str());
      return;
    }
    // Only now that the database names them no more are the records erased:
    // a search that read the entries before meets zeros it cannot check,
    // finds its entry gone, and reads the transcript. A record that cannot
    // be erased takes its pack with it: the next search starts a new one.
    bool erased = true;
    for (const Entry& entry : dropped) {
      erased = erased && erase(pack.get(), entry.packOffset, entry.packLength);
    }
    if (!erased && exec(db, "BEGIN IMMEDIATE")) {
      if (!putSetting(db, "pack", "") || !exec(db, "COMMIT")) exec(db, "ROLLBACK");
    }
  }

 private:
  // Finds the records of the entries that `fresh` replaces and that `gone`
  // forgets, in `dropped`, and subtracts their words from `uses`;
  // `words_unknown` when a record's words could not be read from it. False
  // when the database could not be read.
  bool letGo(const std::vector<IndexedTranscript>& fresh, const std::vector<std::string>& gone,
             std::vector<Entry>& dropped, std::map<std::string, int64_t>& uses,
             bool& words_unknown) {
    Statement find = prepare(db_.get(),
                             "SELECT offset, length, checksum FROM transcripts WHERE path=?1");
    if (!find) return false;
    const Pack pack(pack_path_, setting(db_.get(), "pack"));
    RecordReader record;
    WordBreaker words;
    ScannedTranscript scanned;
    auto let_go = [&](const std::string& path) {
      sqlite3_stmt* s = find.get();
      sqlite3_reset(s);
      sqlite3_bind_text(s, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) return true;
      if (rc != SQLITE_ROW) return false;
      Entry entry;
      entry.packOffset = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
      entry.packLength = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
      entry.checksum = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
      dropped.push_back(entry);
      if (!record.start(pack, entry) || !record.read(pack, Reader::kSegments, scanned)) {
        words_unknown = true;
        return true;
      }
      const TranscriptText text = TranscriptText::packed(scanned.rows, scanned.document);
      const std::vector<std::string> vocabulary = transcriptVocabulary(text, words);
      if (text.damaged()) {
        words_unknown = true;
        return true;
      }
      for (const std::string& word : vocabulary) --uses[word];
      return true;
    };
    for (const IndexedTranscript& t : fresh) {
      if (!let_go(t.path)) return false;
    }
    for (const std::string& path : gone) {
      if (!let_go(path)) return false;
    }
    return true;
  }

  std::string path_;
  std::string pack_path_;
  std::string sounds_source_;
  Database db_;
  std::unique_ptr<Pack> pack_;
  std::atomic<bool> damaged_{false};
};

}  // namespace

namespace {

// The two bits of the trigram at `at`.
std::pair<uint32_t, uint32_t> trigramBits(const unsigned char* at) {
  const uint64_t mixed = (uint64_t{at[0]} | uint64_t{at[1]} << 8 | uint64_t{at[2]} << 16) *
                         0x9E3779B97F4A7C15ull;
  return {static_cast<uint32_t>(mixed >> 49), static_cast<uint32_t>(mixed >> 17) & 0x7FFF};
}

}  // namespace

TrigramFilter TrigramFilter::of(std::string_view folded) {
  static_assert(kTrigramFilterBytes * 8 == 0x8000);
  TrigramFilter filter;
  filter.bytes_.assign(kTrigramFilterBytes, '\0');
  const auto* bytes = reinterpret_cast<const unsigned char*>(folded.data());
  for (size_t i = 0; i + 3 <= folded.size(); ++i) {
    const auto [a, b] = trigramBits(bytes + i);
    for (const uint32_t bit : {a, b}) {
      if ((filter.bytes_[bit / 8] & (1 << (bit % 8))) == 0) {
        filter.bytes_[bit / 8] = static_cast<char>(filter.bytes_[bit / 8] | (1 << (bit % 8)));
        filter.bits_.push_back(bit);
      }
    }
  }
  return filter;
}

bool TrigramFilter::mayBeIn(std::string_view filter) const {
  if (filter.size() != kTrigramFilterBytes) return false;
  for (const uint32_t bit : bits_) {
    if ((static_cast<unsigned char>(filter[bit / 8]) & (1u << (bit % 8))) == 0) return false;
  }
  return true;
}

std::string searchIndexPath(const std::string& data_directory) {
  return appendPath(data_directory, "search-index.sqlite");
}

bool entryIsCurrent(const FileStamp& stamp, int64_t read_nanoseconds, const FileStamp& now_stamp) {
  return stamp == now_stamp &&
         read_nanoseconds - stamp.changedNanoseconds >= kSettledNanoseconds &&
         read_nanoseconds - stamp.modifiedNanoseconds >= kSettledNanoseconds;
}

std::unique_ptr<SearchIndex> SearchIndex::open(const std::string& path,
                                               const std::string& sounds_source) {
  for (const std::string& file : {path, path + ".pack"}) {
    struct stat info;
    if (::lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      writeStderrLine("Not using the search index " + file +
                      ": it is not a regular file. Searching the transcripts themselves.");
      return nullptr;
    }
  }
  // Damaged, cut short, or another version's: made anew, never trusted.
  Database db = openIndex(path);
  if (!db) db = remake(path);
  if (db && !keepSoundsSource(db.get(), sounds_source)) db.reset();
  if (!db) return nullptr;
  ::chmod(path.c_str(), 0600);
  ::chmod((path + ".pack").c_str(), 0600);
  return std::make_unique<SQLiteSearchIndex>(path, sounds_source, std::move(db));
}

}  // namespace colloquo
