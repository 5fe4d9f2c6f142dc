/*
 * Checks that Format puts its one argument in place of %s.
 */
#include "SysUtils.h"

#include <gtest/gtest.h>

using namespace vcl;

TEST(Texts, Placeholder) { EXPECT_EQ(Format(u"%s", {u"a"}), u"a"); }
