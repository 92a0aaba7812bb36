/*
 * Holds the interface tables to the relay contract, and to the shape each direction relies on: the
 * service answers without taking arguments, the sink takes one argument and answers nothing.
 */
#include "ear/relay/relay_interfaces.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ear/relay/relay_contract.h"

namespace vek::ear {
namespace {

// Sets make the comparison independent of the order in which methods are declared.
std::set<std::string> selectorsOf(const channel::Interface& interface) {
  std::set<std::string> selectors;
  for (const auto& method : interface.methods) selectors.insert(method.selector);
  return selectors;
}

// Accepts whatever container the contract uses, provided its elements can construct a std::string.
template <typename Set>
std::set<std::string> asSet(const Set& names) {
  return {names.begin(), names.end()};
}

// An interface that grows a message must grow its contract's set, and the reverse.
TEST(RelayInterfaces, SelectorsAreExactlyTheContractsSets) {
  EXPECT_EQ(selectorsOf(VEKEarRelayService::interface()), asSet(VEKEarHelperContract::allowedServiceSelectors));
  EXPECT_EQ(selectorsOf(VEKEarRelaySink::interface()), asSet(VEKEarHelperContract::allowedSinkSelectors));
}

TEST(RelayInterfaces, ServiceMessagesAreRequestsAndSinkMessagesOneWay) {
  // Binding to a member of the returned interface keeps that temporary alive for the whole loop.
  for (const auto& method : VEKEarRelayService::interface().methods) {
    SCOPED_TRACE(method.selector);
    EXPECT_TRUE(method.isRequest());
    EXPECT_TRUE(method.arguments.empty());
  }
  for (const auto& method : VEKEarRelaySink::interface().methods) {
    SCOPED_TRACE(method.selector);
    EXPECT_FALSE(method.isRequest());
    EXPECT_EQ(method.arguments.size(), 1U);
  }
}

}  // namespace
}  // namespace vek::ear
