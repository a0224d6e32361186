#pragma once

// Rebuilds every data pack of a client folder so that it holds exactly the
// bytes the data index references, back to back in ascending order of their
// old offsets: one job per pack on a data-parallel pool, each writing
// "data.N.repacked" beside its pack; then data.000 is rewritten with the new
// offsets (with a backup) and the packs are swapped in by renames, as one
// commit of the folder (folder_commit.h) that a failure or a kill at any step
// leaves to be undone or finished.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/results.h"
#include "platform/app_handle.h"
#include "platform/result.h"

namespace launcher::tasks {
class Runtime;
}

namespace launcher::game {

// One index record as the repack sees it.
struct RepackEntry {
  std::string_view name;  // the entry hash as text (the record's own bytes, or a valid copy of them)
  std::size_t index_position = 0;
  std::uint32_t old_offset = 0;
  std::uint32_t size = 0;
};

// What the job of one pack built.
struct RepackPackResult {
  std::filesystem::path pack_path;
  std::filesystem::path repacked_path;
  std::filesystem::path repack_backup_path;
  std::uint64_t bytes_written = 0;
};

// Repacks with one worker per logical processor. Events go to `app` when given.
Result<GameRepackStatus> repack_client_data_files(AppHandle* app, const std::filesystem::path& client_folder);

// The same with at most `workers` pack jobs at once (0: one per logical
// processor).
Result<GameRepackStatus> repack_client_data_files(AppHandle* app, const std::filesystem::path& client_folder,
                                                  std::size_t workers);

// The repack command's task: runs the repack on the runtime's blocking pool
// with its own copy of the handle and the folder, and answers its result; a
// task that does not complete answers "Client repack task failed: {cause}".
Result<GameRepackStatus> run_repack_task(tasks::Runtime& runtime, AppHandle* app,
                                         std::filesystem::path client_folder);

}  // namespace launcher::game
