// The scene generator's table of parameter positions (examples/simulator_params.py) names the
// same positions as the simulator's decoder (solver/simulator_param_indices.h).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "solver/simulator_param_indices.h"

namespace {

using table_t = std::map<std::string, int>;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `kName = value` entries between `begin` and the next line matching `end`.
table_t entries(const std::string& text, const std::string& begin, const std::regex& end) {
  table_t table;
  const size_t at = text.find(begin);
  if (at == std::string::npos) return table;
  std::istringstream lines(text.substr(at + begin.size()));
  const std::regex entry(R"(^\s+(k\w+) = (\d+),?\s*(#.*|//.*)?$)");
  std::string line;
  std::getline(lines, line);  // rest of the opening line
  while (std::getline(lines, line) && !std::regex_search(line, end)) {
    std::smatch m;
    if (std::regex_match(line, m, entry)) table[m[1]] = std::stoi(m[2]);
  }
  return table;
}

TEST(SimulatorParameterNames, PythonTableMatchesTheDecoderHeader) {
  const std::string header = readText(VLX_SOURCE_DIR "/solver/simulator_param_indices.h");
  const std::string python = readText(VLX_SOURCE_DIR "/examples/simulator_params.py");
  ASSERT_FALSE(header.empty());
  ASSERT_FALSE(python.empty());
  struct array_t {
    const char* name;
    int count;
  };
  for (const array_t& a :
       {array_t{"gfsInt", dravcore::gfsInt::kCount}, array_t{"gfsFloat", dravcore::gfsFloat::kCount}}) {
    SCOPED_TRACE(a.name);
    const table_t cpp = entries(header, std::string("namespace ") + a.name + " {", std::regex("^\\}"));
    const table_t py = entries(python, std::string("class ") + a.name + ":", std::regex("^\\S"));
    // The header was read right: its count is the compiled one.
    ASSERT_EQ(cpp.count("kCount"), 1u);
    EXPECT_EQ(cpp.at("kCount"), a.count);
    EXPECT_EQ(py, cpp);
  }
}

}  // namespace
