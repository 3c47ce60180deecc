// Patterns and topics as an access list or a configuration would give them: lines before an empty
// line are subscribed to a mask tree, the lines after it are matched against it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "orn-common/formula.h"
#include "orn-common/submap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  orn::SubMap<std::monostate> tree;
  tree.set_wildcard({"#", "*"});
  tree.set_match_any({"+", "?"});
  tree.set_formula_prefix("f~");
  tree.set_regex_prefix("r~");
  tree.register_client({});
  orn::SubMap<int> plain;
  plain.set_wildcard({"#"});
  plain.set_match_any({"+"});
  plain.register_client(0);
  plain.register_client(1);

  bool topics = false;
  int line_no = 0;
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    if (line.empty()) {
      topics = true;
      continue;
    }
    if (auto f = orn::Formula::parse(line)) (void)f->accepts(line);
    if (!topics) {
      tree.subscribe(line, {});
      plain.subscribe(line, line_no++ % 2);
    } else {
      (void)tree.matches(line);
      (void)tree.get_subscribers(line);
      (void)plain.get_subscribers(line);
    }
  }
  return 0;
}
