// The command line and the loading of config.yaml at start-up.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

#include "cfg/config.h"

namespace nk::cfg {
namespace {

constexpr const char* kDirHelp =
    "Sorvel directory containing config.yaml and other installed files";
constexpr const char* kHelpHelp = "Print command usage";
constexpr const char* kDefaultDir = "/opt/sorvel";

void Usage(std::string_view prog, std::string_view version, std::string_view revision) {
  std::string u = "\nSorvel Nodekeep " + std::string(version) + " Rev " + std::string(revision) +
                  "\n\n" + std::string(prog) + " [OPTIONS]\n\nOptions:\n";
  u += "  -d, --dir string   " + std::string(kDirHelp) + " (default \"" + kDefaultDir + "\")\n";
  u += "  -h, --help         " + std::string(kHelpHelp) + "\n";
  u += "\nConfig File:\n Must specify a value for the 'parapet_address' parameter.\n\n";
  std::fputs(u.c_str(), stderr);
}

}  // namespace

Loaded Do(int argc, char** argv, std::string_view version, std::string_view revision) {
  std::string prog = argc > 0 ? argv[0] : "nodekeep";
  CLI::App app;
  app.set_help_flag();
  Loaded out;
  out.dir = kDefaultDir;
  bool help = false;
  std::string ignoredText;
  bool ignoredFlag = false;
  app.add_option("-d,--dir", out.dir, kDirHelp)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("-h,--help", help, kHelpHelp);
  // Accepted for compatibility with older installers; nothing reads them.
  for (const char* name : {"--sorvelURL", "--tokenstore", "--sorveloutdir"}) {
    app.add_option(name, ignoredText)
        ->group("")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  app.add_flag("--sorvelTLSNoVerify", ignoredFlag)->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    Usage(prog, version, revision);
    std::exit(2);
  }
  if (help) {
    Usage(prog, version, revision);
    std::exit(0);
  }
  std::string file = ConfigFileName(out.dir);
  auto cfg = ReadConfig(file);
  if (cfg.err) {
    std::printf("Fatal error config file: %s\n", cfg.err.What().c_str());
    std::fflush(stdout);
    std::exit(1);
  }
  if (cfg.value.ParapetAddress.empty()) {
    std::fprintf(stderr,
                 "Error: Config file %s does not specify a valid value for parapet_address\n",
                 file.c_str());
    std::exit(1);
  }
  out.config = std::move(cfg.value);
  return out;
}

}  // namespace nk::cfg
