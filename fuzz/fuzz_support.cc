/*
 * Gives the process one scratch folder, writes inputs into it, and aborts when a check or a needed
 * system call fails. scratchDirectory() makes the folder on first use and registers its removal
 * with atexit, so writeScratchFile() needs no setup before it. abort() runs no atexit handlers, so
 * a failed run leaves its folder and last input behind.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "media/ffmpeg_common.h"

namespace colloquo::fuzz {
namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

// FTW_DEPTH visits a folder after its contents, when remove() can delete it. FTW_PHYS keeps the
// walk from following links out of the tree.
void removeScratchDirectory() {
  ::nftw(scratchDirectory().c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string makeScratchDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                        "/colloquo-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("colloquo fuzz: mkdtemp");
    std::abort();
  }
  return pattern;
}

}  // namespace

const std::string& scratchDirectory() {
  static const std::string directory = [] {
    std::string made = makeScratchDirectory();
    std::atexit(removeScratchDirectory);
    return made;
  }();
  return directory;
}

std::string writeScratchFile(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = scratchDirectory() + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  // A short write continues at `done`. With size 0 the loop is skipped, so `data` may be null and
  // the file ends up empty.
  for (size_t done = 0; written && done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    written = n > 0;
    if (written) done += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  if (!written) {
    std::perror(("colloquo fuzz: " + path).c_str());
    std::abort();
  }
  return path;
}

void require(bool condition, const char* what, const std::string& detail) {
  if (condition) return;
  std::fprintf(stderr, "colloquo fuzz: %s: \"%s\"\n", what, detail.c_str());
  std::abort();
}

void prepareMediaReading() {
  ffmpeg::silenceLogs();
  av_max_alloc(16 << 20);
}

}  // namespace colloquo::fuzz
