#pragma once

// The failures that mean a client folder holds no supported client: no
// SFrame.exe, one that cannot be read, or one whose digest no known build
// accepts. When a patch check fails with a text that holds one of the page's
// client-missing substrings, the page tells the player that no supported
// client was found and opens the client setup; the page contract lists these
// texts (lib/tools/page_contract.cpp) and a page test checks that the page
// recognises each.

#include <filesystem>
#include <string>
#include <string_view>

#include "game/client_folder_names.h"
#include "platform/file_ops.h"

namespace launcher::game::client_missing {

// What the digest of the client's program calls the file:
// "Failed to open client executable {path}: {error}" and
// "Failed to read client executable {path}: {error}" (sha256_file_hex).
inline constexpr std::string_view executable_noun = "client executable";

// "Client executable SFrame.exe was not found in {folder}."
inline std::string not_found_text(const std::filesystem::path& client_folder) {
  return "Client executable " + std::string(client_program_name) + " was not found in " + display_path(client_folder) +
         ".";
}

// "Client version {label} does not have any accepted SFrame.exe SHA-256
// hashes configured."
inline std::string no_accepted_digest_text(std::string_view label) {
  return "Client version " + std::string(label) + " does not have any accepted " + std::string(client_program_name) +
         " SHA-256 hashes configured.";
}

// "Client executable {path} does not match the selected version {label}."
inline std::string other_version_text(const std::filesystem::path& executable, std::string_view label) {
  return "Client executable " + display_path(executable) + " does not match the selected version " +
         std::string(label) + ".";
}

// With a version selected: "Client executable {path} does not match the
// selected version or any supported client version."; without:
// "Client executable {path} does not match any supported client version."
inline std::string unsupported_text(const std::filesystem::path& executable, bool version_selected) {
  return "Client executable " + display_path(executable) + " does not match " +
         (version_selected ? "the selected version or " : "") + "any supported client version.";
}

}  // namespace launcher::game::client_missing
