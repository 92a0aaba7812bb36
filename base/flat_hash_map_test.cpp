#include "base/flat_hash_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

namespace vek::base {
namespace {

// Hashes to one of `Buckets` values, so that keys share first slots, runs grow
// long and wrap around the end of the array: the cases erasure must get right.
template <std::uint64_t Buckets>
struct CrowdedHash {
  std::size_t operator()(std::uint64_t key) const noexcept { return static_cast<std::size_t>(key % Buckets); }
};

template <typename Map>
std::map<std::uint64_t, std::string> contents(const Map& map) {
  std::map<std::uint64_t, std::string> entries;
  for (const auto& [key, value] : map) EXPECT_TRUE(entries.emplace(key, value).second) << "key listed twice: " << key;
  return entries;
}

// Random inserts, overwrites and erasures against std::map as the model, with
// every key looked up after every step.
template <typename Hash>
void followsTheModel(std::uint32_t seed) {
  FlatHashMap<std::uint64_t, std::string, Hash> map;
  std::map<std::uint64_t, std::string> model;
  std::mt19937 random(seed);
  for (int step = 0; step < 3000; ++step) {
    const std::uint64_t key = random() % 64;
    const std::string value = std::to_string(step);
    switch (random() % 4) {
      case 0: {
        const bool added = map.try_emplace(key, value).second;
        EXPECT_EQ(added, model.emplace(key, value).second);
        break;
      }
      case 1:
        map.insert_or_assign(key, value);
        model.insert_or_assign(key, value);
        break;
      case 2:
        EXPECT_EQ(map.erase(key), model.erase(key));
        break;
      case 3:
        if (const auto found = map.find(key); found != map.end()) {
          map.erase(found);
          model.erase(key);
        }
        break;
    }
    ASSERT_EQ(map.size(), model.size()) << "step " << step;
    for (std::uint64_t probe = 0; probe < 64; ++probe) {
      const auto found = map.find(probe);
      const auto expected = model.find(probe);
      ASSERT_EQ(found == map.end(), expected == model.end()) << "step " << step << " key " << probe;
      if (found != map.end()) {
        ASSERT_EQ(found->second, expected->second) << "step " << step << " key " << probe;
      }
    }
  }
  EXPECT_EQ(contents(map), model);
}

TEST(FlatHashMap, FollowsAnOrderedMapThroughInsertsOverwritesAndErasures) {
  for (const std::uint32_t seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    followsTheModel<CrowdedHash<3>>(seed);
    followsTheModel<CrowdedHash<1000003>>(seed);
  }
}

TEST(FlatHashMap, KeepsEntriesThroughGrowthAndComparesByContent) {
  FlatHashMap<std::uint64_t, std::string, CrowdedHash<7>> forward, backward;
  backward.reserve(500);
  for (std::uint64_t key = 0; key < 500; ++key) {
    forward.emplace(key, std::to_string(key));
    backward.emplace(499 - key, std::to_string(499 - key));
  }
  EXPECT_EQ(forward.size(), 500U);
  EXPECT_EQ(forward.at(321), "321");
  EXPECT_TRUE(forward == backward);
  backward.insert_or_assign(7, "seven");
  EXPECT_FALSE(forward == backward);
  EXPECT_THROW((void)forward.at(500), std::out_of_range);

  // A value handed to try_emplace for a present key is not taken.
  std::string kept = "kept";
  EXPECT_FALSE(forward.try_emplace(3, std::move(kept)).second);
  EXPECT_EQ(kept, "kept");
}

}  // namespace
}  // namespace vek::base
