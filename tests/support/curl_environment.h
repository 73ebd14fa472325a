#pragma once
// libcurl is initialised once per test program, before any handle exists, and cleaned up
// after the last test, as the program does at start and exit. Including this header is enough.
#include <curl/curl.h>
#include <gtest/gtest.h>

class curl_environment : public testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_ALL); }
  void TearDown() override { curl_global_cleanup(); }
};

// One registration per program, however many files include this.
inline testing::Environment* const curl_environment_registered =
    testing::AddGlobalTestEnvironment(new curl_environment);
