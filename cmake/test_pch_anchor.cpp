// The one source of orx_test_pch, the program that owns the tests' precompiled headers.
#include <gtest/gtest.h>
