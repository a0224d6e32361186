// Cases of every kind that the per-case registration meets (EACH_CASE,
// cmake/LauncherTesting.cmake): plain, fixture, parameterised with index and
// with generated names, typed, skipped and disabled. Each entry must run its
// one case and nothing else.

#include <gtest/gtest.h>

#include <string>

namespace {

class RunsOneCase : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(::testing::UnitTest::GetInstance()->test_to_run_count(), 1); }
};
const auto* const one_case = ::testing::AddGlobalTestEnvironment(new RunsOneCase);

TEST(Plain, Passes) {}

class Fixture : public ::testing::Test {};
TEST_F(Fixture, Passes) {}

class Indexed : public ::testing::TestWithParam<int> {};
TEST_P(Indexed, Passes) { EXPECT_GT(GetParam(), 0); }
INSTANTIATE_TEST_SUITE_P(Values, Indexed, ::testing::Values(1, 2));

class Named : public ::testing::TestWithParam<std::string> {};
TEST_P(Named, Passes) { EXPECT_FALSE(GetParam().empty()); }
INSTANTIATE_TEST_SUITE_P(Words, Named, ::testing::Values("alpha", "beta"),
                         [](const auto& info) { return info.param; });

template <class T>
class Typed : public ::testing::Test {};
using Types = ::testing::Types<int, double>;
TYPED_TEST_SUITE(Typed, Types);
TYPED_TEST(Typed, Passes) { EXPECT_EQ(TypeParam(1), TypeParam(1)); }

TEST(Skipped, SaysWhy) { GTEST_SKIP() << "the machine does not allow it"; }

TEST(Plain, DISABLED_NeverRuns) { FAIL() << "a disabled case ran"; }

}  // namespace
