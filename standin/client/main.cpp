// demo-client: writes the demo game client for the stand-in site.
//
//   demo-client --data DIR --out FOLDER [--version N | --behind K] [--replace]
//
// Without --replace an existing client (a data.000) in FOLDER is kept as it is.

#include <filesystem>
#include <iostream>
#include <string>

#include "demo_client.h"
#include "game/client_folder_names.h"

namespace {

int usage() {
  std::cerr << "usage: demo-client --data DIR --out FOLDER [--version N | --behind K] [--replace]\n";
  return 2;
}

bool read_number(const std::string& text, std::uint32_t& out) {
  // At most nine digits keeps the value below 10^9, so it fits 32 bits and stoul cannot throw.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = static_cast<std::uint32_t>(std::stoul(text));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  launcher::standin::DemoClientOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--replace") {
      options.replace = true;
      continue;
    }
    // Every flag except --replace takes the next argument as its value, so a trailing flag is a
    // usage error.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    std::uint32_t number = 0;
    // A repeated flag overrides the earlier one. An unknown flag, or a --version or --behind value
    // that is not a plain number, exits with usage status 2.
    if (arg == "--data") options.data = value;
    else if (arg == "--out") options.folder = value;
    else if (arg == "--version" && read_number(value, number)) options.version = number;
    else if (arg == "--behind" && read_number(value, number)) options.behind = number;
    else return usage();
  }
  if (options.data.empty() || options.folder.empty()) return usage();
  std::error_code ec;
  // An existing client is a success, not an error: it exits 0 and leaves the folder untouched.
  if (!options.replace && std::filesystem::exists(options.folder / launcher::game::data_index_name, ec)) {
    std::cout << "a client is already in " << options.folder.string() << "; kept as it is\n";
    return 0;
  }
  // The returned version is the one the manifest records, worked out from --version or --behind.
  auto version = launcher::standin::generate_demo_client(options);
  if (!version) {
    std::cerr << "demo-client: " << version.error().message << "\n";
    return 1;
  }
  std::cout << "demo client written to " << options.folder.string() << " at patch version " << *version << "\n";
  return 0;
}
