#pragma once

// The commit of the patch application and of the repack: several renames in
// the client folder that a kill at any moment leaves in a state the next run
// finishes or undoes. Both run the one sequence of FolderCommit::run().
//
// How a commit records what it does:
//  1. Every new file (the temporary data.000 and data.00C, the repacked packs)
//     is written and flushed by the caller before the commit starts.
//  2. The journal "data.commit.journal" is written and flushed, and then the
//     folder: it names, in order, each target, its new file, and either the
//     copy backup of the old file or the name the old file is moved aside to
//     (a pack's ".repack.bak"). A journal without its last line "end" was
//     never complete, so no rename followed it.
//  3. The copy backups the steps name, in step order, each one flushed.
//  4. The renames, in journal order: for a step with a backup (or none), its
//     new file over its target; for a step moved aside, a file left under the
//     aside name is deleted, the old file renamed there, then the new file
//     renamed over the target. The first new file's rename is the commit
//     point: as long as the first new file is still there, nothing has been
//     renamed.
//  5. The folder is flushed; then the old bytes of the packs
//     (inplace_aside.h), the backups and the moved-aside files are deleted,
//     the folder is flushed, and only when all of that succeeded the journal
//     is deleted; while it is there, every run finishes it first and no new
//     commit starts (recover_client_folder fails when it cannot).
// run() does steps 2 to 4 and, when one of them fails, undoes the commit at
// once; the caller then does step 5 with finish(), after what must still
// happen while the old files are kept (the patch application lets go of the
// old bytes of its packs there).
//
// A failure up to the commit point puts the folder back without a marker: the
// first new file still says that nothing was renamed. A failure after a
// rename creates the marker "data.commit.undo" (flushed, and the folder too)
// before it puts anything back; when the marker cannot be written and
// flushed, it is deleted again, nothing is put back and the next run finishes
// the commit instead. An undo deletes the new files that were not renamed
// only after the journal: while the journal is there, the first one still
// says that nothing was renamed.
//
// At the next run (recover_client_folder): with the marker, or while the
// first new file is still there, the commit is undone; otherwise it is
// finished, every new file still present being renamed over its target. Both
// can run again after a kill part way: each step looks at what is on disk
// first. The same folder also holds, while a pack is being written in place,
// "data.00N.patch.old": the old bytes of the entries overwritten in that
// pack, put back when the write was interrupted (inplace_aside.h).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/client_folder_names.h"
#include "platform/result.h"

namespace launcher::game {

// One target of a commit, all names plain file names in the client folder.
struct CommitStep {
  std::string target;
  std::string incoming;  // the new content, complete and flushed
  // A copy of the old file, made after the journal; none when the target did
  // not exist before (an undo then deletes it).
  std::optional<std::string> backup;
  // Set instead of a backup: the old file is renamed here before the new
  // file takes its place.
  std::optional<std::string> aside;
};

class FolderCommit {
 public:
  FolderCommit(std::filesystem::path folder, std::vector<CommitStep> steps);

  // What an undo achieved. When it did not restore the folder, the next
  // run does the rest: it completes the commit when the undo marker could
  // not be written (nothing was then put back, so the folder is still as the
  // journal describes it), and it finishes the undo otherwise.
  struct Undone {
    bool restored = true;
    bool completed_next = false;
    std::string cause;  // why it did not restore
  };

  // What run() did.
  struct Outcome {
    enum class Failed {
      nothing,  // every rename made: the caller finishes the commit
      journal,  // the journal or the folder could not be written and flushed
      backup,   // the copy backup of `step`
      rename,   // a rename of `step` (for a step moved aside: the deletion of
                // a stale file under the aside name, the move aside, or the
                // rename of its new file)
    };
    Failed failed = Failed::nothing;
    std::size_t step = 0;  // the step of a failed backup or rename
    Error error;           // why it failed
    Undone undone;         // what the undo that followed the failure achieved

    bool ok() const { return failed == Failed::nothing; }
    // Whether a new file had taken its target's place when it failed (a
    // rename after the first one failed): the undo wrote its marker first,
    // and when it did not restore the folder, the next run finishes the
    // commit or the undo. Otherwise the targets are the old files, whatever
    // the undo achieved.
    bool renamed() const { return failed == Failed::rename && step > 0; }
  };

  // The journal, the copy backups and the renames (steps 2 to 4 above),
  // the commit undone when one of them fails. The error of a failed rename
  // of a new file over its target is "failed to rename temporary file into
  // place: {cause}"; those of a step moved aside name its files: "Failed to
  // remove stale repack backup {aside}: {cause}", "Failed to move {target} to
  // temporary repack backup {aside}: {cause}", "Failed to replace {target}
  // with repacked data {incoming}: {cause}".
  Outcome run();

  // After every rename: flushes the folder, deletes the old bytes of the
  // packs (inplace_aside.h), the backups, the moved-aside files and, once
  // they are all gone, the journal. When a deletion fails, the journal stays
  // and the next run finishes the clean-up before any other commit can start
  // (commit_cleanup_text says so).
  Result<void> finish();

  const std::vector<CommitStep>& steps() const { return steps_; }

 private:
  // Writes and flushes the journal and then the folder.
  Result<void> begin();

  // Puts the folder back as it was before the commit (after a rename failed,
  // or before the first one); `renamed` says whether any rename happened, in
  // which case the undo marker is written first, and nothing is put back
  // when it cannot be: a half undone commit that the next run would then
  // finish would mix old and new files.
  Undone undo(bool renamed);

  std::filesystem::path folder_;
  std::vector<CommitStep> steps_;
};

// For a failure text: what the next start does when an undo did not restore
// the folder ("The {change} could not be undone ({cause}); it will be
// completed at the next start."); empty when it did.
std::string unfinished_undo_text(std::string_view change, const FolderCommit::Undone& undone);

// The answer of a commit that went through but whose clean-up failed: "{done},
// but its leftover files could not be removed ({cause}); they will be removed
// at the next start."
std::string commit_cleanup_text(std::string_view done, const Error& cause);

// Finishes or undoes the commit a kill interrupted, puts back the old bytes
// of a pack whose in-place write was interrupted, and deletes files that only
// such an interrupted run leaves. Nothing to do answers success at once.
Result<void> recover_client_folder(const std::filesystem::path& client_folder);

}  // namespace launcher::game
