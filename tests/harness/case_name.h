// The name of a parameterised test's case: its parameter's own `name`, so
// that a table of cases names each row once, where it is written.
//   INSTANTIATE_TEST_SUITE_P(Stacks, OnStack, testing::ValuesIn(kAllStacks), ByName());
#pragma once

#include <gtest/gtest.h>

#include <string>

struct ByName {
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& info) const {
        return std::string(info.param.name);
    }
};
