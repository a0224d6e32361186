#include "lib/commands.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "auth/account_commands.h"
#include "game/commands.h"
#include "game/launch.h"
#include "models/platform_info.h"
#include "platform/folder_picker.h"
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

namespace {

// One call as a body sees it.
struct Call {
  const Invocation& invocation;
  ArgumentReader args;

  AppHandle& app() const { return *invocation.app; }
  LauncherState& state() const { return *invocation.state; }
  GtkWindow* window() const { return invocation.window; }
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

// The commands that work on one client folder: they decode the folder and
// the build key, in that order, then run the body.
template <auto Body>
Answer on_client_folder(const Call& c) {
  auto a = c.args.strings("clientFolder", "clientVersionKey");
  if (!a) return a.error();
  return answer(Body(c.app(), c.state(), (*a)[0], (*a)[1]));
}

struct Command {
  std::string_view name;
  Runs runs;
  Answer (*body)(const Call&);
  // A main-thread command that answers later, from the main loop, in place
  // of `body`: it starts its work and returns, and the window goes on.
  void (*start)(const Call&, Responder) = nullptr;
};

// The command table: name, where it runs, and its body, which decodes its
// arguments in order and answers through `answer` (or, for a command that
// answers later, what starts it). A name that is not in the
// table answers "Command {name} not found". A row with arguments decodes them
// before anything else, as `login` does.
const Command kCommands[] = {
    {"login", Runs::task,
     [](const Call& c) -> Answer {
       auto a = c.args.strings("username", "password");
       if (!a) return a.error();
       return answer(auth::login(c.state(), (*a)[0], (*a)[1]));
     }},
    {"logout", Runs::task, [](const Call& c) -> Answer { return answer(auth::logout(c.state())); }},
    {"auth_session", Runs::task, [](const Call& c) -> Answer { return answer(auth::auth_session(c.state())); }},
    // On a task: a keyring prompt it opens must not hold the window.
    {"auth_storage_self_check", Runs::task,
     [](const Call& c) -> Answer { return answer(c.state().auth_storage_self_check()); }},
    {"fetch_one_time_key", Runs::task,
     [](const Call& c) -> Answer { return answer(auth::fetch_one_time_key(c.state())); }},
    {"pick_folder", Runs::main_thread, nullptr,
     [](const Call&, Responder respond) {
       folder_picker::pick_folder_async([respond = std::move(respond)](folder_picker::Answer folder) {
         respond(answer(folder));
       });
     }},
    {"close_window", Runs::main_thread,
     [](const Call& c) -> Answer { return answer(window::close_window(c.window())); }},
    {"start_window_drag", Runs::main_thread,
     [](const Call& c) -> Answer { return answer(window::start_window_drag(c.window())); }},
    {"launcher_platform", Runs::main_thread,
     [](const Call&) -> Answer { return answer(LauncherPlatformInfo{std::string(window::kOperatingSystem)}); }},
    {"check_self_update", Runs::task,
     [](const Call& c) -> Answer { return answer(updater::check_self_update(c.app())); }},
    {"install_self_update", Runs::task,
     [](const Call& c) -> Answer { return answer(updater::install_self_update(c.app())); }},
    {"check_game_patches", Runs::task, on_client_folder<game::check_game_patches>},
    {"download_game_patches", Runs::task, on_client_folder<game::download_game_patches>},
    {"repack_client", Runs::task, on_client_folder<game::repack_client>},
    {"launch_game", Runs::task,
     [](const Call& c) -> Answer {
       auto a = c.args.strings("accountName", "oneTimeKey", "clientFolder", "clientVersionKey");
       if (!a) return a.error();
       auto prefix = c.args.optional_string("winePrefix");
       if (!prefix) return prefix.error();
       return answer(game::launch_game(c.app(), c.state(), (*a)[0], (*a)[1], (*a)[2], (*a)[3], *prefix));
     }},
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
  return guarded(command.name, [&] { return command.body(Call{invocation, ArgumentReader(command.name, args)}); });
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
      command->start(Call{invocation, ArgumentReader(command->name, args)},
                     [shared_respond](Answer a) { (*shared_respond)(std::move(a)); });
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
  for (const Command& c : kCommands) out.push_back({c.name, c.runs});
  return out;
}

}  // namespace launcher::commands
