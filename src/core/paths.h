#pragma once
#include <string>
#include <boost/filesystem/path.hpp>
#include <json/value.h>

using boost::filesystem::path;

void paths_setup();
path path_work();
path path_temp();
path path_output();
path path_system();
path path_inst();
path path_lib();
path path_bin();
Json::Value paths_info_json();
std::string paths_info();
