#include <gtest/gtest.h>

#include "Pages.h"
#include "Poll.h"

TEST(Smoke, EmptyPageGivesEmptyReport) {
  const auto page = pavrino::testsupport::EmptyPage();
  char report[59137] = "x";
  EXPECT_EQ(pavrino::PollWalkPage(0, page.data(), 256, report), 0);
  EXPECT_STREQ(report, "");
}
