-- Every option setter with every kind of Lua value, in the first and a later position: a set
-- gives no result or one of the known errors, never a crash; every get still gives a string.
local allowed = {
  ["caught (...) exception"] = true,
  ["invalid stol argument"] = true,
  ["stol argument out of range"] = true,
  ["invalid stod argument"] = true,
  ["stod argument out of range"] = true,
  ["invalid stoi argument"] = true,
  ["stoi argument out of range"] = true,
  ["bad lexical cast: source type value could not be interpreted as target"] = true,
}
local values = {
  false, true, 0, 7, -3, 2.5, 1e21, 1e-5, 2^50, math.huge, -math.huge, 0/0, {}, {1, 2}, print,
  coroutine.create(function() end), io.stdout, string.rep("x", 1024 * 1024), "a\0b", "", "1",
}
local names = {}
for name, f in pairs(_G) do
  if type(name) == "string" and name:match("^option_.*_set$") then names[#names + 1] = name:sub(1, -5) end
end
table.sort(names)
local count = 0
for _, base in ipairs(names) do
  local set = _G[base .. "_set"]
  for i = 1, #values + 1 do  -- the last round: no argument at all
    local v = values[i]
    for _, args in ipairs({{n = 1, v}, {n = 2, "1", v}}) do
      local results = table.pack(pcall(set, table.unpack(args, 1, args.n)))
      if results[1] then
        expect_eq(results.n, 1, base .. "_set gave a result")
      elseif not allowed[results[2]] then
        error(base .. "_set(" .. tostring(v) .. "): " .. tostring(results[2]))
      end
    end
  end
  count = count + 1
end
expect_eq(count > 0, true, "no option globals")
for _, base in ipairs(names) do
  expect_eq(type(_G[base .. "_get"]()), "string", base .. "_get")
end
