// The fake community site helper of the core tests, built into this test program too.
#include "core/fake_site_support.cpp"
