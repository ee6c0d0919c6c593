#include "library/file_handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace colloquo {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);  // nobody is left to hear of a close error here
}

int FileDescriptor::close() {
  int result = ::close(fd_);
  fd_ = -1;
  return result;
}

int writeAll(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

void syncDirectory(const std::string& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace colloquo
