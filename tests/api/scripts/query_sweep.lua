-- Every query global with every kind of Lua value in every argument position: a string result
-- or a Lua error with one of the texts the entries raise, never a crash.
local known_errors = {
  ["caught (...) exception"] = true,
  ["invalid stoi argument"] = true,
  ["stoi argument out of range"] = true,
  ["invalid stoll argument"] = true,
  ["stoll argument out of range"] = true,
  ["bad lexical cast: source type value could not be interpreted as target"] = true,
  ["Attempted to access the value of an uninitialized optional object."] = true,
  -- the date-time library's own refusals of a time text
  ["Year is out of valid range: 1400..9999"] = true,
  ["Month number is out of range 1..12"] = true,
  ["Day of month value is out of range 1..31"] = true,
  ["invalid string position"] = true,
}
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
      elseif not known_errors[results[2]] then
        error(name .. " with " .. tostring(args[position]):sub(1, 40) .. " in place " .. position .. ": "
              .. tostring(results[2]))
      end
    end
  end
end
