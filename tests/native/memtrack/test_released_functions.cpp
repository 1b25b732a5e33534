/*
 * Checks the bookkeeping that decides when a function id's locations may be dropped. Registrations
 * and releases are counted per id; an id becomes a candidate only when its count reaches zero, and
 * take_round hands candidates out one round after they appear, unless the id is registered again
 * in between. Also checks that HashingFunctionLocations::retain_if filters a table in place while
 * an earlier copy keeps every entry.
 */
#include "memtrack/released_functions.hpp"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "callstack/function_locations.hpp"

namespace kelvorine {
namespace {

std::vector<FunctionId> sorted(std::vector<FunctionId> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Each registration adds one code object to the id's count and each release takes one away, so id
// 1 needs two releases before it waits.
TEST(ReleasedFunctions, AFunctionIsACandidateOnlyWhenItsLastCodeObjectIsGone) {
  ReleasedFunctions functions;
  functions.registered(1);
  functions.registered(1);  // two code objects under one id
  functions.registered(2);
  functions.released(1);
  functions.released(2);
  EXPECT_EQ(functions.waiting(), 1u);  // 2 only: 1 has a code object left
  functions.released(1);
  EXPECT_EQ(functions.waiting(), 2u);
  EXPECT_EQ(functions.live(), 0u);
}

// Each take_round returns the candidates gathered before the previous call, so a candidate first
// reaches the caller on the second call after its release.
TEST(ReleasedFunctions, CandidatesAreHandedOutOneRoundLater) {
  ReleasedFunctions functions;
  functions.registered(1);
  functions.released(1);
  EXPECT_TRUE(functions.take_round().empty());  // 1 waits for the next round
  functions.registered(2);
  functions.released(2);
  EXPECT_EQ(functions.take_round(), std::vector<FunctionId>{1});
  EXPECT_EQ(functions.take_round(), std::vector<FunctionId>{2});
  EXPECT_TRUE(functions.take_round().empty());
}

TEST(ReleasedFunctions, AFunctionRegisteredAgainIsNoLongerACandidate) {
  ReleasedFunctions functions;
  for (FunctionId id : {1, 2, 3}) {
    functions.registered(id);
    functions.released(id);
  }
  functions.registered(2);  // the same source compiled again: a new code object, same id
  (void)functions.take_round();
  EXPECT_EQ(sorted(functions.take_round()), (std::vector<FunctionId>{1, 3}));
  EXPECT_EQ(functions.live(), 1u);
}

TEST(ReleasedFunctions, AReleaseWithoutARegistrationChangesNothing) {
  ReleasedFunctions functions;
  functions.released(7);
  EXPECT_EQ(functions.waiting(), 0u);
  EXPECT_EQ(functions.live(), 0u);
}

TEST(ReleasedFunctions, ARoundIsDueAfterEnoughCandidatesForTheFunctionsKnown) {
  ReleasedFunctions functions;
  const size_t round = ReleasedFunctions::MIN_ROUND;
  // With MIN_ROUND functions known, a round is due once all MIN_ROUND of them are released, and
  // not at one fewer.
  for (FunctionId id = 0; id < round; ++id) functions.registered(id);
  for (FunctionId id = 0; id + 1 < round; ++id) functions.released(id);
  EXPECT_FALSE(functions.round_due(round));
  functions.released(round - 1);
  EXPECT_TRUE(functions.round_due(round));
  // With many functions known, a round waits for half as many candidates.
  EXPECT_FALSE(functions.round_due(4 * round));
}

TEST(HashingFunctionLocations, RetainIfKeepsTheChosenFunctionsAndLeavesEarlierCopiesAlone) {
  HashingFunctionLocations functions;
  for (FunctionId id = 0; id < 100; ++id) functions.insert(id, FunctionLocation{"file.py", "f" + std::to_string(id)});
  const HashingFunctionLocations before = functions;
  // The ids from 0 to 99 divisible by 3 are 0, 3, …, 99, which is 34 entries.
  functions.retain_if([](FunctionId id) { return id % 3 == 0; });
  EXPECT_EQ(functions.size(), 34u);
  ASSERT_NE(functions.find(99), nullptr);
  EXPECT_EQ(functions.find(99)->function, "f99");
  EXPECT_EQ(functions.find(98), nullptr);
  EXPECT_EQ(before.size(), 100u);
  ASSERT_NE(before.find(98), nullptr);
}

}  // namespace
}  // namespace kelvorine
