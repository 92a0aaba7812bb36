#include "base/flat_hash_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace vek::base {
namespace {

using Position = FlatHashIndex::Position;

// Keys kept densely and removed by moving the last into the gap, as a table that
// uses the index keeps its entries, with the index kept beside them.
class DenseKeys {
 public:
  explicit DenseKeys(std::uint64_t (*hash)(std::uint64_t)) : hash_(hash) {}

  auto hashOf() const {
    return [this](Position at) { return hash_(keys_[at]); };
  }

  std::optional<Position> find(std::uint64_t key) const {
    return index_.find(hash_(key), [&](Position at) { return keys_[at] == key; });
  }
  void add(std::uint64_t key) {
    index_.insert(hash_(key), static_cast<Position>(keys_.size()), hashOf());
    keys_.push_back(key);
  }
  void remove(Position at) {
    index_.erase(hash_(keys_[at]), at, hashOf());
    const auto last = static_cast<Position>(keys_.size() - 1);
    if (at != last) {
      index_.move(hash_(keys_[last]), last, at);
      keys_[at] = keys_[last];
    }
    keys_.pop_back();
  }

  const std::vector<std::uint64_t>& keys() const { return keys_; }
  std::size_t indexed() const { return index_.size(); }

 private:

  std::uint64_t (*hash_)(std::uint64_t);
  std::vector<std::uint64_t> keys_;
  FlatHashIndex index_;
};

// Few distinct hashes make long runs that wrap around the end of the array: the
// cases erasure and moves must get right. The spread one is a plain mixer.
std::uint64_t crowded(std::uint64_t key) { return key % 3; }
std::uint64_t spread(std::uint64_t key) { return (key + 1) * 0xBF58476D1CE4E5B9ULL; }

TEST(FlatHashIndex, FindsEveryKeyAtItsPositionThroughInsertsRemovalsAndGrowth) {
  for (auto* hash : {&crowded, &spread}) {
    for (const std::uint32_t seed : {1U, 2U, 3U}) {
      SCOPED_TRACE(testing::Message() << (hash == &crowded ? "crowded" : "spread") << " seed " << seed);
      DenseKeys table(hash);
      std::mt19937 random(seed);
      for (int step = 0; step < 2000; ++step) {
        const std::uint64_t key = random() % 200;
        const auto found = table.find(key);
        // Mostly adds at first, so the index grows through several sizes, then both.
        if (!found && (step < 600 || random() % 2 == 0)) {
          table.add(key);
        } else if (found) {
          table.remove(*found);
        }
        ASSERT_EQ(table.indexed(), table.keys().size());
        for (std::uint64_t k = 0; k < 200; ++k) {
          const auto at = std::find(table.keys().begin(), table.keys().end(), k);
          const auto expected = at == table.keys().end()
                                    ? std::nullopt
                                    : std::optional<Position>(static_cast<Position>(at - table.keys().begin()));
          ASSERT_EQ(table.find(k), expected) << "key " << k << " after step " << step;
        }
      }
    }
  }
}

TEST(FlatHashIndex, AnEmptyIndexFindsNothingAndAsksNoEntry) {
  const FlatHashIndex index;
  EXPECT_EQ(index.size(), 0U);
  EXPECT_EQ(index.find(42, [](Position) -> bool {
    ADD_FAILURE() << "an empty index compared an entry";
    return true;
  }),
            std::nullopt);
}

}  // namespace
}  // namespace vek::base
