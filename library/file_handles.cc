#include "library/file_handles.h"

#include <fcntl.h>
#include <unistd.h>

namespace colloquo {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);  // nobody is left to hear of a close error here
}

int FileDescriptor::close() {
  int result = ::close(fd_);
  fd_ = -1;
  return result;
}

TemporaryFile::~TemporaryFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

void syncDirectory(const std::string& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace colloquo
