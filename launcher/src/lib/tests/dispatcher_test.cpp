/*
 * Drives the command dispatcher from the test process, with a recording application handle in
 * place of the shell. Dispatch returns whether a name is registered and hands the result to a
 * callback. Main-thread commands call it before dispatch returns, pick_folder later from the GLib
 * main loop, and task commands from another thread, so those tests wait on a promise. The last
 * tests check argument decoding on its own. They cover the exact error texts for a missing key and
 * a wrong type, and the order in which keys are checked.
 */
#include "lib/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <future>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>

#include <glib.h>

#include "platform/tasks.h"
#include "recording_app.h"
#include "refused_threads.h"
#include "scoped_env.h"

namespace launcher::commands {
namespace {

// A parse failure marks the test failed but still returns a default json::Value, so the case runs
// on to its own checks.
json::Value args_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? parsed.value() : json::Value();
}

// Dispatches a main-thread command and answers its answer (none when the
// name is not handled).
std::optional<Answer> call(std::string_view name, std::string_view args = "{}") {
  testing::RecordingApp app;
  Invocation invocation{&app, nullptr, nullptr};
  std::optional<Answer> answer;
  // An unknown name returns false, and the callback must not have been called for it.
  bool handled = dispatch(name, args_of(args), invocation, [&](Answer a) { answer = std::move(a); });
  if (!handled) {
    EXPECT_FALSE(answer.has_value());
    return std::nullopt;
  }
  // Main-thread commands answer synchronously, so the answer must already be set when dispatch
  // returns.
  EXPECT_TRUE(answer.has_value()) << "a main-thread command answers inside the dispatch";
  return answer;
}

TEST(Dispatcher, MatchesNamesExactly) {
  // Changed case, a trailing space, the empty name and a bare prefix all miss, because names match
  // only exactly.
  for (const char* name : {"Launcher_platform", "LAUNCHER_PLATFORM", "launcher_platform ", "", "launcher"}) {
    EXPECT_FALSE(call(name).has_value()) << name;
  }
  EXPECT_TRUE(call("launcher_platform").has_value());
}

TEST(Dispatcher, PlatformAnswersLinuxEveryTimeWhateverTheArguments) {
  // An object with another os, null and an array all give the same answer, because the arguments
  // are not read.
  for (const char* args : {"{}", R"({"os":"windows"})", "null", "[1]"}) {
    auto answer = call("launcher_platform", args);
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_EQ(answer->value(), R"({"os":"linux"})");
  }
}

// pick_folder's answer as the page gets it: the folder as a JSON string, or
// null when cancelled (never ""). It comes from the main loop once the
// chooser has closed, not inside the dispatch: the window goes on while the
// player chooses. A stand-in zenity answers; with no session bus there is no
// portal to ask.
TEST(Dispatcher, PickFolderAnswersAJsonStringOrNullFromTheMainLoop) {
  namespace fs = std::filesystem;
  // The process id in the folder name keeps parallel test processes from overwriting each other's
  // zenity stub.
  fs::path dir = fs::path(::testing::TempDir()) / ("dispatcher-zenity-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  launcher::testing::ScopedEnv path("PATH");
  // PATH holds only the stub's folder, so the zenity that pick_folder starts is the script written
  // below.
  path.set(dir.string());
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  struct Case {
    const char* script;
    const char* answer;
  } cases[] = {
      {"printf '/home/p/\"Tolvar\" \\\\ games\\n'", R"("/home/p/\"Tolvar\" \\ games")"},
      {"exit 1", "null"},
  };
  // The first stub prints a path with quotes, a backslash and a newline. The answer is that path
  // JSON-escaped without the newline. The second stub exits with status 1, as a cancelled chooser
  // does, and the answer is null.
  for (const Case& c : cases) {
    fs::path zenity = dir / "zenity";
    std::ofstream(zenity) << "#!/bin/sh\n" << c.script << "\n";
    // owner_all makes the stub executable. The temporary ofstream has already closed the file at
    // the end of the previous statement.
    fs::permissions(zenity, fs::perms::owner_all);
    testing::RecordingApp app;
    std::optional<Answer> answer;
    ASSERT_TRUE(dispatch("pick_folder", args_of("{}"), Invocation{&app, nullptr, nullptr},
                         [&](Answer a) { answer = std::move(a); }));
    EXPECT_FALSE(answer.has_value()) << "answered inside the dispatch";
    // Each iteration of the default main context blocks until a source fires. The loop runs for at
    // most 60 s or until the callback has stored the answer.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !answer && std::chrono::steady_clock::now() < end;)
      g_main_context_iteration(nullptr, TRUE);
    ASSERT_TRUE(answer && answer->ok()) << c.script;
    EXPECT_EQ(answer->value(), c.answer) << c.script;
  }
  // PATH is put back before the folder is removed, so later tests do not search a folder that no
  // longer exists.
  path.restore();
  fs::remove_all(dir);
}

// The recording app has no window. close_window answers the bare text, while start_window_drag
// puts its own prefix before it.
TEST(Dispatcher, WindowCommandsWithoutAWindowAnswerTheShellsText) {
  auto closed = call("close_window");
  ASSERT_TRUE(closed && !closed->ok());
  EXPECT_EQ(closed->error().message, "the window is already closed");
  auto drag = call("start_window_drag");
  ASSERT_TRUE(drag && !drag->ok());
  EXPECT_EQ(drag->error().message, "Failed to start window drag: the window is already closed");
}

// Three checks together prove that the registered set is exactly these fifteen names: equal sizes,
// every registered name known with the right Runs value, and each name counted once.
TEST(Dispatcher, RegistersTheFifteenNamesOnceEachWhereTheyRun) {
  const std::vector<std::pair<std::string_view, Runs>> known = {
      {"login", Runs::task},
      {"logout", Runs::task},
      {"auth_session", Runs::task},
      {"auth_storage_self_check", Runs::task},
      {"fetch_one_time_key", Runs::task},
      {"check_self_update", Runs::task},
      {"install_self_update", Runs::task},
      {"check_game_patches", Runs::task},
      {"download_game_patches", Runs::task},
      {"repack_client", Runs::task},
      {"launch_game", Runs::task},
      {"pick_folder", Runs::main_thread},
      {"close_window", Runs::main_thread},
      {"start_window_drag", Runs::main_thread},
      {"launcher_platform", Runs::main_thread},
  };
  auto registered = registered_commands();
  EXPECT_EQ(registered.size(), known.size());
  for (const Registration& r : registered) {
    auto it = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.first == r.name; });
    ASSERT_NE(it, known.end()) << r.name;
    EXPECT_EQ(it->second, r.runs) << r.name;
    EXPECT_EQ(std::count_if(registered.begin(), registered.end(), [&](const Registration& o) { return o.name == r.name; }),
              1)
        << r.name;
  }
}

// Dispatches a task command whose arguments fail to decode: the answer comes
// from the task, and the body (which would need the state) never runs.
Answer call_task(std::string_view name, std::string_view args, testing::RecordingApp* given_app = nullptr) {
  // A caller may pass its own app, for example one set to throw from emit. Otherwise a fresh one
  // local to this call is used.
  testing::RecordingApp own_app;
  testing::RecordingApp& app = given_app ? *given_app : own_app;
  Invocation invocation{&app, nullptr, nullptr};
  // The task answers from another thread, so a promise carries the answer back. The 10 s wait
  // makes a command that never answers fail the test.
  std::promise<Answer> answered;
  EXPECT_TRUE(dispatch(name, args_of(args), invocation, [&](Answer a) { answered.set_value(std::move(a)); }));
  auto future = answered.get_future();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

// Each case names only the first key that fails. A missing key reads "missing required key", and a
// wrong type reads "expected a string, found …".
TEST(Dispatcher, TaskCommandsRejectBadArgumentsNamingKeyAndCommand) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"login", R"({"username":"player"})",
       "invalid args `password` for command `login`: command login missing required key password"},
      {"login", R"({"username":null,"password":"pw"})",
       "invalid args `username` for command `login`: expected a string, found null"},
      {"check_game_patches", R"({"clientFolder":7})",
       "invalid args `clientFolder` for command `check_game_patches`: expected a string, found a number"},
      {"download_game_patches", R"({"clientFolder":"/g"})",
       "invalid args `clientVersionKey` for command `download_game_patches`: command download_game_patches missing "
       "required key clientVersionKey"},
      {"repack_client", R"({"clientVersionKey":"k"})",
       "invalid args `clientFolder` for command `repack_client`: command repack_client missing required key "
       "clientFolder"},
      {"launch_game", R"({"accountName":"a","oneTimeKey":"k","clientFolder":"/g","clientVersionKey":"v","winePrefix":1})",
       "invalid args `winePrefix` for command `launch_game`: expected a string, found a number"},
      {"launch_game", R"({"oneTimeKey":"k"})",
       "invalid args `accountName` for command `launch_game`: command launch_game missing required key accountName"},
  };
  for (const Case& c : cases) {
    Answer answer = call_task(c.command, c.args);
    ASSERT_FALSE(answer.ok()) << c.command << " " << c.args;
    EXPECT_EQ(answer.error().message, c.error) << c.command << " " << c.args;
  }
}

// A body that throws answers the command's failure text naming the command
// and the cause, and the dispatcher goes on answering. The installer's first
// step is an event, which the application handle here fails by throwing.
TEST(Dispatcher, ABodyThatThrowsAnswersTheFailureNamingCommandAndCause) {
  // what() gives the cause for standard exceptions. Anything else thrown reads "unknown
  // exception". A StartFailure's text is passed on without the command prefix.
  struct Case {
    std::exception_ptr thrown;
    const char* text;
  } cases[] = {
      {std::make_exception_ptr(std::bad_alloc()), "Command install_self_update failed: std::bad_alloc"},
      {std::make_exception_ptr(std::runtime_error("bad header")), "Command install_self_update failed: bad header"},
      {std::make_exception_ptr(1), "Command install_self_update failed: unknown exception"},
      // Work handed to the blocking pool that found no thread says so itself.
      {std::make_exception_ptr(tasks::StartFailure("Failed to start a blocking worker thread: Resource temporarily unavailable")),
       "Failed to start a blocking worker thread: Resource temporarily unavailable"},
  };
  // An address that cannot be asked: nothing goes out should the body get that far.
  launcher::testing::ScopedEnv manifest("VQ_LAUNCHER_UPDATE_URL");
  manifest.set("");
  for (const Case& c : cases) {
    testing::RecordingApp app;
    app.set_emit_exception(c.thrown);
    Answer answer = call_task("install_self_update", "{}", &app);
    ASSERT_FALSE(answer.ok()) << c.text;
    EXPECT_EQ(answer.error().message, c.text);
  }
  // After every throwing body, a main-thread command and a task command are still answered.
  EXPECT_TRUE(call("launcher_platform").has_value());
  EXPECT_FALSE(call_task("login", "{}").ok());
}

// With no thread to spare (a pids or TasksMax limit), a task command is
// answered at once with the reason, from inside the dispatch, and nothing of
// it runs later; the next call is answered as ever.
TEST(Dispatcher, ATaskThatCannotStartAnswersWhyAndTheDispatcherGoesOn) {
  testing::RecordingApp app;
  std::optional<Answer> answer;
  {
    // The refusal lasts only for this scope. The answer has to be stored inside it, because
    // nothing of the task runs afterwards.
    launcher::testing::RefusedThreads refused;
    EXPECT_TRUE(dispatch("login", args_of("{}"), Invocation{&app, nullptr, nullptr},
                         [&](Answer a) { answer = std::move(a); }));
  }
  ASSERT_TRUE(answer.has_value()) << "not answered inside the dispatch";
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().message, "Failed to start command login: Resource temporarily unavailable");
  // Once the scope has ended, threads can start again and both kinds of command answer as usual.
  EXPECT_TRUE(call("launcher_platform").has_value());
  EXPECT_FALSE(call_task("login", "{}").ok());
}

// decode_arguments returns the strings in key order. It stops at the first key that is missing or
// not a string, and ignores keys that were not asked for.
TEST(DecodeArguments, DecodesRequiredStringsInOrderAndStopsAtTheFirstBadKey) {
  struct Case {
    const char* args;
    const char* expected;  // the answer, or the error text
    bool ok;
  } cases[] = {
      {R"({"clientFolder":"/g","clientVersionKey":"k"})", "/g|k", true},
      {R"({"clientFolder":"","clientVersionKey":"","winePrefix":"/p"})", "|", true},  // extra keys ignored
      {R"({"clientVersionKey":"k"})",
       "invalid args `clientFolder` for command `check_game_patches`: command check_game_patches missing required "
       "key clientFolder",
       false},
      {R"({"clientFolder":5})",  // named even though the second key is missing too
       "invalid args `clientFolder` for command `check_game_patches`: expected a string, found a number", false},
      {R"({"clientFolder":null,"clientVersionKey":"k"})",
       "invalid args `clientFolder` for command `check_game_patches`: expected a string, found null", false},
      {R"({"clientFolder":"/g","clientVersionKey":["k"]})",
       "invalid args `clientVersionKey` for command `check_game_patches`: expected a string, found an array", false},
      {"null",
       "invalid args `clientFolder` for command `check_game_patches`: command check_game_patches missing required "
       "key clientFolder",
       false},
  };
  for (const Case& c : cases) {
    // The order of this array decides which key an error names when several are bad.
    const Argument keys[] = {{"clientFolder"}, {"clientVersionKey"}};
    auto r = decode_arguments("check_game_patches", keys, args_of(c.args));
    ASSERT_EQ(r.ok(), c.ok) << c.args;
    // The "|" join shows two empty strings as "|", which tells them apart from a failed decode.
    if (r.ok()) EXPECT_EQ(*(*r)[0] + "|" + *(*r)[1], c.expected) << c.args;
    else EXPECT_EQ(r.error().message, c.expected) << c.args;
  }
}

// An absent key and null both give nullopt. An empty string stays a present empty value, distinct
// from absent.
TEST(ArgumentReader, OptionalStringTellsAbsentNullEmptyAndPath) {
  struct Case {
    const char* args;
    std::optional<std::string> expected;
  } cases[] = {
      {"{}", std::nullopt},
      {R"({"winePrefix":null})", std::nullopt},
      {R"({"winePrefix":""})", std::string()},
      {R"({"winePrefix":"/home/p/.wine"})", std::string("/home/p/.wine")},
  };
  for (const Case& c : cases) {
    json::Value args = args_of(c.args);
    auto r = ArgumentReader("launch_game", args).optional_string("winePrefix");
    ASSERT_TRUE(r.ok()) << c.args;
    EXPECT_EQ(r.value(), c.expected) << c.args;
  }
  // A boolean is neither absent nor null, so it is an error that names the type found.
  json::Value bad = args_of(R"({"winePrefix":false})");
  auto r = ArgumentReader("launch_game", bad).optional_string("winePrefix");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid args `winePrefix` for command `launch_game`: expected a string, found a boolean");
}

}  // namespace
}  // namespace launcher::commands
