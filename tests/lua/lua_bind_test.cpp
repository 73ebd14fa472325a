// The binding layer as scripts see it: parameters read by kind, results pushed by kind,
// usertypes with their construction rules, shared handles, and exceptions turned into Lua errors
// only after the bound body's objects and locks are gone.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/botex.h"
#include "core/paths.h"
#include "support/lua_checks.h"
#include "support/lua_test_util.h"
#include "support/test_env.h"

using namespace lua_test;

namespace {

// A value type: compared by value.
struct bind_vec {
  double x = 0;
  double y = 0;
  // Exact comparison with no tolerance. The script compares two separately built Vec objects, so
  // == has to look at x and y and not at which object it is.
  bool operator==(const bind_vec& o) const { return x == o.x && y == o.y; }
};

// Counts its live instances, so tests see when Lua lets go.
struct bind_counted {
  // One count for the whole process, so the tests compare it with a value read beforehand and do
  // not expect zero.
  static inline std::atomic<int> live{0};
  int id = 0;
  explicit bind_counted(int i = 0) : id(i) { ++live; }
  // Copies must count as well, because their destructors count down. Declaring this also
  // suppresses the implicit move, so a move goes through here and the tally stays balanced.
  bind_counted(const bind_counted& o) : id(o.id) { ++live; }
  ~bind_counted() { --live; }
  int get_id() const { return id; }
};

// A member that takes a mutex and throws while holding it and a counted local.
std::mutex bind_thrower_mutex;
struct bind_thrower {
  // Takes the exception by value and throws it with its own static type. A string literal
  // therefore arrives as const char*, and 1 or 2 as int, which lets the tests cover exceptions
  // outside std::exception.
  template <class E>
  [[noreturn]] void fail(E e) {
    // The mutex is not recursive, so one failed call that left it locked would spoil the next call
    // on the same thread.
    std::lock_guard<std::mutex> lock(bind_thrower_mutex);
    // Declared after the lock, so unwinding destroys it first, while the mutex is still held. If
    // the unwinding were skipped, both the live count and the mutex would show it.
    bind_counted local(99);
    throw e;
  }
};

class lua_bind_test : public testing::Test {
 protected:
  // As a member it is built before SetUp and destroyed after TearDown, so it outlasts the Lua
  // state.
  test_home home;
  // Borrowed from lua_state() once lua_init() has run. Nothing here closes it directly;
  // lua_uninit() ends its use.
  lua_State* L = nullptr;
  void SetUp() override {
    paths_setup();
    lua_init();
    L = lua_state();
    load_checks();
  }
  // Runs after the test body's locals are gone, while functions bound as globals may still exist.
  // Lambdas that stay registered must therefore capture by value, as the ones in these tests do.
  void TearDown() override { lua_uninit(); }

};

}  // namespace

TEST_F(lua_bind_test, parameters_are_read_by_kind) {
  // The cases expect halves to round away from zero, 2.5 to 3 and -2.5 to -3, and large integers
  // to keep their low 32 bits: 4294967297 is 2^32 + 1 and reads as 1. Unreadable or missing
  // arguments read as 0.
  luab::set_function(L, "i32", [](int32_t v) { return v; });
  luab::set_function(L, "i64", [](int64_t v) { return v; });
  luab::set_function(L, "real", [](double v) { return v; });
  // Follows Lua's truth rule: nil and false are false, while 0 and the empty string are true.
  luab::set_function(L, "flag", [](bool v) { return v; });
  luab::set_function(L, "text", [](const std::string& v) { return v; });
  // Stricter than the plain text parameter: 12 reads as "12" there but counts as absent here.
  // Returning the size keeps an empty string (present:0) apart from no string.
  luab::set_function(L, "opt", [](std::optional<std::string> v) {
    return v ? "present:" + std::to_string(v->size()) : std::string("nothing");
  });
  // Takes a number only if it is a whole int32 and gives 0 otherwise: 3.0 and '3' read as 3, while
  // 3.5 and 2^31, one past the largest int32, read as 0.
  luab::set_function(L, "exact", [](luab::exact_int32 v) { return static_cast<int32_t>(v); });
  struct read_case {
    const char* call;
    const char* expected;
  };
  // Each call is Lua source. The doubled backslash leaves the \0 escape for Lua to interpret, so
  // the C string itself is not cut short.
  const read_case cases[] = {
      {"i32(2.5)", "3"},          {"i32(-2.5)", "-3"},          {"i32('7')", "7"},
      {"i32('x')", "0"},          {"i32(nil)", "0"},            {"i32({})", "0"},
      {"i32()", "0"},             {"i32(4294967297)", "1"},     {"i64(2^40 + 0.5)", "1099511627777"},
      {"math.type(i64(3))", "integer"},
      {"real(1.5)", "1.5"},       {"real('2.25')", "2.25"},     {"real(true)", "0.0"},
      {"flag(nil)", "false"},     {"flag(false)", "false"},     {"flag(0)", "true"},
      {"flag('')", "true"},       {"text(12)", "12"},           {"text({})", ""},
      {"#text('a\\0b')", "3"},    {"opt('')", "present:0"},     {"opt(12)", "nothing"},
      {"opt(nil)", "nothing"},    {"opt(true)", "nothing"},     {"opt()", "nothing"},
      {"opt('a\\0b')", "present:3"},
      {"exact('3')", "3"},        {"exact(3.5)", "0"},          {"exact(3.0)", "3"},
      {"exact('x')", "0"},        {"exact(2^31)", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.call), c.expected) << c.call;
}

TEST_F(lua_bind_test, results_are_pushed_by_kind) {
  luab::set_function(L, "none", [] {});
  // Unlike a void function, an empty optional still yields one result, a nil, and select('#')
  // tells the two apart.
  luab::set_function(L, "empty", [] { return std::optional<std::string>(); });
  luab::set_function(L, "some", [] { return std::optional<std::string>("s"); });
  // Becomes two separate results, in the usual Lua form of a success flag followed by a reason.
  luab::set_function(L, "pair", [] { return std::make_pair(false, std::string("why")); });
  luab::set_function(L, "texts", [] { return std::map<std::string, std::string>{{"a", "x"}, {"b", "y"}}; });
  luab::set_function(L, "counts", [] { return std::map<std::string, int64_t>{{"n", 4}}; });
  // Ends in an empty entry on purpose. Lua's # on an ordinary table with holes may stop at any
  // border, here 1 or 3, but the script expects the vector's size, 4.
  luab::set_function(L, "list", [] { return std::vector<std::optional<int>>{1, std::nullopt, 3, std::nullopt}; });
  luab::set_function(L, "nolist", [] { return std::vector<int>{}; });
  // The explicit length keeps the embedded zero; built from the literal alone, the string would
  // end after "a".
  luab::set_function(L, "bytes", [] { return std::string("a\0b", 3); });
  luab::set_function(L, "real", [] { return 0.5; });
  // The shift needs a 64-bit operand. The result, 1099511627776, does not fit 32 bits and must
  // still arrive as a Lua integer, not a float.
  luab::set_function(L, "big", [] { return int64_t{1} << 40; });
  check(R"lua(
    expect_eq(select('#', none()), 0, "no value")
    expect_eq(select('#', empty()), 1) expect_eq(empty(), nil)
    expect_eq(some(), "s")
    local ok, why = pair()
    expect_eq(select('#', pair()), 2) expect_eq(ok, false) expect_eq(why, "why")
    local t = texts() expect_eq(t.a, "x") expect_eq(t.b, "y")
    expect_eq(counts().n, 4) expect_eq(math.type(counts().n), "integer")
    local l = list()
    expect_eq(#l, 4, "length with nil entries") expect_eq(l[1], 1) expect_eq(l[2], nil) expect_eq(l[3], 3)
    expect_eq(#nolist(), 0)
    expect_eq(#bytes(), 3)
    expect_eq(real(), 0.5)
    expect_eq(big(), 1099511627776) expect_eq(math.type(big()), "integer")
  )lua");
}

TEST_F(lua_bind_test, callables_of_every_form_bind_and_an_empty_one_leaves_nil) {
  static int (*plain)(int, int) = [](int a, int b) { return a * b; };
  luab::set_function(L, "plain", plain);
  int offset = 10;
  luab::set_function(L, "captured", [offset](int a) { return a + offset; });
  luab::set_function(L, "held", std::function<int(int)>([](int a) { return -a; }));
  luab::set_function(L, "empty", std::function<int(int)>());
  // The cast supplies the signature, which a bare nullptr lacks.
  luab::set_function(L, "nullptr_fn", static_cast<int (*)(int)>(nullptr));
  EXPECT_EQ(eval("plain(6, 7)"), "42");
  EXPECT_EQ(eval("captured(5)"), "15");
  EXPECT_EQ(eval("held(5)"), "-5");
  EXPECT_EQ(type_of("empty"), "nil");
  EXPECT_EQ(type_of("nullptr_fn"), "nil");

  // The copy a global holds lives exactly as long as the global.
  auto token = std::make_shared<int>(1);
  // Observes without owning. After token.reset() the copy captured by the bound function is the
  // sole owner, so expiry shows that Lua destroyed the callable.
  std::weak_ptr<int> watch = token;
  luab::set_function(L, "keeps", [token] { return *token; });
  token.reset();
  EXPECT_EQ(eval("keeps()"), "1");
  // An object with a finalizer can need one cycle to be finalized and another to be freed, hence
  // two collections.
  run("keeps = nil collectgarbage() collectgarbage()");
  EXPECT_TRUE(watch.expired());
}

TEST_F(lua_bind_test, usertypes_bind_members_and_fields_and_refuse_or_choose_constructors) {
  // No constructor is registered, so both Counted.new and Counted(...) must be refused whatever
  // the arguments. Scripts get instances from the counted function instead.
  luab::usertype<bind_counted>(L, "Counted").method("get_id", &bind_counted::get_id);
  // The constructor is chosen by argument count and types, so ("a", 2) fails although two
  // arguments are allowed. Field x takes a double directly, while y is written through
  // exact_int32: "3" stores 3.0 and 3.5 stores 0.
  luab::usertype<bind_vec>(L, "Vec")
      .constructor([] { return bind_vec{}; })
      .constructor([](double x, double y) { return bind_vec{x, y}; })
      .field("x", &bind_vec::x)
      .property(
          "y", [](const bind_vec& v) { return v.y; }, [](bind_vec& v, luab::exact_int32 y) { v.y = y; })
      .method("sum", [](const bind_vec& v) { return v.x + v.y; });
  luab::set_function(L, "counted", [](int id) { return std::make_shared<bind_counted>(id); });
  check(R"lua(
    local non = "sol: cannot call this constructor (tagged as non-constructible)"
    local nomatch = "sol: no matching function call takes this number of arguments and the specified types"
    expect_error(non, Counted.new)
    expect_error(non, Counted)
    expect_error(non, Counted.new, 1)
    local v = Vec.new(1, 2)
    expect_eq(v.x, 1.0) expect_eq(v.y, 2.0) expect_eq(v:sum(), 3.0)
    expect_eq(Vec().x, 0.0)
    expect_eq(Vec(4, 5):sum(), 9.0)
    expect_error(nomatch, Vec.new, 1)
    expect_error(nomatch, Vec.new, "a", 2)
    expect_error(nomatch, Vec, 1, 2, 3)
    v.x = 2.5 expect_eq(v.x, 2.5)
    v.y = "3" expect_eq(v.y, 3.0)
    v.y = 3.5 expect_eq(v.y, 0.0, "an inexact number writes 0")
    expect_eq(v.nothing, nil)
    expect_eq(counted(7):get_id(), 7)
    expect_eq(Vec.new(1, 2) == Vec.new(1, 2), true, "equal values")
    expect_eq(Vec.new(1, 2) == Vec.new(1, 3), false)
    -- methods are reached through the type's table too, with the object checked
    expect_eq(Vec.sum(Vec.new(1, 2)), 3.0)
    expect_error("bad argument #1 (Vec expected, got Counted)", Vec.sum, counted(1))
    expect_error("bad argument #1 (Vec expected, got no value)", Vec.sum)
    expect_eq(Vec.x, nil, "fields are not")
  )lua");
}

TEST_F(lua_bind_test, handles_compare_by_object_check_their_class_and_let_go) {
  luab::usertype<bind_counted>(L, "Counted").method("get_id", &bind_counted::get_id);
  luab::usertype<bind_vec>(L, "Vec").constructor([] { return bind_vec{}; });
  auto one = std::make_shared<bind_counted>(1);
  auto other = std::make_shared<bind_counted>(2);
  // Each call pushes a new handle to the same object, so the script's one() == one() tests
  // identity of the object and not of the handle.
  luab::set_function(L, "one", [one] { return one; });
  luab::set_function(L, "other", [other] { return other; });
  luab::set_function(L, "none", [] { return std::shared_ptr<bind_counted>(); });
  // Compares pointers, so it is true only if the argument leads back to the original object and
  // not to a copy.
  luab::set_function(L, "same_as_one", [one](std::shared_ptr<bind_counted> c) { return c == one; });
  // Accepts nil or a missing argument as an empty object, where the shared_ptr parameter above
  // reports "got no value". A wrong type is still an error.
  luab::set_function(L, "is_empty", [](luab::nil_or<bind_counted> c) { return c.object == nullptr; });
  check(R"lua(
    expect_eq(one() == one(), true, "two handles of one object")
    expect_eq(one() == other(), false)
    expect_eq(one() == Vec(), false)
    expect_eq(none(), nil)
    expect_eq(same_as_one(one()), true)
    expect_eq(same_as_one(other()), false)
    expect_error("bad argument #1 (Counted expected, got Vec)", same_as_one, Vec())
    expect_error("bad argument #1 (Counted expected, got number)", same_as_one, 5)
    expect_error("bad argument #1 (Counted expected, got no value)", same_as_one)
    expect_eq(is_empty(nil), true) expect_eq(is_empty(), true) expect_eq(is_empty(one()), false)
    expect_error("bad argument #1 (Counted expected, got string)", is_empty, "x")
    local c = one()
    expect_eq(c:get_id(), 1)
    expect_error("bad argument #1 (Counted expected, got no value)", c.get_id)
    expect_error("bad argument #1 (Counted expected, got table)", c.get_id, {})
  )lua");

  // Lua's handles let the objects go once collected; the objects outlive them while C++ holds them.
  const int before = bind_counted::live;
  // The handle in Lua is the sole owner of what this returns, so the count follows the script's
  // references. Exactly 20 more also shows that no extra copies stay alive.
  luab::set_function(L, "fresh", [](int id) { return std::make_shared<bind_counted>(id); });
  run("kept = {} for i = 1, 20 do kept[i] = fresh(i) end");
  EXPECT_EQ(bind_counted::live, before + 20);
  run("kept = nil collectgarbage() collectgarbage()");
  EXPECT_EQ(bind_counted::live, before);
  run("for i = 1, 5 do local v = Vec() end collectgarbage()");
}

TEST_F(lua_bind_test, exceptions_reach_the_script_after_the_body_let_go_of_its_locks_and_locals) {
  luab::usertype<bind_thrower>(L, "Thrower")
      .constructor([](const std::string& what) -> bind_thrower {
        // A local of the constructor body that throws before any object is returned, so script
        // construction meets the same unwinding as a method call.
        bind_thrower t;
        if (what == "standard") t.fail(std::runtime_error("standard text"));
        if (what == "text") t.fail("thrown text");
        t.fail(botex(BE_GENERIC, Json::Value(), "here.cpp", 1));
      })
      .constructor([] { return bind_thrower{}; })
      .method("fail", [](bind_thrower& t, const std::string& what) {
        if (what == "standard") t.fail(std::out_of_range("standard text"));
        if (what == "text") t.fail(std::string("thrown text"));
        t.fail(botex(BE_GENERIC, Json::Value(), "here.cpp", 1));
      });
  // Throws an int, which carries no text, so the script expects the generic "caught (...)
  // exception" message.
  luab::set_function(L, "fail", [](const std::string& what) { bind_thrower().fail(what == "standard" ? 1 : 2); });
  luab::set_function(L, "fail_with", [](const std::string& what) {
    bind_thrower t;
    if (what == "standard") t.fail(std::invalid_argument("standard text"));
    if (what == "text") t.fail("thrown text");
    t.fail(botex(BE_GENERIC, Json::Value(), "here.cpp", 1));
  });
  const int before = bind_counted::live;
  // Runs three kinds of exception through a function, a constructor and a method, then the int:
  // ten throws in all. The method is fetched from one Thrower and given another explicitly as its
  // object.
  check(R"lua(
    local cases = { standard = "standard text", text = "thrown text", botex = "caught (...) exception" }
    for what, message in pairs(cases) do
      expect_error(message, fail_with, what)
      expect_error(message, Thrower.new, what)
      expect_error(message, Thrower.new().fail, Thrower.new(), what)
    end
    expect_error("caught (...) exception", fail, "standard")
  )lua");
  // bind_thrower itself is not counted, so no collection is needed first. Leaving fail by a jump
  // that skips destructors would leave this count too high.
  EXPECT_EQ(bind_counted::live, before) << "the counted local's destructor ran";
  // An assertion that ends the test on failure, because the unlock below is valid only if the lock
  // was obtained.
  ASSERT_TRUE(bind_thrower_mutex.try_lock()) << "the mutex is free";
  bind_thrower_mutex.unlock();
  // The failed calls must leave nothing behind on the Lua stack.
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(lua_bind_test, registrations_write_globals_raw_past_a_metatable_on_G) {
  // __newindex fires when an absent key is assigned, so an ordinary global write of any of these
  // three names would raise an error. Other names pass through to rawset.
  run("local refused = { bound = true, text = true, gone = true }\n"
      "setmetatable(_G, { __newindex = function(t, k, v) if refused[k] then error('no global ' .. k) end rawset(t, k, v) end })");
  luab::set_function(L, "bound", [] { return 1; });
  luab::set_string(L, "text", "t");
  // Assigning nil to an absent key would also trigger __newindex, so getting past this line
  // without an error is the check for it.
  luab::set_nil(L, "gone");
  EXPECT_EQ(eval("rawget(_G, 'bound')()"), "1");
  EXPECT_EQ(eval("rawget(_G, 'text')"), "t");
}
