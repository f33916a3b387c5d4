/*
 * Holds one test with no checks, which passes once the program builds.
 */
#include <gtest/gtest.h>

#include "http/testing.h"

TEST(Placeholder, Builds) { SUCCEED(); }
