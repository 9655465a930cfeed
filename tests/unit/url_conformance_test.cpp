// Runs the URL Standard's own conformance suites (web-platform-tests urltestdata.json and
// toascii.json) against the parser. The suites stay as upstream has them; where the parser departs
// from them, tests/data/url/known_failures.txt lists the case and why. A failing case not listed
// there fails the test, and so does a listed case that passes or does not exist, so the list never
// hides a change of behaviour. The figures are printed for the CI log.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/url/url.hpp"

namespace ondrel::core::url {
namespace {

using nlohmann::json;

json load_suite(const std::string& name) {
  std::ifstream in(std::string(ONDREL_SOURCE_DIR) + "/tests/data/url/" + name);
  EXPECT_TRUE(in) << "cannot open " << name;
  return json::parse(in);
}

std::set<std::string> known_failures() {
  std::set<std::string> keys;
  std::ifstream in(std::string(ONDREL_SOURCE_DIR) + "/tests/data/url/known_failures.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    keys.insert(line.substr(0, line.find_first_of(" \t")));
  }
  return keys;
}

struct Tally {
  explicit Tally(std::string name) : file(std::move(name)) {}

  std::string file;
  std::set<std::string> known = known_failures();
  int passed = 0, failed = 0;
  std::set<std::string> seen;
  std::vector<std::string> regressions;

  void record(std::size_t index, const json& test_case, const std::string& mismatch) {
    const std::string key = fmt::format("{}#{}", file, index);
    seen.insert(key);
    if (mismatch.empty()) {
      ++passed;
      if (known.contains(key)) regressions.push_back(key + " now passes: review its entry in known_failures.txt");
      return;
    }
    ++failed;
    if (!known.contains(key)) {
      regressions.push_back(fmt::format("{} input {} base {}: {}", key, test_case["input"].dump(),
                                        test_case.value("base", json()).dump(), mismatch));
    }
  }

  void report() {
    for (const auto& key : known) {
      if (key.starts_with(file + "#") && !seen.contains(key)) {
        regressions.push_back(key + " is listed in known_failures.txt but the suite has no such case");
      }
    }
    std::cout << file << ": " << passed << " passed, " << failed << " failed\n";
    // Also in the JUnit XML that CI keeps (--gtest_output=xml).
    ::testing::Test::RecordProperty("passed", passed);
    ::testing::Test::RecordProperty("failed", failed);
    for (const auto& r : regressions) ADD_FAILURE() << r;
  }
};

std::string compare(const char* what, const std::string& got, const std::string& want) {
  return got == want ? std::string() : fmt::format("{} is \"{}\", expected \"{}\"; ", what, got, want);
}

std::string check_url_case(const json& c) {
  std::optional<Url> base;
  if (c.contains("base") && !c["base"].is_null()) {
    auto parsed_base = parse(c["base"].get<std::string>());
    if (!parsed_base) {
      return c.value("failure", false) ? "" : "base fails to parse: " + parsed_base.error().text;
    }
    base = std::move(*parsed_base);
  }
  const auto url = parse(c["input"].get<std::string>(), base ? &*base : nullptr);
  if (c.value("failure", false)) {
    return url ? "parsed as " + url->href() + ", expected failure" : "";
  }
  if (!url) return "failed with \"" + url.error().text + "\"";
  std::string m;
  m += compare("href", url->href(), c["href"]);
  m += compare("protocol", url->protocol(), c["protocol"]);
  m += compare("username", url->username, c["username"]);
  m += compare("password", url->password, c["password"]);
  m += compare("host", url->host_and_port(), c["host"]);
  m += compare("hostname", url->hostname(), c["hostname"]);
  m += compare("port", url->port_text(), c["port"]);
  m += compare("pathname", url->pathname(), c["pathname"]);
  m += compare("search", url->search(), c["search"]);
  m += compare("hash", url->hash(), c["hash"]);
  return m;
}

// As the suite's own harness does: the domain as the host of an https URL.
std::string check_toascii_case(const json& c) {
  const std::string input = c["input"];
  const auto url = parse("https://" + input + "/x");
  if (c["output"].is_null()) return url ? "parsed with host " + url->hostname() + ", expected failure" : "";
  if (!url) return "failed with \"" + url.error().text + "\"";
  const std::string want = c["output"];
  std::string m;
  m += compare("host", url->host_and_port(), want);
  m += compare("hostname", url->hostname(), want);
  m += compare("pathname", url->pathname(), "/x");
  m += compare("href", url->href(), "https://" + want + "/x");
  return m;
}

TEST(UrlConformance, UrlTestData) {
  Tally tally("urltestdata.json");
  std::size_t index = 0;
  for (const auto& c : load_suite("urltestdata.json")) {
    if (!c.is_object()) continue;
    tally.record(index++, c, check_url_case(c));
  }
  EXPECT_GT(index, 800u);
  tally.report();
}

TEST(UrlConformance, ToAscii) {
  Tally tally("toascii.json");
  std::size_t index = 0;
  for (const auto& c : load_suite("toascii.json")) {
    if (!c.is_object()) continue;
    tally.record(index++, c, check_toascii_case(c));
  }
  EXPECT_GT(index, 40u);
  tally.report();
}

}  // namespace
}  // namespace ondrel::core::url
