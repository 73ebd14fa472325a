-- Every query global with every kind of Lua value in every argument position: a string result
-- or a Lua error with a text, never a crash.
local values = {
  false, true, 0, 7, 2.5, 1e21, math.huge, 0/0, {}, print, coroutine.create(function() end),
  io.stdout, string.rep("x", 1024 * 1024), "a\0b", "", "1",
}
local names = {}
for name in pairs(_G) do
  if type(name) == "string" and name:match("^query_") then names[#names + 1] = name end
end
table.sort(names)
expect_eq(#names > 0, true, "no query globals")
for _, name in ipairs(names) do
  local f = _G[name]
  for position = 1, 3 do
    for i = 1, #values + 1 do  -- the last round: nil
      local args = {"1", "1", "1"}
      args[position] = values[i]
      local results = table.pack(pcall(f, table.unpack(args, 1, 3)))
      if results[1] then
        expect_eq(results.n, 2, name)
        expect_eq(type(results[2]), "string", name)
      else
        expect_eq(type(results[2]), "string", name .. " error")
      end
    end
  end
end
