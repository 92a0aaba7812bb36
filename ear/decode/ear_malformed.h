// EarMalformed: why a captured frame could not be decoded, naming the layer and
// the field. Layer and field texts are fixed literals ("tcp", "dataOffset", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace vek::ear {

struct EarMalformed {
  // A header did not fit: it needed to reach offset `need`, checked against `have`.
  struct Truncated {
    std::string_view layer;
    std::size_t need = 0;
    std::size_t have = 0;
    friend bool operator==(const Truncated&, const Truncated&) = default;
  };
  // A header carried an impossible value.
  struct BadField {
    std::string_view layer;
    std::string_view field;
    std::int64_t value = 0;
    friend bool operator==(const BadField&, const BadField&) = default;
  };
  // More nested headers than the decoder follows.
  struct TooDeep {
    std::string_view layer;
    std::size_t limit = 0;
    friend bool operator==(const TooDeep&, const TooDeep&) = default;
  };

  std::variant<Truncated, BadField, TooDeep> value;

  static EarMalformed truncated(std::string_view layer, std::size_t need, std::size_t have) {
    return {Truncated{layer, need, have}};
  }
  static EarMalformed badField(std::string_view layer, std::string_view field, std::int64_t value) {
    return {BadField{layer, field, value}};
  }
  static EarMalformed tooDeep(std::string_view layer, std::size_t limit) { return {TooDeep{layer, limit}}; }

  friend bool operator==(const EarMalformed&, const EarMalformed&) = default;
};

}  // namespace vek::ear
