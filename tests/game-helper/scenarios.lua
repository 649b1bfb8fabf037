-- The join helper extension under the game harness: each scenario drives the stand-in game
-- and looks at the files the extension wrote and the client calls it made.
--   luajit tests/game-helper/scenarios.lua SOURCE_DIR
local source_dir = arg[1] or "."
package.path = source_dir .. "/tests/game-helper/?.lua;" .. package.path
local H = require("harness")
local json = require("dkjson")

local EXTENSION = source_dir .. "/game-helper/qelDownloadJoin.lua"
local ANSWER = source_dir .. "/tests/game-helper/loopback_answer.lua"
local ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
local KEY = "Saved_key_0123456789abcdef"
local tmp_root = os.getenv("TMPDIR") or "/tmp"

local passed, failed = 0, 0
local current = ""
local function check(ok, what)
  if ok then return end
  failed = failed + 1
  io.stderr:write("FAIL ", current, ": ", what, "\n")
  error("check failed", 0)
end
local function eq(a, b, what)
  check(a == b, (what or "") .. ": expected " .. tostring(b) .. ", got " .. tostring(a))
end

-- One folder of this run's own for every stand-in game: another run of these scenarios on the
-- same machine at the same second must not share (or clear) a game's folder.
local function own_folder()
  local made = io.popen("mktemp -d '" .. tmp_root .. "/qel-helper-XXXXXX'")
  local path = made:read("*l")
  made:close()
  assert(path and path ~= "", "mktemp -d failed in " .. tmp_root)
  return path
end
local run_root = own_folder()
local counter = 0
local function new_game(options)
  counter = counter + 1
  local root = string.format("%s/%d", run_root, counter)
  options = options or {}
  options.root, options.source = root, EXTENSION
  local game = H.new(options)
  game:load()
  return game
end

local function request(game, extra)
  local r = { id = ID, host = "47.100.20.31", port = 30814, name = "岚途 A1", requiredModCount = 1,
              expiresAt = game.clock + 600, cancelled = false, useCurrentLogin = false, gameLoginOnly = false }
  for k, v in pairs(extra or {}) do r[k] = v end
  game:write_request(r)
  return r
end

-- A stand-in loopback channel that answers once; `endpoint` and, after `finish`, the request line.
local function loopback(status, body)
  local body_file = os.tmpname()
  local log_file = os.tmpname()
  H.write_all(body_file, body)
  local process = io.popen(string.format("luajit '%s' %s '%s' '%s'", ANSWER, status, body_file, log_file), "r")
  local port = process:read("*l")
  return {
    endpoint = "http://127.0.0.1:" .. port .. "/" .. string.rep("ab", 32),
    finish = function()
      process:close()
      local head = H.read_all(log_file) or ""
      os.remove(body_file)
      os.remove(log_file)
      return head
    end,
  }
end

-- Every file the extension wrote, as one text.
local function written(game)
  local all = {}
  for _, w in ipairs(game.writes) do all[#all + 1] = w[2] end
  return table.concat(all, "\n")
end

-- Runs the game to the point where the saved key was handed over and the game logged in.
local function logged_in_with_saved_key(game, extra)
  game.net.validKey, game.net.username = KEY, "Driver"
  local channel = loopback("200", json.encode({ pk = KEY }))
  local r = request(game, extra or { expectedUsername = "driver", authEndpoint = channel.endpoint })
  game:tick(1)              -- autoLogin asked once
  game:tick(1, 4)           -- 3 s later: the key is fetched and sent
  local head = channel.finish()
  return r, head
end

-- The game already logged in, and the join told to use that login.
local function logged_in_current(game, extra)
  game.net.loggedIn, game.net.username = true, "Driver"
  local fields = { useCurrentLogin = true }
  for k, v in pairs(extra or {}) do fields[k] = v end
  local r = request(game, fields)
  game:tick(1)
  return r
end

local scenarios = {}
local function scenario(name, f) scenarios[#scenarios + 1] = { name, f } end

scenario("no request, or an id of 35 or 37 characters: nothing is written", function()
  for _, id in ipairs({ false, string.sub(ID, 2), ID .. "0" }) do
    local game = new_game()
    if id then request(game, { id = id }) end
    game:tick(8, 1)
    eq(#game.writes, 0, "writes for " .. tostring(id))
  end
end)

scenario("a saved key over the loopback channel, then joining up to connected", function()
  local game = new_game()
  os.execute("mkdir -p '" .. game:path("/scripts/qel_download_join") .. "'")
  H.write_all(game:path("/scripts/qel_download_join/progress-ui.js"), H.read_all(source_dir .. "/game-helper/progress-ui.js"))
  game.net.launcherConnected = false
  game.settings.showDebugOutput = true
  game.net.validKey, game.net.username = KEY, "Driver"
  local channel = loopback("200", json.encode({ pk = KEY }))
  request(game, { expectedUsername = "driver", authEndpoint = channel.endpoint })
  game:tick(1)
  eq(game:status().state, "waiting", "launcher not connected")
  eq(#game:calls_of("connectToLauncher"), 1, "one connection attempt")
  game.net.launcherConnected = true
  game:tick(1, 1)
  eq(game:status().state, "authenticating", "login check")
  game:tick(1, 4)
  local head = channel.finish()
  check(head:find("^GET /" .. string.rep("ab", 32) .. " HTTP/1.1") ~= nil, "exact request line: " .. head)
  check(not head:lower():find("origin:", 1, true), "no Origin header")
  eq(#game:calls_of("login"), 1, "one login")
  eq(game.settings_seen[1], false, "debug output off while the key is sent")
  eq(game.settings.showDebugOutput, true, "debug output restored")
  eq(game:status().authSent, true, "authSent")
  game:tick(1, 1)
  local s = game:status()
  eq(s.state, "joining", "connect made")
  eq(s.dispatchAuthGeneration, 1, "fresh login in this generation")
  local connect = game:calls_of("connectToServer")
  eq(#connect, 1, "one connect")
  eq(connect[1][2], "47.100.20.31", "host")
  eq(connect[1][5], false, "skipModWarning false")
  game:tick(1, 1)
  eq(game:status().state, "resources", "mod handshake")
  game.net.server.map = "/levels/west_coast_usa/info.json"
  game:tick(1, 1)
  eq(game:status().state, "loading_map", "map known")
  game.net.inSession, game.net.going, game.net.mission = true, false, "/levels/west_coast_usa/info.json"
  game:tick(1, 1)
  s = game:status()
  eq(s.state, "connected", "connected")
  eq(s.stage, 6, "stage")
  eq(s.observedHost, "47.100.20.31", "observedHost")
  eq(s.observedPort, 30814, "observedPort")
  eq(s.mission, "/levels/west_coast_usa/info.json", "mission")
  eq(s.authenticatedByHelper, true, "authenticatedByHelper")
  eq(s.gameUsername, "Driver", "gameUsername")
  check(not written(game):find(KEY, 1, true), "the key is in no file")
  check(#game.js > 1, "the overlay is fed")
  check(game.js[1]:find("if(!window.__qelJoinProgress||window.__qelJoinProgress.version!==6){", 1, true) == 1, "bootstrap first")
  check(not game.js[2]:find("__qelJoinProgress.version", 1, true), "only data within 8 s")
  for _, js in ipairs(game.js) do check(not js:find(KEY, 1, true), "the key never reaches the overlay") end
  for _, js in ipairs(game.js) do check(not js:find("岚途", 1, true), "no site text reaches the overlay") end
end)

scenario("the loopback channel's failures give their sentences", function()
  local rows = {
    { "503", "", "needs_login", "当前 BeamMP 授权尚未安全同步，请重新发起进服或更新登录" },
    { "200", string.rep("x", 4097), "needs_login", "本机授权通道已结束，请在下载站重新发起进服" },
    { "403", "", "needs_login", "本机授权通道已结束，请在下载站重新发起进服" },
    { "200", json.encode({ pk = string.rep("k", 2049) }), "error", "本机授权响应异常" },
    { "200", "not json", "error", "本机授权响应异常" },
  }
  for _, row in ipairs(rows) do
    local game = new_game()
    local channel = loopback(row[1], row[2])
    request(game, { authEndpoint = channel.endpoint })
    game:tick(1)
    game:tick(1, 4)
    channel.finish()
    local s = game:status()
    eq(s.state, row[3], "state for " .. row[1] .. "/" .. #row[2])
    eq(s.message, row[4], "message for " .. row[1] .. "/" .. #row[2])
    eq(#game:calls_of("login"), 0, "no login")
  end
  -- An endpoint that is not the loopback channel's form is never requested.
  for _, endpoint in ipairs({ "http://10.0.0.1:80/ab", "http://127.0.0.1:80/ab?x", "https://127.0.0.1:1/ab", 5 }) do
    local game = new_game()
    request(game, { authEndpoint = endpoint })
    game:tick(1)
    game:tick(1, 4)
    eq(game:status().message, "请先在下载站登录 BeamMP 或导入已有授权，再重新进服", "endpoint " .. tostring(endpoint))
  end
end)

scenario("a reload after the connect: no second connect, a new generation, at most two re-dispatches", function()
  local game = new_game()
  logged_in_current(game)
  eq(#game:calls_of("connectToServer"), 1, "dispatched")
  -- The reload wipes the pending connection only on the client side.
  game:reload()
  game:tick(1, 1)
  local s = game:status()
  eq(s.helperGeneration, 2, "generation + 1")
  eq(s.dispatched, true, "still dispatched")
  eq(#game:calls_of("connectToServer"), 1, "no second connect while the game is going in")
  -- The connection was lost with the reload after a completed departure: one repeat per reload.
  local repeats = 0
  for round = 1, 3 do
    game.net.going, game.net.server = false, nil
    local st = game:status()
    H.write_all(game:path("/settings/qel-download-join-status.json"),
      json.encode((function() st.switchStartedAt = game.clock; st.departureComplete = true; return st end)()))
    game:reload()
    local before = #game:calls_of("connectToServer")
    for _ = 1, 6 do game:tick(1, 1) end
    if #game:calls_of("connectToServer") > before then repeats = repeats + 1 end
  end
  eq(repeats, 2, "re-dispatches")
  eq(game:status().retryCount, 2, "retryCount")
end)

scenario("a stalled mod handshake is reset once, then ends the join", function()
  local game = new_game()
  logged_in_current(game)
  game:loading("start")
  game:tick(1, 13)
  local s = game:status()
  eq(s.state, "switching", "reset")
  eq(s.message, "资源握手未完成，正在清理本次连接并重新进入目标服（1/1）", "reset message")
  eq(#game:calls_of("leaveServer"), 1, "left once")
  -- Back to the target after the departure, stalled again.
  for _ = 1, 4 do game:tick(1, 1) end
  game:loading("start")
  game:tick(1, 13)
  s = game:status()
  eq(s.state, "error", "final")
  eq(s.terminalFailure, "目标服资源握手仍未完成，请检查启动器连接或服务器模组配置后重试", "final sentence")
  eq(#game:calls_of("leaveServer"), 1, "no second reset")
end)

-- Whether the bytes are well-formed UTF-8 (no cut sequence, no stray continuation byte).
local function valid_utf8(text)
  local i, n = 1, #text
  while i <= n do
    local b = text:byte(i)
    local extra = b < 0x80 and 0 or (b >= 0xC2 and b < 0xE0) and 1 or (b >= 0xE0 and b < 0xF0) and 2
      or (b >= 0xF0 and b < 0xF5) and 3 or nil
    if not extra or i + extra > n then return false end
    for k = 1, extra do
      local c = text:byte(i + k)
      if c < 0x80 or c >= 0xC0 then return false end
    end
    i = i + extra + 1
  end
  return true
end

scenario("a long loading message is cut at a character boundary", function()
  local game = new_game()
  logged_in_current(game)
  -- A 219-byte Chinese archive name after a 35-byte prefix: byte 240 falls inside a character.
  local archive = "ab" .. string.rep("中", 71) .. ".zip"
  eq(#archive, 219, "archive name bytes")
  local text = "Downloading mod from server (1/1): " .. archive
  game:loading(text)
  game:tick(1, 1)
  local s = game:status()
  local shown = s.loadingMessage
  check(valid_utf8(shown), "valid UTF-8")
  eq(#shown, 238, "cut before the split character")
  eq(shown, text:sub(1, 238), "a prefix of the message")
  check(s.state ~= "waiting", "status read back: " .. tostring(s.state))
end)

scenario("bytes that are not UTF-8 reach the status file replaced, and the file stays readable", function()
  local game = new_game()
  -- A game user name with a stray byte, and a server's archive named in GBK ("中文.zip").
  game.net.loggedIn, game.net.username = true, "Dri\255ver"
  request(game, { useCurrentLogin = true })
  game:tick(1)
  local gbk = "\214\208\206\196.zip"
  game:loading("Loading Resource 1/2: " .. gbk)
  game:tick(1, 1)
  local raw = H.read_all(game:path("/settings/qel-download-join-status.json"))
  check(valid_utf8(raw), "the whole status file is UTF-8")
  local s = game:status()
  local shown = "Loading Resource 1/2: " .. string.rep("\239\191\189", 4) .. ".zip"
  eq(s.loadingMessage, shown, "each stray byte replaced")
  eq(s.message, "正在准备目标服务器模组：" .. shown, "the sentence around it")
  eq(s.gameUsername, "Dri\239\191\189ver", "the user name")
  -- Well-formed text passes unchanged, also a four-byte character.
  game:loading("Loading Resource 2/2: 中文\240\159\154\151.zip")
  game:tick(1, 1)
  eq(game:status().loadingMessage, "Loading Resource 2/2: 中文\240\159\154\151.zip", "valid text kept")
end)

scenario("a rejected authentication is recovered once, then needs a login", function()
  local game = new_game()
  logged_in_with_saved_key(game)
  game:tick(1, 1)
  game:loading("Error: invalid authentication data")
  game:tick(1, 1)
  eq(game:status().message, "BeamMP 认证已失效，正在重新验证授权后进入目标服（1/1）", "recovery")
  eq(game:status().authRecoveryCount, 1, "count")
  -- The second connection is rejected too.
  for _ = 1, 8 do game:tick(1, 1) end
  game.net.going, game.net.server = true, { ip = "47.100.20.31", port = "30814", map = "" }
  game:loading("Error: invalid authentication data")
  game:tick(1, 1)
  eq(game:status().state, "needs_login", "needs login")
  eq(game:status().message, "BeamMP 进服授权失效，请在下载站重新登录 BeamMP 后重试；使用游戏当前账号时请在游戏重新登录", "sentence")
end)

scenario("switching away from another server, with the departure rule", function()
  local game = new_game()
  game.net.loggedIn, game.net.username = true, "Driver"
  game.net.inSession, game.net.server, game.net.mission = true, { ip = "1.2.3.4", port = "30000", map = "/levels/x/info.json" }, "/levels/x/info.json"
  game.net.modList = { ["server_mod"] = { dirname = "/mods/multiplayer/" } }
  request(game, { useCurrentLogin = true })
  game:tick(1)
  local s = game:status()
  eq(s.state, "switching", "leaving")
  eq(s.needsDepartureReload, true, "server mods need a reload")
  eq(#game:calls_of("leaveServer"), 1, "left")
  -- Without a reload the join waits, then gives up after 60 s.
  game:tick(1, 2)
  eq(game:status().message, "正在等待旧模组清理后的游戏重载，请稍后…", "waits for the reload")
  game:reload()
  game:tick(1, 1)
  game:tick(1, 1)
  eq(#game:calls_of("connectToServer"), 1, "connects after the reload")
end)

scenario("a cancel after an expiry keeps reporting the expiry", function()
  local game = new_game()
  request(game, { expiresAt = game.clock })
  game:tick(1)
  eq(game:status().state, "expired", "expired")
  request(game, { expiresAt = game.clock, cancelled = true })
  game:tick(2, 1)
  eq(game:status().state, "expired", "still expired")
end)

scenario("an unchanged status is written at most once per second", function()
  local game = new_game()
  game.net.launcherConnected = false
  request(game)
  game:tick(8)
  eq(#game.writes, 1, "same second")
  game:tick(1, 1)
  eq(#game.writes, 2, "next second")
end)

scenario("the connect and leave functions are checked by their parameter names", function()
  local rows = {
    { "real names", nil, false, "joining" },
    { "stripped, source matches", nil, true, "joining",
      "local function connectToServer( ip, port, name, skipModWarning )\nlocal function leaveServer(goBack)\n" },
    { "stripped, no source", nil, true, "error" },
    { "stripped, older source", nil, true, "error", "local function connectToServer(ip, port, mods)\n" },
    { "wrong names", function(MP) MP.connectToServer = function(ip, port, mods, force) end end, false, "error" },
  }
  for _, row in ipairs(rows) do
    local game = new_game()
    game.strip, game.patch_client = row[3], row[2]
    if row[5] then H.write_all(game:path("/lua/ge/extensions/MPCoreNetwork.lua"), row[5]) end
    game:load()
    game.net.loggedIn, game.net.username = true, "Driver"
    request(game, { useCurrentLogin = true })
    game:tick(1)
    eq(game:status().state, row[4], row[1])
  end
end)

scenario("the public-address rule reads the native suite's case table", function()
  local cases = json.decode(H.read_all(source_dir .. "/tests/join/ipv4_host_cases.json"))
  local game = new_game()
  for _, c in ipairs(cases) do
    eq(game.ext.isPublicIPv4(c.host), c.public, c.host)
  end
end)

scenario("a hostile request never reaches a private address or runs its text", function()
  for _, host in ipairs({ "192.168.1.2", "127.0.0.1", "010.1.1.1", "example.com", "1.2.3.4;os.exit()" }) do
    local game = new_game()
    game.net.loggedIn = true
    request(game, { host = host, useCurrentLogin = true, name = "os.exit(1)" })
    game:tick(2, 1)
    eq(game:status().message, "进服目标无效", host)
    eq(#game:calls_of("connectToServer"), 0, "no connect to " .. host)
  end
end)

scenario("the directory heartbeat follows a valid identity file", function()
  local game = new_game()
  H.write_all(game:path("/settings/qel-download-join-directory.json"), json.encode({ schema = 1, id = string.rep("a1", 16) }))
  game:tick(2)
  local beat = json.decode(H.read_all(game:path("/settings/qel-download-join-directory-active.json")))
  eq(beat.id, string.rep("a1", 16), "id")
  eq(beat.schema, 1, "schema")
  eq(beat.at, game.clock, "at")
end)

for _, s in ipairs(scenarios) do
  current = s[1]
  local ok, err = pcall(s[2])
  if ok then
    passed = passed + 1
  elseif err ~= "check failed" then
    failed = failed + 1
    io.stderr:write("FAIL ", current, ": ", tostring(err), "\n")
  end
end
os.execute("rm -rf '" .. run_root .. "'")
print(string.format("%d passed, %d failed", passed, failed))
os.exit(failed == 0 and 0 or 1)
