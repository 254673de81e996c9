// The rule file text the scoring, batch and preference suites share, from the
// service tests to the end-to-end runs of the real binary: scores that follow
// from a record's title and detail alone, so a test picks a record's score by
// its title. Constants only.
#ifndef PREFER_TESTS_TEST_RULES_H_
#define PREFER_TESTS_TEST_RULES_H_

namespace prefer::testing {

// Scores by the title: best 150, good 120, low 70, minus -1, anything else
// 100; a detail "from-extract" adds 7. Nothing else contributes.
inline constexpr const char* kTestRules = R"(采集字段:
  title:
    - type: equal
      value: best
      score: 50
    - type: equal
      value: good
      score: 20
    - type: equal
      value: low
      score: -30
    - type: equal
      value: minus
      score: -101
  detail:
    - type: equal
      value: from-extract
      score: 7
)";

}  // namespace prefer::testing

#endif  // PREFER_TESTS_TEST_RULES_H_
