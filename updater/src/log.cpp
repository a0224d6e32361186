#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace updater {

void log_message(const std::filesystem::path& log_path, std::string_view message) {
  std::string line(message);
  line += '\n';
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ::close(fd);
}

}  // namespace updater
