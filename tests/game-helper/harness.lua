-- A stand-in for the game around the real join helper extension: a user folder on disk, the
-- game functions the extension calls (JSON files through dkjson, a driven clock, settings,
-- the UI hooks, `be:executeJS`), and a scriptable BeamMP client whose functions carry the
-- real parameter names. LuaSocket is the real one, so key fetches go over real sockets.
--
--   local H = require("harness")
--   local game = H.new{ root = "/tmp/x", source = "game-helper/qelDownloadJoin.lua" }
--   game:load()            -- the extension's chunk, in a fresh environment
--   game:tick(n, s)        -- n ticks, the clock s seconds on before each
--   game:reload()          -- the game's Lua restarts: the chunk is loaded again, files stay
local json = require("dkjson")

local H = {}
local Game = {}
Game.__index = Game

local function read_all(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local text = f:read("*a")
  f:close()
  return text
end

local function write_all(path, text)
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
end
H.read_all, H.write_all = read_all, write_all

function H.new(options)
  local game = setmetatable({}, Game)
  game.root = options.root
  game.source = options.source
  game.clock = options.clock or 1700000000
  game.writes = {}         -- every file the extension wrote, in order {path, text}
  game.js = {}             -- every script given to be:executeJS
  game.calls = {}          -- BeamMP client calls {name, args...}
  game.settings = { showDebugOutput = false }
  game.settings_seen = {}  -- showDebugOutput values while login ran
  os.execute("mkdir -p '" .. game.root .. "/settings' '" .. game.root .. "/lua/ge/extensions' '" .. game.root .. "/scripts'")
  -- The BeamMP client's state, changed by the scenario.
  game.net = {
    launcherConnected = true, loggedIn = false, username = nil, validKey = nil,
    inSession = false, going = false, server = nil, mission = "",
    modList = {}, serverMods = { "a.zip" }, leaveRaises = false, connectRaises = false,
  }
  return game
end

function Game:path(p) return self.root .. p end
function Game:write_request(request) write_all(self:path("/settings/qel-download-join.json"), json.encode(request)) end
function Game:status()
  local text = read_all(self:path("/settings/qel-download-join-status.json"))
  return text and json.decode(text) or nil
end
function Game:calls_of(name)
  local out = {}
  for _, c in ipairs(self.calls) do if c[1] == name then out[#out + 1] = c end end
  return out
end

-- The game's modules as the extension sees them, built afresh for every load.
function Game:environment()
  local game = self
  local net = game.net
  local env = {}
  local function note(name, ...) game.calls[#game.calls + 1] = { name, ... } end

  local MP = {}
  function MP.isLauncherConnected() return net.launcherConnected end
  function MP.connectToLauncher(background) note("connectToLauncher", background) end
  function MP.isLoggedIn() return net.loggedIn end
  function MP.autoLogin() note("autoLogin") end
  function MP.login(data)
    note("login")
    game.settings_seen[#game.settings_seen + 1] = game.settings.showDebugOutput
    if type(data) == "table" and data.pk ~= nil and data.pk == net.validKey then
      net.loggedIn = true
      env.guihooks.trigger("onBeamMPAuthReceived", { success = true })
    else
      env.guihooks.trigger("onBeamMPLoginError", { message = "Invalid key" })
    end
  end
  function MP.getAuthResult()
    if net.loggedIn then return { username = net.username } end
    return {}
  end
  function MP.isMPSession() return net.inSession end
  function MP.isGoingMPSession() return net.going end
  function MP.getCurrentServer() return net.server end
  function MP.connectToServer(ip, port, name, skipModWarning)
    note("connectToServer", ip, port, name, skipModWarning)
    if net.connectRaises then error("connect failed") end
    net.going = true
    net.server = { ip = ip, port = tostring(port), map = "" }
  end
  function MP.leaveServer(goBack)
    note("leaveServer", goBack)
    if net.leaveRaises then error("leave failed") end
    net.inSession, net.going, net.server, net.mission = false, false, nil, ""
  end
  -- Stripped copies (no parameter names), with the originals' upvalues.
  local function stripped(f)
    local copy = loadstring(string.dump(f, true))
    for i = 1, math.huge do
      local name, value = debug.getupvalue(f, i)
      if not name then break end
      debug.setupvalue(copy, i, value)
    end
    return copy
  end
  if game.strip then
    MP.connectToServer = stripped(MP.connectToServer)
    MP.leaveServer = stripped(MP.leaveServer)
  end
  if game.patch_client then game.patch_client(MP) end

  env.MPCoreNetwork = MP
  env.MPModManager = {
    getModList = function() return net.modList end,
    getServerMods = function() return net.serverMods end,
  }
  env.guihooks = { trigger = function(event, data) note("trigger", event) end }
  env.UI = { updateLoading = function(text) end }
  env.be = { executeJS = function(_, script) game.js[#game.js + 1] = script end }
  env.settings = {
    getValue = function(name) return game.settings[name] end,
    setValue = function(name, value) game.settings[name] = value end,
  }
  env.extensions = { load = function(name) note("extensions.load", name) end }
  env.setExtensionUnloadMode = function(name, mode) note("setExtensionUnloadMode", name, mode) end
  env.jsonEncode = function(v) return json.encode(v) end
  env.jsonDecode = function(text) return json.decode(text) end
  env.jsonReadFile = function(p)
    local text = read_all(game:path(p))
    if not text then return nil end
    return json.decode(text)
  end
  env.jsonWriteFile = function(p, value, pretty)
    local text = json.encode(value, { indent = pretty and true or nil })
    game.writes[#game.writes + 1] = { p, text }
    write_all(game:path(p), text)
    return true
  end
  env.readFile = function(p) return read_all(game:path(p)) end
  env.getMissionFilename = function() return net.mission end
  -- The game's logger: one "time|level|tag|msg" line appended to the user folder's beamng.log.
  env.log = function(level, tag, msg)
    local f = io.open(game:path("/beamng.log"), "ab")
    if not f then return end
    f:write(string.format("%.3f|%s|%s|%s\n", os.clock(), tostring(level), tostring(tag), tostring(msg)))
    f:close()
  end
  env.os = setmetatable({ time = function() return game.clock end }, { __index = os })
  for _, name in ipairs({ "type", "pairs", "ipairs", "pcall", "error", "tostring", "tonumber", "next", "select",
                          "setmetatable", "getmetatable", "rawget", "rawset", "string", "table", "math", "require",
                          "debug", "io", "unpack", "assert", "loadstring" }) do
    env[name] = _G[name]
  end
  env._G = env
  return env
end

-- Loads the extension's chunk in a fresh environment, as the game's Lua does at its start.
function Game:load()
  self.env = self:environment()
  local chunk = assert(loadfile(self.source))
  setfenv(chunk, self.env)
  self.ext = chunk()
  self.env.qelDownloadJoin = self.ext
  self.ext.onExtensionLoaded()
end

-- The game starts as it does for a user folder: every scripts/<folder>/modScript.lua runs,
-- and `extensions.load` loads lua/ge/extensions/<name>.lua from the folder.
function Game:start()
  self.env = self:environment()
  local game = self
  self.env.extensions.load = function(name)
    game.calls[#game.calls + 1] = { "extensions.load", name }
    local chunk = assert(loadfile(game:path("/lua/ge/extensions/" .. name .. ".lua")))
    setfenv(chunk, game.env)
    game.ext = chunk()
    game.env[name] = game.ext
    game.ext.onExtensionLoaded()
  end
  local list = io.popen("ls '" .. self:path("/scripts") .. "'")
  for folder in list:lines() do
    local loader = loadfile(self:path("/scripts/" .. folder .. "/modScript.lua"))
    if loader then
      setfenv(loader, self.env)
      loader()
    end
  end
  list:close()
end

-- The game's Lua restarts: memory is lost, files stay.
function Game:reload()
  if self.ext then self.ext.onExtensionUnloaded() end
  self:load()
end

-- `n` frames of 0.5 s (each one runs a tick); the clock moves on by `seconds` (default 0)
-- before each.
function Game:tick(n, seconds)
  for _ = 1, n or 1 do
    self.clock = self.clock + (seconds or 0)
    self.ext.onUpdate(0.5)
  end
end

-- Feeds the game's loading text through the (wrapped) UI function.
function Game:loading(text) self.env.UI.updateLoading("l" .. text) end

return H
