-- The stand-in game running on a user folder in real time: the installed loader runs at the
-- start, then the helper gets a frame every 0.25 s until the process is ended.
--   luajit run_game.lua SOURCE_DIR USER_FOLDER
local source_dir, root = arg[1], arg[2]
package.path = source_dir .. "/tests/game-helper/?.lua;" .. package.path
local H = require("harness")
local json = require("dkjson")
local socket = require("socket")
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
-- Ends with the fake game that started it (then this process is handed to init).
local function parent()
  local f = io.open("/proc/self/stat")
  if not f then return 1 end
  local stat = f:read("*l")
  f:close()
  return tonumber(stat:match("^%d+ %b() %S+ (%d+)")) or 1
end
while parent() ~= 1 do
  game.clock = os.time()
  if type(scenario) == "table" and scenario.mission and game.net.going and game.net.server then
    game.net.server.map = scenario.mission
    game.net.inSession, game.net.going, game.net.mission = true, false, scenario.mission
  end
  if game.ext then game.ext.onUpdate(0.25) end
  socket.sleep(0.25)
end
