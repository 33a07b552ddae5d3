// The name of a row of a parameterised test's table: the row's own `name`, so that CTest and a
// failure name the row, not its index. Every table row of the tests has a member `name` (a
// C string or a std::string of letters, digits and underscores).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace varn::test {

template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row>& row) {
    return std::string(row.param.name);
}

}  // namespace varn::test
