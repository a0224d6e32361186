#include "game/folder_commit.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "game/client_folder_names.h"
#include "game/inplace_aside.h"
#include "game/replace.h"
#include "platform/file_ops.h"
#include "platform/tasks.h"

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

// Whether a file is there; an error when that cannot be told: a step taken
// on a guess could undo a finished commit or finish an undone one.
Result<bool> there(const fs::path& path) {
  struct stat info {};
  if (file_ops().stat(path, info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return errno_error().prefixed("Failed to look at " + display_path(path) + ": ");
}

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

// How the error of a failed rename or deletion begins; the system's
// description follows (errno_error().prefixed(...), so that errno is read
// before the text is built).
std::string rename_failed(const fs::path& from, const fs::path& to) {
  return "Failed to rename " + display_path(from) + " to " + display_path(to) + ": ";
}
std::string removal_failed(const fs::path& path) { return "Failed to remove " + display_path(path) + ": "; }

// Flushes a file that is about to take a target's place again, so that it is
// whole after a power loss too.
void sync_path(const fs::path& path) {
  if (auto file = open_file(path, O_RDONLY); file.ok()) (void)sync_file(file->fd());
}

Error folder_sync_error(const fs::path& folder, Error cause) {
  return std::move(cause).prefixed("Failed to sync " + display_path(folder) + ": ");
}

// Deletes the backups, the moved-aside files and the new files left over,
// then the journal and the marker, with the folder flushed before and after.
// After a commit went through (`committed`) the old bytes of the packs go
// first, as data.000 no longer needs them; after an undo they stay, to be put
// back. Every deletion is tried; after a commit the journal goes only once
// everything before it is gone, so that a clean-up that fails part way is done
// again by the next run, and no later commit starts while it is there.
Result<void> clean_up(const fs::path& folder, const std::vector<CommitStep>& steps, bool committed) {
  // The renames durable first: until then the old files are still needed.
  if (auto synced = sync_directory(folder); !synced) return folder_sync_error(folder, std::move(synced).error());
  std::optional<Error> failure;
  auto remove = [&](const fs::path& path) {
    if (file_ops().unlink(path) != 0 && errno != ENOENT && !failure)
      failure = errno_error().prefixed(removal_failed(path));
  };
  // The old files go on several threads at once: on a disk mounted with
  // discard each deletion waits for its blocks to be trimmed. After an undo
  // the backups and moved-aside files left are of no use to anyone (each
  // commit names its own): their deletion is only tried.
  std::vector<fs::path> old_files;
  if (committed)
    for (int n = 1; n <= pack_count; ++n)
      old_files.push_back(folder / inplace_aside_name(pack_file_name(static_cast<unsigned>(n))));
  for (const auto& step : steps)
    for (const auto& name : {step.backup, step.aside})
      if (name) old_files.push_back(folder / *name);
  std::vector<int> errors(old_files.size(), 0);
  tasks::parallel_for(
      old_files.size(), std::min<std::size_t>(old_files.size(), 8),
      [&](std::size_t i) {
        if (file_ops().unlink(old_files[i]) != 0) errors[i] = errno;
      },
      [&](std::size_t i, const std::string&) { errors[i] = ENOMEM; });
  for (std::size_t i = 0; committed && !failure && i < old_files.size(); ++i)
    if (errors[i] != 0 && errors[i] != ENOENT) {
      errno = errors[i];
      failure = errno_error().prefixed(removal_failed(old_files[i]));
    }
  if (failure) return std::move(*failure);
  // The deletions durable before the journal goes: old bytes of a pack that
  // came back after a power loss without the journal would be put back
  // under the new index.
  if (auto synced = sync_directory(folder); !synced) return folder_sync_error(folder, std::move(synced).error());
  remove(folder / commit_journal_name);
  if (failure) return std::move(*failure);
  // With the journal gone, the commit or its undo is done: a new file not
  // renamed goes only now (while the journal is there, the first one says
  // that nothing was renamed), and what cannot be deleted here the next run
  // deletes as a leftover of no commit.
  for (const auto& step : steps) (void)remove_file(folder / step.incoming);
  (void)remove_file(folder / commit_undo_name);
  (void)sync_directory(folder);
  return success();
}

// Every new file still present goes over its target.
Result<void> roll_forward(const fs::path& folder, const std::vector<CommitStep>& steps) {
  for (const auto& step : steps) {
    const auto incoming = folder / step.incoming;
    auto incoming_there = there(incoming);
    if (!incoming_there) return std::move(incoming_there).error();
    if (!*incoming_there) continue;
    if (file_ops().rename(incoming, folder / step.target) != 0)
      return errno_error().prefixed(rename_failed(incoming, folder / step.target));
  }
  return clean_up(folder, steps, true);
}

// Every target gets its old file back, latest step first.
Result<void> roll_back(const fs::path& folder, const std::vector<CommitStep>& steps) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const auto& step = *it;
    const auto target = folder / step.target;
    const auto incoming = folder / step.incoming;
    auto incoming_there = there(incoming);
    if (!incoming_there) return std::move(incoming_there).error();
    if (*incoming_there) {
      // Not renamed: the target is the old file, or was moved aside. A
      // backup may be partial, so it is deleted before the new file (which
      // goes with the clean-up, after the journal): a run after a kill here
      // then never takes it for a used one.
      if (step.backup) (void)remove_file(folder / *step.backup);
      if (step.aside) {
        const auto aside = folder / *step.aside;
        auto target_there = there(target), aside_there = there(aside);
        if (!target_there) return std::move(target_there).error();
        if (!aside_there) return std::move(aside_there).error();
        if (!*target_there && *aside_there) {
          if (file_ops().rename(aside, target) != 0) return errno_error().prefixed(rename_failed(aside, target));
        } else {
          (void)remove_file(aside);
        }
      }
      continue;
    }
    // Renamed (or already undone, its leftovers gone).
    if (step.aside || step.backup) {
      const auto old_file = folder / (step.aside ? *step.aside : *step.backup);
      auto old_there = there(old_file);
      if (!old_there) return std::move(old_there).error();
      if (!*old_there) continue;
      sync_path(old_file);
      if (file_ops().rename(old_file, target) != 0) return errno_error().prefixed(rename_failed(old_file, target));
    } else if (auto removed = remove_file(target); !removed && errno != ENOENT) {
      return std::move(removed).error().prefixed(removal_failed(target));
    }
  }
  return clean_up(folder, steps, false);
}

// The renames of one step at run time. A step moved aside: a file left under
// the aside name by an earlier run is deleted first, then the old file moves
// there and the new file takes its place.
Result<void> put_in_place(const fs::path& folder, const CommitStep& step) {
  const auto target = folder / step.target;
  const auto incoming = folder / step.incoming;
  if (!step.aside) return replace_file_with_temp(target, incoming);
  const auto aside = folder / *step.aside;
  if (file_ops().unlink(aside) != 0 && errno != ENOENT)
    return errno_error().prefixed("Failed to remove stale repack backup " + display_path(aside) + ": ");
  if (file_ops().rename(target, aside) != 0)
    return errno_error().prefixed("Failed to move " + display_path(target) + " to temporary repack backup " +
                                  display_path(aside) + ": ");
  if (file_ops().rename(incoming, target) != 0)
    return errno_error().prefixed("Failed to replace " + display_path(target) + " with repacked data " +
                                  display_path(incoming) + ": ");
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
  // A failure here leaves what undo(false) puts back.
  if (auto written = write_file_synced(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      !written)
    return std::move(written).error().prefixed("Failed to write " + display_path(path) + ": ");
  if (auto synced = sync_directory(folder_); !synced) return folder_sync_error(folder_, std::move(synced).error());
  return success();
}

FolderCommit::Outcome FolderCommit::run() {
  using Failed = Outcome::Failed;
  // Up to the first new file's rename the targets are the old files: the
  // undo puts the folder back without a marker.
  const auto failed = [&](Failed stage, std::size_t step, Error error) {
    const bool renamed = stage == Failed::rename && step > 0;
    return Outcome{stage, step, std::move(error), undo(renamed)};
  };
  if (auto begun = begin(); !begun) return failed(Failed::journal, 0, std::move(begun).error());
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (!steps_[i].backup) continue;
    if (auto made = backup_file_as(folder_ / steps_[i].target, folder_ / *steps_[i].backup); !made)
      return failed(Failed::backup, i, std::move(made).error());
  }
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (auto placed = put_in_place(folder_, steps_[i]); !placed)
      return failed(Failed::rename, i, std::move(placed).error());
  }
  return {};
}

Result<void> FolderCommit::finish() { return clean_up(folder_, steps_, true); }

FolderCommit::Undone FolderCommit::undo(bool renamed) {
  // Without the marker the next run would finish the commit instead, so it
  // is written (again, should one be there already) before anything is put
  // back.
  if (renamed) {
    const auto marker = folder_ / commit_undo_name;
    Result<void> marked = write_file_synced(marker, {});
    std::string cause;
    if (!marked) cause = "Failed to write " + display_path(marker) + ": " + marked.error().message;
    else if (marked = sync_directory(folder_); !marked) cause = folder_sync_error(folder_, marked.error()).message;
    if (!marked) {
      // A marker that is there but not flushed is removed again: the next
      // run must do what the answer says, and nothing has been put back. One
      // that stays makes the next run undo the commit, which is sound too
      // (each undo step looks at the disk first), so the answer says that.
      if (!is_missing(marker)) {
        if (auto removed = remove_file(marker); !removed && errno != ENOENT)
          return {false, false, cause + "; " + std::move(removed).error().prefixed(removal_failed(marker)).message};
      }
      (void)sync_directory(folder_);
      return {false, true, std::move(cause)};
    }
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

std::string commit_cleanup_text(std::string_view done, const Error& cause) {
  return std::string(done) + ", but its leftover files could not be removed (" + cause.message +
         "); they will be removed at the next start.";
}

Result<void> recover_client_folder(const fs::path& client_folder) {
  const auto journal_path = client_folder / commit_journal_name;
  auto journal_there = there(journal_path);
  if (!journal_there) return recovery_error(client_folder, std::move(journal_there).error());
  if (*journal_there) {
    auto bytes = read_whole_file(journal_path);
    if (!bytes) return recovery_error(client_folder, std::move(bytes).error());
    const auto steps = parse_journal(*bytes);
    if (steps && !steps->empty()) {
      auto marked = there(client_folder / commit_undo_name);
      if (!marked) return recovery_error(client_folder, std::move(marked).error());
      auto not_renamed = there(client_folder / steps->front().incoming);
      if (!not_renamed) return recovery_error(client_folder, std::move(not_renamed).error());
      const bool undo = *marked || *not_renamed;
      auto done = undo ? roll_back(client_folder, *steps) : roll_forward(client_folder, *steps);
      if (!done) return recovery_error(client_folder, std::move(done).error());
    } else if (auto cleaned = clean_up(client_folder, {}, false); !cleaned) {
      // Cut short while it was written: no rename had happened.
      return recovery_error(client_folder, std::move(cleaned).error());
    }
  } else if (file_ops().unlink(client_folder / commit_undo_name) != 0 && errno != ENOENT) {
    // A marker left without its journal would make a later commit cut short
    // be undone; no commit starts while it is there.
    return recovery_error(client_folder, errno_error().prefixed(removal_failed(client_folder / commit_undo_name)));
  }

  for (int n = 1; n <= pack_count; ++n) {
    const auto pack = pack_file_name(static_cast<unsigned>(n));
    auto kept = there(client_folder / inplace_aside_name(pack));
    if (!kept) return recovery_error(client_folder, std::move(kept).error());
    if (*kept) {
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
