-- The stand-in game's start on a user folder, once: every scripts/<folder>/modScript.lua runs
-- with the game clock at CLOCK (Unix seconds), then the game ends.
--   luajit run_scripts.lua SOURCE_DIR USER_FOLDER CLOCK
local source_dir, root, clock = arg[1], arg[2], tonumber(arg[3])
package.path = source_dir .. "/tests/game-helper/?.lua;" .. package.path
local H = require("harness")
H.new({ root = root, clock = clock }):start()
