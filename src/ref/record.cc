/*
 * Keeps one attribution record as JSON in the ref file. Reading goes through ReadFound, which
 * checks the content and also remembers which file it opened; Store needs both, to keep a valid
 * record and to clear away an unreadable one. Writing goes through WriteAtomic, exclusive for the
 * first record and replacing for later marks. No lock is held: processes that store at once are
 * settled by which of them creates the file.
 */
#include "ref/record.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "base/file.h"
#include "js/json.h"
#include "js/strings.h"
#include "paths/paths.h"

namespace kst::ref {
namespace {

// FullMatch ties the pattern to the whole id. The 32 hex digits that Store makes fit the range of
// 16 to 64.
bool ValidInstallId(const std::string& id) {
  static const RE2 pattern("[A-Za-z0-9_-]{16,64}");
  return RE2::FullMatch(id, pattern);
}

// What the ref file holds, and which file that was.
struct Found {
  std::optional<Stored> record;
  bool exists = false;  // a file was there, record or not
  dev_t dev = 0;
  ino_t ino = 0;
};

Found ReadFound() {
  Found found;
  const std::string path = RefFile();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return found;
  struct stat st;
  // Asking the open descriptor, not the path, makes the identity belong to the file whose text is
  // read below, even if the path is replaced meanwhile.
  if (fstat(fd, &st) == 0) {
    found.exists = true;
    found.dev = st.st_dev;
    found.ino = st.st_ino;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  Result<js::Value> parsed = js::Parse(text);
  if (!parsed) return found;
  const js::Value& code = js::Get(*parsed, "code");
  const js::Value& id = js::Get(*parsed, "installId");
  // Returns from here on without a record still carry exists, dev and ino, which tell Store that a
  // file is in its way.
  if (!code.IsString() || !id.IsString()) return found;
  Stored s;
  s.code = CleanCode(code.AsString());
  s.install_id = id.AsString();
  if (s.code.empty() || !ValidInstallId(s.install_id)) return found;
  const double at = js::Number(js::Get(*parsed, "at"));
  s.at = std::isnan(at) || at == 0 ? 0 : at;  // NaN and -0 read as 0
  const js::Value& sent = js::Get(*parsed, "sent");
  // A `sent` of the wrong type costs only the marks, not the record.
  s.sent = sent.IsObject() ? sent.AsObject() : js::NewObject();
  found.record = std::move(s);
  return found;
}

}  // namespace

std::string RefFile() { return paths::Join({paths::Home(), "ref"}); }

// Trimming comes first because the pattern allows no white space: " Launch-2024 \n" becomes
// "launch-2024", but "has space" gives an empty string. Cleaning a cleaned code changes nothing,
// so it can run on storing and again on reading.
std::string CleanCode(std::string_view text) {
  std::string code = js::Trim(text);
  for (char& c : code) c = AsciiLower(c);
  static const RE2 pattern("[a-z0-9-]{2,48}");
  return RE2::FullMatch(code, pattern) ? code : std::string();
}

// Present values are a little over 1e12, far below 2^53, so the double holds whole milliseconds
// exactly.
double NowMs() {
  using namespace std::chrono;
  return static_cast<double>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch())
          .count());
}

std::string RandHex(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()),
                 static_cast<int>(n)) != 1) {
    // The system's random source failing leaves nothing safe to name an
    // installation with; there is no sensible way on.
    std::abort();
  }
  std::string out;
  // Two digits per byte, zero-padded: 10 gives "0a". As unsigned char, a high byte such as 255
  // gives "ff" and not a negative number.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

js::Object Stored::ToObject() const {
  return js::NewObject("code", code, "at", at, "installId", install_id, "sent",
                       sent ? sent : js::NewObject());
}

std::optional<Stored> Read() { return ReadFound().record; }

Result<bool> WriteAtomic(const Stored& record, bool exclusive) {
  if (Status home = paths::MakeHome(); !home) return Fail(home.error());
  Status written = WriteFileAtomic(RefFile(), js::Stringify(record.ToObject()),
                                   AtomicWrite{.exclusive = exclusive});
  if (written) return true;
  const FileFailure* failure = written.error().Find<FileFailure>();
  // Only a link refused because the name is taken means that another record came first; any other
  // failure is passed on as an error.
  if (exclusive && failure && failure->op == "link" && failure->err == EEXIST) {
    return false;
  }
  return Fail(std::move(written).error());
}

std::optional<Stored> Store(std::string_view code) {
  const Found found = ReadFound();
  // Returned before `code` is cleaned, so an invalid code does not hide an existing record.
  if (found.record) return found.record;
  Stored record;
  record.code = CleanCode(code);
  if (record.code.empty()) return std::nullopt;
  record.at = NowMs();
  record.install_id = RandHex(16);
  record.sent = js::NewObject();
  // A file that did not read as a record is in the way of the link. Only
  // that very file goes: one that another process has stored since then
  // is the winner's record.
  struct stat now;
  // Inode numbers are unique only within a device, so both are compared.
  if (found.exists && lstat(RefFile().c_str(), &now) == 0 &&
      now.st_dev == found.dev && now.st_ino == found.ino) {
    unlink(RefFile().c_str());
  }
  Result<bool> created = WriteAtomic(record, /*exclusive=*/true);
  if (!created) return std::nullopt;
  if (*created) return record;
  // The race was lost: the caller gets the winner's code and id, not those made above.
  return Read();
}

void MarkSent(std::string_view event) {
  std::optional<Stored> record = Read();
  // Without a record there is no installation to mark, and no file is made.
  if (!record) return;
  record->sent = record->sent.Clone();
  record->sent.Set(event, NowMs());
  (void)WriteAtomic(*record, /*exclusive=*/false);
}

}  // namespace kst::ref
