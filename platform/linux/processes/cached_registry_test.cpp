// The registry parsed once per version of its file: every change an administrator
// (or anyone else) can make to what the path leads to is seen at the next question.
#include "platform/linux/processes/cached_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/temp_tree.h"

namespace vek::platform {
namespace {

namespace fs = std::filesystem;
using base::testing::runningUID;
using base::testing::TempTree;

std::string listing(const std::string& identifier) {
  return "{\"version\":1,\"executables\":[" +
         CodeIdentityRegistry::entry(base::VEKSHA256::hash(identifier),
                                     base::CodeFacts{base::CodeAnchor::appleGeneric, identifier, "ABCDE12345", {}}) +
         "]}";
}

TEST(CachedRegistry, ParsesEachVersionOfTheFileOnce) {
  TempTree tree;
  tree.folder("etc", 0755);
  const std::string path = tree.file("etc/code-identity.json", listing("first"), 0644);
  CachedRegistry registry(path, runningUID());
  const auto identifierIn = [](const base::Expected<CachedRegistry::Reading, std::string>& reading) -> std::string {
    if (!reading) return "unreadable: " + reading.error();
    return (*reading)->executables.begin()->second.facts.identifier;
  };
  const auto first = registry.current();
  EXPECT_EQ(identifierIn(first), "first");
  EXPECT_EQ(identifierIn(registry.current()), "first");
  EXPECT_EQ(registry.reads(), 1U);

  struct Case {
    std::string name;
    std::function<void()> change;
    std::string identifier;  // "" when unreadable
  };
  const std::vector<Case> cases = {
      {"rewritten in place", [&] { std::ofstream(path, std::ios::trunc) << listing("second"); }, "second"},
      {"replaced by rename",
       [&] {
         tree.file("etc/next.json", listing("third"), 0644);
         fs::rename(tree.path("etc/next.json"), path);
       },
       "third"},
      {"made group-writable", [&] { ::chmod(path.c_str(), 0664); }, ""},
      {"closed again", [&] { ::chmod(path.c_str(), 0644); }, "third"},
      {"its folder made group-writable", [&] { ::chmod(tree.path("etc").c_str(), 0775); }, ""},
      {"its folder closed again", [&] { ::chmod(tree.path("etc").c_str(), 0755); }, "third"},
      {"cut short", [&] { fs::resize_file(path, 10); }, ""},
      {"removed", [&] { fs::remove(path); }, ""},
      {"put back", [&] { tree.file("etc/code-identity.json", listing("fourth"), 0644); }, "fourth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const auto reading = registry.current();
    EXPECT_EQ(reading ? identifierIn(reading) : "", c.identifier) << (reading ? "" : reading.error());
    EXPECT_EQ(registry.current().has_value(), !c.identifier.empty());
  }
  EXPECT_EQ(identifierIn(first), "first") << "a reading in use outlives the file it came from";
}

}  // namespace
}  // namespace vek::platform
