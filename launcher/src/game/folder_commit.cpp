#include "game/folder_commit.h"

#include <fcntl.h>

#include <cerrno>
#include <sstream>

#include "game/client_folder_names.h"
#include "game/inplace_aside.h"
#include "platform/file_ops.h"

namespace launcher::game {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view journal_head = "client folder commit 1";
constexpr std::string_view none_word = "-";

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name != none_word && name.find('/') == std::string::npos &&
         name.find_first_of(" \n\r\t") == std::string::npos && name.find('\0') == std::string::npos;
}

bool present(const fs::path& path) { return !is_missing(path); }

void remove_if_present(const fs::path& path) {
  if (present(path)) (void)remove_file(path);
}

// One line a step: "replace {target} {incoming} {backup or -}" or
// "swap {target} {incoming} {aside}".
std::string journal_text(const std::vector<CommitStep>& steps) {
  std::string text(journal_head);
  text += '\n';
  for (const auto& step : steps) {
    if (step.aside)
      text += "swap " + step.target + " " + step.incoming + " " + *step.aside + "\n";
    else
      text += "replace " + step.target + " " + step.incoming + " " + step.backup.value_or(std::string(none_word)) + "\n";
  }
  text += "end\n";
  return text;
}

// The steps of a complete journal; none for one that was never finished
// (or is not one of ours).
std::optional<std::vector<CommitStep>> parse_journal(const Bytes& bytes) {
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string line;
  if (!std::getline(in, line) || line != journal_head) return std::nullopt;
  std::vector<CommitStep> steps;
  while (std::getline(in, line)) {
    if (line == "end") return in.eof() || in.peek() == EOF ? std::optional(steps) : std::nullopt;
    std::istringstream words(line);
    std::string kind, target, incoming, last, extra;
    if (!(words >> kind >> target >> incoming >> last) || (words >> extra)) return std::nullopt;
    if (!plain_name(target) || !plain_name(incoming)) return std::nullopt;
    CommitStep step{target, incoming, std::nullopt, std::nullopt};
    if (kind == "swap" && plain_name(last)) {
      step.aside = last;
    } else if (kind == "replace" && (last == none_word || plain_name(last))) {
      if (last != none_word) step.backup = last;
    } else {
      return std::nullopt;
    }
    steps.push_back(std::move(step));
  }
  return std::nullopt;
}

Error rename_error(const fs::path& from, const fs::path& to, int error_number) {
  return make_error("Failed to rename " + display_path(from) + " to " + display_path(to) + ": " +
                    os_error_text(error_number));
}

// Flushes a file that is about to take a target's place again, so that it is
// whole after a power loss too.
void sync_path(const fs::path& path) {
  if (auto file = open_file(path, O_RDONLY); file.ok()) (void)sync_file(file->fd());
}

// Deletes the backups and moved-aside files, then the journal and the marker,
// with the folder flushed before and after.
void clean_up(const fs::path& folder, const std::vector<CommitStep>& steps) {
  sync_directory(folder);
  for (const auto& step : steps) {
    if (step.backup) (void)remove_file(folder / *step.backup);
    if (step.aside) (void)remove_file(folder / *step.aside);
    (void)remove_file(folder / step.incoming);
  }
  (void)remove_file(folder / commit_journal_name);
  (void)remove_file(folder / commit_undo_name);
  sync_directory(folder);
}

// Every new file still present goes over its target.
Result<void> roll_forward(const fs::path& folder, const std::vector<CommitStep>& steps) {
  for (const auto& step : steps) {
    const auto incoming = folder / step.incoming;
    if (!present(incoming)) continue;
    if (file_ops().rename(incoming, folder / step.target) != 0) return rename_error(incoming, folder / step.target, errno);
  }
  clean_up(folder, steps);
  return success();
}

// Every target gets its old file back, latest step first.
Result<void> roll_back(const fs::path& folder, const std::vector<CommitStep>& steps) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const auto& step = *it;
    const auto target = folder / step.target;
    const auto incoming = folder / step.incoming;
    if (present(incoming)) {
      // Not renamed: the target is the old file, or was moved aside. A
      // backup may be partial, so it is deleted before the new file: a run
      // after a kill here then never takes it for a used one.
      if (step.backup) (void)remove_file(folder / *step.backup);
      if (step.aside) {
        const auto aside = folder / *step.aside;
        if (!present(target) && present(aside)) {
          if (file_ops().rename(aside, target) != 0) return rename_error(aside, target, errno);
        } else {
          (void)remove_file(aside);
        }
      }
      if (auto removed = remove_file(incoming); !removed && errno != ENOENT)
        return std::move(removed).error().prefixed("Failed to remove " + display_path(incoming) + ": ");
      continue;
    }
    // Renamed (or already undone, its leftovers gone).
    if (step.aside || step.backup) {
      const auto old_file = folder / (step.aside ? *step.aside : *step.backup);
      if (!present(old_file)) continue;
      sync_path(old_file);
      if (file_ops().rename(old_file, target) != 0) return rename_error(old_file, target, errno);
    } else if (auto removed = remove_file(target); !removed && errno != ENOENT) {
      return std::move(removed).error().prefixed("Failed to remove " + display_path(target) + ": ");
    }
  }
  clean_up(folder, steps);
  return success();
}

Error recovery_error(const fs::path& folder, Error cause) {
  return std::move(cause).prefixed("Failed to recover the interrupted update of " + display_path(folder) + ": ");
}

}  // namespace

FolderCommit::FolderCommit(fs::path folder, std::vector<CommitStep> steps)
    : folder_(std::move(folder)), steps_(std::move(steps)) {}

Result<void> FolderCommit::begin() {
  const auto path = folder_ / commit_journal_name;
  const std::string text = journal_text(steps_);
  if (auto written = write_file_synced(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      !written) {
    (void)remove_file(path);
    return std::move(written).error().prefixed("Failed to write " + display_path(path) + ": ");
  }
  sync_directory(folder_);
  return success();
}

void FolderCommit::finish() { clean_up(folder_, steps_); }

FolderCommit::Undone FolderCommit::undo(bool renamed) {
  // Without the marker the next run would finish the commit instead, so it
  // is written (again, should one be there already) before anything is put
  // back.
  if (renamed) {
    const auto marker = folder_ / commit_undo_name;
    if (auto marked = write_file_synced(marker, {}); !marked)
      return {false, true, "Failed to write " + display_path(marker) + ": " + marked.error().message};
    sync_directory(folder_);
  }
  if (auto rolled = roll_back(folder_, steps_); !rolled) return {false, false, rolled.error().message};
  return {};
}

std::string unfinished_undo_text(std::string_view change, const FolderCommit::Undone& undone) {
  if (undone.restored) return {};
  if (undone.completed_next)
    return "The " + std::string(change) + " could not be undone (" + undone.cause +
           "); it will be completed at the next start.";
  return "The " + std::string(change) + " could not be undone yet (" + undone.cause +
         "); the undo will be finished at the next start.";
}

Result<void> recover_client_folder(const fs::path& client_folder) {
  const auto journal_path = client_folder / commit_journal_name;
  if (present(journal_path)) {
    auto bytes = read_whole_file(journal_path);
    if (!bytes) return recovery_error(client_folder, std::move(bytes).error());
    const auto steps = parse_journal(*bytes);
    if (steps && !steps->empty()) {
      const bool undo =
          present(client_folder / commit_undo_name) || present(client_folder / steps->front().incoming);
      auto done = undo ? roll_back(client_folder, *steps) : roll_forward(client_folder, *steps);
      if (!done) return recovery_error(client_folder, std::move(done).error());
    } else {
      // Cut short while it was written: no rename had happened.
      clean_up(client_folder, {});
    }
  } else {
    remove_if_present(client_folder / commit_undo_name);
  }

  for (int n = 1; n <= pack_count; ++n) {
    const auto pack = pack_file_name(static_cast<unsigned>(n));
    if (present(client_folder / inplace_aside_name(pack))) {
      if (auto restored = restore_inplace_aside(client_folder, pack); !restored)
        return recovery_error(client_folder, std::move(restored).error());
    }
    // A repacked file is only ever needed while a journal names it.
    remove_if_present(client_folder / repacked_name(pack));
  }
  // Likewise the temporary files of the commits.
  remove_if_present(client_folder / data_index_temp_name);
  remove_if_present(client_folder / local_manifest_temp_name);
  return success();
}

}  // namespace launcher::game
