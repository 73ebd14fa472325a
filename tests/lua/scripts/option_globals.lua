-- The option globals over the settings store: conversions of the set argument, refusals,
-- results. Each refusal leaves the stored value as it was.

expect_eq(option_io_tray_rows_get(), "20", "fresh settings")
expect_eq(type(option_io_tray_rows_get()), "string")
expect_eq(select('#', option_io_tray_rows_set("10")), 0, "a set returns nothing")
expect_eq(option_io_tray_rows_get(), "10")

-- A switch reads any non-zero integer as on.
for _, v in ipairs({1, "2", "-1"}) do
  option_automatic_vision_set("0")
  option_automatic_vision_set(v)
  expect_eq(option_automatic_vision_get(), "1", "switch from " .. tostring(v))
end
option_automatic_vision_set("0")
option_automatic_vision_set(true)
expect_eq(option_automatic_vision_get(), "0", "a boolean gives the empty text")
expect_error("invalid stol argument", option_automatic_vision_set, "true")
expect_eq(option_automatic_vision_get(), "0")
-- A float Lua would write with an exponent is handed over in plain decimal.
option_automatic_vision_set("1")
option_automatic_vision_set(1e-5)
expect_eq(option_automatic_vision_get(), "0", "1e-5 is not 1")
option_automatic_vision_set("1e5")
expect_eq(option_automatic_vision_get(), "1", "a string keeps its text")

option_z_limit_tray_set(12)
expect_eq(option_z_limit_tray_get(), "12.00")
expect_error("caught (...) exception", option_z_limit_tray_set, "31")
expect_eq(option_z_limit_tray_get(), "12.00", "out of bounds stores nothing")
expect_error("invalid stod argument", option_z_limit_tray_set, "abc")
expect_eq(option_z_limit_tray_get(), "12.00")

option_io_tray_rows_set(5.9)
expect_eq(option_io_tray_rows_get(), "5", "a float is cut by the integer reading")
for _, v in ipairs({"2147483648", 1e21, 2^50}) do
  expect_error("stol argument out of range", option_io_tray_rows_set, v)
end
expect_eq(option_io_tray_rows_get(), "5")

option_motion_cfg_axis_r_set("1 2 3")
option_motion_cfg_axis_r_set("100 200 300")
expect_eq(option_motion_cfg_axis_r_get(), "100.000 200.000 300.000")
option_motion_cfg_axis_r_set("1 2 3")
option_motion_cfg_axis_r_set("100  200\t300")
expect_eq(option_motion_cfg_axis_r_get(), "100.000 200.000 300.000")
expect_error("bad lexical cast: source type value could not be interpreted as target",
             option_motion_cfg_axis_r_set, " 100 200 300")

option_machine_io_set("Tray-to-Tray")
expect_eq(option_machine_io_get(), "Tray-to-Tray")
expect_error("caught (...) exception", option_machine_io_set, "")
expect_error("caught (...) exception", option_machine_io_set, "Tray")
expect_eq(option_machine_io_get(), "Tray-to-Tray")

-- Text options read back what was stored, unchanged.
option_ng_corner_ord_set("1 2")
expect_eq(option_ng_corner_ord_get(), "1 2")

-- No value, nil and the empty text change nothing and raise nothing.
option_io_tray_rows_set("7")
option_io_tray_rows_set()
option_io_tray_rows_set(nil)
option_io_tray_rows_set("")
expect_eq(option_io_tray_rows_get(), "7")

local ok, message = pcall(function() return option_skip_ready_check_get() end)
expect_eq(ok, false)
expect_eq(message:match("attempt to call a nil value %(global 'option_skip_ready_check_get'%)") ~= nil, true,
          message)
