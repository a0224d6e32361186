// The updater's entry: one mode per run, status 0 on success and 1 on
// failure, the failure text on standard error.

#include <string>
#include <vector>

#include "modes.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  return updater::run(words);
}
