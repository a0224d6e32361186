// launcher-page-driver: the page driver as a program, for scripts in other
// languages.
//
//   launcher-page-driver [--env NAME=VALUE]... [--timeout-ms N] -- PROGRAM [ARGS...]
//
// Starts PROGRAM, waits for its page, then reads one request per line from
// standard input and answers each with one JSON line on standard output:
//   eval EXPRESSION      -> {"ok":true,"value":<the value as JSON>}
//   wait EXPRESSION      -> {"ok":true} once EXPRESSION is truthy
//   screenshot PATH      -> {"ok":true}
//   exit-status          -> {"ok":true,"value":<status>} once the program ended
// A failure answers {"ok":false,"error":"<text>"}. The first line written,
// before any request is read, is {"ok":true,"pid":N} or the start failure.
// Requests are single lines; use \n escapes inside strings for line breaks.

#include <iostream>
#include <string>

#include "page_driver.h"
#include "platform/json.h"

namespace {

void answer_error(const std::string& text) {
  std::string line = "{\"ok\":false,\"error\":";
  launcher::json::append_quoted(line, text);
  std::cout << line << "}" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace launcher::testing;
  LaunchOptions options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--env" && i + 1 < argc) {
      std::string kv = argv[++i];
      auto eq = kv.find('=');
      if (eq == std::string::npos) {
        std::cerr << "--env wants NAME=VALUE\n";
        return 2;
      }
      options.environment.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else if (a == "--timeout-ms" && i + 1 < argc) {
      options.timeout = std::chrono::milliseconds(std::stol(argv[++i]));
    } else {
      std::cerr << "usage: launcher-page-driver [--env NAME=VALUE]... [--timeout-ms N] -- PROGRAM [ARGS...]\n";
      return 2;
    }
  }
  if (i >= argc) {
    std::cerr << "usage: launcher-page-driver [--env NAME=VALUE]... [--timeout-ms N] -- PROGRAM [ARGS...]\n";
    return 2;
  }
  options.program = argv[i++];
  for (; i < argc; ++i) options.arguments.emplace_back(argv[i]);

  auto driver = PageDriver::launch(options);
  if (!driver) {
    answer_error(driver.error().message);
    return 1;
  }
  std::cout << "{\"ok\":true,\"pid\":" << (*driver)->pid() << "}" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    auto space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "eval") {
      auto r = (*driver)->evaluate(rest);
      if (r) std::cout << "{\"ok\":true,\"value\":" << *r << "}" << std::endl;
      else answer_error(r.error().message);
    } else if (verb == "wait") {
      auto r = (*driver)->wait_until(rest);
      if (r) std::cout << "{\"ok\":true}" << std::endl;
      else answer_error(r.error().message);
    } else if (verb == "screenshot") {
      auto r = (*driver)->screenshot(rest);
      if (r) std::cout << "{\"ok\":true}" << std::endl;
      else answer_error(r.error().message);
    } else if (verb == "exit-status") {
      auto r = (*driver)->wait_for_exit();
      if (r) std::cout << "{\"ok\":true,\"value\":" << *r << "}" << std::endl;
      else answer_error(r.error().message);
    } else if (!verb.empty()) {
      answer_error("unknown request " + verb);
    }
  }
  return 0;
}
