/*
 * Checks how replies and results are read and written through json::Model. It covers which
 * envelope texts read, that the object and array forms of one record decode alike, that integer
 * fields accept their full range and no more, and that results come out in a fixed key order with
 * null for absent values. Payload is a small model that drives the envelope tests.
 */
#include <gtest/gtest.h>

#include "models/api_response.h"
#include "models/client.h"
#include "models/patch.h"
#include "models/results.h"

namespace launcher {
namespace {

// The optional size lets cases show that an absent member reads as none, and its unsigned type
// makes a negative size unreadable.
struct Payload {
  std::string name;
  std::optional<std::uint32_t> size;
};

}  // namespace
}  // namespace launcher

template <>
struct launcher::json::Model<launcher::Payload> {
  static constexpr auto fields =
      std::make_tuple(json::field("name", &Payload::name), json::field("size", &Payload::size));
};

namespace launcher {
namespace {

TEST(ApiResponse, ReadingRules) {
  using namespace std::string_view_literals;
  // readable says whether the body should decode at all; has_data, checked only when it does, says
  // whether data ends up present.
  struct Case {
    std::string_view body;
    bool readable;
    bool has_data = false;
  };
  // status must be an integer literal within uint16, so 70000, -1, 200.0, 2e2 and a quoted number
  // all fail. message must be a non-null string, and duplicate keys fail. Key names match with
  // case, and unknown keys are skipped. The array form needs exactly three elements. Only white
  // space may follow the value, so a NUL, a byte-order mark or a second value makes the body
  // unreadable.
  const Case cases[] = {
      {R"({"status":200,"message":"ok"})", true},
      {R"({"status":200,"message":"ok","data":null})", true},
      {R"({"status":200,"message":"ok","data":{"name":"a"}})", true, true},
      {R"({"message":"ok","data":{"name":"a"}})", false},
      {R"({"status":70000,"message":"ok"})", false},
      {R"({"status":-1,"message":"ok"})", false},
      {R"({"status":200.0,"message":"ok"})", false},
      {R"({"status":2e2,"message":"ok"})", false},
      {R"({"status":"200","message":"ok"})", false},
      {R"({"status":200,"message":null})", false},
      {R"({"status":200})", false},
      {R"({"status":0,"message":"","data":{"name":""}})", true, true},
      {R"({"status":200,"message":"ok","extra":[1,{"a":null}],"data":{"name":"a"}})", true, true},
      {R"({"status":200,"message":"ok","message":"ok"})", false},
      {R"({"status":200,"message":"ok","data":null,"data":null})", false},
      {R"([200,"ok",{"name":"a"}])", true, true},
      {R"([200,"ok",null])", true},
      {R"([200,"ok"])", false},
      {R"([200,"ok",null,1])", false},
      {"{\"status\":200,\"message\":\"ok\"}\n", true},
      {"{\"status\":200,\"message\":\"ok\"}\r\n\t ", true},
      {"{\"status\":200,\"message\":\"ok\"}x", false},
      {"{\"status\":200,\"message\":\"ok\"}{}", false},
      // a NUL byte is no end of the text
      {"{\"status\":200,\"message\":\"ok\"}\0"sv, false},
      {"{\"status\":200,\"message\":\"ok\"}\0xyz"sv, false},
      {"{\"status\":200,\"message\":\"ok\"}\n\0"sv, false},
      {"\0{\"status\":200,\"message\":\"ok\"}"sv, false},
      {"\xEF\xBB\xBF{\"status\":200,\"message\":\"ok\"}", false},
      {"", false},
      {R"({"status":200,"message":"ok","Data":{"name":1},"STATUS":"x"})", true},
      {R"({"STATUS":200,"message":"ok"})", false},
      // data is read in full even where a caller would not use it
      {R"({"status":404,"message":"gone","data":{"size":1}})", false},
      {R"({"status":200,"message":"ok","data":{"name":"a","size":-1}})", false},
      {R"({"status":200,"message":"ok","data":["a",1]})", true, true},
      {R"({"status":200,"message":"ok","data":"a"})", false},
      {"<html>502 Bad Gateway</html>", false},
  };
  for (const Case& c : cases) {
    auto r = read_api_response<Payload>(c.body);
    ASSERT_EQ(r.ok(), c.readable) << c.body;
    if (r.ok()) {
      EXPECT_EQ(r->data.has_value(), c.has_data) << c.body;
    } else {
      // Every fault, whatever its kind, yields this one message.
      EXPECT_EQ(r.error().message, "error decoding response body");
    }
  }
}

// Key order in the body does not matter, status 0 is kept as read, and white space inside strings
// is preserved. A null inside a list of strings makes the reply unreadable.
TEST(ApiResponse, KeepsStatusMessageAndData) {
  auto r = read_api_response<std::vector<std::string>>(R"({"data":["/a:1"," b "],"message":" hi ","status":0})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->message, " hi ");
  EXPECT_EQ(*r->data, (std::vector<std::string>{"/a:1", " b "}));
  EXPECT_FALSE(read_api_response<std::vector<std::string>>(R"({"status":0,"message":"","data":["a",null]})").ok());
}

// Sixty-four hexadecimal characters. The reader does not check digest form, as the
// compressedSha256 of AB shows.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The same patch file is given once as an object and once as an array in field order, and both
// must decode to equal records. size and targetVersion sit at the top of their uint64 and uint32
// ranges.
TEST(PatchList, ObjectAndArrayForms) {
  const std::string file_object = std::string(R"({"fileKey":"k1","originalPath":"data/a.txt","targetEntry":"a.txt",)") +
                                  R"("url":"https://x/k1.zst","compression":"zstd","size":18446744073709551615,)" +
                                  R"("sha256":")" + kDigest + R"(","compressedSize":3,"compressedSha256":"AB"})";
  const std::string file_array =
      std::string(R"(["k1","data/a.txt","a.txt","https://x/k1.zst","zstd",18446744073709551615,")") + kDigest +
      R"(",3,"AB"])";
  const std::string object = R"({"status":200,"message":"ok","data":{"serverSlug":"s","currentVersion":0,)"
                             R"("targetVersion":4294967295,"files":[)" + file_object + "," + file_array + "]}}";
  auto r = read_api_response<LauncherPatchList>(object);
  ASSERT_TRUE(r.ok());
  const LauncherPatchList& list = *r->data;
  EXPECT_EQ(list.target_version, 4294967295u);
  ASSERT_EQ(list.files.size(), 2u);
  EXPECT_EQ(list.files[0], list.files[1]);
  EXPECT_EQ(list.files[0].size, 18446744073709551615u);
  EXPECT_EQ(list.files[0].compressed_sha256, "AB");

  auto as_array = read_api_response<LauncherPatchList>(R"([200,"ok",["s",1,2,[]]])");
  ASSERT_TRUE(as_array.ok());
  EXPECT_TRUE(as_array->data->files.empty());

  // In turn: an array form one field short, a targetVersion one past uint32, a missing files list,
  // and a null file entry.
  const char* unreadable[] = {
      R"([200,"ok",["s",1,2]])",                                                    // three of four fields
      R"({"status":200,"message":"ok","data":{"serverSlug":"s","currentVersion":1,"targetVersion":4294967296,"files":[]}})",
      R"({"status":200,"message":"ok","data":{"serverSlug":"s","currentVersion":1,"targetVersion":2}})",
      R"({"status":200,"message":"ok","data":{"serverSlug":"s","currentVersion":1,"targetVersion":2,"files":[null]}})",
  };
  for (const char* body : unreadable) EXPECT_FALSE(read_api_response<LauncherPatchList>(body).ok()) << body;
  // Swaps the first file's 20-digit size for -1 and leaves the rest of the body as it was.
  const std::string negative_size = object.substr(0, object.find("18446744073709551615")) + "-1" +
                                    object.substr(object.find("18446744073709551615") + 20);
  EXPECT_FALSE(read_api_response<LauncherPatchList>(negative_size).ok());
}

// sframeSha256 entries are kept exactly as sent, spaces and case included, and the second client
// uses the array form.
TEST(ClientManifest, ObjectAndArrayForms) {
  auto r = read_api_response<LauncherClientManifest>(
      R"({"status":200,"message":"","data":{"clients":[{"key":"gl","label":"Global","slug":"global","default":true,)"
      R"("sframeSha256":[" AA ","bb"]},["kr","Korea","kr",false,[]]]}})");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->data->clients.size(), 2u);
  EXPECT_TRUE(r->data->clients[0].is_default);
  EXPECT_EQ(r->data->clients[0].sframe_sha256, (std::vector<std::string>{" AA ", "bb"}));
  EXPECT_EQ(r->data->clients[1].label, "Korea");
  // The data [[]] is the array form of a manifest whose clients list is empty, which reads. The
  // data [] lacks that one field and does not read.
  EXPECT_TRUE(read_api_response<LauncherClientManifest>(R"([1,"",[[]]])").ok());
  const char* unreadable[] = {
      R"([1,"",[]])",
      R"({"status":1,"message":"","data":{"clients":[["kr","Korea","kr",false]]}})",
      R"({"status":1,"message":"","data":{"clients":[{"key":"k","label":"l","slug":"s","default":"yes","sframeSha256":[]}]}})",
      R"({"status":1,"message":"","data":{"clients":[{"key":"k","label":"l","slug":"s","default":true,"sframeSha256":[1]}]}})",
  };
  for (const char* body : unreadable) EXPECT_FALSE(read_api_response<LauncherClientManifest>(body).ok()) << body;
}

// Results are written compactly in tuple order, with null for each empty optional, negative and
// extreme integers exact, and quotes escaped.
TEST(ResultShapes, KeyOrderAndNulls) {
  EXPECT_EQ(json::write(LauncherAuthSession{std::nullopt, "https://x/logout", "open", std::nullopt, false}),
            R"({"user":null,"logoutUrl":"https://x/logout","registrationType":"open","errorMessage":null,)"
            R"("sessionExpired":false})");
  EXPECT_EQ(json::write(LauncherAuthSession{LauncherAuthUser{"u", std::nullopt, -5, "site"}, "", "", "warn", true}),
            R"({"user":{"username":"u","email":null,"playpoints":-5,"provider":"site"},"logoutUrl":"",)"
            R"("registrationType":"","errorMessage":"warn","sessionExpired":true})");
  EXPECT_EQ(json::write(GamePatchStatus{"gl", "Global", 0, 4294967295u, 18446744073709551615u, true}),
            R"({"clientKey":"gl","clientLabel":"Global","currentVersion":0,"targetVersion":4294967295,)"
            R"("fileCount":18446744073709551615,"patchAvailable":true})");
  EXPECT_EQ(json::write(GameRepackStatus{3, 4}), R"({"fileCount":3,"bytesWritten":4})");
  EXPECT_EQ(json::write(LauncherLoginResult{"Ann \"A\""}), R"({"displayName":"Ann \"A\""})");
  EXPECT_EQ(json::write(LauncherOneTimeKey{"k", "c", "e"}), R"({"oneTimeKey":"k","createdAt":"c","expiresAt":"e"})");
}

}  // namespace
}  // namespace launcher
