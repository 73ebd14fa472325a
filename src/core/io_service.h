#pragma once
// The process's shared I/O context, run by one worker thread per processor core.
namespace boost::asio {
class io_context;
}

void io_service_start();
void io_service_stop();
void io_service_thread_join();
boost::asio::io_context& io_service();
// Whether workers run the context: started and not stopped since. Work posted otherwise waits.
bool io_service_running();
