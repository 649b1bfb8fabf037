-- The stand-in game running on a user folder in real time: the installed loader runs at the
-- start, then the helper gets a frame every 0.25 s until the process is ended.
--   luajit run_game.lua SOURCE_DIR USER_FOLDER [LEASE RELAY_PORT]
-- Without LEASE it ends with the fake game that started it; with it (the Windows fake game
-- under Wine, whose Unix programs are no children of it), once the file LEASE is gone, and its
-- loopback connections go through that game's relay on RELAY_PORT, so that the client sees the
-- game's Windows process as their peer.
local source_dir, root, lease, relay_port = arg[1], arg[2], arg[3], tonumber(arg[4])
package.path = source_dir .. "/tests/game-helper/?.lua;" .. package.path
local H = require("harness")
local json = require("dkjson")
local socket = require("socket")
if relay_port then
  local tcp = socket.tcp
  -- A TCP object whose connect to 127.0.0.1:PORT reaches the relay and names PORT to it.
  socket.tcp = function()
    local real, err = tcp()
    if not real then return nil, err end
    local relayed = setmetatable({}, { __index = function(_, name)
      local method = real[name]
      if type(method) ~= "function" then return method end
      return function(_, ...) return method(real, ...) end
    end })
    relayed.connect = function(_, host, port)
      if host ~= "127.0.0.1" then return real:connect(host, port) end
      local ok, cerr = real:connect("127.0.0.1", relay_port)
      if not ok then return nil, cerr end
      local sent, serr = real:send(tostring(port) .. "\n")
      if not sent then return nil, serr end
      return 1
    end
    return relayed
  end
end
-- Each HTTP request the helper makes is noted in ROOT/fake-game-http.log: when it began, how
-- long it took and what came back (the status or the error, never the body), so that a failed
-- hand-over tells a test whether the channel answered, refused or never replied.
do
  local http = require("socket.http")
  local request = http.request
  http.request = function(...)
    local began = socket.gettime()
    local out = { pcall(request, ...) }
    local f = io.open(root .. "/fake-game-http.log", "ab")
    if f then
      f:write(string.format("%.3f +%.3fs ok=%s result=%s code=%s\n", began, socket.gettime() - began,
        tostring(out[1]), tostring(out[2]), tostring(out[3])))
      f:close()
    end
    if not out[1] then error(out[2], 0) end
    return unpack(out, 2, table.maxn(out))
  end
end
local game = H.new({ root = root, clock = os.time() })
-- ROOT/fake-game.json, when present, plays a BeamMP client that works:
--   {"username": U, "acceptAnyKey": true, "mission": M, "keyLog": FILE}
-- the login takes the first key the helper sends, and a connection asked for arrives on M;
-- with keyLog each key the helper sends is added to FILE as a line (a test's own file, so that
-- it can look for the key everywhere else).
local scenario = json.decode(H.read_all(root .. "/fake-game.json") or "null")
if type(scenario) == "table" then
  game.net.username = scenario.username
  if scenario.acceptAnyKey then
    game.patch_client = function(MP)
      local login = MP.login
      MP.login = function(data)
        if type(data) == "table" and type(data.pk) == "string" and data.pk ~= "" then
          game.net.validKey = data.pk
          if type(scenario.keyLog) == "string" then
            local log = io.open(scenario.keyLog, "a")
            if log then
              log:write(data.pk, "\n")
              log:close()
            end
          end
        end
        return login(data)
      end
    end
  end
end
game:start()
-- Whether the fake game that started it still runs (once it has ended, this process is
-- handed to init).
local function game_runs()
  if lease then
    local f = io.open(lease)
    if f then f:close() end
    return f ~= nil
  end
  local f = io.open("/proc/self/stat")
  if not f then return false end
  local stat = f:read("*l")
  f:close()
  return (tonumber(stat:match("^%d+ %b() %S+ (%d+)")) or 1) ~= 1
end
while game_runs() do
  game.clock = os.time()
  if type(scenario) == "table" and scenario.mission and game.net.going and game.net.server then
    game.net.server.map = scenario.mission
    game.net.inSession, game.net.going, game.net.mission = true, false, scenario.mission
  end
  if game.ext then game.ext.onUpdate(0.25) end
  socket.sleep(0.25)
end
