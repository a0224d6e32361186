/*
 * Gives each session test its own data folder under the temporary directory, points XDG_DATA_HOME
 * at it and removes it after the test. Outside a child run, set-up also deletes the session entry
 * from the secret store, so the test starts with none. The helpers write that entry through
 * secret_store and read it back with secret-tool, as another client would. They also read and
 * write the legacy cookie file inside the data folder, and load() reads the session through
 * PersistedCookies with the recording app.
 */
#pragma once

// Shared set-up of the session tests: a fresh data folder per test and no
// session entry left over in the test's keyring.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "recording_app.h"
#include "session_bus.h"
#include "state/persisted_cookies.h"

namespace launcher::testing {

inline constexpr const char* kService = "com.tolvarquenn.launcher.launcher.auth";
inline constexpr const char* kAccount = "session-cookies";

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The folder name joins the process id, the suite name and counter_, which grows with each
    // set-up in the process, so no two tests in one run share a folder.
    data_home_ = std::filesystem::temp_directory_path() /
                 ("launcher-session-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
                  std::to_string(counter_++));
    // A folder of the same name left by an earlier process with the same pid is cleared first.
    std::filesystem::remove_all(data_home_);
    std::filesystem::create_directories(data_home_);
    ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    if (!in_child_run()) clear_entry();
  }
  void TearDown() override { std::filesystem::remove_all(data_home_); }

  static void clear_entry() {
    auto entry = secret_store::Entry::open(kService, kAccount);
    // ASSERT_TRUE in a void helper ends only this helper on failure; the calling test goes on.
    ASSERT_TRUE(entry.ok());
    (void)entry->remove();
  }
  static void store_secret(const std::string& text) {
    auto entry = secret_store::Entry::open(kService, kAccount);
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE(entry->set(text).ok());
  }
  // The stored session document as another client reads it, or none.
  static std::optional<std::string> stored_secret() {
    // The status stays -1 when popen fails, and a lookup that finds nothing exits non-zero, so
    // both give nullopt; a found value is returned exactly as printed.
    int status = -1;
    std::string out = command_output(
        std::string("secret-tool lookup service ") + kService + " username " + kAccount + " target default", &status);
    if (status != 0) return std::nullopt;
    return out;
  }

  // The file sits in the per-test data folder, so writing it never touches another test's legacy
  // file.
  std::filesystem::path legacy_path() const { return data_home_ / "com.tolvarquenn.launcher" / "auth-cookies.json"; }
  void write_legacy(const std::string& text) const {
    std::filesystem::create_directories(legacy_path().parent_path());
    std::ofstream(legacy_path(), std::ios::binary) << text;
  }

  std::string read_legacy() const {
    std::ifstream in(legacy_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  LoadedSession load() const { return PersistedCookies::load(app_); }

  RecordingApp app_;
  std::filesystem::path data_home_;
  static inline int counter_ = 0;
};

}  // namespace launcher::testing
