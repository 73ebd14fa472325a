#include "single_instance.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/file_lock.hpp>

namespace {

std::unique_ptr<boost::interprocess::file_lock>& instance_lock() {
  static auto* lock = new std::unique_ptr<boost::interprocess::file_lock>;  // held until exit
  return *lock;
}

}  // namespace

int single_instance_check() {
  try {
    const auto file = boost::filesystem::temp_directory_path() / "any.lock";
    int result = 0;
    if (!boost::filesystem::exists(file)) {
      const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0) {
        result = 1;
      } else {
        ::close(fd);
      }
    }
    // An earlier lock of this process goes first: closing its descriptor after the new lock
    // was taken would drop the new one too.
    instance_lock().reset();
    try {
      auto lock = std::make_unique<boost::interprocess::file_lock>(file.c_str());
      if (!lock->try_lock()) return 2;
      instance_lock() = std::move(lock);
      return result;
    } catch (const boost::interprocess::interprocess_exception&) {
      return 3;
    }
  } catch (...) {
    return 4;
  }
}
