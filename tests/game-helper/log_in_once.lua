-- The join helper under the game harness fetches the saved key from a real loopback channel
-- and logs the stand-in game in with it:
--   luajit log_in_once.lua SOURCE_DIR WORK_FOLDER ENDPOINT EXPECTED_KEY
-- Prints "logged in" or the helper's last status message.
local source_dir, work, endpoint, key = arg[1], arg[2], arg[3], arg[4]
package.path = source_dir .. "/tests/game-helper/?.lua;" .. package.path
local H = require("harness")
local game = H.new({ root = work, source = source_dir .. "/game-helper/qelDownloadJoin.lua" })
game:load()
game.net.validKey, game.net.username = key, "Driver"
game:write_request({ id = "0f8fad5b-d9cb-469f-a165-70867728950e", host = "47.100.20.31", port = 30814, name = "A1",
                     expiresAt = game.clock + 600, authEndpoint = endpoint, expectedUsername = "Driver" })
game:tick(1)
game:tick(1, 4)
game:tick(1, 1)
if game.net.loggedIn then print("logged in") else print((game:status() or {}).message) end
