/*
 * Declares five getters for build details, four returning text, one an int.
 */
#pragma once
#include <string>

std::string build_date();
std::string build_time();
std::string build_revision();
std::string build_git_revision();
int build_distributor_code();
