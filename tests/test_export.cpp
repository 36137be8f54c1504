#include <gtest/gtest.h>
#include "export/writers.h"
TEST(Writers, Placeholder) {}
