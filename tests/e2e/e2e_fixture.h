#pragma once
// A whole tq02 built on its stand-ins, the API server on 127.0.0.1 with the whole route map, and
// requests made through libcurl as a host makes them.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/am_routes.h"
#include "api/json_api_fixture.h"
#include "core/remote_query.h"
#include "machine/machine_fixture.h"

namespace e2e_test {

class machine_api : public json_api_test::json_api {
 protected:
  // The machine brings the stores.
  machine_api() : json_api(false) {}
  void SetUp() override {
    machine.emplace();
    start();
  }
  void TearDown() override {
    am_servers_end();
    machine.reset();
  }

  std::string server() const { return "http://127.0.0.1:" + std::to_string(port); }

  // One exchange through libcurl: a GET, or a multipart POST when a form is given.
  static remote_reply curl_exchange(const std::string& url, curl_mime* form = nullptr) {
    remote_handle handle;
    remote_request request;
    request.url = url;
    request.options = {remote_option::url, remote_option::body_sink, remote_option::timeout};
    if (form) request.options.push_back(remote_option::mime_post);
    request.form = form;
    request.timeout_s = 30;
    return remote_get(handle.get(), request, [&](const remote_failure& f) {
      ADD_FAILURE() << "libcurl failed at " << f.what << " for " << url;
    });
  }

  machine_test::machine_env menv{"tq02"};
  std::optional<machine_test::built_machine> machine;
};

}  // namespace e2e_test
