// Build-time tool: packs every file of the built page folder into the
// launcher. Each file is brotli-compressed into one blob (included into the
// program by an assembler .incbin), and a small generated source holds the
// table of paths, MIME types and blob ranges.
//
//   embed_assets <page folder> <output folder>
//
// Writes launcher_assets.bin, launcher_assets.S and launcher_assets.cpp. When
// the folder's listing (paths, sizes, modification times) is the one packed
// last time, nothing is rewritten, so unchanged pages cost no rebuild.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string mime_type_of(const fs::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"},  {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".avif", "image/avif"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".txt", "text/plain"},        {".xml", "application/xml"},
      {".wasm", "application/wasm"}, {".bin", "application/octet-stream"},
  };
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// Formats that are compressed already gain nothing from the slowest setting.
bool already_compressed(const std::string& mime) {
  return mime.rfind("image/", 0) == 0 ? mime != "image/svg+xml" && mime != "image/x-icon"
                                      : mime.rfind("font/woff", 0) == 0;
}

std::string c_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = std::move(s).str();
  return !in.bad();
}

bool write_if_changed(const fs::path& path, const std::string& content) {
  std::string old;
  if (read_file(path, old) && old == content) return true;
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

struct Source {
  std::string url_path;  // "/assets/x.js"
  fs::path file;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <page folder> <output folder>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path out_dir = argv[2];
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::cerr << "embed_assets: page folder " << root << " does not exist\n";
    return 1;
  }
  fs::create_directories(out_dir, ec);

  std::vector<Source> sources;
  std::ostringstream listing;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    sources.push_back({"/" + rel, it->path()});
  }
  if (ec) {
    std::cerr << "embed_assets: cannot list " << root << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.url_path < b.url_path; });
  for (const Source& s : sources) {
    listing << s.url_path << ' ' << fs::file_size(s.file) << ' '
            << fs::last_write_time(s.file).time_since_epoch().count() << '\n';
  }

  const fs::path stamp = out_dir / "launcher_assets.stamp";
  const fs::path bin = out_dir / "launcher_assets.bin";
  const fs::path asm_file = out_dir / "launcher_assets.S";
  const fs::path table = out_dir / "launcher_assets.cpp";
  std::string previous;
  if (read_file(stamp, previous) && previous == listing.str() && fs::exists(bin) && fs::exists(asm_file) &&
      fs::exists(table)) {
    return 0;
  }

  std::string blob;
  std::ostringstream rows;
  for (const Source& s : sources) {
    std::string data;
    if (!read_file(s.file, data)) {
      std::cerr << "embed_assets: cannot read " << s.file << "\n";
      return 1;
    }
    const std::string mime = mime_type_of(s.file);
    std::string packed(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    size_t packed_size = packed.size();
    int quality = already_compressed(mime) ? 5 : BROTLI_MAX_QUALITY;
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &packed_size,
                               reinterpret_cast<uint8_t*>(packed.data()))) {
      std::cerr << "embed_assets: cannot compress " << s.file << "\n";
      return 1;
    }
    rows << "    {" << c_string(s.url_path) << ", " << c_string(mime) << ", " << blob.size() << "u, " << packed_size
         << "u, " << data.size() << "u},\n";
    blob.append(packed.data(), packed_size);
  }
  blob.push_back('\0');  // the blob is never empty, even for an empty folder

  std::ostringstream assembly;
  assembly << "    .section .rodata.launcher_assets,\"a\"\n"
           << "    .balign 16\n"
           << "    .globl launcher_assets_blob\n"
           << "    .type launcher_assets_blob, @object\n"
           << "launcher_assets_blob:\n"
           << "    .incbin " << c_string(fs::absolute(bin).string()) << "\n"
           << "    .size launcher_assets_blob, . - launcher_assets_blob\n"
           << "    .section .note.GNU-stack,\"\",@progbits\n";

  std::ostringstream source;
  source << "// Generated by embed_assets from the built page folder. Do not edit.\n"
         << "#include \"lib/assets.h\"\n\n"
         << "extern \"C\" const unsigned char launcher_assets_blob[];\n\n"
         << "namespace launcher::assets {\n\n"
         << "const Entry kEntries[] = {\n"
         << rows.str() << "    {nullptr, nullptr, 0u, 0u, 0u},\n"
         << "};\n"
         << "const std::size_t kEntryCount = " << sources.size() << ";\n"
         << "const unsigned char* const kBlob = launcher_assets_blob;\n\n"
         << "}  // namespace launcher::assets\n";

  if (!write_if_changed(bin, blob) || !write_if_changed(asm_file, assembly.str()) ||
      !write_if_changed(table, source.str()) || !write_if_changed(stamp, listing.str())) {
    std::cerr << "embed_assets: cannot write into " << out_dir << "\n";
    return 1;
  }
  return 0;
}
