// Linux only: the Windows build loads no module from memory (its window backend loads the web
// view's loader library from the program's folder).
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/embedded_module.h"
#include "support/case_name.h"
#include "support/temp_dir.h"

namespace dv {
namespace {

struct LoadCase {
  std::string behaviour;
  std::string image;  // the module's bytes; "@module" stands for the test module
  std::string symbol;
  std::string error_holds;  // empty: loads, and the entry answers 42
};

std::vector<unsigned char> bytes_of(const std::string& image) {
  const std::string content = image == "@module" ? test::read_file(DV_TEST_MODULE) : image;
  return {content.begin(), content.end()};
}

class LoadEmbeddedModule : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadEmbeddedModule, LoadsAModuleFromItsBytesOrSaysWhyNot) {
  const LoadCase& c = GetParam();
  const std::vector<unsigned char> image = bytes_of(c.image);
  const auto entry = platform::load_embedded_module(image, "dv-test-module", c.symbol.c_str());
  if (c.error_holds.empty()) {
    ASSERT_TRUE(entry.has_value()) << entry.error();
    EXPECT_EQ(reinterpret_cast<int (*)()>(*entry)(), 42);
  } else {
    ASSERT_FALSE(entry.has_value());
    EXPECT_NE(entry.error().find(c.error_holds), std::string::npos) << entry.error();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadEmbeddedModule,
                         ::testing::Values(LoadCase{"AModuleAndItsEntry", "@module",
                                                    "dv_test_module_answer", ""},
                                           LoadCase{"AnEntryTheModuleLacks", "@module",
                                                    "dv_no_such_entry", "dv_no_such_entry"},
                                           LoadCase{"BytesThatAreNoModule", std::string(256, 'x'),
                                                    "dv_test_module_answer", "invalid ELF header"},
                                           LoadCase{"NoBytes", "", "dv_test_module_answer",
                                                    "the module is missing from this build"}),
                         test::BehaviourName());

}  // namespace
}  // namespace dv

#endif  // !_WIN32
