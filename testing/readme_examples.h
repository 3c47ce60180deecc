// The configuration examples of the README, for the tests that hold the README to what the
// services take (included by *_test.cpp files only). The README is found through
// $ORN_SOURCE_DIR, which CTest sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orn-common/record.h"
#include "orn-common/value.h"

namespace orn::testing {

inline std::string readme_text() {
  const char* dir = std::getenv("ORN_SOURCE_DIR");
  std::ifstream in(std::string(dir ? dir : ".") + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fenced block of the README: its language ("yaml", "sh", or empty) and its text.
struct ReadmeBlock {
  std::string lang;
  std::string text;
};

// Every fenced block, in README order.
inline std::vector<ReadmeBlock> readme_blocks() {
  const std::string text = readme_text();
  std::vector<ReadmeBlock> out;
  const std::string open = "\n```", close = "\n```\n";
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    const size_t line_end = text.find('\n', at + 1);
    if (line_end == std::string::npos) break;
    const size_t begin = line_end + 1;
    const size_t end = text.find(close, begin - 1);
    if (end == std::string::npos) break;
    out.push_back({text.substr(at + open.size(), line_end - at - open.size()),
                   text.substr(begin, end + 1 - begin)});
    at = end + close.size() - 1;
  }
  return out;
}

// Every block fenced as ```yaml, in README order.
inline std::vector<std::string> readme_yaml_examples() {
  std::vector<std::string> out;
  for (auto& b : readme_blocks()) {
    if (b.lang == "yaml") out.push_back(std::move(b.text));
  }
  return out;
}

// The example with every commented-out line taken in: the first "# " after a line's indentation
// removed, so that "  # keep: 86400  # why" becomes "  keep: 86400  # why".
inline std::string uncommented(const std::string& example) {
  std::istringstream lines(example);
  std::string out, line;
  while (std::getline(lines, line)) {
    const size_t text = line.find_first_not_of(' ');
    if (text != std::string::npos && line.compare(text, 2, "# ") == 0) line.erase(text, 2);
    out += line + "\n";
  }
  return out;
}

// The keys record T takes, read from its refusal of an unknown one ("Unknown field ?. Expected
// one of a, b").
template <class T>
std::vector<std::string> record_keys() {
  auto r = from_value<T>(Value::map({{Value::string("?"), Value::u8(0)}}));
  EXPECT_FALSE(r);
  if (r) return {};
  const std::string text = r.error().display();
  const std::string lead = "Expected one of ";
  const size_t at = text.find(lead);
  EXPECT_NE(at, std::string::npos) << text;
  if (at == std::string::npos) return {};
  std::vector<std::string> keys;
  std::istringstream names(text.substr(at + lead.size()));
  for (std::string name; std::getline(names, name, ',');) {
    if (name.starts_with(' ')) name.erase(0, 1);
    if (!name.empty()) keys.push_back(name);
  }
  return keys;
}

// Whether the README names `key`: in backquotes, or as a key of an example.
inline bool readme_names(const std::string& readme, const std::string& key) {
  return readme.find("`" + key + "`") != std::string::npos ||
         readme.find("\n" + key + ":") != std::string::npos ||
         readme.find(" " + key + ":") != std::string::npos ||
         readme.find("{" + key + ":") != std::string::npos;
}

}  // namespace orn::testing
