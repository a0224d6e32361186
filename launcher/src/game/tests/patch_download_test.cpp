/*
 * Tests the launcher's patch path: building the patch-list URL from form-encoded pairs, checking
 * file keys, deriving the staging folder for a client folder, fetching the patch list from a fake
 * game site, and downloading, verifying and staging each listed file. The PatchDownloadTest
 * fixture ties these together. Each download call adds a release under a fresh stream slug and
 * fetches that stream's list from version 0 through the fixture's own state. It keeps the list in
 * files_ and stages the files for version 1. The tests then read back staged files, per-file
 * request counts on the fake site, progress events recorded by RecordingApp, and exact error
 * texts.
 */
#include "game/patch_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "game_site_fixture.h"
#include "other_user.h"
#include "raw_capture.h"
#include "platform/sha256.h"

namespace launcher::game::testing {
namespace {

using ::testing::MatchesRegex;

// Derives the path and entry from the key, so key "f" gives original path "Data/f.pak" and target
// entry "entry-f". The error texts below name that entry.
FakePatchFile patch(const std::string& key, std::string content) {
  FakePatchFile file;
  file.file_key = key;
  file.original_path = "Data/" + key + ".pak";
  file.target_entry = "entry-" + key;
  file.content = std::move(content);
  return file;
}

// Casting each byte to unsigned char keeps bytes above 0x7F out of toupper's negative, undefined
// range. Used to show that listed digests are compared without regard to letter case.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Each case shows one way base, path and pairs combine. A trailing slash on the base is not
// doubled. A path that already holds a query gets the pairs joined with &. The slug "a b&c" is
// sent as a+b%26c. The version is printed in decimal up to the uint32 maximum 4294967295.
TEST(PatchListUrl, AppendsTheFormEncodedPairs) {
  struct Case {
    std::string base, path, slug;
    std::uint32_t version;
    std::string url;
  } cases[] = {
      {"https://site.test", "/api/launcher/patches", "a b&c", 7,
       "https://site.test/api/launcher/patches?server_slug=a+b%26c&version=7"},
      {"https://site.test/", "/api/launcher/patches", "live", 0,
       "https://site.test/api/launcher/patches?server_slug=live&version=0"},
      {"https://site.test", "/api/launcher/patches?channel=beta", "live", 4294967295u,
       "https://site.test/api/launcher/patches?channel=beta&server_slug=live&version=4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(launcher_patch_list_url(c.base, c.path, c.slug, c.version), c.url);
}

// Letters, digits and the four marks * - . _ pass unchanged, and a blank becomes +. Every other
// byte, including ~ and each byte of a multi-byte character, becomes % plus two upper-case hex
// digits. Empty input stays empty.
TEST(PatchListUrl, FormEncodingKeepsOnlyLettersDigitsAndFourMarks) {
  EXPECT_EQ(form_urlencode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_urlencode(" ~/?=+%"), "+%7E%2F%3F%3D%2B%25");
  EXPECT_EQ(form_urlencode("\xc3\xa9\x01"), "%C3%A9%01");
  EXPECT_EQ(form_urlencode(""), "");
}

// A key must be exactly one file-name component. An empty key, "." or "..", any forward slash, and
// any NUL byte are refused. Leading dots, blanks and backslashes are accepted.
TEST(PatchFileKey, OnlyOnePlainFileNameComponent) {
  // A backslash is an ordinary byte of a file name here.
  for (std::string key : {"data.001", "patch-7_a.bin", "...", ".hidden", "a b", "sub\\data.001", "\\"})
    EXPECT_TRUE(check_patch_file_key(key).ok()) << key;
  struct Case {
    std::string key;
    std::string error;
  } cases[] = {
      {"", "Patch file key \"\" is not a plain file name."},
      {".", "Patch file key \".\" is not a plain file name."},
      {"..", "Patch file key \"..\" is not a plain file name."},
      {"../data.001", "Patch file key \"../data.001\" is not a plain file name."},
      {"/etc/passwd", "Patch file key \"/etc/passwd\" is not a plain file name."},
      {std::string("data\0.001", 9), "Patch file key \"data\\u0000.001\" is not a plain file name."},
  };
  for (const auto& c : cases) {
    auto checked = check_patch_file_key(c.key);
    ASSERT_FALSE(checked.ok()) << c.key;
    EXPECT_EQ(checked.error().message, c.error);
  }
}

class StageDirTest : public GameSiteTest {};

// The staging folder is <temporary folder>/tolvarquenn-launcher/patches/<SHA-256 hex of the client
// folder text>/<version>. The fixture points the temporary folder at root_/tmp. The folder text is
// hashed byte for byte as written, so a trailing slash gives a different digest.
TEST_F(StageDirTest, IsTheDigestOfTheFolderTextUnderTheTemporaryFolder) {
  fs::path tmp = root_ / "tmp";
  EXPECT_EQ(game_patch_stage_dir("/games/tq", 5),
            tmp / "tolvarquenn-launcher" / "patches" / sha256_bytes_hex("/games/tq") / "5");
  // The folder text as it stands: another way to write the folder is another directory.
  EXPECT_EQ(game_patch_stage_dir("/games/tq/", 5).parent_path().filename(), sha256_bytes_hex("/games/tq/"));
  // Bytes that are not UTF-8 are hashed as the text shown for them.
  EXPECT_EQ(game_patch_stage_dir("/games/\xff", 0).parent_path().filename(),
            sha256_bytes_hex("/games/\xef\xbf\xbd"));
  ::unsetenv("TMPDIR");
  // With TMPDIR unset, the temporary folder falls back to /tmp.
  EXPECT_EQ(game_patch_stage_dir("/games/tq", 12),
            fs::path("/tmp/tolvarquenn-launcher/patches") / sha256_bytes_hex("/games/tq") / "12");
  // Only a path is computed; nothing is created on disk.
  EXPECT_FALSE(fs::exists(tmp / "tolvarquenn-launcher"));
}

class PatchListTest : public GameSiteTest {};

// Releases 4 and 5 come after the requested version 3, so the list targets 5 and holds their files
// in release order. Release 3's own file is left out.
TEST_F(PatchListTest, ListsTheLaterReleasesWithNothingOfItsOwnInTheRequest) {
  game_.add_release("live", 3, {patch("old", "x")});
  game_.add_release("live", 4, {patch("a", "aaa")});
  game_.add_release("live", 5, {patch("b", "bbbb")});
  auto list = fetch_launcher_patch_list(*state_, "live", 3);
  ASSERT_TRUE(list.ok()) << list.error().message;
  EXPECT_EQ(list->server_slug, "live");
  EXPECT_EQ(list->target_version, 5u);
  ASSERT_EQ(list->files.size(), 2u);
  EXPECT_EQ(list->files[0].file_key, "a");
  EXPECT_EQ(list->files[1].size, 4u);

  // Requests are looked up by path alone, while target keeps the full query. Exactly one request
  // carries just the slug and version.
  auto requests = site_.requests_to("/api/launcher/patches");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/launcher/patches?server_slug=live&version=3");
  // The list request carries no cookie and no page origin.
  for (const char* header : {"Cookie", "Origin", "Referer"}) EXPECT_FALSE(requests[0].header(header)) << header;
}

// An envelope's message becomes the error as it stands, and a success with null data gets its own
// text. A body that does not decode gives the parse text: an HTML page, or JSON with a negative
// currentVersion.
TEST_F(PatchListTest, AnswersEachFailureText) {
  struct Case {
    const char* name;
    FakeSite::Handler handler;
    std::string error;
  } cases[] = {
      {"404 with an envelope", FakeSite::envelope(404, "Unknown server."), "Unknown server."},
      {"200 with data null", FakeSite::envelope(200, "ok", "null"), "Launcher patch list response is missing data."},
      {"502 with an HTML page", FakeSite::html_error(502),
       "Failed to parse launcher patch list response: error decoding response body"},
      {"a negative version", FakeSite::envelope(200, "ok", R"({"serverSlug":"s","currentVersion":-1,"targetVersion":1,"files":[]})"),
       "Failed to parse launcher patch list response: error decoding response body"},
  };
  for (const auto& c : cases) {
    site_.route("GET", "/api/launcher/patches", c.handler);
    auto list = fetch_launcher_patch_list(*state_, "live", 1);
    ASSERT_FALSE(list.ok()) << c.name;
    EXPECT_EQ(list.error().message, c.error) << c.name;
  }
  // A state aimed at a closed port fails while sending, and the error names the full request URL
  // with its query.
  auto unreachable = make_state(closed_port_url());
  auto list = fetch_launcher_patch_list(*unreachable, "live", 1);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message, "Failed to load launcher patch list: error sending request for url (" +
                                      closed_port_url() + "/api/launcher/patches?server_slug=live&version=1)");
}

// A fresh install is patched from version 0 with a list that names every
// file of the client: 100,000 files with ordinary names and URLs come to
// about 40 MB of JSON, far above the bound of other replies, and are read.
TEST_F(PatchListTest, ReadsAListOfAHundredThousandFiles) {
  // Each entry adds a key, two paths, a URL, sizes and digests to the JSON. The later check shows
  // that 100,000 entries exceed http::kWholeBodyLimit.
  constexpr std::size_t count = 100000;
  auto path_of = [](std::size_t i) {
    return "Data/Region" + std::to_string(i % 40) + "/Textures/terrain_tile_" + std::to_string(i) + ".dds";
  };
  std::vector<FakePatchFile> files(count);
  for (std::size_t i = 0; i < count; ++i) {
    files[i].file_key = "patch-" + std::to_string(i) + ".bin";
    files[i].original_path = path_of(i);
    files[i].target_entry = "data/region" + std::to_string(i % 40) + "/textures/terrain_tile_" + std::to_string(i) + ".dds";
    // Sizes cycle from 0 to 6 bytes, so each file's size and digest can be recomputed from its
    // index alone. For example, file 50003 holds 50003 % 7 = 2 'x' characters.
    files[i].content = std::string(i % 7, 'x');
  }
  game_.add_release("live", 9, std::move(files));
  auto list = fetch_launcher_patch_list(*state_, "live", 0);
  ASSERT_TRUE(list.ok()) << list.error().message;
  EXPECT_EQ(list->target_version, 9u);
  ASSERT_EQ(list->files.size(), count);
  // The list is serialized again to show it is longer than the general whole-body limit. It was
  // still read in full above.
  EXPECT_GT(json::write(*list).size(), http::kWholeBodyLimit) << "the list is longer than any other reply may be";
  // Samples the first entry, a middle one (50003) and the last, so order and content are checked
  // across the whole list without comparing all entries.
  for (std::size_t i : {std::size_t{0}, count / 2 + 3, count - 1}) {
    SCOPED_TRACE(i);
    const auto& file = list->files[i];
    EXPECT_EQ(file.file_key, "patch-" + std::to_string(i) + ".bin");
    EXPECT_EQ(file.original_path, path_of(i));
    EXPECT_EQ(file.url, game_.file_url(i));
    EXPECT_EQ(file.size, i % 7);
    EXPECT_EQ(file.sha256, FakeGameSite::sha256_hex(std::string(i % 7, 'x')));
  }
}

// Every download goes through a new stream, so each test sees only the files it just added.
class PatchDownloadTest : public GameSiteTest {
 protected:
  // Serves `files` as the one release of a fresh stream and downloads them,
  // through `downloader` where given (the list always through the fixture's
  // own state).
  Result<void> download(std::vector<FakePatchFile> files, RecordingApp* app = nullptr,
                        LauncherState* downloader = nullptr) {
    // Slugs run "stream-1", "stream-2" and so on. The fake site numbers files in the order they
    // are added across all streams, so after this call served_ - 1 is the index of the last file
    // served.
    std::string slug = "stream-" + std::to_string(++streams_);
    served_ += files.size();
    game_.add_release(slug, 1, std::move(files));
    // The list always goes through state_, so a stall-limited downloader passed in affects only
    // the file transfers.
    auto list = fetch_launcher_patch_list(*state_, slug, 0);
    EXPECT_TRUE(list.ok());
    // A failed list returns its error without any file request; the EXPECT above has already
    // marked the test failed.
    if (!list.ok()) return list.error();
    // Kept so tests can read the listed compressed sizes or download the same list again.
    files_ = list->files;
    // Version 1 must match the version used by staged() and stage_dir(), or they would look in
    // another folder.
    return download_patch_files_from_list(downloader ? *downloader : *state_, client_folder_, files_, app, 1);
  }
  fs::path staged(const std::string& key) const { return game_patch_stage_dir(client_folder_, 1) / key; }
  fs::path stage_dir() const { return game_patch_stage_dir(client_folder_, 1); }

  // Counts streams created, giving each download its own slug.
  int streams_ = 0;
  std::size_t served_ = 0;  // patch files added so far (their index in the fake site)
  std::vector<LauncherPatchFile> files_;
};

// Content mixes 70,000 bytes of noise with 90,000 'z' bytes. Each case must come back
// byte-identical, leave no key.tmp, cost exactly one request and ask for identity encoding. The
// cases vary the framing: several zstd frames, a chunked body, no Content-Type. They also allow an
// empty file.
TEST_F(PatchDownloadTest, StagesEveryVerifiedFile) {
  std::string content = FakeGameSite::noise(70000, 1) + std::string(90000, 'z');
  struct Case {
    const char* name;
    FakePatchFile file;
  } cases[] = {
      {"one frame", patch("one", content)},
      {"three frames", [&] { auto f = patch("three", content); f.frames = 3; return f; }()},
      {"a chunked body", [&] { auto f = patch("chunked", content); f.body = PatchBody::chunked; return f; }()},
      {"no Content-Type", [&] { auto f = patch("bare", content); f.body = PatchBody::no_content_type; return f; }()},
      {"an empty file", patch("empty", "")},
      {"digests in upper case with a line break",
       [&] {
         auto f = patch("upper", content);
         // Both digests are upper-cased and end with a newline, and the compressed one also starts
         // with a blank. Verification must therefore trim whitespace and ignore case. The
         // compressed digest is taken over the level-1 zstd stream of the content.
         f.sha256 = upper(FakeGameSite::sha256_hex(content)) + "\n";
         f.compressed_sha256 = " " + upper(FakeGameSite::sha256_hex(FakeGameSite::zstd_compress(content, 1))) + "\n";
         return f;
       }()},
  };
  for (const auto& c : cases) {
    std::string key = c.file.file_key;
    std::string expected = c.file.content;
    auto downloaded = download({c.file});
    ASSERT_TRUE(downloaded.ok()) << c.name << ": " << downloaded.error().message;
    EXPECT_EQ(read_text(staged(key)), expected) << c.name;
    // The download writes key.tmp and then renames it, so no temporary file remains after success.
    EXPECT_FALSE(fs::exists(staged(key + ".tmp"))) << c.name;
    // served_ - 1 is the fake-site index of the file this case just added.
    EXPECT_EQ(game_.file_requests(served_ - 1), 1u) << c.name;
    // (The bare server that sends no Content-Type keeps no log.)
    for (const auto& request : site_.requests_to("/patch-files/" + std::to_string(served_ - 1) + ".zst"))
      EXPECT_EQ(request.header("Accept-Encoding"), "identity") << c.name;
  }
}

// The listed URL holds blanks. The request must send them as %20, while the fake site matches the
// route on the decoded path.
TEST_F(PatchDownloadTest, AFileUrlWithBlanksIsSentEncoded) {
  FakePatchFile file = patch("blank", FakeGameSite::noise(5000, 3));
  site_.route("GET", "/patch files/a b.zst",
              FakeSite::raw(200, FakeGameSite::zstd_compress(file.content, 1), "application/zstd"));
  file.url = site_.base_url() + "/patch files/a b.zst";
  auto downloaded = download({file});
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
  EXPECT_EQ(read_text(staged("blank")), file.content);
  auto requests = site_.requests_to("/patch files/a b.zst");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/patch%20files/a%20b.zst");
}

// Each case takes the same 30,000-byte noise file under key "f" and changes one thing. requested
// is false when compression is refused before any request, and when the URL points away from the
// fake site's own file (closed port, no URL, /cut). No case may leave f or f.tmp staged.
TEST_F(PatchDownloadTest, AnswersEachFailureTextAndStagesNothingForThatFile) {
  std::string content = FakeGameSite::noise(30000, 2);
  std::string stream = FakeGameSite::zstd_compress(content, 1);
  std::string cut_url = site_.base_url() + "/cut";
  // /cut announces the full stream length but sends only its first 100 bytes, so reading the body
  // fails.
  site_.route("GET", "/cut", FakeSite::cut_short(stream.substr(0, 100), stream.size()));
  auto url_of = [&](std::size_t served) { return game_.file_url(served); };

  struct Case {
    const char* name;
    FakePatchFile file;
    std::string error;  // a regular expression when it starts with ^
    // Whether the fake site's own URL for this file must have been hit once.
    bool requested = true;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto change, std::string error, bool requested = true) {
    FakePatchFile f = patch("f", content);
    change(f);
    cases.push_back({name, f, std::move(error), requested});
  };
  // The compression name is matched exactly: "ZSTD" and " zstd" are refused before any request and
  // quoted as given.
  add("compression in upper case", [](FakePatchFile& f) { f.compression = "ZSTD"; },
      "Unsupported patch compression 'ZSTD' for entry-f.", false);
  add("compression after a blank", [](FakePatchFile& f) { f.compression = " zstd"; },
      "Unsupported patch compression ' zstd' for entry-f.", false);
  add("an HTML 404", [](FakePatchFile& f) { f.body = PatchBody::html_404; },
      "Patch file entry-f download failed with status 404 Not Found");
  add("nothing listening", [](FakePatchFile& f) { f.url = closed_port_url() + "/f.zst"; },
      "Failed to download patch file entry-f: error sending request for url (" + closed_port_url() + "/f.zst)", false);
  add("not a URL", [](FakePatchFile& f) { f.url = "patches/f.zst"; },
      "Failed to download patch file entry-f: builder error", false);
  add("a body cut short", [&](FakePatchFile& f) { f.url = cut_url; },
      "Failed while downloading patch file entry-f: error reading response body for url (" + cut_url + ")", false);
  // The text names the expected and received byte counts, the file's URL and the received
  // Content-Type. The placeholder URL is swapped for the real file URL in the loop.
  add("announced one byte longer", [&](FakePatchFile& f) { f.compressed_size = stream.size() + 1; },
      "Patch file entry-f compressed size mismatch: expected " + std::to_string(stream.size() + 1) + " bytes, got " +
          std::to_string(stream.size()) + " bytes from URL (content-type: application/zstd).");
  add("a body one byte longer", [&](FakePatchFile& f) { f.body = PatchBody::longer; f.compressed_size = stream.size(); },
      "Patch file entry-f compressed size mismatch: expected " + std::to_string(stream.size()) + " bytes, got " +
          std::to_string(stream.size() + 1) + " bytes from URL (content-type: application/zstd).");
  // Without a Content-Type header the text reads "unknown".
  add("a longer body without Content-Type",
      [&](FakePatchFile& f) { f.body = PatchBody::no_content_type; f.compressed_size = stream.size() - 1; },
      "Patch file entry-f compressed size mismatch: expected " + std::to_string(stream.size() - 1) + " bytes, got " +
          std::to_string(stream.size()) + " bytes from URL (content-type: unknown).");
  // Reading an endless body stops somewhere past the announced 1,048,576 bytes. The pattern
  // accepts any count from 1,000,000 to 1,099,999, any port and any file index.
  add("a body that never ends", [](FakePatchFile& f) { f.body = PatchBody::endless; f.compressed_size = 1u << 20; },
      "^Patch file entry-f compressed size mismatch: expected 1048576 bytes, got 10[0-9]{5} bytes from "
      "http://127\\.0\\.0\\.1:[0-9]+/patch-files/[0-9]+\\.zst \\(content-type: application/zstd\\)\\.$");
  add("a wrong compressed digest", [&](FakePatchFile& f) { f.compressed_sha256 = FakeGameSite::sha256_hex("x"); },
      "Patch file entry-f failed compressed SHA-256 verification.");
  // A digest one hex character short fails; it is not taken as a prefix.
  add("a compressed digest one character short",
      [&](FakePatchFile& f) { f.compressed_sha256 = FakeGameSite::sha256_hex(stream).substr(1); },
      "Patch file entry-f failed compressed SHA-256 verification.");
  // served_bytes replaces the compressed stream with bytes that are not zstd.
  add("not a zstd stream", [&](FakePatchFile& f) { f.served_bytes = "this is no zstd stream"; },
      "Failed to decompress patch file entry-f: Unknown frame descriptor");
  // A decoded size above or below the listed size gives the same text.
  add("decodes to more than announced", [&](FakePatchFile& f) { f.size = content.size() - 1; },
      "Patch file entry-f decompressed size mismatch.");
  add("decodes to less than announced", [&](FakePatchFile& f) { f.size = content.size() + 1; },
      "Patch file entry-f decompressed size mismatch.");
  add("a wrong digest", [&](FakePatchFile& f) { f.sha256 = FakeGameSite::sha256_hex("other"); },
      "Patch file entry-f failed SHA-256 verification.");

  for (auto& c : cases) {
    // Captured before download() raises served_, so it is this case's file index.
    std::size_t index = served_;
    auto downloaded = download({c.file});
    ASSERT_FALSE(downloaded.ok()) << c.name;
    std::string expected = c.error;
    // Only the first "URL" is replaced; the regular-expression case holds none, since it matches
    // the URL by pattern.
    auto at = expected.find("URL");
    if (at != std::string::npos) expected.replace(at, 3, url_of(index));
    if (expected.starts_with("^")) EXPECT_THAT(downloaded.error().message, MatchesRegex(expected)) << c.name;
    else EXPECT_EQ(downloaded.error().message, expected) << c.name;
    EXPECT_FALSE(fs::exists(staged("f"))) << c.name;
    EXPECT_FALSE(fs::exists(staged("f.tmp"))) << c.name;
    EXPECT_EQ(game_.file_requests(index), c.requested ? 1u : 0u) << c.name;
  }
}

// A file server that takes the request and never answers, or goes silent in
// the middle of the body, fails the file once nothing has moved for the
// client's stall time, with the send or the read failure text.
TEST_F(PatchDownloadTest, AServerThatStopsSendingFailsTheFileAfterTheStallTime) {
  using launcher::testing::RawHttpCapture;
  http::ClientOptions options = http::shared_client_options();
  // A one-second stall time keeps the test short; the list still goes through the fixture's own
  // state.
  options.stall_timeout = std::chrono::seconds(1);
  // Only the patch files go through the short stall limit: the fake site's
  // list, under a sanitizer on a busy machine, can take longer than that.
  LauncherState stalling(http::Client::build(options).value(), site_.base_url(), PersistedCookies{}, std::nullopt);
  // This server accepts the connection, sends nothing and holds it open, so sending the request
  // stalls.
  RawHttpCapture never_answers("", RawHttpCapture::AfterReply::hold_open);
  // This server promises 100 body bytes, sends 10 and holds the connection open, so reading the
  // body stalls.
  RawHttpCapture silent("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
                        RawHttpCapture::AfterReply::hold_open);
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  } cases[] = {
      {"never answers", never_answers.base_url() + "/f.zst",
       "Failed to download patch file entry-f: error sending request for url (" + never_answers.base_url() +
           "/f.zst)"},
      {"silent in the body", silent.base_url() + "/f.zst",
       "Failed while downloading patch file entry-f: error reading response body for url (" + silent.base_url() +
           "/f.zst)"},
  };
  for (const Case& c : cases) {
    FakePatchFile file = patch("f", "content");
    file.url = c.url;
    // Only the file download uses the stalling client.
    auto downloaded = download({file}, nullptr, &stalling);
    ASSERT_FALSE(downloaded.ok()) << c.name;
    EXPECT_EQ(downloaded.error().message, c.error) << c.name;
    EXPECT_FALSE(fs::exists(staged("f"))) << c.name;
  }
}

// The compressed stream of n bytes is served in three chunks, split at n/3 and 2n/3. The events
// are a start at 0, one per chunk, then a final "downloaded" event. For n = 300 the counters would
// read 0, 100, 200, 300, 300. Payloads are compared as whole strings, so field order matters.
TEST_F(PatchDownloadTest, SendsOneEventPerChunkBetweenStartAndEnd) {
  FakePatchFile file = patch("chunked", FakeGameSite::noise(3000, 5));
  file.body = PatchBody::chunked;
  file.chunks = 3;
  std::string stream = FakeGameSite::zstd_compress(file.content, 1);
  std::uint64_t n = stream.size();
  RecordingApp app;
  ASSERT_TRUE(download({file}, &app).ok());

  // With one file, currentTotal and total both equal the file's compressed size n.
  auto event = [&](const char* stage, const char* verb, std::uint64_t current, std::uint64_t total_downloaded) {
    return std::string("{\"stage\":\"") + stage + "\",\"message\":\"" + verb +
           " Data/chunked.pak\",\"fileKey\":\"chunked\",\"currentFile\":\"Data/chunked.pak\",\"fileIndex\":0,"
           "\"fileCount\":1,\"currentDownloaded\":" + std::to_string(current) + ",\"currentTotal\":" +
           std::to_string(n) + ",\"totalDownloaded\":" + std::to_string(total_downloaded) + ",\"total\":" +
           std::to_string(n) + "}";
  };
  std::uint64_t first = n / 3, second = n * 2 / 3;
  std::vector<std::string> expected{event("downloading", "Downloading", 0, 0),
                                    event("downloading", "Downloading", first, first),
                                    event("downloading", "Downloading", second, second),
                                    event("downloading", "Downloading", n, n),
                                    event("downloaded", "Downloaded", n, n)};
  std::vector<std::string> payloads;
  for (const auto& e : app.events()) {
    EXPECT_EQ(e.name, "game-patch-progress");
    payloads.push_back(e.payload);
  }
  EXPECT_EQ(payloads, expected);
}

// The counters of the events as numbers: currentDownloaded, totalDownloaded.
std::vector<std::pair<std::uint64_t, std::uint64_t>> counters(const RecordingApp& app) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& e : app.events()) {
    auto value = [&](const std::string& key) {
      // The quoted key plus its colon is key.size() + 3 characters, so this points at the first
      // digit. stoull stops at the comma or brace that follows.
      auto at = e.payload.find("\"" + key + "\":") + key.size() + 3;
      return std::stoull(e.payload.substr(at));
    };
    out.emplace_back(value("currentDownloaded"), value("totalDownloaded"));
  }
  return out;
}

// The body carries one byte more than listed. totalDownloaded counts every received byte and ends
// at n + 1, while currentDownloaded never passes the file's compressed size n.
TEST_F(PatchDownloadTest, ALongerBodyRunsTheTotalAheadButNotTheCurrentFile) {
  FakePatchFile file = patch("long", FakeGameSite::noise(2000, 6));
  file.body = PatchBody::longer;
  RecordingApp app;
  ASSERT_FALSE(download({file}, &app).ok());
  std::uint64_t n = FakeGameSite::zstd_compress(file.content, 1).size();
  auto seen = counters(app);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  EXPECT_EQ(seen.back(), std::make_pair(n, n + 1));
  for (const auto& [current, total] : seen) EXPECT_LE(current, n);
}

// The second of three files fails its digest. The first stays staged, the second is not staged,
// and the third is never requested.
TEST_F(PatchDownloadTest, TheFirstFailureEndsTheListAndKeepsWhatWasStaged) {
  FakePatchFile bad = patch("b", "second");
  bad.sha256 = FakeGameSite::sha256_hex("not second");
  std::size_t first = served_;
  RecordingApp app;
  auto downloaded = download({patch("a", "first"), bad, patch("c", "third")}, &app);
  ASSERT_FALSE(downloaded.ok());
  EXPECT_EQ(downloaded.error().message, "Patch file entry-b failed SHA-256 verification.");
  EXPECT_EQ(read_text(staged("a")), "first");
  EXPECT_FALSE(fs::exists(staged("b")));
  EXPECT_EQ(game_.file_requests(first + 2), 0u);

  // The second file's counters start after the first file's size.
  std::uint64_t a = files_[0].compressed_size;
  auto seen = counters(app);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(app.events().back().payload.find("\"fileIndex\":1") != std::string::npos, true);
  // totalDownloaded runs across files, so the second file's last event shows both compressed sizes
  // added.
  EXPECT_EQ(seen.back().second, a + files_[1].compressed_size);
}

// Two entries with key "same" share one staged file, and the later one wins. Running the saved
// list again requests each file again rather than reusing staged copies. Other files in the
// staging folder, even a stray .tmp, are left alone.
TEST_F(PatchDownloadTest, ARunAgainFetchesEveryFileAndReplacesTheStagedCopies) {
  // Two files of one key share one staged file: the later one wins.
  std::size_t first = served_;
  ASSERT_TRUE(download({patch("same", "earlier"), patch("same", "later")}).ok());
  EXPECT_EQ(read_text(staged("same")), "later");
  write_text(stage_dir() / "other", "left alone");
  write_text(stage_dir() / "broken.tmp", "left alone");

  ASSERT_TRUE(download_patch_files_from_list(*state_, client_folder_, files_, nullptr, 1).ok());
  EXPECT_EQ(game_.file_requests(first), 2u);
  EXPECT_EQ(game_.file_requests(first + 1), 2u);
  EXPECT_EQ(read_text(staged("same")), "later");
  EXPECT_EQ(read_text(stage_dir() / "other"), "left alone");
  EXPECT_EQ(read_text(stage_dir() / "broken.tmp"), "left alone");
}

// All keys are checked before any request, so a bad second key stops the run with no request even
// for the valid first file. The staging folder exists afterwards but holds no file, and nothing
// lands in its parent.
TEST_F(PatchDownloadTest, RefusesAPathAsFileKeyBeforeAnyRequest) {
  std::size_t first = served_;
  auto downloaded = download({patch("fine", "x"), patch("../escape", "y")});
  ASSERT_FALSE(downloaded.ok());
  EXPECT_EQ(downloaded.error().message, "Patch file key \"../escape\" is not a plain file name.");
  EXPECT_EQ(game_.file_requests(first), 0u);
  EXPECT_EQ(game_.file_requests(first + 1), 0u);
  EXPECT_TRUE(fs::is_directory(stage_dir()));
  EXPECT_FALSE(fs::exists(stage_dir() / "fine"));
  EXPECT_FALSE(fs::exists(stage_dir().parent_path() / "escape"));
}

// Another user of the machine had the shared staging name first (their own
// launcher made it, or they planted a folder, a file or a link there): the
// player's download passes it by for a folder of the player's own beside it,
// and for one in the player's cache folder when that name is taken too; the
// patch application finds the files where the download put them, and nothing
// is written through a link.
TEST_F(PatchDownloadTest, AStagingFolderTakenByAnotherUserIsPassedBy) {
  // A temporary folder that another user can also write to stands in for TMPDIR.
  launcher::testing::SharedTempDir shared;
  tmpdir_.set(shared.path().string());
  const fs::path top = shared / "tolvarquenn-launcher";
  // The first fallback: the shared name with the player's effective user id appended, beside the
  // shared name.
  const fs::path own = shared / ("tolvarquenn-launcher-" + std::to_string(::geteuid()));
  // The second fallback, in the player's cache folder, used when the first fallback is taken too.
  const fs::path cached = root_ / "cache" / "tolvarquenn-launcher";
  const fs::path victim = root_ / "victim";
  // The part of the staging path under any base: patches/<digest>/1.
  const std::string below = "patches/" + stage_dir().parent_path().filename().string() + "/1";
  const fs::path victim_file = victim / below / "k";
  // A file the links below point towards; it must never be overwritten.
  fs::create_directories(victim_file.parent_path());
  write_text(victim_file, "precious");
  const std::string link_to_victim = "ln -s '" + victim.string() + "' ";
  struct Case {
    std::string plant;  // run as the other user; $T is the shared folder, $O the player's own name
    fs::path used;      // where the files are staged then
  } cases[] = {
      {"mkdir -m 0777 \"$T/tolvarquenn-launcher\"", own},
      {"mkdir -m 0700 \"$T/tolvarquenn-launcher\"", own},
      {link_to_victim + "\"$T/tolvarquenn-launcher\"", own},
      {"touch \"$T/tolvarquenn-launcher\"", own},
      {"mkdir -m 0700 \"$T/tolvarquenn-launcher\" && " + link_to_victim + "\"$O\"", cached},
      {"mkdir -m 0700 -p \"$T/tolvarquenn-launcher/" + below + "\"", own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plant);
    // Plants the case's entry as the other user. A folder of any mode, a link or a file at the
    // shared name leads to the own-name folder. A link at the own name as well leads to the cache
    // folder.
    ASSERT_TRUE(launcher::testing::as_other_user("T='" + shared.path().string() + "'; O='" + own.string() + "'; " +
                                                 c.plant));
    auto downloaded = download({patch("k", "patch bytes")});
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
    EXPECT_EQ(stage_dir(), c.used / below) << "the application looks where the download staged";
    EXPECT_EQ(read_text(c.used / below / "k"), "patch bytes");
    // Every folder from the staging folder up to the chosen base must be owner-only (0700) and
    // none may be a link.
    for (fs::path dir = c.used / below; dir != c.used.parent_path(); dir = dir.parent_path()) {
      EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
      EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir))) << dir;
    }
    EXPECT_EQ(read_text(victim_file), "precious");
    // Clears between cases. Entries the other user made must be removed as that user.
    fs::remove_all(own);  // the player's own, or the other user's link there
    ASSERT_TRUE(launcher::testing::as_other_user("rm -rf \"" + top.string() + "\""));
    fs::remove_all(cached);
  }
  // A folder of the player's own that others could write to is made
  // private; what another user planted in it is passed by.
  fs::create_directories(top / "patches");
  // The player's own patches folder is opened to everyone, and then the other user plants the
  // digest folder inside it.
  fs::permissions(top / "patches", fs::perms::all);
  ASSERT_TRUE(launcher::testing::as_other_user("mkdir -m 0777 '" + (top / "patches" / stage_dir().parent_path().filename()).string() + "'"));
  // The download tightens the patches folder to 0700. The planted digest folder belongs to the
  // other user, so staging moves to the own-name folder.
  auto planted_inside = download({patch("k", "patch bytes")});
  ASSERT_TRUE(planted_inside.ok()) << planted_inside.error().message;
  EXPECT_EQ(stage_dir(), own / below);
  EXPECT_EQ(fs::status(top / "patches").permissions(), fs::perms::owner_all);
  fs::remove_all(top);
  fs::remove_all(own);

  // With the shared name free, the player's own folder is made there and every level of it is
  // private.
  auto downloaded = download({patch("k", "patch bytes")});
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
  EXPECT_EQ(stage_dir(), top / below);
  EXPECT_EQ(read_text(staged("k")), "patch bytes");
  for (fs::path dir = stage_dir(); dir != shared.path(); dir = dir.parent_path()) {
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir))) << dir;
  }
  EXPECT_EQ(read_text(victim_file), "precious");
  // A folder the player made earlier with the usual 0755 is taken as it is.
  fs::permissions(top, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // A player-owned top folder at 0755 can be read but not written by others, so it is used without
  // change.
  EXPECT_TRUE(download({patch("k2", "more")}).ok());
  EXPECT_EQ(stage_dir(), top / below);
}

// Earlier launchers made the staging folders with the player's umask; under
// 002 (the usual one where each user has a group of their own) the group
// could write to them. Such a chain is made private and used.
TEST_F(PatchDownloadTest, StagingFoldersMadeUnderUmask002AreMadePrivate) {
  const fs::path tmp = root_ / "tmp";
  // mkdir -p under umask 002 leaves every level 0775, writable by the group, as the next check
  // confirms.
  ASSERT_EQ(std::system(("umask 002 && mkdir -p " + launcher::testing::shell_quoted(stage_dir().string())).c_str()), 0);
  ASSERT_EQ(fs::status(stage_dir()).permissions() & fs::perms::group_write, fs::perms::group_write);
  auto downloaded = download({patch("k", "patch bytes")});
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
  EXPECT_EQ(read_text(staged("k")), "patch bytes");
  // After the download, no level from the staging folder up to the temporary folder is writable by
  // group or others.
  for (fs::path dir = stage_dir(); dir != tmp; dir = dir.parent_path())
    EXPECT_EQ(fs::status(dir).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none)
        << dir;
}

// A fileKey holding a backslash is one file name: the staged file lies in
// the staging folder under exactly that name.
TEST_F(PatchDownloadTest, StagesAKeyWithABackslashUnderThatName) {
  // The backslash is not a separator here, so no folder "sub" is made.
  auto downloaded = download({patch("sub\\data.001", "bytes")});
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().message;
  EXPECT_EQ(read_text(stage_dir() / "sub\\data.001"), "bytes");
  EXPECT_FALSE(fs::exists(stage_dir() / "sub"));
}

TEST_F(PatchDownloadTest, ReportsFileSystemFailuresOfTheStagingFolder) {
  // The staged file's temporary name is taken by a folder.
  fs::create_directories(stage_dir() / "w.tmp");
  // A folder at w.tmp makes writing fail; the error names the temporary path and the system's
  // reason.
  auto write_failed = download({patch("w", "content")});
  ASSERT_FALSE(write_failed.ok());
  EXPECT_EQ(write_failed.error().message,
            "Failed to write staged patch file " + (stage_dir() / "w.tmp").string() + ": Is a directory");

  // The staged file's name is taken by a folder that is not empty.
  fs::create_directories(stage_dir() / "r" / "inside");
  // A non-empty folder at r blocks the rename. r.tmp is left holding the verified content.
  auto rename_failed = download({patch("r", "content")});
  ASSERT_FALSE(rename_failed.ok());
  EXPECT_EQ(rename_failed.error().message,
            "Failed to finalize staged patch file " + (stage_dir() / "r").string() + ": Is a directory");
  EXPECT_EQ(read_text(stage_dir() / "r.tmp"), "content");

  // A link planted at the temporary name is deleted, not followed.
  write_text(root_ / "victim", "precious");
  // A link at l.tmp is removed before writing, so the file it points to keeps its text.
  fs::create_symlink(root_ / "victim", stage_dir() / "l.tmp");
  auto link_passed = download({patch("l", "content")});
  ASSERT_TRUE(link_passed.ok()) << link_passed.error().message;
  EXPECT_EQ(read_text(root_ / "victim"), "precious");
  EXPECT_EQ(read_text(staged("l")), "content");

  // The temporary folder is a file, and so is the cache folder: every place
  // is named with its cause.
  const fs::path file = root_ / "not-a-folder";
  // With both the temporary and the cache folder pointing at a plain file, every candidate place
  // fails. The error lists the path stage_dir() now reports, then the own-name and shared-name
  // places under the temporary folder, each with the system's reason.
  write_text(file, "");
  ::setenv("TMPDIR", file.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", file.c_str(), 1);
  auto create_failed = download({patch("c", "content")});
  ASSERT_FALSE(create_failed.ok());
  // Recomputed because stage_dir() now reflects the changed environment.
  const std::string below = "patches/" + stage_dir().parent_path().filename().string() + "/1";
  EXPECT_EQ(create_failed.error().message,
            "Failed to create patch staging directory " + stage_dir().string() + ": Not a directory; in " +
                (file / ("tolvarquenn-launcher-" + std::to_string(::geteuid())) / below).string() +
                ": Not a directory; in " + (file / "tolvarquenn-launcher" / below).string() + ": Not a directory");
}

}  // namespace
}  // namespace launcher::game::testing
