/*
 * Writes a file atomically through a temporary sibling that is filled, optionally synced, closed
 * and then renamed over the target; every failure after opening unlinks the temporary and reports
 * errno as text.
 */
#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vm {

namespace fs = std::filesystem;

Status write_file_atomically(const fs::path& path, std::string_view content, bool flush) {
  auto failure = [&](int error) {
    return fail("Could not write " + path_to_text(path) + ": " + std::generic_category().message(error));
  };
  fs::path temporary = path;
  // The process id suffix keeps two processes writing the same path from sharing one temporary.
  temporary += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failure(errno);
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      // A signal-interrupted write is retried, and a short write loops for the rest.
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return failure(error);
    }
    written += static_cast<size_t>(n);
  }
  if ((flush && ::fsync(fd) != 0) || ::close(fd) != 0) {
    // errno is copied before unlink, which could overwrite it.
    int error = errno;
    ::unlink(temporary.c_str());
    return failure(error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return failure(error);
  }
  return ok_status();
}

}  // namespace vm
