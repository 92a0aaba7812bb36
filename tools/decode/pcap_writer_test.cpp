#include "tools/decode/pcap_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/temp_folder.h"

namespace vek::tools {
namespace {

namespace fs = std::filesystem;

using base::testing::contents;

// What is already at the path decides: a new file is made; a file there is kept
// unless the caller says to write over it; a link, a FIFO or a folder there is
// never written through, whatever the caller says.
TEST(PcapWriter, WritesANewFileAndNeverThroughWhatIsAlreadyThere) {
  const base::testing::TempFolder folder("vek-pcap");
  const fs::path victim = folder.path() / "victim";
  std::ofstream(victim) << "precious";
  const auto make = [&](const std::string& name, const std::string& kind) {
    const fs::path path = folder.path() / name;
    if (kind == "file") std::ofstream(path) << "old";
    if (kind == "link") fs::create_symlink(victim, path);
    if (kind == "fifo") (void)::mkfifo(path.c_str(), 0644);
    if (kind == "folder") fs::create_directory(path);
    return path;
  };
  using Existing = PcapWriter::Existing;
  struct Case {
    const char* name;
    std::string kind;  // what is there first: "", file, link, fifo, folder
    Existing existing;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"nothing there", "", Existing::refuse, true},
      {"a file there", "file", Existing::refuse, false},
      {"a file there, written over", "file", Existing::overwrite, true},
      {"a link there", "link", Existing::refuse, false},
      {"a link there, even told to write over", "link", Existing::overwrite, false},
      {"a FIFO there", "fifo", Existing::overwrite, false},
      {"a folder there", "folder", Existing::overwrite, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = make("out" + std::to_string(n++), c.kind);
    const auto before = c.kind == "file" ? contents(path) : "";
    auto writer = PcapWriter::open(path.string(), c.existing);
    EXPECT_EQ(writer.has_value(), c.opens) << (writer ? "" : writer.error());
    if (writer) {
      EXPECT_TRUE((*writer)->flush());
      // A pcap file header: 24 bytes, whatever was there before.
      EXPECT_EQ(fs::file_size(path), 24U);
    } else {
      EXPECT_NE(writer.error().find(path.string()), std::string::npos) << writer.error();
      if (c.kind == "file") {
        EXPECT_EQ(contents(path), before);
      }
    }
    EXPECT_EQ(contents(victim), "precious");
  }
}

}  // namespace
}  // namespace vek::tools
