#include "transcribe/crosstalk.h"

#include <gtest/gtest.h>

namespace colloquo {
namespace {
TEST(Crosstalk, Placeholder) {}
}  // namespace
}  // namespace colloquo
