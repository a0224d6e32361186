#include "lib/commands.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "auth/account_commands.h"
#include "game/commands.h"
#include "game/launch.h"
#include "models/platform_info.h"
#include "platform/folder_picker.h"
#include "platform/json_shape.h"
#include "platform/tasks.h"
#include "platform/window.h"
#include "updater/self_update.h"

namespace launcher::commands {

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string invalid_arguments_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

ArgumentReader::ArgumentReader(std::string_view command, const json::Value& object)
    : command_(command), object_(object) {}

Result<std::string> ArgumentReader::string(std::string_view key) const {
  const json::Value* v = lookup(key);
  if (!v) return invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  if (!v->is_string()) return wrong_type(key, *v);
  return v->as_string();
}

Result<std::optional<std::string>> ArgumentReader::optional_string(std::string_view key) const {
  const json::Value* v = lookup(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return wrong_type(key, *v);
  return std::optional<std::string>(v->as_string());
}

const json::Value* ArgumentReader::lookup(std::string_view key) const {
  // The page's arguments come from JSON.stringify, which never repeats a
  // key; should one come twice, the last counts, as in JSON.parse.
  if (!object_.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const json::Member& m : object_.members()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

Error ArgumentReader::invalid(std::string_view key, const std::string& reason) const {
  return make_error(invalid_arguments_text(key, command_, reason));
}

Error ArgumentReader::wrong_type(std::string_view key, const json::Value& v) const {
  return invalid(key, "expected a string, found " + std::string(json::detail::type_name(v)));
}

Result<std::vector<std::optional<std::string>>> decode_arguments(std::string_view command,
                                                                 std::span<const Argument> keys,
                                                                 const json::Value& args) {
  const ArgumentReader reader(command, args);
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  for (const Argument& key : keys) {
    if (key.optional) {
      auto value = reader.optional_string(key.key);
      if (!value) return std::move(value).error();
      out.push_back(std::move(value).value());
    } else {
      auto value = reader.string(key.key);
      if (!value) return std::move(value).error();
      out.push_back(std::move(value).value());
    }
  }
  return out;
}

namespace {

// One call as a body sees it: its arguments decoded, in the order of its
// row's argument keys.
struct Call {
  const Invocation& invocation;
  const std::vector<std::optional<std::string>>& arguments;

  AppHandle& app() const { return *invocation.app; }
  LauncherState& state() const { return *invocation.state; }
  GtkWindow* window() const { return invocation.window; }
  // Argument `i`: a required one always holds a string.
  const std::string& arg(std::size_t i) const { return *arguments[i]; }
  const std::optional<std::string>& optional_arg(std::size_t i) const { return arguments[i]; }
};

// Shapes a body's outcome: its result written as JSON, null for a body
// without a value, or its error text unchanged.
Answer answer(Result<void> r) {
  if (!r) return std::move(r).error();
  return std::string("null");
}
template <class T>
Answer answer(Result<T> r) {
  if (!r) return std::move(r).error();
  return json::write(r.value());
}
template <class T>
Answer answer(const T& value) {
  return json::write(value);
}

// What a body answers with: the value of its Result (void for none).
template <class R>
struct AnswerValue {
  using type = R;
};
template <class T>
struct AnswerValue<Result<T>> {
  using type = T;
};

struct Command {
  std::string_view name;
  Runs runs;
  std::vector<Argument> arguments;
  Answer (*body)(const Call&);
  std::string (*result_shape)();
  // A main-thread command that answers later, from the main loop, in place
  // of `body`: it starts its work and returns, and the window goes on.
  void (*start)(const Call&, Responder) = nullptr;
};

// One row of the table. `Body` is a lambda without captures that takes the
// call and returns its result; the row answers through `answer`, and the
// result's type gives the row its shape for the page contract.
template <class Body>
Command row(std::string_view name, Runs runs, std::vector<Argument> arguments, Body) {
  using Value = typename AnswerValue<std::invoke_result_t<Body, const Call&>>::type;
  return {name, runs, std::move(arguments), [](const Call& c) -> Answer { return answer(Body{}(c)); },
          &json::shape<Value>};
}

// A row whose body answers later through `respond`; `Value` is the type it
// answers with.
template <class Value, class Start>
Command later_row(std::string_view name, std::vector<Argument> arguments, Start) {
  return {name, Runs::main_thread, std::move(arguments), nullptr, &json::shape<Value>,
          [](const Call& c, Responder respond) { Start{}(c, std::move(respond)); }};
}

// The commands that work on one client folder: they take the folder and the
// build key, in that order.
const std::vector<Argument> kFolderArguments = {{"clientFolder"}, {"clientVersionKey"}};
template <auto Body>
constexpr auto on_client_folder = [](const Call& c) { return Body(c.app(), c.state(), c.arg(0), c.arg(1)); };

// The command table: name, where it runs, the argument keys it decodes (in
// that order, before anything else runs: the first bad key fails the call)
// and its body. A name that is not in the table answers
// "Command {name} not found".
const Command kCommands[] = {
    row("login", Runs::task, {{"username"}, {"password"}},
        [](const Call& c) { return auth::login(c.state(), c.arg(0), c.arg(1)); }),
    row("logout", Runs::task, {}, [](const Call& c) { return auth::logout(c.state()); }),
    row("auth_session", Runs::task, {}, [](const Call& c) { return auth::auth_session(c.state()); }),
    // On a task: a keyring prompt it opens must not hold the window.
    row("auth_storage_self_check", Runs::task, {}, [](const Call& c) { return c.state().auth_storage_self_check(); }),
    row("fetch_one_time_key", Runs::task, {}, [](const Call& c) { return auth::fetch_one_time_key(c.state()); }),
    later_row<folder_picker::Answer>("pick_folder", {},
                                     [](const Call&, Responder respond) {
                                       folder_picker::pick_folder_async(
                                           [respond = std::move(respond)](folder_picker::Answer folder) {
                                             respond(answer(folder));
                                           });
                                     }),
    row("close_window", Runs::main_thread, {}, [](const Call& c) { return window::close_window(c.window()); }),
    row("start_window_drag", Runs::main_thread, {},
        [](const Call& c) { return window::start_window_drag(c.window()); }),
    row("launcher_platform", Runs::main_thread, {},
        [](const Call&) { return LauncherPlatformInfo{std::string(window::kOperatingSystem)}; }),
    row("check_self_update", Runs::task, {}, [](const Call& c) { return updater::check_self_update(c.app()); }),
    row("install_self_update", Runs::task, {}, [](const Call& c) { return updater::install_self_update(c.app()); }),
    row("check_game_patches", Runs::task, kFolderArguments, on_client_folder<game::check_game_patches>),
    row("download_game_patches", Runs::task, kFolderArguments, on_client_folder<game::download_game_patches>),
    row("repack_client", Runs::task, kFolderArguments, on_client_folder<game::repack_client>),
    row("launch_game", Runs::task,
        {{"accountName"}, {"oneTimeKey"}, {"clientFolder"}, {"clientVersionKey"}, {"winePrefix", true}},
        [](const Call& c) {
          return game::launch_game(c.app(), c.state(), c.arg(0), c.arg(1), c.arg(2), c.arg(3), c.optional_arg(4));
        }),
};

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Runs one command's body; an exception that leaves it (memory exhausted, a
// library's own failure) becomes the command's error text.
Answer run_body(const Command& command, const json::Value& args, const Invocation& invocation) {
  return guarded(command.name, [&]() -> Answer {
    auto arguments = decode_arguments(command.name, command.arguments, args);
    if (!arguments) return std::move(arguments).error();
    return command.body(Call{invocation, *arguments});
  });
}

}  // namespace

std::string command_failed_text(std::string_view name, std::string_view cause) {
  return "Command " + std::string(name) + " failed: " + std::string(cause);
}

std::string start_failed_text(std::string_view name, std::string_view cause) {
  return "Failed to start command " + std::string(name) + ": " + std::string(cause);
}

Answer guarded(std::string_view name, const std::function<Answer()>& body) {
  try {
    return body();
  } catch (const tasks::StartFailure& e) {
    // Its text says what could not be started, and why.
    return make_error(e.what());
  } catch (...) {
    return make_error(command_failed_text(name, tasks::current_exception_text()));
  }
}

bool dispatch(std::string_view name, json::Value args, const Invocation& invocation, Responder respond) {
  const Command* command = find_command(name);
  if (!command) return false;
  if (command->runs == Runs::main_thread && command->start) {
    // Answered once: by the started work, or here when starting it failed.
    auto shared_respond = std::make_shared<Responder>(std::move(respond));
    Answer started = guarded(command->name, [&]() -> Answer {
      auto arguments = decode_arguments(command->name, command->arguments, args);
      if (!arguments) return std::move(arguments).error();
      command->start(Call{invocation, *arguments}, [shared_respond](Answer a) { (*shared_respond)(std::move(a)); });
      return std::string();
    });
    if (!started) (*shared_respond)(std::move(started));
    return true;
  }
  if (command->runs == Runs::main_thread) {
    respond(run_body(*command, args, invocation));
    return true;
  }
  // Kept here as well: a task that cannot be started never runs, and the
  // call is answered from here instead.
  auto shared_respond = std::make_shared<Responder>(std::move(respond));
  auto started = tasks::spawn([command, args = std::move(args), invocation, shared_respond] {
    (*shared_respond)(run_body(*command, args, invocation));
  });
  if (!started) (*shared_respond)(make_error(start_failed_text(command->name, started.error().message)));
  return true;
}

std::vector<Registration> registered_commands() {
  std::vector<Registration> out;
  for (const Command& c : kCommands) out.push_back({c.name, c.runs, c.arguments, c.result_shape});
  return out;
}

}  // namespace launcher::commands
