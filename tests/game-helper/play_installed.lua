-- Starts the stand-in game on a user folder where the client installed the helper, plays one
-- join through a few states, and keeps a copy of every status the helper wrote:
--   luajit play_installed.lua SOURCE_DIR USER_FOLDER COPIES_FOLDER CLOCK
-- COPIES_FOLDER/<n>/settings/qel-download-join-status.json is the n-th status written.
local source_dir, root, copies, clock = arg[1], arg[2], arg[3], tonumber(arg[4])
package.path = source_dir .. "/tests/game-helper/?.lua;" .. package.path
local H = require("harness")
local game = H.new({ root = root, clock = clock })
game:start()
assert(game.ext, "the loader did not load the extension")
game.net.loggedIn, game.net.username = true, "Driver"
game:write_request({ id = "0f8fad5b-d9cb-469f-a165-70867728950e", host = "47.100.20.31", port = 30814, name = "A1",
                     expiresAt = clock + 600, useCurrentLogin = true, requiredModCount = 1 })
game:tick(1)
game:tick(1, 1)
game.net.server.map = "/levels/x/info.json"
game:tick(1, 1)
game.net.inSession, game.net.going, game.net.mission = true, false, "/levels/x/info.json"
game:tick(1, 1)
local n = 0
for _, w in ipairs(game.writes) do
  if w[1] == "/settings/qel-download-join-status.json" then
    n = n + 1
    os.execute(string.format("mkdir -p '%s/%d/settings'", copies, n))
    H.write_all(string.format("%s/%d/settings/qel-download-join-status.json", copies, n), w[2])
  end
end
print(n .. " statuses")
