#pragma once
#include <string>
#include <boost/filesystem/path.hpp>
#include <json/value.h>

// The machine's folders; paths_setup fixes them from the environment and the executable.
void paths_setup();
boost::filesystem::path path_work();
boost::filesystem::path path_temp();
boost::filesystem::path path_output();
boost::filesystem::path path_system();
boost::filesystem::path path_inst();
boost::filesystem::path path_lib();
boost::filesystem::path path_bin();
Json::Value paths_info_json();
std::string paths_info();
