/*
 * Tests how a client build is recognised from the SHA-256 of its executable: comparing one
 * accepted digest, picking a build from a list, listing every build that matches, the launch check
 * on one build, and resolving the build list through a fake site. Most tests are tables of cases,
 * each with a name that is streamed into its failures so a broken row can be told apart. The
 * fixture tests use GameSiteTest's site, client list, launcher state and client folder, and
 * `write_sframe` writes the executable and answers its digest.
 */
#include "game/client_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game_site_fixture.h"

namespace launcher::game::testing {
namespace {

// Digests of two different texts, so `kOther` never matches `kDigest`, the digest every pure test
// recognises.
const std::string kDigest = FakeGameSite::sha256_hex("executable");
const std::string kOther = FakeGameSite::sha256_hex("another executable");

// The label "Label <key>" is the value the recognition cases compare on; the fourth field is false
// and the digests are the ones the build accepts.
LauncherClientVersion build(std::string key, std::vector<std::string> digests) {
  return LauncherClientVersion{key, "Label " + key, "slug-" + key, false, std::move(digests)};
}

// The accepted digest is trimmed of white space at both ends, including Unicode spaces such as
// U+00A0 and U+2003, and compared with ASCII letter case ignored; an inner blank, one character
// more or less, or an empty text does not match.
TEST(ClientDigestMatch, TrimsAndIgnoresAsciiCaseOnly) {
  std::string upper = kDigest;
  // The cast to unsigned char keeps `std::toupper` from getting a negative value for a byte above
  // 127.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string accepted;
    bool matches;
  } cases[] = {
      {"same", kDigest, true},
      {"upper case with blanks and a line break around it", "  " + upper + "\r\n", true},
      {"Unicode white space around it", "\u00a0" + kDigest + "\u2003", true},
      {"inner blank", kDigest.substr(0, 10) + " " + kDigest.substr(10), false},
      {"one character more", kDigest + "0", false},
      {"one character less", kDigest.substr(1), false},
      {"another digest", kOther, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(client_digest_matches(c.accepted, kDigest), c.matches) << c.name;
}

// Only the first build carrying the selected key is tried first: in the fifth case the second "k"
// accepts, yet the earlier "x" wins. When that build does not accept, the earliest accepting build
// in list order is taken. Keys compare with letter case, an empty key still selects a build whose
// key is empty, and a build with no digests never accepts. With a non-empty key, the error also
// names the selected version.
TEST(ClientRecognition, WalksTheSelectedBuildFirstThenTheEarliestAccepting) {
  const fs::path exe = "/games/tq/SFrame.exe";
  struct Case {
    const char* name;
    std::vector<LauncherClientVersion> clients;
    std::string selected;
    std::string answer;  // the label, or the error text
  } cases[] = {
      {"the selected build accepts", {build("a", {kDigest}), build("b", {kDigest})}, "b", "Label b"},
      {"the selected build does not accept: the earliest accepting wins",
       {build("a", {kDigest}), build("b", {kOther})}, "b", "Label a"},
      {"no selection: the earliest accepting of three",
       {build("a", {kOther}), build("b", {kDigest}), build("c", {kDigest})}, "", "Label b"},
      {"two builds of the selected key, the second accepting and first of the list",
       {build("k", {kOther}), LauncherClientVersion{"k", "Second k", "s", false, {kDigest}}}, "k", "Second k"},
      {"two builds of the selected key, an earlier other build accepting",
       {build("x", {kDigest}), build("k", {kOther}), LauncherClientVersion{"k", "Second k", "s", false, {kDigest}}},
       "k", "Label x"},
      {"a selected build without digests is passed by", {build("a", {}), build("b", {kDigest})}, "a", "Label b"},
      {"the empty key selects only a build whose key is empty",
       {build("a", {kDigest}), LauncherClientVersion{"", "Unnamed", "s", false, {kDigest}}}, "", "Unnamed"},
      {"the key is compared with letter case", {build("a", {kOther}), build("A", {kDigest})}, "a", "Label A"},
      {"nothing accepts, a key given", {build("a", {kOther})}, "a",
       "Client executable /games/tq/SFrame.exe does not match the selected version or any supported client "
       "version."},
      {"nothing accepts, no key", {build("a", {kOther})}, "",
       "Client executable /games/tq/SFrame.exe does not match any supported client version."},
      {"an empty list", {}, "",
       "Client executable /games/tq/SFrame.exe does not match any supported client version."},
  };
  for (const auto& c : cases) {
    // The label on success and the error text on failure are put in one column, so every row
    // checks a single string.
    auto picked = pick_client_version(c.clients, kDigest, c.selected, exe);
    EXPECT_EQ(picked.ok() ? picked->label : picked.error().message, c.answer) << c.name;
  }
}

// The third build matches through its second digest, which has a leading blank, so each accepted
// digest is tried with the same trimming.
TEST(ClientRecognition, MatchingBuildsKeepListOrder) {
  std::vector<LauncherClientVersion> clients{build("a", {kDigest}), build("b", {kOther}),
                                             build("c", {kOther, " " + kDigest})};
  auto found = matching_launcher_clients(clients, kDigest);
  ASSERT_EQ(found.size(), 2u);
  // Comparing addresses shows that the result refers to the list's own elements rather than to
  // copies.
  EXPECT_EQ(&found[0].get(), &clients[0]);
  EXPECT_EQ(&found[1].get(), &clients[2]);
  EXPECT_TRUE(matching_launcher_clients(clients, "0").empty());
}

// With no accepted digests, the build's error names its label before any digest is compared;
// otherwise one matching digest among several is enough.
TEST(ClientRecognition, TheLaunchCheckNamesTheBuild) {
  const fs::path exe = "/games/tq/SFrame.exe";
  auto none = ensure_client_hash_matches(build("a", {}), kDigest, exe);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "Client version Label a does not have any accepted SFrame.exe SHA-256 hashes configured.");
  auto other = ensure_client_hash_matches(build("a", {kOther}), kDigest, exe);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "Client executable /games/tq/SFrame.exe does not match the selected version Label a.");
  EXPECT_TRUE(ensure_client_hash_matches(build("a", {kOther, kDigest}), kDigest, exe).ok());
}

using ClientManifestTest = GameSiteTest;

// The list comes from /api/launcher/clients, the executable in the folder is hashed, and "test" is
// picked because only its digest matches; "live" is the default but accepts only `kOther`.
TEST_F(ClientManifestTest, ResolvesThroughTheSiteWithNothingOfItsOwnInTheRequest) {
  std::string digest = write_sframe();
  game_.set_clients({{"live", "Live", "live-slug", true, {kOther}}, {"test", "Test", "test-slug", false, {digest}}});
  auto resolved = resolve_client_version(*state_, client_folder_, "test");
  ASSERT_TRUE(resolved.ok()) << resolved.error().message;
  EXPECT_EQ(*resolved, (LauncherClientVersion{"test", "Test", "test-slug", false, {digest}}));

  auto requests = site_.requests_to("/api/launcher/clients");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/launcher/clients");
  EXPECT_EQ(requests[0].header("User-Agent"), "launcher/0.1.8");
  // The list request carries the launcher's User-Agent and no cookie or page headers.
  for (const char* header : {"Cookie", "Origin", "Referer"}) EXPECT_FALSE(requests[0].header(header)) << header;
}

// The folder has no SFrame.exe, so if the executable were hashed before the list was checked,
// every case would answer the open failure instead. An envelope's message is passed on as it is,
// even when empty. An HTML page, or a build missing its digests, gives the parse text. Data that
// is null or absent gives the missing-data text, and a truncated body gives the read error with
// its URL.
TEST_F(ClientManifestTest, EachFailureOfTheListComesBeforeTheExecutableIsLookedAt) {
  // No SFrame.exe in the folder: every failure here is the list's own.
  std::string clients_url = site_.base_url() + "/api/launcher/clients";
  struct Case {
    const char* name;
    FakeSite::Handler handler;
    std::string error;
  } cases[] = {
      {"500 with an envelope", FakeSite::envelope(500, "Client list is being rebuilt."), "Client list is being rebuilt."},
      {"404 with an empty message", FakeSite::envelope(404, ""), ""},
      {"500 with an HTML page", FakeSite::html_error(500),
       "Failed to parse launcher client manifest response: error decoding response body"},
      {"200 with data null", FakeSite::envelope(200, "ok", "null"), "Launcher client manifest response is missing data."},
      {"200 without data", FakeSite::raw(200, R"({"status":200,"message":"ok"})"),
       "Launcher client manifest response is missing data."},
      {"200 with a build missing its digests",
       FakeSite::envelope(200, "ok", R"({"clients":[{"key":"a","label":"A","slug":"s","default":true}]})"),
       "Failed to parse launcher client manifest response: error decoding response body"},
      {"a body cut short", FakeSite::cut_short(R"({"status":200,)", 400),
       "Failed to parse launcher client manifest response: error reading response body for url (" + clients_url + ")"},
  };
  for (const auto& c : cases) {
    // The route is replaced in each round, so one fixture serves every case.
    site_.route("GET", "/api/launcher/clients", c.handler);
    auto resolved = resolve_client_version(*state_, client_folder_, "a");
    ASSERT_FALSE(resolved.ok()) << c.name;
    EXPECT_EQ(resolved.error().message, c.error) << c.name;
  }

  // A state aimed at a closed port fails at sending, which answers "Failed to load" rather than
  // "Failed to parse".
  auto unreachable = make_state(closed_port_url());
  auto resolved = resolve_client_version(*unreachable, client_folder_, "");
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error().message, "Failed to load launcher client manifest: error sending request for url (" +
                                          closed_port_url() + "/api/launcher/clients)");
}

// With an empty list, a missing executable still answers the open error with the system's text, so
// the file is read even when no build could match.
TEST_F(ClientManifestTest, TheExecutableIsHashedOnceTheListHasArrived) {
  game_.set_clients({});
  auto missing = resolve_client_version(*state_, client_folder_, "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "Failed to open client executable " + (client_folder_ / "SFrame.exe").string() + ": No such file or directory");

  // An empty list still has the digest computed, and then nothing matches.
  write_sframe();
  auto none = resolve_client_version(*state_, client_folder_, "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "Client executable " + (client_folder_ / "SFrame.exe").string() +
                                      " does not match any supported client version.");
}

// Each call hashes the file again, so the launch check catches an executable rewritten after it
// was recognised.
TEST_F(ClientManifestTest, TheLaunchCheckSeesAnExecutableChangedSinceRecognition) {
  std::string digest = write_sframe();
  LauncherClientVersion live{"live", "Live", "s", false, {digest}};
  EXPECT_TRUE(verify_selected_client_sframe(client_folder_, live).ok());
  write_sframe("MZ patched into something else");
  auto changed = verify_selected_client_sframe(client_folder_, live);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message,
            "Client executable " + (client_folder_ / "SFrame.exe").string() + " does not match the selected version Live.");
}

}  // namespace
}  // namespace launcher::game::testing
