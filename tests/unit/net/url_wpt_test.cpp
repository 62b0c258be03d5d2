// Conformance of the URL parser with the web-platform-tests URL data: every entry parsed without
// a base, and every entry whose base is "about:blank" but whose input is an absolute URL (the
// base cannot matter then), must fail or succeed as listed and give the same components.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "net/url.h"

namespace {

constexpr std::string_view kDataFile = DV_SHARED_TESTDATA "/url/urltestdata.json";

struct WptCase {
  std::size_t index = 0;  // position in the data file's array, which names the test
  std::string input;
  bool failure = false;
  std::map<std::string, std::string> expected;  // component name -> value
  std::string load_error;  // set on the one placeholder case of an unreadable data file
};

// Entries that libidn2 cannot match: it implements IDNA2008 with the UTS #46 mapping, which is
// stricter than the UTS #46 processing that the URL Standard asks for. Each such entry must
// still differ, so the table cannot silently outlive a fix.
const std::map<std::string_view, std::string_view>& expected_differences() {
  static const std::map<std::string_view, std::string_view> table = {
      {"ftp://%e2%98%83", "U+2603 (snowman) is valid in UTS #46 but disallowed by IDNA2008"},
      {"https://%e2%98%83", "U+2603 (snowman) is valid in UTS #46 but disallowed by IDNA2008"},
  };
  return table;
}

constexpr std::array<std::string_view, 10> kComponents = {
    "href", "protocol", "username", "password", "host", "hostname", "port", "pathname", "search", "hash"};

// True when the input, after the clean-up every parse starts with, begins with a scheme and a
// colon, so that "about:blank" as a base cannot influence the result.
bool starts_with_scheme(std::string_view input) {
  std::string cleaned;
  std::size_t begin = 0;
  while (begin < input.size() && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  for (std::size_t i = begin; i < input.size(); ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') cleaned.push_back(input[i]);
  }
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (cleaned.empty() || !alpha(cleaned[0])) return false;
  for (std::size_t i = 1; i < cleaned.size(); ++i) {
    const char c = cleaned[i];
    if (c == ':') return true;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::vector<WptCase> load_cases() {
  std::ifstream file{std::string(kDataFile), std::ios::binary};
  std::stringstream text;
  text << file.rdbuf();
  dv::Json data;
  if (file) data = dv::Json::parse(text.str(), nullptr, false);
  if (!file || data.is_discarded() || !data.is_array()) {
    WptCase broken;
    broken.load_error = "cannot read the URL test data " + std::string(kDataFile);
    return {broken};
  }
  std::vector<WptCase> cases;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto& entry = data[i];
    if (!entry.is_object()) continue;  // comments
    const auto& base = entry.at("base");
    const std::string input = entry.at("input").get<std::string>();
    const bool selected = base.is_null() || (base == "about:blank" && starts_with_scheme(input));
    if (!selected) continue;
    WptCase c;
    c.index = i;
    c.input = input;
    c.failure = entry.value("failure", false);
    if (!c.failure) {
      for (const auto name : kComponents) {
        c.expected[std::string(name)] = entry.at(std::string(name)).get<std::string>();
      }
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

const std::vector<WptCase>& all_cases() {
  static const std::vector<WptCase> cases = load_cases();
  return cases;
}

std::map<std::string, std::string> components_of(const dv::net::Url& url) {
  return {{"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username},
          {"password", url.password},   {"host", url.host_and_port()}, {"hostname", url.hostname()},
          {"port", url.port_text()},    {"pathname", url.pathname()}, {"search", url.search()},
          {"hash", url.hash()}};
}

// Describes how the parse differs from the data, or gives the empty text when it matches.
std::string difference(const WptCase& c) {
  const auto url = dv::net::parse_url(c.input);
  if (c.failure) return url ? "parsed as " + url->href() + " but must fail" : "";
  if (!url) return "failed with \"" + url.error() + "\" but must parse as " + c.expected.at("href");
  std::string out;
  const auto actual = components_of(*url);
  for (const auto& [name, value] : c.expected) {
    if (actual.at(name) != value) {
      out += name + " is \"" + actual.at(name) + "\", expected \"" + value + "\"; ";
    }
  }
  return out;
}

// Names the entry in failure messages instead of dumping its bytes.
void PrintTo(const WptCase& c, std::ostream* out) {
  *out << "entry " << c.index << " " << testing::PrintToString(c.input);
}

class WptUrlTest : public testing::TestWithParam<WptCase> {};

TEST_P(WptUrlTest, MatchesTheTestData) {
  const WptCase& c = GetParam();
  ASSERT_TRUE(c.load_error.empty()) << c.load_error;
  const std::string diff = difference(c);
  const auto known = expected_differences().find(c.input);
  if (known == expected_differences().end()) {
    EXPECT_EQ(diff, "") << "input: " << testing::PrintToString(c.input);
  } else {
    EXPECT_NE(diff, "") << "input " << testing::PrintToString(c.input)
                        << " now matches; remove it from the expected differences ("
                        << known->second << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(UrlTestData, WptUrlTest, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<WptCase>& param_info) {
                           return param_info.param.load_error.empty()
                                      ? "entry_" + std::to_string(param_info.param.index)
                                      : std::string("data_file_unreadable");
                         });

// The selection itself must not shrink unnoticed: the data file has 538 entries without a base.
TEST(WptUrlData, SelectsEveryEntryWithoutABase) {
  const auto& cases = all_cases();
  ASSERT_FALSE(cases.empty());
  ASSERT_TRUE(cases.front().load_error.empty()) << cases.front().load_error;
  EXPECT_GE(cases.size(), 538u);
}

TEST(WptUrlData, AboutBlankBaseSelectionTakesOnlyAbsoluteInputs) {
  struct Case {
    std::string_view input;
    bool absolute;
  };
  const Case table[] = {{"test:test", true}, {"\t a\nb+c.d-e:x", true}, {"#x", false},
                        {"1a:b", false},     {"a b:c", false},          {"", false},
                        {"abc", false}};
  for (const auto& c : table) EXPECT_EQ(starts_with_scheme(c.input), c.absolute) << c.input;
}

}  // namespace
