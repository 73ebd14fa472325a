#pragma once
// A small binding layer of our own over the Lua C API.
//
// Lua raises errors with longjmp, which must never cross a live C++ object or a held lock. So:
// - a bound function's C++ body runs inside luab::guard, which catches every exception, keeps
//   its text in thread storage and raises the Lua error only after the body's scopes closed;
// - argument readers never raise Lua errors themselves (they throw, and guard converts);
// - chunks run under lua_pcall (luab::run), and a failure comes back as a C++ exception;
// - globals are written raw, so no metatable a script set on _G runs inside a registration.
//
// What a script sees of a binding (conversions, error texts) is fixed here, so that each area
// only declares its bindings: luab::set_function for globals, luab::usertype for classes,
// luab::push for results and handles.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <lua.hpp>

namespace luab {

// Texts of errors that cross the boundary.
constexpr const char* kLuaErrorPrefix = "lua: error: ";
constexpr const char* kUnexpectedError = "An unexpected error occurred and panic has been invoked";
constexpr const char* kUnknownException = "caught (...) exception";
constexpr const char* kNonConstructible = "sol: cannot call this constructor (tagged as non-constructible)";
constexpr const char* kNoMatchingCall =
    "sol: no matching function call takes this number of arguments and the specified types";

namespace detail {
// The message of the exception caught last on this thread; thread storage, so no destructor
// stands between the catch and the longjmp of lua_error.
std::string& pending_error();
// The text last raised from a failure of ours on this thread.
std::string& raised_error();
void capture_current_exception();
[[noreturn]] void raise_pending(lua_State* L);
}  // namespace detail

// Runs body(L) -> number of results; an exception becomes a Lua error whose message is the
// standard exception's text, a thrown text itself, or "caught (...) exception" (botex too).
template <class Body>
int guard(lua_State* L, Body&& body) {
  bool failed = false;
  int results = 0;
  try {
    results = body(L);
  } catch (...) {
    detail::capture_current_exception();
    failed = true;
  }
  if (failed) detail::raise_pending(L);
  return results;
}

// Argument readers, by position (1-based); a missing argument reads as nil.
// Integer: a Lua integer as is, any other number (numeric text too) rounded to nearest with
// halves away from zero; nil or a non-number gives 0. Narrowed to 32 bits by the caller.
int64_t arg_integer(lua_State* L, int index);
int32_t arg_int32(lua_State* L, int index);
// Real: any Lua number (numeric text too); otherwise 0.
double arg_real(lua_State* L, int index);
// Text: a string, or a number converted; nullptr for anything else.
const char* arg_text(lua_State* L, int index);
// Text as the log functions take it: a string or number, otherwise empty.
std::string arg_string(lua_State* L, int index);
// Pointer parameters accept only nil: a script never holds an address to give.
void arg_null_pointer(lua_State* L, int index);
// Optional text: present only for a Lua string, byte for byte (zero bytes included).
std::optional<std::string> arg_optional_text(lua_State* L, int index);
// Exact integer: a number (numeric text too) with an exact 32-bit integer value; otherwise 0.
int32_t arg_exact_int32(lua_State* L, int index);

// Rounds a Lua value as the integer readers do; false when it is not a number.
bool to_rounded_integer(lua_State* L, int index, int64_t& out);

// Global writes, raw. set_function pops n upvalues from the stack into the closure.
void set_function(lua_State* L, const char* name, lua_CFunction fn, int upvalues = 0);
void set_nil(lua_State* L, const char* name);
void set_string(lua_State* L, const char* name, std::string_view value);
// Pops the value on top of the stack into global `name`.
void set_global(lua_State* L, const char* name);

// Loads text (or precompiled code) and runs it protected, dropping its results; a load or run
// error throws std::runtime_error "lua: error: " + message. The stack is left as it was.
void run(lua_State* L, std::string_view chunk, const char* chunk_name);
// The same for a file.
void run_file(lua_State* L, const std::string& file);

// Runs body(L) inside lua_pcall, so that the allocations of registrations and other C API work
// never raise outside a protected call; an error throws std::runtime_error "lua: error: ...".
void call_protected(lua_State* L, void (*body)(lua_State*));
// The same for any callable; it is referred to, not copied, and outlives the call.
void call_protected_raw(lua_State* L, void (*body)(lua_State*, void*), void* context);
template <class Body>
void call_protected_with(lua_State* L, Body& body) {
  void (*trampoline)(lua_State*, void*) = [](lua_State* L, void* b) { (*static_cast<Body*>(b))(L); };
  call_protected_raw(L, trampoline, &body);
}

// The text of the error value on top of the stack, prefixed; pops it.
std::string pop_error_text(lua_State* L);

// ---------------------------------------------------------------------------------------------
// Classes. Each C++ class has one metatable per state, keyed by the class and made on first
// use, named by name_class (the first name given wins) or else by the class's own name. Every
// Lua object of a class holds a std::shared_ptr to its C++ object: a handle shares the object,
// a value owns a copy of its own.

namespace detail {
std::string demangled(const std::type_info& type);
std::string class_name(std::type_index type, const std::type_info& info);
void name_class(std::type_index type, const char* name);

// The type name shown in "bad argument" texts: a typed value's own name, else Lua's type name,
// "no value" for a missing argument.
std::string type_name_at(lua_State* L, int index);
[[noreturn]] void throw_bad_argument(lua_State* L, int index, const std::string& expected);

// Gets or makes the metatable of a class (pushed); `made` tells the caller to fill the
// metamethods it alone knows.
bool push_class_metatable(lua_State* L, const void* key, const std::string& name);
// __index and __newindex of classes with members: methods, then fields.
int class_index(lua_State* L);
int class_newindex(lua_State* L);
// The member tables of a class metatable (pushed): ".methods", ".get", ".set".
void push_member_table(lua_State* L, int metatable, const char* which);

// A list's metatable whose __len is the list's size, also with nil entries.
void set_list_length(lua_State* L, int table, lua_Integer size);

template <class T>
struct class_key {
  static inline const char key = 0;
};

template <class T>
struct box {
  std::shared_ptr<T> object;
  bool value = false;  // a copy of its own: compared by value where the class can
};

template <class T, class = void>
struct has_equal : std::false_type {};
template <class T>
struct has_equal<T, std::void_t<decltype(std::declval<const T&>() == std::declval<const T&>())>> : std::true_type {};

template <class T>
box<T>* test_box(lua_State* L, int index) {
  void* p = lua_touserdata(L, index);
  if (!p || !lua_getmetatable(L, index)) return nullptr;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &class_key<T>::key);
  const bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same ? static_cast<box<T>*>(p) : nullptr;
}

template <class T>
int box_gc(lua_State* L) {
  // Only the class's metatable carries this: the userdata is a box<T>.
  static_cast<box<T>*>(lua_touserdata(L, 1))->~box<T>();
  return 0;
}

template <class T>
int box_eq(lua_State* L) {
  box<T>* a = test_box<T>(L, 1);
  box<T>* b = test_box<T>(L, 2);
  bool equal = false;
  if (a && b) {
    equal = a->object == b->object;
    if constexpr (has_equal<T>::value) {
      if (!equal && a->value && b->value) {
        try {
          equal = *a->object == *b->object;
        } catch (...) {
          equal = false;
        }
      }
    }
  }
  lua_pushboolean(L, equal);
  return 1;
}
}  // namespace detail

// Names the Lua type of a class ("Device" for the programmer device, ...); the first name wins.
template <class T>
void name_class(const char* name) {
  detail::name_class(std::type_index(typeid(T)), name);
}
template <class T>
std::string class_name() {
  return detail::class_name(std::type_index(typeid(T)), typeid(T));
}

// Pushes the class's metatable, made on first use in this state.
template <class T>
void push_metatable(lua_State* L) {
  if (detail::push_class_metatable(L, &detail::class_key<T>::key, class_name<T>())) {
    lua_pushcfunction(L, &detail::box_gc<T>);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, &detail::box_eq<T>);
    lua_setfield(L, -2, "__eq");
  }
}

// Pushes a handle on the object (nil for an empty pointer).
template <class T>
void push_handle(lua_State* L, std::shared_ptr<T> object, bool value = false) {
  if (!object) {
    lua_pushnil(L);
    return;
  }
  void* block = lua_newuserdatauv(L, sizeof(detail::box<T>), 0);
  new (block) detail::box<T>{std::move(object), value};
  push_metatable<T>(L);
  lua_setmetatable(L, -2);
}

// The object of a Lua value of class T, or null when the value is of another kind.
template <class T>
std::shared_ptr<T> test_handle(lua_State* L, int index) {
  detail::box<T>* b = detail::test_box<T>(L, index);
  return b ? b->object : nullptr;
}
// The same, throwing "bad argument #<n> (<Type> expected, got <type>)" otherwise.
template <class T>
std::shared_ptr<T> check_handle(lua_State* L, int index) {
  detail::box<T>* b = detail::test_box<T>(L, index);
  if (!b) detail::throw_bad_argument(L, index, class_name<T>());
  return b->object;
}

// Parameter kinds that a plain C++ type cannot tell apart.
// A handle that may be missing: nil or no argument gives an empty pointer.
template <class T>
struct nil_or {
  std::shared_ptr<T> object;
  operator std::shared_ptr<T>() const { return object; }
};
// The exact integer of a counting control (arg_exact_int32).
struct exact_int32 {
  int32_t value = 0;
  operator int32_t() const { return value; }
};

// ---------------------------------------------------------------------------------------------
// Reading parameters by type.

template <class T, class = void>
struct reader;

namespace detail {
template <class T>
struct has_own_reader : std::false_type {};
template <>
struct has_own_reader<std::string> : std::true_type {};
template <>
struct has_own_reader<std::optional<std::string>> : std::true_type {};
template <>
struct has_own_reader<exact_int32> : std::true_type {};
template <class T>
struct has_own_reader<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct has_own_reader<nil_or<T>> : std::true_type {};
}  // namespace detail

template <class T>
struct reader<T, std::enable_if_t<std::is_same_v<T, bool>>> {
  static bool read(lua_State* L, int i) { return lua_toboolean(L, i) != 0; }
  static bool fits(lua_State* L, int i) { return lua_type(L, i) == LUA_TBOOLEAN || lua_isnoneornil(L, i); }
};
template <class T>
struct reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T read(lua_State* L, int i) {
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<uint64_t>(arg_integer(L, i))));
  }
  static bool fits(lua_State* L, int i) { return lua_type(L, i) == LUA_TNUMBER; }
};
template <class T>
struct reader<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static T read(lua_State* L, int i) { return static_cast<T>(arg_real(L, i)); }
  static bool fits(lua_State* L, int i) { return lua_type(L, i) == LUA_TNUMBER; }
};
template <>
struct reader<std::string> {
  static std::string read(lua_State* L, int i) { return arg_string(L, i); }
  static bool fits(lua_State* L, int i) { return lua_type(L, i) == LUA_TSTRING || lua_type(L, i) == LUA_TNUMBER; }
};
template <>
struct reader<std::optional<std::string>> {
  static std::optional<std::string> read(lua_State* L, int i) { return arg_optional_text(L, i); }
  static bool fits(lua_State* L, int i) { return lua_type(L, i) == LUA_TSTRING || lua_isnoneornil(L, i); }
};
template <>
struct reader<exact_int32> {
  static exact_int32 read(lua_State* L, int i) { return {arg_exact_int32(L, i)}; }
  static bool fits(lua_State* L, int i) { return lua_type(L, i) == LUA_TNUMBER; }
};
template <class T>
struct reader<std::shared_ptr<T>> {
  static std::shared_ptr<T> read(lua_State* L, int i) { return check_handle<T>(L, i); }
  static bool fits(lua_State* L, int i) { return detail::test_box<T>(L, i) != nullptr; }
};
template <class T>
struct reader<nil_or<T>> {
  static nil_or<T> read(lua_State* L, int i) {
    if (lua_isnoneornil(L, i)) return {};
    return {check_handle<T>(L, i)};
  }
  static bool fits(lua_State* L, int i) { return lua_isnoneornil(L, i) || detail::test_box<T>(L, i) != nullptr; }
};
// Any other class: an object of that class (a value or a handle), by reference.
template <class T>
struct reader<T, std::enable_if_t<std::is_class_v<T> && !detail::has_own_reader<T>::value>> {
  static T& read(lua_State* L, int i) { return *check_handle<T>(L, i); }
  static bool fits(lua_State* L, int i) { return detail::test_box<T>(L, i) != nullptr; }
};

template <class A>
using reader_of = reader<std::remove_cv_t<std::remove_reference_t<A>>>;

// ---------------------------------------------------------------------------------------------
// Pushing results by type; each returns the number of Lua values.

template <class T>
int push(lua_State* L, T&& value);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_shared : std::false_type {};
template <class T>
struct is_shared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_text_map : std::false_type {};
template <class V, class C, class A>
struct is_text_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class V, class A>
struct is_vector<std::vector<V, A>> : std::true_type {};

// One Lua value, nil where a result gives none (an empty optional inside a list).
template <class T>
void push_one(lua_State* L, T&& value) {
  const int n = push(L, std::forward<T>(value));
  if (n == 0) lua_pushnil(L);
  if (n > 1) lua_pop(L, n - 1);
}
}  // namespace detail

template <class T>
int push(lua_State* L, T&& value) {
  using V = std::remove_cv_t<std::remove_reference_t<T>>;
  if constexpr (std::is_same_v<V, bool>) {
    lua_pushboolean(L, value);
    return 1;
  } else if constexpr (std::is_integral_v<V>) {
    lua_pushinteger(L, static_cast<lua_Integer>(value));
    return 1;
  } else if constexpr (std::is_floating_point_v<V>) {
    lua_pushnumber(L, static_cast<lua_Number>(value));
    return 1;
  } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
    lua_pushlstring(L, value.data(), value.size());
    return 1;
  } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
    if (value)
      lua_pushstring(L, value);
    else
      lua_pushnil(L);
    return 1;
  } else if constexpr (detail::is_optional<V>::value) {
    if (!value) {
      lua_pushnil(L);
      return 1;
    }
    detail::push_one(L, *std::forward<T>(value));
    return 1;
  } else if constexpr (detail::is_shared<V>::value) {
    push_handle(L, value);
    return 1;
  } else if constexpr (detail::is_pair<V>::value) {
    detail::push_one(L, value.first);
    detail::push_one(L, value.second);
    return 2;
  } else if constexpr (detail::is_text_map<V>::value) {
    lua_createtable(L, 0, static_cast<int>(value.size()));
    for (const auto& [key, item] : value) {
      lua_pushlstring(L, key.data(), key.size());
      detail::push_one(L, item);
      lua_rawset(L, -3);
    }
    return 1;
  } else if constexpr (detail::is_vector<V>::value) {
    lua_createtable(L, static_cast<int>(value.size()), 0);
    lua_Integer i = 0;
    for (const auto& item : value) {
      detail::push_one(L, item);
      lua_rawseti(L, -2, ++i);
    }
    detail::set_list_length(L, -1, static_cast<lua_Integer>(value.size()));
    return 1;
  } else {
    static_assert(std::is_class_v<V>, "no Lua form for this result type");
    // A value of a class: a copy of its own.
    push_handle(L, std::make_shared<V>(std::forward<T>(value)), true);
    return 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Calling C++ callables from Lua.

namespace detail {
template <class R, class... A>
struct plain_signature {
  using result = R;
  using args = std::tuple<A...>;
};
// A callable's own signature: a member function takes its object first; a function object's
// call operator does not count its own class.
template <class F, class = void>
struct signature;
template <class R, class... A>
struct signature<R (*)(A...)> : plain_signature<R, A...> {};
template <class R, class... A>
struct signature<R (*)(A...) noexcept> : plain_signature<R, A...> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...)> : plain_signature<R, C&, A...> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) const> : plain_signature<R, const C&, A...> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) noexcept> : plain_signature<R, C&, A...> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) const noexcept> : plain_signature<R, const C&, A...> {};
template <class F>
struct call_operator;
template <class C, class R, class... A>
struct call_operator<R (C::*)(A...)> : plain_signature<R, A...> {};
template <class C, class R, class... A>
struct call_operator<R (C::*)(A...) const> : plain_signature<R, A...> {};
template <class C, class R, class... A>
struct call_operator<R (C::*)(A...) noexcept> : plain_signature<R, A...> {};
template <class C, class R, class... A>
struct call_operator<R (C::*)(A...) const noexcept> : plain_signature<R, A...> {};
template <class F>
struct signature<F, std::enable_if_t<std::is_class_v<F>>> : call_operator<decltype(&F::operator())> {};

// Reads the arguments from stack position `first` on, calls, pushes the result.
template <class F, class R, class... A, std::size_t... I>
int invoke(lua_State* L, F& fn, int first, std::tuple<A...>*, std::index_sequence<I...>) {
  if constexpr (std::is_void_v<R>) {
    std::invoke(fn, reader_of<A>::read(L, first + static_cast<int>(I))...);
    return 0;
  } else {
    return push(L, std::invoke(fn, reader_of<A>::read(L, first + static_cast<int>(I))...));
  }
}
template <class F>
int invoke_from(lua_State* L, F& fn, int first) {
  using sig = signature<F>;
  using args = typename sig::args;
  return invoke<F, typename sig::result>(L, fn, first, static_cast<args*>(nullptr),
                                         std::make_index_sequence<std::tuple_size_v<args>>{});
}

template <class... A, std::size_t... I>
bool fits([[maybe_unused]] lua_State* L, [[maybe_unused]] int first, std::tuple<A...>*, std::index_sequence<I...>) {
  return (reader_of<A>::fits(L, first + static_cast<int>(I)) && ...);
}

// The userdata that keeps a copy of a callable, with __gc.
template <class F>
struct holder_key {
  static inline const char key = 0;
};
template <class F>
int holder_gc(lua_State* L) {
  static_cast<F*>(lua_touserdata(L, 1))->~F();
  return 0;
}
template <class F>
void push_holder(lua_State* L, F fn) {
  void* block = lua_newuserdatauv(L, sizeof(F), 0);
  new (block) F(std::move(fn));
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &holder_key<F>::key) == LUA_TNIL) {
    lua_pop(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &holder_gc<F>);
    lua_setfield(L, -2, "__gc");
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &holder_key<F>::key);
  }
  lua_setmetatable(L, -2);
}

template <class F>
int call_held(lua_State* L) {
  return guard(L, [](lua_State* L) {
    F& fn = *static_cast<F*>(lua_touserdata(L, lua_upvalueindex(1)));
    return invoke_from(L, fn, 1);
  });
}

template <class F>
bool is_empty(const F& fn) {
  if constexpr (std::is_pointer_v<F> || std::is_member_pointer_v<F>) {
    return fn == nullptr;
  } else if constexpr (std::is_constructible_v<bool, const F&>) {
    return !static_cast<bool>(fn);
  } else {
    return false;
  }
}

template <class F>
using stored = std::conditional_t<std::is_function_v<std::remove_reference_t<F>>,
                                  std::add_pointer_t<std::remove_reference_t<F>>, std::decay_t<F>>;
}  // namespace detail

// Pushes a C++ callable as a Lua function (a copy kept in a userdata upvalue with __gc); nil
// for an empty one.
template <class F>
void push_function(lua_State* L, F&& fn) {
  using S = detail::stored<F>;
  S copy(std::forward<F>(fn));
  if (detail::is_empty(copy)) {
    lua_pushnil(L);
    return;
  }
  detail::push_holder<S>(L, std::move(copy));
  lua_pushcclosure(L, &detail::call_held<S>, 1);
}

// Binds a C++ callable as global `name`: parameters read by type, the result pushed by type.
template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, lua_CFunction>>>
void set_function(lua_State* L, const char* name, F&& fn) {
  push_function(L, std::forward<F>(fn));
  set_global(L, name);
}

// ---------------------------------------------------------------------------------------------
// Usertypes: the class's metatable with methods and fields by name, and a global table of the
// type's name whose `new` and call make objects by the constructors declared, or refuse.
template <class T>
class usertype {
 public:
  // Names the class and sets the global table; refuses construction until constructors are
  // declared.
  usertype(lua_State* L, const char* name) : L_(L) {
    name_class<T>(name);
    push_metatable<T>(L);
    lua_pushcfunction(L, &detail::class_index);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, &detail::class_newindex);
    lua_setfield(L, -2, "__newindex");
    lua_pop(L, 1);
    lua_createtable(L, 0, 1);  // the global table
    lua_createtable(L, 0, 0);  // its constructor list
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, &construct_new, 1);
    lua_setfield(L, -3, "new");
    lua_createtable(L, 0, 1);  // the global table's metatable
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, &construct_call, 1);
    lua_setfield(L, -2, "__call");
    lua_setmetatable(L, -3);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &ctor_key);  // the constructor list, by class
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &table_key);  // the global table, for the methods
    set_global(L, name);
  }

  // A constructor: fn(args...) gives a T or a std::shared_ptr<T>. Tried in the order declared,
  // the first whose argument count and kinds fit.
  template <class F>
  usertype& constructor(F fn) {
    using S = detail::stored<F>;
    lua_rawgetp(L_, LUA_REGISTRYINDEX, &ctor_key);
    detail::push_holder<S>(L_, S(std::move(fn)));
    lua_pushcclosure(L_, &try_construct<S>, 1);
    lua_rawseti(L_, -2, static_cast<lua_Integer>(lua_rawlen(L_, -2)) + 1);
    lua_pop(L_, 1);
    return *this;
  }

  // A method: a member function pointer, or a callable whose first parameter is the object.
  // Also reachable on the type's global table, so `T.name(object, ...)` calls it too.
  template <class F>
  usertype& method(const char* name, F fn) {
    set_member(".methods", name, [&] { push_function(L_, std::move(fn)); });
    push_metatable<T>(L_);
    detail::push_member_table(L_, lua_gettop(L_), ".methods");
    lua_rawgetp(L_, LUA_REGISTRYINDEX, &table_key);
    lua_getfield(L_, -2, name);
    lua_setfield(L_, -2, name);
    lua_pop(L_, 3);
    return *this;
  }

  // A read-write field.
  template <class M>
  usertype& field(const char* name, M T::*member) {
    return property(
        name, [member](const T& self) -> M { return self.*member; },
        [member](T& self, M value) { self.*member = std::move(value); });
  }

  // A field through a getter and a setter (the setter's parameter type chooses the reading).
  template <class G, class S>
  usertype& property(const char* name, G getter, S setter) {
    set_member(".get", name, [&] { push_function(L_, std::move(getter)); });
    set_member(".set", name, [&] { push_function(L_, std::move(setter)); });
    return *this;
  }

 private:
  static inline const char ctor_key = 0;
  static inline const char table_key = 0;

  template <class Push>
  void set_member(const char* which, const char* name, Push&& push_value) {
    push_metatable<T>(L_);
    detail::push_member_table(L_, lua_gettop(L_), which);
    push_value();
    lua_setfield(L_, -2, name);
    lua_pop(L_, 2);
  }

  // Upvalue 1: the constructor list. Arguments from `first` on.
  static int construct_from(lua_State* L, int first) {
    const int count = static_cast<int>(lua_rawlen(L, lua_upvalueindex(1)));
    if (count == 0) {
      lua_pushstring(L, kNonConstructible);
      return lua_error(L);
    }
    const int top = lua_gettop(L);
    const int nargs = top - first + 1;
    for (int i = 1; i <= count; ++i) {
      lua_rawgeti(L, lua_upvalueindex(1), i);
      for (int a = first; a <= top; ++a) lua_pushvalue(L, a);
      lua_call(L, nargs, 1);
      if (lua_toboolean(L, -1)) return 1;
      lua_pop(L, 1);
    }
    lua_pushstring(L, kNoMatchingCall);
    return lua_error(L);
  }
  static int construct_new(lua_State* L) { return construct_from(L, 1); }
  static int construct_call(lua_State* L) { return construct_from(L, 2); }

  // Gives the new object, or false when the arguments do not fit this constructor.
  template <class S>
  static int try_construct(lua_State* L) {
    return guard(L, [](lua_State* L) {
      using args = typename detail::signature<S>::args;
      constexpr std::size_t n = std::tuple_size_v<args>;
      if (lua_gettop(L) != static_cast<int>(n) ||
          !detail::fits(L, 1, static_cast<args*>(nullptr), std::make_index_sequence<n>{})) {
        lua_pushboolean(L, 0);
        return 1;
      }
      S& fn = *static_cast<S*>(lua_touserdata(L, lua_upvalueindex(1)));
      using R = typename detail::signature<S>::result;
      if constexpr (detail::is_shared<R>::value) {
        return detail::invoke_from(L, fn, 1);
      } else {
        auto make = [&fn](auto&&... a) { return std::make_shared<T>(fn(std::forward<decltype(a)>(a)...)); };
        return invoke_with_sig<S>(L, make);
      }
    });
  }
  template <class S, class Make, class... A, std::size_t... I>
  static int invoke_make(lua_State* L, Make& make, std::tuple<A...>*, std::index_sequence<I...>) {
    push_handle<T>(L, make(reader_of<A>::read(L, 1 + static_cast<int>(I))...), true);
    return 1;
  }
  template <class S, class Make>
  static int invoke_with_sig(lua_State* L, Make& make) {
    using args = typename detail::signature<S>::args;
    return invoke_make<S>(L, make, static_cast<args*>(nullptr),
                          std::make_index_sequence<std::tuple_size_v<args>>{});
  }

  lua_State* L_;
};

}  // namespace luab
