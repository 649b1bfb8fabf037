#pragma once
// Wine answers CreateSymbolicLinkW with success and makes nothing, and has no FIFOs: tests
// whose cases are links or FIFOs run on Linux only.
#include <gtest/gtest.h>

#ifdef _WIN32
#define QEL_SKIP_WITHOUT_LINKS() \
  GTEST_SKIP() << "Linux only: it plants symbolic links or FIFOs, which Wine cannot make"
#else
#define QEL_SKIP_WITHOUT_LINKS() (void)0
#endif
