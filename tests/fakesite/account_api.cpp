// The site's account API: sign-in with user name and password, sessions kept
// in a cookie the site sets, sign-out, session restore, one-time launch keys
// and the game client's extra arguments.

#include <nlohmann/json.hpp>

#include "fake_site.h"

namespace launcher::testing {

namespace {

// The session id the request's Cookie header carries, or empty.
std::string session_id(const httplib::Request& req) {
  const std::string cookie = req.get_header_value("Cookie");
  const std::string wanted = std::string(FakeSite::kSessionCookie) + "=";
  std::size_t pos = 0;
  while (pos < cookie.size()) {
    std::size_t end = cookie.find(';', pos);
    if (end == std::string::npos) end = cookie.size();
    std::string piece = cookie.substr(pos, end - pos);
    piece.erase(0, piece.find_first_not_of(' '));
    if (piece.rfind(wanted, 0) == 0) return piece.substr(wanted.size());
    pos = end + 1;
  }
  return {};
}

nlohmann::json user_json(const FakeSite::Account& a) {
  nlohmann::json user = {{"provider", a.provider}};
  user["email"] = a.email ? nlohmann::json(*a.email) : nlohmann::json(nullptr);
  user["username"] = a.username ? nlohmann::json(*a.username) : nlohmann::json(nullptr);
  user["playpoints"] = a.playpoints ? nlohmann::json(*a.playpoints) : nlohmann::json(nullptr);
  return user;
}

}  // namespace

// A repeated login replaces the earlier account, and sessions already naming that login then
// report the new account's fields.
void FakeSite::add_account(std::string login, Account account) {
  std::lock_guard lock(mutex_);
  accounts_.by_login[std::move(login)] = std::move(account);
}

// Clears only the sessions. Accounts, the counter and any preset key stay, so a login after this
// gets a session id that has not been used before.
void FakeSite::expire_sessions() {
  {
    std::lock_guard lock(mutex_);
    accounts_.sessions.clear();
  }
  // Runs after the lock is released: the callback may call account_state(), and locking mutex_
  // again from the same thread is undefined.
  account_state_changed();
}

std::string FakeSite::account_state() const {
  std::lock_guard lock(mutex_);
  // Holds only sessions and counter. Accounts, client args and the preset key are left out, so a
  // restore keeps whatever add_account() set up.
  return nlohmann::json{{"sessions", accounts_.sessions}, {"counter", accounts_.counter}}.dump(2);
}

bool FakeSite::restore_account_state(std::string_view document) {
  // Bad JSON parses to a discarded value rather than throwing; it is not an object, so the check
  // below returns false.
  const auto state = nlohmann::json::parse(document, nullptr, false);
  const auto sessions = state.is_object() ? state.find("sessions") : state.end();
  const auto counter = state.is_object() ? state.find("counter") : state.end();
  // The whole document is checked before anything is locked or cleared, so a rejected one leaves
  // the current state as it was. A counter of -1 or 3.5 fails here.
  if (!state.is_object() || sessions == state.end() || !sessions->is_object() || counter == state.end() ||
      !counter->is_number_unsigned())
    return false;
  // Every login must be a string before any session is replaced, so a document is either taken
  // whole or not at all.
  for (const auto& [id, login] : sessions->items())
    if (!login.is_string()) return false;
  std::lock_guard lock(mutex_);
  accounts_.sessions.clear();
  for (const auto& [id, login] : sessions->items())
    if (accounts_.by_login.contains(login.get<std::string>())) accounts_.sessions[id] = login.get<std::string>();
  // Carrying the counter over makes later session ids and generated keys continue past the
  // restored ones. No change callback is fired by a restore.
  accounts_.counter = counter->get<std::uint64_t>();
  return true;
}

void FakeSite::on_account_state_change(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  account_state_callback_ = std::move(callback);
}

void FakeSite::account_state_changed() {
  // The callback is copied under the lock and run unlocked, so it may call back into the site, and
  // a concurrent on_account_state_change() cannot swap it mid-call.
  std::function<void()> callback;
  {
    std::lock_guard lock(mutex_);
    callback = account_state_callback_;
  }
  if (callback) callback();
}

std::size_t FakeSite::session_count() const {
  std::lock_guard lock(mutex_);
  return accounts_.sessions.size();
}

std::optional<std::string> FakeSite::session_login(const httplib::Request& request) const {
  const std::string id = session_id(request);
  std::lock_guard lock(mutex_);
  // The empty check keeps a request without the cookie from matching a session stored under the
  // empty id, which a restored document can hold.
  if (auto it = accounts_.sessions.find(id); !id.empty() && it != accounts_.sessions.end()) return it->second;
  return std::nullopt;
}

void FakeSite::set_client_args(std::vector<std::string> args) {
  std::lock_guard lock(mutex_);
  accounts_.client_args = std::move(args);
}

void FakeSite::set_session_links(std::string logout_url, std::string registration_type) {
  std::lock_guard lock(mutex_);
  accounts_.logout_url = std::move(logout_url);
  accounts_.registration_type = std::move(registration_type);
}

void FakeSite::set_next_one_time_key(std::string key, std::string created_at, std::string expires_at) {
  std::lock_guard lock(mutex_);
  accounts_.next_key = std::vector<std::string>{std::move(key), std::move(created_at), std::move(expires_at)};
}

FakeSite::Handler FakeSite::login_handler() {
  return [this](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    // Anything but an object with string "username" and "password" gets 400 before the lock is
    // taken.
    if (!body.is_object() || !body.contains("username") || !body["username"].is_string() ||
        !body.contains("password") || !body["password"].is_string())
      return reply(res, 400, "Invalid request.", "null");
    const std::string login = body["username"];
    {
      std::lock_guard lock(mutex_);
      auto it = accounts_.by_login.find(login);
      // An unknown login and a wrong password get the same 401.
      if (it == accounts_.by_login.end() || it->second.password != body["password"].get<std::string>())
        return reply(res, 401, "Invalid username or password.", "null");
      // For example, with counter 4 and login "bob" the id is "s5-bob". The counter is shared with
      // generated one-time keys.
      const std::string id = "s" + std::to_string(++accounts_.counter) + "-" + login;
      accounts_.sessions[id] = login;
      // The cookie names a Max-Age, but the site itself never ends a session; only logout and
      // expire_sessions() do.
      res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + id + "; Max-Age=" +
                                       std::to_string(kSessionMaxAge) + "; Path=/; HttpOnly; SameSite=Lax");
      reply(res, 200, "Signed in.", user_json(it->second).dump());
    }
    // Reached only on success, since the early returns skip it, and after the lock's scope closes.
    account_state_changed();
  };
}

FakeSite::Handler FakeSite::logout_handler() {
  return [this](const httplib::Request& req, httplib::Response& res) {
    const std::string id = session_id(req);
    {
      std::lock_guard lock(mutex_);
      // Erases whatever id the cookie names, even none or an unknown one. The reply is always 200,
      // and the callback fires even when nothing changed.
      accounts_.sessions.erase(id);
      res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Max-Age=0; Path=/");
      reply(res, 200, "Signed out.", "null");
    }
    account_state_changed();
  };
}

FakeSite::Handler FakeSite::session_handler() {
  // Always 200; "user" stays null unless the cookie names a live session.
  return [this](const httplib::Request& req, httplib::Response& res) {
    const std::string id = session_id(req);
    std::lock_guard lock(mutex_);
    nlohmann::json data = {{"logout_url", accounts_.logout_url},
                           {"registration_type", accounts_.registration_type},
                           {"user", nullptr}};
    if (auto s = accounts_.sessions.find(id); !id.empty() && s != accounts_.sessions.end())
      data["user"] = user_json(accounts_.by_login.at(s->second));
    reply(res, 200, "ok", data.dump());
  };
}

FakeSite::Handler FakeSite::signed_in(std::function<void(httplib::Response&)> body) {
  return [this, body = std::move(body)](const httplib::Request& req, httplib::Response& res) {
    const std::string id = session_id(req);
    std::lock_guard lock(mutex_);
    // `body` runs with mutex_ held, so it must not call anything that takes the lock, such as
    // account_state_changed().
    if (id.empty() || !accounts_.sessions.contains(id)) return reply(res, 401, "Not signed in.", "null");
    body(res);
  };
}

FakeSite::Handler FakeSite::one_time_key_handler() {
  Handler hand_out = signed_in([this](httplib::Response& res) {
    // A preset key is used once and then cleared. Otherwise a key is made from the shared counter:
    // with counter 5 it is "otk-6", with fixed times.
    std::vector<std::string> key = accounts_.next_key.value_or(std::vector<std::string>{
        "otk-" + std::to_string(++accounts_.counter), "2026-01-01T00:00:00Z", "2026-01-01T00:05:00Z"});
    accounts_.next_key.reset();
    nlohmann::json data = {{"one_time_key", key[0]}, {"created_at", key[1]}, {"expires_at", key[2]}};
    reply(res, 200, "ok", data.dump());
  });
  return [this, hand_out](const httplib::Request& req, httplib::Response& res) {
    hand_out(req, res);
    // The callback is fired out here because the wrapped body runs locked. Only a handed-out key
    // (200) fires it, not a 401.
    if (res.status == 200) account_state_changed();
  };
}

FakeSite::Handler FakeSite::client_args_handler() {
  return signed_in(
      [this](httplib::Response& res) { reply(res, 200, "ok", nlohmann::json(accounts_.client_args).dump()); });
}

// Each goes through route(), so tests can replace one by routing the same method and path, and
// calling this again puts all five back.
void FakeSite::install_account_routes() {
  route("POST", "/api/auth/login", login_handler());
  route("POST", "/api/auth/logout", logout_handler());
  route("GET", "/api/auth/session", session_handler());
  route("POST", "/api/auth/one-time-key", one_time_key_handler());
  route("GET", "/api/auth/client-args", client_args_handler());
}

}  // namespace launcher::testing
