// Reading metrics as a scraper does: the text exposition parsed by the
// Prometheus client library's own parser (python3-prometheus-client), so a
// malformed line fails the test instead of being read leniently.
#ifndef PREFER_TESTS_METRICS_PARSE_H_
#define PREFER_TESTS_METRICS_PARSE_H_

#include <map>
#include <optional>
#include <string>

namespace prefer::testing {

// Samples by 'name{label="value",...}' (labels sorted); nullopt, with the
// parser's message in *error, when the text does not parse.
std::optional<std::map<std::string, double>> ParseExposition(
    const std::string& text, std::string* error);

}  // namespace prefer::testing

#endif  // PREFER_TESTS_METRICS_PARSE_H_
