#include "game/repack.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "game/client_folder_names.h"
#include "game/data_index.h"
#include "platform/file_ops.h"
#include "game/folder_commit.h"
#include "game/replace.h"
#include "platform/tasks.h"
#include "platform/utf8.h"
#include "progress/progress.h"
#include "qdfile.h"

namespace launcher::game {

namespace {

// What all pack jobs of one repack share: fixed totals, two counters, and
// the turn of sending. The events reach the page in the order of their
// figures, so that the bar never goes back: each run of entries takes its
// figures and a ticket under the lock, writes its payloads outside it (on
// every worker at once), and sends them when the runs with earlier tickets
// have sent theirs.
struct SharedProgress {
  AppHandle* app;
  std::uint64_t record_count;
  std::uint64_t total;
  std::mutex mutex{};
  std::condition_variable turn_passed{};
  std::uint64_t bytes_copied = 0;
  std::uint64_t entries_copied = 0;
  std::uint64_t next_ticket = 0;
  std::uint64_t turn = 0;
};

void send_in_turn(SharedProgress& progress, std::uint64_t ticket, std::vector<std::string>& payloads) {
  std::unique_lock lock(progress.mutex);
  progress.turn_passed.wait(lock, [&] { return progress.turn == ticket; });
  // The turn passes on however the sending ends, or the other workers
  // would wait for ever.
  struct PassOn {
    SharedProgress& progress;
    ~PassOn() {
      ++progress.turn;
      progress.turn_passed.notify_all();
    }
  } pass_on{progress};
  for (auto& payload : payloads) send_game_patch_progress(progress.app, patch_stage::repacking, std::move(payload));
}

// One event for each entry of a run that was copied whole, in copy order.
void report_copied(SharedProgress& progress, std::span<const RepackEntry> copied) {
  if (!progress.app || copied.empty()) return;
  std::uint64_t ticket = 0, entries_before = 0, bytes_before = 0;
  {
    std::lock_guard lock(progress.mutex);
    ticket = progress.next_ticket++;
    entries_before = progress.entries_copied;
    bytes_before = progress.bytes_copied;
    progress.entries_copied += copied.size();
    for (const auto& entry : copied) progress.bytes_copied += entry.size;
  }
  std::vector<std::string> payloads;
  try {
    payloads.reserve(copied.size());
    // One event filled anew for each entry, its texts keeping their room.
    GamePatchProgress event{.stage = std::string(patch_stage::repacking),
                            .file_count = progress.record_count,
                            .total = progress.total};
    for (const auto& entry : copied) {
      bytes_before += entry.size;
      event.message.assign("Repacking ").append(entry.name);
      event.current_file.assign(entry.name);
      event.file_index = entries_before++;
      event.current_downloaded = event.current_total = entry.size;
      event.total_downloaded = bytes_before;
      payloads.push_back(game_patch_progress_payload(event));
    }
  } catch (...) {
    payloads.clear();
    send_in_turn(progress, ticket, payloads);
    throw;
  }
  send_in_turn(progress, ticket, payloads);
}

Result<RepackPackResult> repack_pack(const std::filesystem::path& client_folder, std::uint8_t pack_number,
                                     const std::vector<RepackEntry>& entries, SharedProgress& progress) {
  RepackPackResult result;
  const auto pack_name = pack_file_name(pack_number);
  result.pack_path = client_folder / pack_name;
  result.repacked_path = client_folder / repacked_name(pack_name);
  result.repack_backup_path = client_folder / repack_backup_name(pack_name);
  const auto pack_text = display_path(result.pack_path);
  const auto repacked_text = display_path(result.repacked_path);

  (void)remove_file(result.repacked_path);
  auto pack = open_file(result.pack_path, O_RDONLY);
  if (!pack) return std::move(pack).error().prefixed("Failed to open " + pack_text + " for repack: ");
  auto repacked = open_file(result.repacked_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!repacked)
    return std::move(repacked).error().prefixed("Failed to create repacked file " + repacked_text + ": ");

  // Entries that lie one right after the other in the pack (as a repack or
  // the appends of a patch leave them) are copied as one run, with one seek
  // and one copy; each entry is then recorded as if copied on its own. A run
  // ends at the entry that takes it past run_limit bytes or at run_entries
  // entries, so that the events keep coming while a large pack is copied
  // and a run's payloads stay few.
  constexpr std::uint64_t run_limit = std::uint64_t{16} << 20;
  constexpr std::size_t run_entries = 1024;
  for (std::size_t first = 0; first < entries.size();) {
    const std::uint32_t run_offset = entries[first].old_offset;
    std::size_t end = first + 1;
    std::uint64_t run_end = std::uint64_t{run_offset} + entries[first].size;
    for (; end < entries.size() && entries[end].old_offset == run_end && run_end - run_offset < run_limit &&
           end - first < run_entries;
         ++end)
      run_end += entries[end].size;
    if (file_ops().seek(pack->fd(), run_offset, SEEK_SET) < 0)
      return errno_error().prefixed("Failed to seek " + pack_text + " to offset " + std::to_string(run_offset) + ": ");
    auto copied = copy_bytes(pack->fd(), repacked->fd(), run_end - run_offset);
    // After a failed copy, what reached the repacked file tells which entry
    // it failed in.
    std::uint64_t done = 0;
    if (copied) {
      done = *copied;
    } else if (const off_t reached = file_ops().seek(repacked->fd(), 0, SEEK_CUR);
               reached >= 0 && static_cast<std::uint64_t>(reached) > result.bytes_written) {
      done = static_cast<std::uint64_t>(reached) - result.bytes_written;
    }
    std::optional<Error> failure;
    std::uint64_t at = 0;  // where the entry begins in the run
    std::size_t i = first;
    for (; i < end; ++i) {
      const auto& entry = entries[i];
      if (at + entry.size > done) {
        failure = copied ? make_error("Failed to copy full " + std::string(entry.name) + " from " + pack_text +
                                      " during repack: expected " + std::to_string(entry.size) + " bytes, copied " +
                                      std::to_string(done - at) + " bytes.")
                         : copied.error().prefixed("Failed to copy " + std::string(entry.name) + " from " + pack_text +
                                                          " during repack: ");
        break;
      }
      result.bytes_written += entry.size;
      at += entry.size;
    }
    // The run's bytes start on their way to the disk now, while the next
    // runs are copied, instead of all at the flush at the end. Only a hint:
    // the flush below still waits for every byte and reports any error.
    if (done > 0)
      (void)::sync_file_range(repacked->fd(), static_cast<off_t>(result.bytes_written - at), static_cast<off_t>(done),
                              SYNC_FILE_RANGE_WRITE);
    report_copied(progress, std::span(entries).subspan(first, i - first));
    if (failure) return std::move(*failure);
    if (!copied) return std::move(copied).error().prefixed("Failed to copy " + std::string(entries[end - 1].name) + " from " +
                                                         pack_text + " during repack: ");
    first = end;
  }
  // The bytes went straight to the file (no user-space buffer is left to
  // flush); what remains is to make them durable before the swap renames it.
  if (auto synced = sync_file(repacked->fd()); !synced)
    return std::move(synced).error().prefixed("Failed to sync " + repacked_text + ": ");
  if (auto closed = repacked->close(); !closed)
    return std::move(closed).error().prefixed("Failed to finalize " + repacked_text + ": ");
  return result;
}

// Runs one job per pack group on min(workers, groups) threads (workers is at
// least 1), and `beside` on a thread of its own. The first failure recorded
// wins; pack jobs not yet started are then skipped, running ones finish.
Result<std::vector<RepackPackResult>> run_pack_jobs(const std::filesystem::path& client_folder,
                                                    const std::map<std::uint8_t, std::vector<RepackEntry>>& groups,
                                                    SharedProgress& progress, std::size_t workers,
                                                    const std::function<Result<void>()>& beside) {
  std::vector<std::pair<std::uint8_t, const std::vector<RepackEntry>*>> jobs;
  for (const auto& [pack_number, entries] : groups) jobs.emplace_back(pack_number, &entries);
  std::vector<std::optional<RepackPackResult>> results(jobs.size());
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::optional<Error> failure;
  auto fail = [&](Error error) {
    std::lock_guard lock(failure_mutex);
    if (!failure) failure = std::move(error);
    failed.store(true);
  };

  // An exception (memory exhausted) fails its job like any other error.
  // An exception in the job beside (memory exhausted) is thrown again here
  // once every thread is done, as parallel_for does with its own.
  std::exception_ptr beside_threw;
  const auto run_beside = [&]() noexcept {
    try {
      if (auto done = beside(); !done) fail(std::move(done).error());
    } catch (...) {
      beside_threw = std::current_exception();
      failed.store(true);
    }
  };
  {
    // The job beside gets a thread of its own, so that the packs have all
    // `workers`; where none can be started it runs after them.
    std::jthread beside_thread;
    bool beside_started = true;
    try {
      beside_thread = std::jthread(run_beside);
    } catch (...) {
      beside_started = false;
    }
    tasks::parallel_for(
        jobs.size(), workers,
        [&](std::size_t job) {
          if (failed.load()) return;
          auto built = repack_pack(client_folder, jobs[job].first, *jobs[job].second, progress);
          if (built)
            results[job] = std::move(built).value();
          else
            fail(std::move(built).error());
        },
        [&](std::size_t, const std::string& text) { fail(make_error(text)); });
    if (!beside_started) run_beside();
  }
  if (beside_threw) std::rethrow_exception(beside_threw);
  if (failure) return std::move(*failure);

  std::vector<RepackPackResult> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace

Result<GameRepackStatus> repack_client_data_files(AppHandle* app, const std::filesystem::path& client_folder) {
  return repack_client_data_files(app, client_folder, 0);
}

Result<GameRepackStatus> repack_client_data_files(AppHandle* app, const std::filesystem::path& client_folder,
                                                  std::size_t workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  if (auto recovered = recover_client_folder(client_folder); !recovered) return std::move(recovered).error();
  auto records = read_data_index(client_folder);
  if (!records) return std::move(records).error();

  // The name and pack of every record first, in slices on the workers, so
  // that each group is then allocated once. A name is the record's own
  // bytes where they are valid UTF-8 (nearly always); the few others are
  // kept, made valid, in their slice's store.
  const std::size_t count = records->size();
  constexpr std::size_t slice = 8192;
  const std::size_t slices = (count + slice - 1) / slice;
  std::vector<std::string_view> names(count);
  std::vector<std::uint8_t> packs(count);
  std::vector<std::deque<std::string>> made_valid(slices);
  std::mutex prepare_mutex;
  std::optional<Error> prepare_failure;
  tasks::parallel_for(
      slices, workers,
      [&](std::size_t s) {
        for (std::size_t i = s * slice; i < std::min(count, (s + 1) * slice); ++i) {
          const std::string& hash = (*records)[i].entry_hash;
          names[i] = is_valid_utf8(hash) ? std::string_view(hash)
                                         : std::string_view(made_valid[s].emplace_back(entry_hash_string(hash)));
          packs[i] = qdfile::get_file_no(names[i]);
        }
      },
      [&](std::size_t, const std::string& text) {
        std::lock_guard lock(prepare_mutex);
        if (!prepare_failure) prepare_failure = make_error("Failed to prepare repack: " + text);
      });
  if (prepare_failure) return std::move(*prepare_failure);
  SharedProgress progress{app, count, 0};
  std::map<std::uint8_t, std::size_t> counts;
  for (std::size_t i = 0; i < count; ++i) {
    ++counts[packs[i]];
    progress.total += (*records)[i].size;
  }
  std::map<std::uint8_t, std::vector<RepackEntry>> groups;  // ascending pack number
  for (const auto& [pack_number, entries] : counts) groups[pack_number].reserve(entries);
  for (std::size_t i = 0; i < count; ++i)
    groups[packs[i]].push_back({names[i], i, (*records)[i].offset, (*records)[i].size});
  std::vector<std::string_view>().swap(names);

  // The new offsets follow from the order alone: each pack's entries one
  // after another by old offset, records of equal offsets in index order.
  // So the new data.000 is written on a worker of its own while the packs
  // are copied. The packs are planned side by side (each sets the offsets
  // of its own records only); the first pack in order that does not fit
  // data.000 is the one reported.
  std::vector<std::vector<RepackEntry>*> plans;
  for (auto& [pack_number, entries] : groups) plans.push_back(&entries);
  std::vector<std::optional<Error>> plan_failures(plans.size());
  // Threads only pay for themselves on large indexes.
  tasks::parallel_for(
      plans.size(), count < 65536 ? 1 : workers,
      [&](std::size_t p) {
        auto& entries = *plans[p];
        std::stable_sort(entries.begin(), entries.end(),
                         [](const RepackEntry& a, const RepackEntry& b) { return a.old_offset < b.old_offset; });
        std::uint64_t at = 0;
        for (const auto& entry : entries) {
          if (at > index_limit) {
            plan_failures[p] = make_error("Repacked offset for " + std::string(entry.name) + " exceeds data.000 limit.");
            return;
          }
          (*records)[entry.index_position].offset = static_cast<std::uint32_t>(at);
          at += entry.size;
        }
      },
      [&](std::size_t p, const std::string& text) { plan_failures[p] = make_error("Failed to plan repack: " + text); });
  for (auto& failure : plan_failures)
    if (failure) return std::move(*failure);

  emit_game_patch_progress(app, {.stage = std::string(patch_stage::repacking),
                                 .message = "Repacking client data files.",
                                 .current_file = "Preparing repack",
                                 .file_count = progress.record_count,
                                 .current_total = 1,
                                 .total = progress.total});

  std::vector<std::uint8_t> pack_numbers;
  for (const auto& [pack_number, entries] : groups) pack_numbers.push_back(pack_number);
  // A failure before the commit starts: on a full disk the space the rebuilt
  // packs and the new data.000 took is wanted back at once.
  const auto index_path = client_folder / data_index_name;
  const auto remove_new_files = [&] {
    for (const auto pack_number : pack_numbers)
      (void)remove_file(client_folder / repacked_name(pack_file_name(pack_number)));
    (void)remove_file(client_folder / data_index_temp_name);
  };
  std::optional<std::filesystem::path> temporary;
  Result<std::vector<RepackPackResult>> results = make_error("Failed to repack: no pack job ran.");
  try {
    results = run_pack_jobs(client_folder, groups, progress, workers, [&]() -> Result<void> {
      auto written = write_data_index_temp(client_folder, *records);
      if (!written) return std::move(written).error();
      temporary = std::move(written).value();
      return success();
    });
  } catch (...) {
    remove_new_files();
    throw;
  }
  if (!results || !temporary) {
    remove_new_files();
    return results ? make_error("Failed to write temporary data.000 during repack.") : std::move(results).error();
  }
  std::uint64_t bytes_written = 0;
  for (const auto& result : *results) bytes_written += result.bytes_written;

  // The commit (see folder_commit.h): the new data.000 written (above), the
  // journal, the backup of data.000, then the renames: data.000 first, then
  // each pack to its ".repack.bak" and its repacked file to its name.
  auto backup_name = backup_path_for(index_path);
  if (!backup_name) {
    remove_new_files();
    return std::move(backup_name).error();
  }
  std::vector<CommitStep> steps{{std::string(data_index_name), temporary->filename().string(),
                                 backup_name->filename().string(), std::nullopt}};
  for (const auto& r : *results)
    steps.push_back({r.pack_path.filename().string(), r.repacked_path.filename().string(), std::nullopt,
                     r.repack_backup_path.filename().string()});
  FolderCommit commit(client_folder, std::move(steps));
  auto committed = commit.run();
  if (!committed.ok()) {
    if (committed.failed != FolderCommit::Outcome::Failed::rename) return std::move(committed.error);
    if (!committed.renamed()) {
      // data.000 is the old one; an undo left part way is finished at the next start.
      auto failed = make_error("Failed to save data.000 after repack: " + committed.error.message + ".");
      if (!committed.undone.restored) failed.message += " " + unfinished_undo_text("repack", committed.undone);
      return failed;
    }
    if (!committed.undone.restored)
      return make_error(committed.error.message + ". " + unfinished_undo_text("repack", committed.undone));
    return make_error(committed.error.message + ". Restored data.000 from backup because pack replacement failed.");
  }
  if (auto finished = commit.finish(); !finished)
    return make_error(commit_cleanup_text("Repacked the client data files", finished.error()));

  emit_game_patch_progress(app, {.stage = std::string(patch_stage::repacked),
                                 .message = "Client data files repacked.",
                                 .current_file = "Repack complete",
                                 .file_index = progress.record_count == 0 ? 0 : progress.record_count - 1,
                                 .file_count = progress.record_count,
                                 .current_downloaded = 1,
                                 .current_total = 1,
                                 .total_downloaded = progress.total,
                                 .total = progress.total});
  return GameRepackStatus{progress.record_count, bytes_written};
}

Result<GameRepackStatus> run_repack_task(tasks::Runtime& runtime, AppHandle* app,
                                         std::filesystem::path client_folder) {
  return runtime.run_blocking([app, folder = std::move(client_folder)]() -> Result<GameRepackStatus> {
    try {
      return repack_client_data_files(app, folder);
    } catch (...) {
      return make_error("Client repack task failed: " + tasks::current_exception_text());
    }
  });
}

}  // namespace launcher::game
