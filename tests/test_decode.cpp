#include "decode/decoder.h"

#include <gtest/gtest.h>
