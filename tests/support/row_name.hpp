// The name of a row of a parameterised test's table: the row's own `name`, so that CTest and a
// failure name the row, not its index. Every table row of the tests has a member `name` (a
// C string or a std::string of letters, digits and underscores). An object rather than a function
// template, so that INSTANTIATE_TEST_SUITE_P takes it as it is, for any row type.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace varn::test {

inline constexpr struct {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return std::string(row.param.name);
    }
} row_name;

}  // namespace varn::test
