#pragma once

// One command at a time owns a client folder. Every game command that reads
// or changes a folder (the check, the download with its application and
// repack, the repack, the launch up to the start of the client) holds its
// lock from the recovery of an interrupted commit to its end, so that no
// recovery ever takes another command's files for leftovers and no two
// commits interleave.
//
// The lock is an exclusive flock on "data.commit.lock" in the folder: it
// keeps threads of one launcher apart as well as launcher processes (each
// taking opens the file anew, and flock locks belong to the open file), and
// the kernel drops it when its holder dies, so a killed launcher never leaves
// the folder locked. The file itself stays in the folder; deleting it would
// let two commands lock two different files of the same name.

#include <filesystem>
#include <string_view>

#include "game/client_folder_names.h"
#include "platform/file_ops.h"

namespace launcher::game {

class ClientFolderLock {
 public:
  // Waits until no other command holds `client_folder`, then holds it until
  // the lock is dropped. Never fails: where the folder's file system refuses
  // locks (or the lock file cannot be made), the command goes on without the
  // lock, and the first time that happens for a folder standard error says
  // so, with the cause.
  static ClientFolderLock take(const std::filesystem::path& client_folder);

  ClientFolderLock(ClientFolderLock&&) noexcept = default;
  ClientFolderLock& operator=(ClientFolderLock&&) noexcept = default;

  // Whether the folder is really locked.
  bool held() const { return file_.is_open(); }

  // Lets the folder go before the lock is dropped.
  void release() { file_ = File(); }

 private:
  explicit ClientFolderLock(File file) : file_(std::move(file)) {}
  File file_;  // its close drops the lock
};

}  // namespace launcher::game
