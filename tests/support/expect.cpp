/*
 * Runs a callable and turns what it throws into a plain record, which expect_botex then compares
 * with the wanted code and text.
 */
#include "support/expect.h"

// An exception of another type is not caught here and passes on to the caller, through
// expect_botex too.
raised catch_botex(const std::function<void()>& fn) {
  raised r;
  try {
    fn();
  } catch (const botex& e) {
    r.thrown = true;
    r.code = botex_code(e);
    r.payload = botex_payload(e);
    r.info = r.payload["info"].asString();
    r.text = botex_text(e);
  }
  return r;
}

thrown_any catch_any(const std::function<void()>& fn) {
  thrown_any r;
  try {
    fn();
  } catch (const botex& e) {
    r.thrown = r.botex = true;
    r.code = botex_code(e);
    r.text = botex_payload(e)["info"].asString();
  } catch (const std::exception& e) {
    // The code keeps its BE_NONERROR default here; only the botex flag tells the two kinds apart.
    r.thrown = true;
    r.text = e.what();
  }
  return r;
}

testing::AssertionResult expect_botex(BOT_ERROR code, const std::string& info, const std::function<void()>& fn) {
  const raised r = catch_botex(fn);
  if (!r.thrown) return testing::AssertionFailure() << "no botex thrown";
  if (r.code != code || r.info != info)
    return testing::AssertionFailure() << "botex " << bot_error_name(r.code) << " \"" << r.info << "\", expected "
                                       << bot_error_name(code) << " \"" << info << "\"";
  return testing::AssertionSuccess();
}
