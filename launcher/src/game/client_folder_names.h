#pragma once

// The names of the files in a client folder, each written here once. First
// the client's own files, which the launcher reads and replaces; then the
// files the launcher puts beside them while it changes the folder, each
// described by the module that writes it. All are plain file names in the
// client folder.

#include <cstdio>
#include <string>
#include <string_view>

#include "qdfile.h"

namespace launcher::game {

// The client's program, started through Wine and recognised by its digest.
inline constexpr std::string_view client_program_name = "SFrame.exe";

// The data index (data_index.h) and the local patch version (local_manifest.h).
inline constexpr std::string_view data_index_name = "data.000";
inline constexpr std::string_view local_manifest_name = "data.00C";

// The data packs are data.001 to data.008: every entry lies in the pack its
// name hashes to (qdfile::get_file_no).
inline constexpr int pack_count = static_cast<int>(qdfile::pack_count);

// "data." followed by the pack number in three digits.
inline std::string pack_file_name(unsigned pack_number) {
  char name[16];
  std::snprintf(name, sizeof name, "data.%03u", pack_number);
  return name;
}

// The new data index and local patch version, written whole and flushed
// before a commit renames them over the old ones (folder_commit.h).
inline constexpr std::string_view data_index_temp_name = "data.000.patch.tmp";
inline constexpr std::string_view local_manifest_temp_name = "data.00C.patch.tmp";

// A copy of a file made before it is replaced: "{file name}.{nanoseconds
// since the epoch}" followed by this (replace.h).
inline constexpr std::string_view backup_suffix = ".bak";

// A pack rebuilt by the repack, until it is swapped in (repack.h).
inline std::string repacked_name(std::string_view pack_name) { return std::string(pack_name) + ".repacked"; }

// The old pack while the repack swaps it for its rebuilt file.
inline std::string repack_backup_name(std::string_view pack_name) { return std::string(pack_name) + ".repack.bak"; }

// The old bytes of the entries a patch overwrites in place in a pack
// (inplace_aside.h).
inline std::string inplace_aside_name(std::string_view pack_name) { return std::string(pack_name) + ".patch.old"; }

// The journal of a commit and the mark of its undo (folder_commit.h).
inline constexpr std::string_view commit_journal_name = "data.commit.journal";
inline constexpr std::string_view commit_undo_name = "data.commit.undo";

// The file whose lock keeps a second command out of the folder (folder_lock.h).
inline constexpr std::string_view client_lock_name = "data.commit.lock";

}  // namespace launcher::game
