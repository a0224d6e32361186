#pragma once

// The command dispatcher: the page's one way into the launcher. A call names
// a command and passes one JSON object of arguments; it is answered with one
// JSON result or one error text.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_handle.h"
#include "platform/json.h"
#include "platform/result.h"

typedef struct _GtkWindow GtkWindow;

namespace launcher {
class LauncherState;
}

namespace launcher::commands {

// What the shell hands over with a call besides its arguments.
struct Invocation {
  AppHandle* app = nullptr;
  LauncherState* state = nullptr;
  GtkWindow* window = nullptr;  // the window of the calling page
};

// A command's answer: the result as compact JSON, or the error text.
using Answer = Result<std::string>;

// Called exactly once per handled call: on the main thread for main-thread
// commands (inside the dispatch, or later from the main loop for one that
// waits on the player, as pick_folder does), on the task's worker thread for
// task commands.
using Responder = std::function<void(Answer)>;

enum class Runs { main_thread, task };

// Routes one page call. Answers false, without running anything, when no
// command has that name (matched exactly, letter case included).
bool dispatch(std::string_view name, json::Value args, const Invocation& invocation, Responder respond);

// One argument key of a command: a string, or for an optional one also
// null or absent.
struct Argument {
  std::string_view key;
  bool optional = false;
};

// The registered commands in table order: name, where each runs, its
// argument keys in the order it decodes them, and the JSON shape of its
// result (json_shape.h), as the page contract lists them.
struct Registration {
  std::string_view name;
  Runs runs;
  std::span<const Argument> arguments;
  std::string (*result_shape)();
};
std::vector<Registration> registered_commands();

// The argument object of one call, read the way the command table needs:
// keys in the order the body asks for them, the first bad key failing the
// call with the invalid-arguments text. Keys nobody asks for are ignored.
class ArgumentReader {
 public:
  ArgumentReader(std::string_view command, const json::Value& object);

  // A required string: absent, or any other JSON type (null included), fails.
  Result<std::string> string(std::string_view key) const;

  // A string that may also be null or absent (none); another type fails.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;

 private:
  const json::Value* lookup(std::string_view key) const;
  Error invalid(std::string_view key, const std::string& reason) const;
  Error wrong_type(std::string_view key, const json::Value& v) const;

  std::string_view command_;
  const json::Value& object_;
};

// A call's arguments decoded in the order of `keys`: a string for each
// required key, a string or none for an optional one. The first bad key fails
// the call with the invalid-arguments text naming `command`.
Result<std::vector<std::optional<std::string>>> decode_arguments(std::string_view command,
                                                                 std::span<const Argument> keys,
                                                                 const json::Value& args);

// Runs a command's body and answers what it answers; an exception that leaves
// the body answers command_failed_text(name, its text) instead, so that a
// failing command never ends the launcher. A tasks::StartFailure answers its
// own text.
Answer guarded(std::string_view name, const std::function<Answer()>& body);

// The shell's rejection texts.
std::string command_not_found_text(std::string_view name);
std::string invalid_arguments_text(std::string_view key, std::string_view command, std::string_view reason);
// "Command {name} failed: {cause}"
std::string command_failed_text(std::string_view name, std::string_view cause);
// "Failed to start command {name}: {cause}": the task of a call could not be
// started (the system would not create its thread).
std::string start_failed_text(std::string_view name, std::string_view cause);

}  // namespace launcher::commands
