-- The stand-in game running on a user folder in real time: the installed loader runs at the
-- start, then the helper gets a frame every 0.25 s until the process is ended.
--   luajit run_game.lua SOURCE_DIR USER_FOLDER
local source_dir, root = arg[1], arg[2]
package.path = source_dir .. "/tests/game-helper/?.lua;" .. package.path
local H = require("harness")
local socket = require("socket")
local game = H.new({ root = root, clock = os.time() })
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
  if game.ext then game.ext.onUpdate(0.25) end
  socket.sleep(0.25)
end
