#include <CLI/CLI.hpp>
#include <cstdio>

#include "nodekeep/build_info.h"

int main(int argc, char** argv) {
  CLI::App app{"Sorvel Nodekeep host agent"};
  std::string dir = "/opt/sorvel";
  app.add_option("-d,--dir", dir, "installation directory");
  CLI11_PARSE(app, argc, argv);
  std::printf("Sorvel Nodekeep %s rev %s: installation directory %s\n", nk::kVersion, nk::kRevision,
              dir.c_str());
  std::printf("%s", app.help().c_str());
  return 0;
}
