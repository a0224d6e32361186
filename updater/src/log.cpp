/*
 * Each message opens the log in append mode and closes it again, so every line lands after earlier
 * content; a failed open or write is dropped.
 */
#include "log.h"

#include <fcntl.h>

#include <string>

#include "platform/file_ops.h"

namespace updater {

void log_message(const std::filesystem::path& log_path, std::string_view message) {
  std::string line(message);
  line += '\n';
  auto file = launcher::open_file(log_path, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!file) return;
  (void)launcher::write_all(file->fd(), {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
}

}  // namespace updater
