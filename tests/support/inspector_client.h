#pragma once

// The client of a program's WebKit remote inspector (the HTTP server that
// WEBKIT_INSPECTOR_HTTP_SERVER asks WebKit for): the list of inspectable
// pages over HTTP, then one page's inspector socket, over which it evaluates
// script in the page. It runs on a GLib main context of its own, so the
// caller needs no main loop. Every wait also ends when the program ends, and
// the failure then names its end (DrivenProgram::ended_text).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driven_program.h"
#include "platform/result.h"

namespace launcher::testing {

class InspectorClient {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // The inspector of `program`, listening on 127.0.0.1:`port`.
  InspectorClient(int port, DrivenProgram& program);
  ~InspectorClient();
  InspectorClient(const InspectorClient&) = delete;
  InspectorClient& operator=(const InspectorClient&) = delete;

  // Waits for the first page whose address starts with `prefix` in the
  // inspector's list; answers its socket path, or none when WebKit said it
  // could not listen on the port.
  Result<std::optional<std::string>> find_page(const std::string& prefix, Deadline deadline);

  // Opens the socket of the page found and waits until the inspector names
  // the page's target.
  Result<void> connect(const std::string& socket_path, Deadline deadline);

  // Evaluates `expression` in the page; a promise is awaited. Answers the
  // value as JSON text (undefined as null). A thrown error or a rejected
  // promise fails with its text.
  Result<std::string> evaluate(std::string_view expression, Deadline deadline);

  // Whether the page's socket has closed.
  bool closed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace launcher::testing
