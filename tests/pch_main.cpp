// Anchor for the shared precompiled header of the test programs.
#include <gtest/gtest.h>
TEST(PchAnchor, Builds) { SUCCEED(); }
