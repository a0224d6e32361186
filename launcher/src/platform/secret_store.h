#pragma once

// A client of the desktop's Secret Service: one text stored under a service
// name and an account name in the default collection. Items are found by the
// attributes "service", "username" and "target" (always "default"), so items
// that another client stored with those attributes are found as well.
//
// Every call blocks the calling thread (never the window's: callers run on
// worker threads) for its D-Bus round trips and for a prompt the store may
// show, such as the keyring's unlock prompt. A missing entry is told apart
// from every failure; a locked collection is a failure, never a missing entry.
//
// No call waits longer than kPromptSeconds, prompts included: a prompt that
// nobody answers within the bound is dismissed and counts as dismissed (the
// collection stays locked), and a store that does not answer at all fails.
// For tests, LAUNCHER_TEST_SECRET_PROMPT_SECONDS in the environment may make
// the bound shorter, never longer.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace launcher::secret_store {

inline constexpr int kPromptSeconds = 90;

// The text of a missing entry, for callers that have to report one.
inline constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";

// Failure texts: "Platform secure storage failure: {cause}" when the store
// cannot be talked to, answers an error or does not answer within the bound,
// "Couldn't access platform secure storage: {cause}" when the store refuses
// access (a locked collection whose prompt was dismissed or not answered,
// "the collection is locked"; no default collection), "Data is not UTF-8
// encoded" for a secret that is no text.
class Entry {
 public:
  // Fails only for an empty service or account name.
  static Result<Entry> open(std::string service, std::string account);

  // The secret, or none when no item matches.
  Result<std::optional<std::string>> get() const;

  // Replaces the secret of the matching item, or creates the item.
  Result<void> set(std::string_view secret) const;

  // Deletes every matching item; answers false when none matched.
  Result<bool> remove() const;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  Entry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}
  std::string service_;
  std::string account_;
};

}  // namespace launcher::secret_store
