// vek-ear-identity: drives one identity table from JSON command lines on standard
// input and answers each with one JSON line on standard output. Reasons that are
// no part of an answer go to standard error.
#include <iostream>
#include <string>
#include <string_view>

#include "tools/identity/identity_commands.h"

int main(int argc, char** argv) {
  using vek::tools::identityUsage;
  if (argc > 1) {
    const bool help = std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h";
    (help ? std::cout : std::cerr) << identityUsage;
    return help && argc == 2 ? 0 : 2;
  }
  std::ios::sync_with_stdio(false);
  vek::tools::IdentityCommands commands;
  std::string line;
  while (std::getline(std::cin, line)) {
    // Flushed per line, so that a program driving the tool through a pipe gets
    // each answer before it sends the next command.
    std::cout << commands.answer(line) << '\n' << std::flush;
  }
  return std::cout ? 0 : 1;
}
