-- The action and query globals on a built machine: the argument rule (only a Lua string is a
-- present argument, byte for byte; further arguments are ignored), results and errors.
local null = '{"ack":0,"payload":null}'
local false_payload = '{"ack":0,"payload":false}'

for _, f in ipairs({action_smoking_info, action_head_auto_height, query_brave_info, query_software_about}) do
  expect_eq(f(), null)
end
expect_eq(select('#', action_smoking_info(1, 2, 3)), 1, "one result, extra arguments ignored")

expect_eq(action_head_zto("12.5"), null)
expect_error("caught (...) exception", action_head_zto, 12.5)
expect_error("caught (...) exception", action_head_xyto, nil, "5")

expect_error("invalid stoi argument", action_nozzle_suck, "x")
expect_eq(action_thread_sleep("2 min"), false_payload)

expect_eq(query_machine_stop(), false_payload)
expect_eq(query_machine_semaphore(), '{"ack":0,"payload":{"semaphore":1}}')
expect_error("bad lexical cast: source type value could not be interpreted as target",
             query_nozzle_use, "Nozzle1", "true")
expect_error("caught (...) exception", query_nozzle_use, "Nozzle1", 1)
expect_error("invalid stoll argument", query_statistics_job_info, "x")
expect_error("Attempted to access the value of an uninitialized optional object.", query_conf_info)
expect_error("caught (...) exception", query_statistics_days, "2024-01-01")
expect_eq(query_machine_busyp(), query_bnw_busyp())
