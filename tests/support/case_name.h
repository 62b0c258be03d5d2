#pragma once
// Names a parameterised test case after the behaviour its table row pins (the row's `behaviour`).

#include <gtest/gtest.h>

#include <string>

namespace dv::test {

struct BehaviourName {
  template <class T>
  std::string operator()(const testing::TestParamInfo<T>& param_info) const {
    return std::string(param_info.param.behaviour);
  }
};

}  // namespace dv::test
