-- QEL download station v1: local JSON intent, no TCP listener and no evaluated code.
-- Reads the join request the download station writes into the user folder, drives the
-- BeamMP client's own functions to log in and connect, and reports every step in a status
-- file. Text read from files is only decoded as JSON or matched against fixed patterns.
local M = {}

local REQUEST_PATH = "/settings/qel-download-join.json"
local STATUS_PATH = "/settings/qel-download-join-status.json"
local IDENTITY_PATH = "/settings/qel-download-join-directory.json"
local HEARTBEAT_PATH = "/settings/qel-download-join-directory-active.json"
local OVERLAY_PATH = "/scripts/qel_download_join/progress-ui.js"
local MPCORE_PATH = "/lua/ge/extensions/MPCoreNetwork.lua"
local HELPER_VERSION = 6

local STAGES = {
  waiting = 1, switching = 1, authenticating = 2, needs_login = 2,
  joining = 3, resources = 4, loading_map = 5, connected = 6,
}
local PHASES = { "waiting", "switching", "authenticating", "joining", "resources", "loading_map" }

local T = {
  compatibleClient = "等待兼容的 BeamMP 客户端就绪",
  launcher = "等待 BeamMP 启动器连接",
  checkingLogin = "正在确认 BeamMP 登录状态",
  syncing = "正在同步当前 BeamMP 授权",
  savedLogin = "正在使用已保存授权登录 BeamMP",
  reverifying = "正在重新验证 BeamMP 进服授权",
  noSavedLogin = "请先在下载站登录 BeamMP 或导入已有授权，再重新进服",
  notSynced = "当前 BeamMP 授权尚未安全同步，请重新发起进服或更新登录",
  channelEnded = "本机授权通道已结束，请在下载站重新发起进服",
  loginCallFailed = "BeamMP 授权接口调用失败，请重新登录",
  refreshFailedA = "BeamMP 授权刷新未通过",
  refreshFailedB = "，请在下载站重新登录后重试",
  identityUnknown = "无法核实游戏中的 BeamMP 身份，请确认账号后选择“使用游戏当前账号”",
  identityDiffers = "游戏当前 BeamMP 账号与本次选择的身份不同，请切换游戏账号，或明确选择“使用游戏当前账号”",
  gameLoginOnly = "请在游戏完成 BeamMP 登录；如需使用保存授权，请先在下载站设置中确认启动器工作目录",
  gameNotLoggedIn = "游戏尚未登录 BeamMP，请先在游戏完成登录，或使用下载站授权登录",
  loginUnfinished = "BeamMP 登录未完成，请在下载站更新授权后重试",
  authInvalid = "BeamMP 进服授权失效，请重新登录后重试",
  authInvalidFinal = "BeamMP 进服授权失效，请在下载站重新登录 BeamMP 后重试；使用游戏当前账号时请在游戏重新登录",
  noChannelSupport = "当前游戏缺少本机授权通道支持，请使用官方登录",
  badAnswer = "本机授权响应异常",
  debugOutput = "无法保护登录日志，请关闭 BeamMP 调试输出后重试",
  badTarget = "进服目标无效",
  connectUnverified = "此 BeamMP 连接接口版本未验证，请更新客户端或手动进服",
  leaveUnverified = "当前 BeamMP 退出接口未验证，请先手动退出当前服务器再重试",
  leaveFailed = "退出旧服务器未完成，请在游戏内退出后重试",
  oldServerStays = "旧服务器尚未退出，请在游戏内完成退出后再试",
  oldMapStays = "旧地图尚未退出，请先返回游戏主菜单再重试",
  notConfirmed = "游戏仍未确认进入目标服务器，请检查游戏内提示后重试",
  connectFailed = "客户端连接接口调用失败，请使用手动进服",
  connectionBroke = "BeamMP 连接已中断：",
  mapUnfinished = "BeamMP 地图加载未完成：",
  loadUnfinished = "BeamMP 加载未完成：",
  handshakeStuck = "目标服资源握手仍未完成，请检查启动器连接或服务器模组配置后重试",
  resetFailed = "资源连接重置失败，请返回主菜单后重试",
  reloadMissing = "旧模组清理后尚未完成 Lua 重载，请返回主菜单后重试",
  checkUnfinished = "进服辅助模块检查未完成，请返回主菜单后重试，或将本次进服记录交给 AI 分析",
  expired = "等待超时，请重新选择服务器",
  leaving = "正在退出当前服务器并清理旧模组，请稍后…",
  waitingLeave = "正在等待旧服务器退出，请稍后…",
  unloadingMap = "正在卸载旧地图，请稍后…",
  waitingReload = "正在等待旧模组清理后的游戏重载，请稍后…",
  leftWaiting = "旧会话已退出，正在等待模组清理与游戏重载，请稍后…",
  recoveryAuth = "BeamMP 认证已失效，正在重新验证授权后进入目标服（1/1）",
  recoveryStall = "资源握手未完成，正在清理本次连接并重新进入目标服（1/1）",
  connecting = "正在连接所选服务器，请稍后…",
  sent = "连接请求已发送，等待目标服务器响应；请处理游戏内提示",
  resourcesA = "正在准备目标服务器模组：",
  resourcesB = "正在准备目标服务器模组，请稍后；如有安全提示请在游戏内确认",
  loadingMap = "正在载入目标地图，请稍后；首次加载可能较慢",
  connected = "已进入所选服务器",
  cancelNotSent = "已取消自动进服",
  cancelStopped = "已停止自动进服；请确认游戏中没有仍在载入的连接",
  cancelSent = "已向游戏发送取消请求，请确认游戏实际状态",
  cancelUnverified = "自动连接已停止；当前取消接口未验证，请在游戏内取消或退出服务器",
  cancelFailed = "游戏取消接口未完成，请在游戏内取消",
}

-- Per Lua generation --------------------------------------------------------------------

local loadedAt = os.time()
local accumulator = 0
local lastRequest = nil
local idInHand = nil
local lastHeartbeatAttempt = nil
local overlayText = nil
local lastBootstrap = nil
local verifiedConnect = nil
local hooks = {}

-- Per join (kept in the status file across reloads) and its in-memory companions.
local J = nil
local mem = nil

local function now()
  local t = os.time()
  if type(t) ~= "number" then return 0 end
  return math.floor(t)
end

local function isText(v) return type(v) == "string" end
local function num(v, default) if type(v) == "number" then return v end return default end

local function safe(f, ...)
  if type(f) ~= "function" then return false end
  return pcall(f, ...)
end

-- The text with every byte that does not belong to a well-formed UTF-8 sequence replaced by
-- U+FFFD: servers name their files in any encoding (GBK, for one), and the client reads the
-- status file only when all of it is UTF-8.
local REPLACEMENT = "\239\191\189"
local function validUtf8(text)
  if not text:find("[\128-\255]") then return text end
  local out, i, n = {}, 1, #text
  while i <= n do
    local b = text:byte(i)
    local extra = b < 0x80 and 0 or (b >= 0xC2 and b < 0xE0) and 1 or (b >= 0xE0 and b < 0xF0) and 2
      or (b >= 0xF0 and b < 0xF5) and 3 or nil
    local ok = extra ~= nil and i + extra <= n
    for k = 1, ok and extra or 0 do
      local c = text:byte(i + k)
      if c < 0x80 or c >= 0xC0 then ok = false end
    end
    if ok and extra >= 2 then
      -- No overlong form, no surrogate, nothing above U+10FFFF.
      local c = text:byte(i + 1)
      ok = not ((b == 0xE0 and c < 0xA0) or (b == 0xED and c >= 0xA0) or (b == 0xF0 and c < 0x90)
        or (b == 0xF4 and c >= 0x90))
    end
    if ok then
      out[#out + 1] = text:sub(i, i + extra)
      i = i + extra + 1
    else
      out[#out + 1] = REPLACEMENT
      i = i + 1
    end
  end
  return table.concat(out)
end

-- Addresses -------------------------------------------------------------------------------

-- Four decimal parts without leading zeros; first 1..223, the others at most 255; no
-- private, loopback or link-local range.
local function isPublicIPv4(host)
  if not isText(host) then return false end
  local a, b, c, d = host:match("^(%d+)%.(%d+)%.(%d+)%.(%d+)$")
  if not a then return false end
  local parts = { a, b, c, d }
  for i = 1, 4 do
    local p = parts[i]
    if #p > 3 or (#p > 1 and p:sub(1, 1) == "0") then return false end
    parts[i] = tonumber(p)
    if parts[i] > 255 then return false end
  end
  a, b = parts[1], parts[2]
  if a < 1 or a > 223 then return false end
  if a == 10 or a == 127 then return false end
  if a == 169 and b == 254 then return false end
  if a == 172 and b >= 16 and b <= 31 then return false end
  if a == 192 and b == 168 then return false end
  return true
end
M.isPublicIPv4 = isPublicIPv4

local function isPort(p)
  return type(p) == "number" and p == math.floor(p) and p >= 1 and p <= 65535
end

-- Game access ----------------------------------------------------------------------------

local function readJson(path)
  local ok, value = safe(jsonReadFile, path)
  if ok and type(value) == "table" then return value end
  return nil
end

local function mp()
  if type(MPCoreNetwork) == "table" then return MPCoreNetwork end
  return nil
end

local function currentServer()
  local net = mp()
  if not net then return nil end
  local ok, server = safe(net.getCurrentServer)
  if ok and type(server) == "table" then return server end
  return nil
end

local function missionName()
  local ok, name = safe(getMissionFilename)
  if ok and isText(name) then return name end
  return ""
end

local function lower(s) return string.lower(s) end

local function isFailureText(message)
  local m = lower(message or "")
  if m:sub(1, 17) == "connection failed" or m:sub(1, 12) == "disconnected" or m:sub(1, 6) == "kicked" then return true end
  local after = m:sub(6, 6)
  return m:sub(1, 5) == "error" and (after == ":" or after == " " or after == "!")
end
local function isAuthFailure(message)
  return lower(message or ""):find("invalid authentication data", 1, true) ~= nil
end

-- Compatibility checks --------------------------------------------------------------------

-- The parameter names of a Lua function, or nil where the function carries none (stripped).
local function parameterNames(f)
  if type(f) ~= "function" or type(debug) ~= "table" or type(debug.getinfo) ~= "function" then return nil end
  local ok, info = pcall(debug.getinfo, f, "u")
  if not ok or type(info) ~= "table" or type(info.nparams) ~= "number" then return nil end
  local names = {}
  for i = 1, info.nparams do
    local okName, name = pcall(debug.getlocal, f, i)
    if not okName or not isText(name) or name:sub(1, 1) == "(" then return nil end
    names[i] = name
  end
  return names
end

local function mpcoreSource()
  local ok, text = safe(readFile, MPCORE_PATH)
  if ok and isText(text) then return text end
  if type(io) == "table" and type(io.open) == "function" then
    local okOpen, file = pcall(io.open, "lua/ge/extensions/MPCoreNetwork.lua", "r")
    if okOpen and file then
      local okRead, content = pcall(file.read, file, "*a")
      pcall(file.close, file)
      if okRead and isText(content) then return content end
    end
  end
  return nil
end

-- A definition of `name` with exactly these parameters (white space allowed around them).
local function sourceDefines(source, name, params)
  if not source then return false end
  local list = "%(%s*" .. table.concat(params, "%s*,%s*") .. "%s*%)"
  return source:find("function%s+[%w_%.:]*" .. name .. "%s*" .. list) ~= nil
      or source:find("[%w_%.]*" .. name .. "%s*=%s*function%s*" .. list) ~= nil
end

local function connectVerified(f)
  if type(f) ~= "function" then return false end
  if f == verifiedConnect then return true end
  local names = parameterNames(f)
  local ok
  if names then
    ok = names[3] == "name" and names[4] == "skipModWarning"
  else
    ok = sourceDefines(mpcoreSource(), "connectToServer", { "ip", "port", "name", "skipModWarning" })
  end
  if ok then verifiedConnect = f end
  return ok
end

local function leaveVerified(f)
  if type(f) ~= "function" then return false end
  local names = parameterNames(f)
  if names then return names[1] == "goBack" end
  return sourceDefines(mpcoreSource(), "leaveServer", { "goBack" })
end

-- Overlay ---------------------------------------------------------------------------------

local function showProgress(request, state)
  if type(be) == "nil" or type(jsonEncode) ~= "function" then return end
  local okBe = pcall(function() return be.executeJS end)
  if not okBe then return end
  if not overlayText then
    local ok, text = safe(readFile, OVERLAY_PATH)
    if ok and isText(text) and #text < 512000 then overlayText = text end
  end
  if not overlayText then return end
  local script = ""
  local t = now()
  if lastBootstrap == nil or t - lastBootstrap >= 8 then
    script = "if(!window.__qelJoinProgress||window.__qelJoinProgress.version!==6){" .. overlayText .. "}\n"
    lastBootstrap = t
  end
  -- Only what the strip shows: no server name or message text reaches the page.
  local okData, data = pcall(jsonEncode, { id = request.id, state = state, stage = STAGES[state] or 0 })
  if not okData or not isText(data) then return end
  script = script .. "if(window.__qelJoinProgress)window.__qelJoinProgress.update(" .. data .. ");"
  pcall(function() be:executeJS(script) end)
end

-- Reports ---------------------------------------------------------------------------------

local function timingsNow(t)
  local out = {}
  for _, phase in ipairs(PHASES) do
    local s = mem.phaseSeconds[phase] or 0
    if phase == mem.timingPhase then s = s + math.max(0, t - mem.phaseBegan) end
    if s > 0 then out[#out + 1] = { phase = phase, elapsedMs = math.floor(s) * 1000 } end
  end
  return out
end

local function report(request, state, message)
  local last = mem.lastReport
  if state == "cancelled" and last and last.id == request.id
      and (last.state == "error" or last.state == "needs_login" or last.state == "expired") then
    state, message = last.state, last.message
  end
  if (state == "error" or state == "needs_login") and not J.failedPhase then
    J.failedPhase = mem.timingPhase or (state == "needs_login" and "authenticating" or nil)
  end
  local t = now()
  if state ~= mem.timingPhase then
    if mem.timingPhase then
      mem.phaseSeconds[mem.timingPhase] = (mem.phaseSeconds[mem.timingPhase] or 0) + math.max(0, t - mem.phaseBegan)
    end
    mem.timingPhase, mem.phaseBegan = state, t
  end
  if last and last.id == request.id and last.state == state and last.message == message and last.second == t then
    return
  end
  mem.lastReport = { id = request.id, state = state, message = message, second = t }
  local server = currentServer()
  local status = {
    id = request.id, state = state, stage = STAGES[state] or 0, message = message, at = t,
    timings = timingsNow(t), failedPhase = J.failedPhase, startedAt = J.startedAt,
    dispatched = J.dispatched, attemptedAt = J.attemptedAt, authSent = J.authSent,
    authenticatedByHelper = J.authenticatedByHelper, helperVersion = HELPER_VERSION,
    helperGeneration = J.helperGeneration, dispatchGeneration = J.dispatchGeneration,
    retryCount = J.retryCount, switchStartedAt = J.switchStartedAt,
    departureClearedAt = J.departureClearedAt, departureComplete = J.departureComplete,
    gameUsername = J.gameUsername, authStartedAt = J.authStartedAt,
    dispatchAuthGeneration = J.dispatchAuthGeneration, authRecoveryCount = J.authRecoveryCount,
    departureGeneration = J.departureGeneration, needsDepartureReload = J.needsDepartureReload,
    resourceRetryCount = J.resourceRetryCount, resourceStartedAt = J.resourceStartedAt,
    loadingMessage = J.loadingMessage, loadingChangedAt = J.loadingChangedAt,
    securityPromptSeen = J.securityPromptSeen, terminalFailure = J.terminalFailure,
    mission = missionName(),
  }
  if server then
    if isText(server.ip) then status.observedHost = server.ip end
    if tonumber(server.port) then status.observedPort = tonumber(server.port) end
  end
  for k, v in pairs(status) do
    if isText(v) then status[k] = validUtf8(v) end
  end
  safe(jsonWriteFile, STATUS_PATH, status, true)
  showProgress(request, state)
end

local function fail(request, sentence)
  J.terminalFailure = sentence
  report(request, "error", sentence)
end

-- A join begins (or resumes after a reload) -----------------------------------------------

local function beginJoin(request)
  local t = now()
  local status = readJson(STATUS_PATH)
  local resuming = status ~= nil and status.id == request.id
  local inherited = not resuming and status ~= nil and num(status.switchStartedAt, 0) > 0
      and status.departureComplete ~= true and type(status.at) == "number" and t - status.at < 60
  local s = resuming and status or {}
  J = {
    id = request.id,
    dispatched = resuming and s.dispatched == true,
    failedPhase = resuming and isText(s.failedPhase) and s.failedPhase or nil,
    startedAt = resuming and num(s.startedAt, t) or t,
    attemptedAt = resuming and num(s.attemptedAt, 0) or 0,
    switchStartedAt = 0,
    departureClearedAt = 0,
    departureComplete = resuming and s.departureComplete == true,
    helperGeneration = 1,
    departureGeneration = 0,
    needsDepartureReload = false,
    resourceRetryCount = resuming and num(s.resourceRetryCount, 0) or 0,
    resourceStartedAt = resuming and num(s.resourceStartedAt, 0) or 0,
    loadingMessage = "",
    loadingChangedAt = t,
    terminalFailure = resuming and isText(s.terminalFailure) and s.terminalFailure or nil,
    securityPromptSeen = resuming and s.securityPromptSeen == true,
    dispatchAuthGeneration = resuming and num(s.dispatchAuthGeneration, 0) or 0,
    authRecoveryCount = resuming and num(s.authRecoveryCount, 0) or 0,
    dispatchGeneration = resuming and num(s.dispatchGeneration, 0) or 0,
    retryCount = resuming and num(s.retryCount, 0) or 0,
    gameUsername = resuming and isText(s.gameUsername) and s.gameUsername or nil,
    authStartedAt = 0,
    authSent = false,
    authenticatedByHelper = resuming and s.authenticatedByHelper == true,
  }
  if resuming then
    J.switchStartedAt = num(s.switchStartedAt, 0)
    J.helperGeneration = num(s.helperGeneration, 0) + 1
    J.departureGeneration = num(s.departureGeneration, 0)
    J.needsDepartureReload = s.needsDepartureReload == true
  elseif inherited then
    J.switchStartedAt = status.switchStartedAt
    J.helperGeneration = num(status.helperGeneration, 1) + (idInHand ~= nil and 0 or 1)
    J.departureGeneration = num(status.departureGeneration, 0)
    J.needsDepartureReload = status.needsDepartureReload == true
  end
  mem = {
    phaseSeconds = {}, timingPhase = nil, phaseBegan = t, lastReport = nil,
    refresh = { sent = false, succeeded = false, failed = false, sentAt = 0, hint = "" },
    loginCheckDone = false, lastLauncherAttempt = nil, cancelSent = false,
  }
  if resuming and type(s.timings) == "table" then
    for _, entry in pairs(s.timings) do
      if type(entry) == "table" and isText(entry.phase) and STAGES[entry.phase]
          and type(entry.elapsedMs) == "number" and entry.elapsedMs >= 0 and entry.elapsedMs < 86400000 then
        mem.phaseSeconds[entry.phase] = entry.elapsedMs / 1000
      end
    end
  end
  idInHand = request.id
end

-- Loading observer ------------------------------------------------------------------------

local function loginHint(reason)
  local r = isText(reason) and lower(reason) or ""
  if r:find("invalid", 1, true) and (r:find("key", 1, true) or r:find("token", 1, true) or r:find("authentication", 1, true)) then
    return "（授权无效或已过期）"
  end
  if r:find("timeout", 1, true) or r:find("could not connect", 1, true) or r:find("service unavailable", 1, true) then
    return "（官方认证服务连接失败）"
  end
  if r:find("banned", 1, true) or r:find("account disabled", 1, true) then return "（BeamMP 账号受到限制）" end
  return ""
end

local function onTrigger(event, first)
  if not J then return end
  if event == "onBeamMPDownloadSecurityPrompt" then J.securityPromptSeen = true end
  if mem.refresh.sent then
    if event == "onBeamMPAuthReceived" and type(first) == "table" and first.success == true then
      mem.refresh.succeeded = true
    elseif event == "onBeamMPLoginError" then
      mem.refresh.failed = true
      mem.refresh.hint = loginHint(type(first) == "table" and first.message or first)
    end
  end
end

-- At most `limit` bytes, never ending inside a UTF-8 sequence (the status file must stay valid).
local function cutAtCharacter(text, limit)
  if #text <= limit then return text end
  local n = limit
  while n > 0 do
    local b = text:byte(n + 1)
    if b < 0x80 or b >= 0xC0 then break end
    n = n - 1
  end
  return text:sub(1, n)
end

local function onLoading(text)
  if not J or not isText(text) or text:sub(1, 1) ~= "l" then return end
  local message = validUtf8(text:sub(2)):gsub("%c", " ")
  message = cutAtCharacter(message, 240)
  if message ~= J.loadingMessage then
    J.loadingMessage = message
    J.loadingChangedAt = now()
  end
end

local function installHooks()
  if type(guihooks) == "table" and type(guihooks.trigger) == "function"
      and (hooks.guiTable ~= guihooks or guihooks.trigger ~= hooks.guiWrapper) then
    local original = guihooks.trigger
    local wrapper
    wrapper = function(...)
      pcall(onTrigger, ...)
      return original(...)
    end
    hooks.guiTable, hooks.guiOriginal, hooks.guiWrapper = guihooks, original, wrapper
    guihooks.trigger = wrapper
  end
  if type(UI) == "table" and type(UI.updateLoading) == "function"
      and (hooks.uiTable ~= UI or UI.updateLoading ~= hooks.uiWrapper) then
    local original = UI.updateLoading
    local wrapper = function(...)
      pcall(onLoading, ...)
      return original(...)
    end
    hooks.uiTable, hooks.uiOriginal, hooks.uiWrapper = UI, original, wrapper
    UI.updateLoading = wrapper
  end
end

-- Departures ------------------------------------------------------------------------------

local function departureNeedsReload()
  if type(MPModManager) ~= "table" then return false end
  local ok, list = safe(MPModManager.getModList)
  if not ok or type(list) ~= "table" then return false end
  for name, mod in pairs(list) do
    if type(mod) == "table" and mod.dirname == "/mods/multiplayer/" and name ~= "multiplayerbeammp" then return true end
  end
  return false
end

local function startDeparture()
  J.switchStartedAt = now()
  J.departureComplete = false
  J.departureClearedAt = 0
  J.departureGeneration = J.helperGeneration
  J.needsDepartureReload = departureNeedsReload()
end

-- Authorization ---------------------------------------------------------------------------

local ENDPOINT_PATTERN = "^http://127%.0%.0%.1:%d+/%x+$"

-- One GET of the loopback channel: the key, or the sentence and state to report.
local function fetchKey(endpoint)
  local okHttp, http = pcall(require, "socket.http")
  local okLtn, ltn12 = pcall(require, "ltn12")
  if not okHttp or not okLtn or type(http) ~= "table" or type(ltn12) ~= "table" then
    return nil, "error", T.noChannelSupport
  end
  local chunks, total, tooLarge = {}, 0, false
  local sink = function(chunk)
    if chunk then
      total = total + #chunk
      if total > 4096 then
        tooLarge = true
        return nil, "answer too large"
      end
      chunks[#chunks + 1] = chunk
    end
    return 1
  end
  local oldTimeout = http.TIMEOUT
  http.TIMEOUT = 1.5
  local ok, result, code = pcall(http.request, { url = endpoint, method = "GET", sink = sink, redirect = false })
  http.TIMEOUT = oldTimeout
  if not ok or result == nil or tooLarge or code ~= 200 then
    chunks = nil
    if ok and result ~= nil and code == 503 and not tooLarge then return nil, "needs_login", T.notSynced end
    return nil, "needs_login", T.channelEnded
  end
  local body = table.concat(chunks)
  chunks = nil
  local okDecode, decoded = safe(jsonDecode, body)
  body = nil
  if not okDecode or type(decoded) ~= "table" or not isText(decoded.pk) or #decoded.pk > 2048 then
    return nil, "error", T.badAnswer
  end
  return decoded.pk
end

-- The authorization's hand-over: fetch the saved key over the loopback channel and log the game in with it.
local function handOverKey(request)
  local net = mp()
  local endpoint = request.authEndpoint
  if not isText(endpoint) or not endpoint:match(ENDPOINT_PATTERN) then
    report(request, "needs_login", T.noSavedLogin)
    return
  end
  report(request, "authenticating", T.syncing)
  local key, state, sentence = fetchKey(endpoint)
  if not key then
    report(request, state, sentence)
    return
  end
  local okGet, debugOn = safe(settings and settings.getValue, "showDebugOutput")
  debugOn = okGet and debugOn == true
  if debugOn then
    local okSet = safe(settings.setValue, "showDebugOutput", false)
    local okAgain, still = safe(settings.getValue, "showDebugOutput")
    if not okSet or not okAgain or still == true then
      key = nil
      report(request, "error", T.debugOutput)
      return
    end
  end
  mem.refresh = { sent = true, succeeded = false, failed = false, sentAt = now(), hint = "" }
  J.authSent = true
  local called = safe(net.login, { pk = key })
  key = nil
  if debugOn then safe(settings.setValue, "showDebugOutput", true) end
  if called then
    report(request, "authenticating", T.savedLogin)
  else
    report(request, "needs_login", T.loginCallFailed)
  end
end

-- True only when the game is logged in with the right identity.
local function authorize(request)
  local net = mp()
  local refresh = mem.refresh
  if refresh.sent and not refresh.succeeded then
    if refresh.failed or now() - refresh.sentAt > 35 then
      report(request, "needs_login", T.refreshFailedA .. refresh.hint .. T.refreshFailedB)
    else
      report(request, "authenticating", T.reverifying)
    end
    return false
  end
  local okLogged, logged = safe(net.isLoggedIn)
  if okLogged and logged then
    if J.authSent then J.authenticatedByHelper = true end
    local expected = isText(request.expectedUsername) and request.expectedUsername ~= "" and request.expectedUsername
        or J.gameUsername
    local okAuth, auth = safe(net.getAuthResult)
    local gameName = okAuth and type(auth) == "table" and isText(auth.username) and auth.username or nil
    if isText(expected) and expected ~= "" then
      if not gameName then
        report(request, "needs_login", T.identityUnknown)
        return false
      end
      if lower(gameName) ~= lower(expected) then
        report(request, "needs_login", T.identityDiffers)
        return false
      end
    end
    if gameName then J.gameUsername = gameName end
    if refresh.sent and refresh.succeeded then
      J.dispatchAuthGeneration = J.helperGeneration
      refresh.sent = false
    end
    return true
  end
  local t = now()
  if J.authStartedAt == 0 then J.authStartedAt = t end
  if not mem.loginCheckDone and type(net.autoLogin) == "function" then
    mem.loginCheckDone = true
    pcall(net.autoLogin)
    report(request, "authenticating", T.checkingLogin)
    return false
  end
  if t - J.authStartedAt < 3 then
    report(request, "authenticating", T.checkingLogin)
    return false
  end
  if request.useCurrentLogin == true or request.gameLoginOnly == true then
    report(request, "needs_login", request.gameLoginOnly == true and T.gameLoginOnly or T.gameNotLoggedIn)
    return false
  end
  if J.authSent then
    if t - J.authStartedAt > 35 then
      report(request, "needs_login", T.loginUnfinished)
    else
      report(request, "authenticating", T.savedLogin)
    end
    return false
  end
  handOverKey(request)
  return false
end

-- Tick ------------------------------------------------------------------------------------

local function onTarget(request, net, server, inSession, going)
  local message = J.loadingMessage
  local map = isText(server.map) and server.map ~= "" and server.map or nil
  if J.dispatched and map and isFailureText(message) then
    if isAuthFailure(message) then return report(request, "needs_login", T.authInvalid) end
    return fail(request, T.mapUnfinished .. message)
  end
  if inSession and not going and map and map == missionName() then
    return report(request, "connected", T.connected)
  end
  if map then return report(request, "loading_map", T.loadingMap) end
  local t = now()
  if J.resourceStartedAt == 0 then J.resourceStartedAt = t end
  local failed = isFailureText(message)
  local invalidAuth = failed and isAuthFailure(message)
  local okMods, mods = false, nil
  if type(MPModManager) == "table" then okMods, mods = safe(MPModManager.getServerMods) end
  local emptyMods = okMods and type(mods) == "table" and next(mods) == nil
  local resetStall = not J.securityPromptSeen and message == "start" and t - J.loadingChangedAt >= 12
  local emptyStall = not J.securityPromptSeen and emptyMods and num(request.requiredModCount, 0) > 0
      and (message == "" or message == "start") and t - J.resourceStartedAt >= 15
  local stall = resetStall or emptyStall
  local recovery = invalidAuth and request.useCurrentLogin ~= true and request.gameLoginOnly ~= true
      and isText(request.authEndpoint) and J.authRecoveryCount < 1
  if (recovery or (stall and J.resourceRetryCount < 1)) and leaveVerified(net.leaveServer) then
    if recovery then J.authRecoveryCount = J.authRecoveryCount + 1 else J.resourceRetryCount = J.resourceRetryCount + 1 end
    J.dispatched, J.attemptedAt, J.resourceStartedAt, J.dispatchAuthGeneration = false, 0, 0, 0
    startDeparture()
    report(request, "switching", recovery and T.recoveryAuth or T.recoveryStall)
    if not safe(net.leaveServer, true) then fail(request, T.resetFailed) end
    return
  end
  if failed or (stall and J.resourceRetryCount >= 1) then
    if invalidAuth then return report(request, "needs_login", T.authInvalidFinal) end
    return fail(request, failed and (T.loadUnfinished .. message) or T.handshakeStuck)
  end
  if message ~= "" and message ~= "done" then return report(request, "resources", T.resourcesA .. message) end
  report(request, "resources", T.resourcesB)
end

local function switchingAway(request, net)
  if J.switchStartedAt == 0 then
    if not leaveVerified(net.leaveServer) then return report(request, "error", T.leaveUnverified) end
    startDeparture()
    J.dispatchAuthGeneration = 0
    -- On disk before leaving: leaving can reload the game's Lua.
    report(request, "switching", T.leaving)
    if not safe(net.leaveServer, true) then report(request, "error", T.leaveFailed) end
    return
  end
  if now() - J.switchStartedAt > 60 then return report(request, "error", T.oldServerStays) end
  report(request, "switching", T.waitingLeave)
end

-- True when the tick may go on.
local function departureWait(request, server)
  local t = now()
  if missionName() == "" and server == nil then
    if J.departureClearedAt == 0 then J.departureClearedAt = t end
    if J.needsDepartureReload and J.helperGeneration <= J.departureGeneration then
      if t - J.switchStartedAt > 60 then fail(request, T.reloadMissing) else report(request, "switching", T.waitingReload) end
      return false
    end
    local settle = J.needsDepartureReload and 1 or 2
    if t - J.departureClearedAt >= settle then
      J.departureComplete = true
      return true
    end
    report(request, "switching", T.leftWaiting)
    return false
  end
  J.departureClearedAt = 0
  if t - J.switchStartedAt > 60 then report(request, "error", T.oldMapStays) else report(request, "switching", T.unloadingMap) end
  return false
end

local function cancellation(request, net, server)
  if J.authSent and net then
    local ok, logged = safe(net.isLoggedIn)
    if ok and logged then J.authenticatedByHelper = true end
  end
  if not J.dispatched then return report(request, "cancelled", T.cancelNotSent) end
  local onTargetNow = server ~= nil and server.ip == request.host and tonumber(server.port) == request.port
  if not onTargetNow then return report(request, "cancelled", T.cancelStopped) end
  if mem.cancelSent then return report(request, "cancelled", T.cancelSent) end
  if not net or not leaveVerified(net.leaveServer) then return report(request, "cancelled", T.cancelUnverified) end
  mem.cancelSent = true
  startDeparture()
  local ok = safe(net.leaveServer, true)
  report(request, "cancelled", ok and T.cancelSent or T.cancelFailed)
end

local function tick()
  local request = readJson(REQUEST_PATH)
  if not request or not isText(request.id) or #request.id ~= 36 then return end
  lastRequest = request
  if request.id ~= idInHand then beginJoin(request) end
  if request.finished == true then return end
  local net = mp()
  if request.cancelled == true then return cancellation(request, net, currentServer()) end
  if J.terminalFailure then return report(request, "error", J.terminalFailure) end
  if type(request.expiresAt) ~= "number" or now() >= request.expiresAt then return report(request, "expired", T.expired) end
  if not isPublicIPv4(request.host) or not isPort(request.port) or not isText(request.name) then
    return report(request, "error", T.badTarget)
  end
  installHooks()
  if not net or type(net.connectToServer) ~= "function" or type(net.isLauncherConnected) ~= "function"
      or type(net.isLoggedIn) ~= "function" or type(net.isMPSession) ~= "function"
      or type(net.isGoingMPSession) ~= "function" then
    return report(request, "waiting", T.compatibleClient)
  end
  local okConn, connected = safe(net.isLauncherConnected)
  if not okConn or not connected then
    local t = now()
    if type(net.connectToLauncher) == "function" and (mem.lastLauncherAttempt == nil or t - mem.lastLauncherAttempt >= 3) then
      mem.lastLauncherAttempt = t
      safe(net.connectToLauncher, true)
    end
    return report(request, "waiting", T.launcher)
  end
  if not authorize(request) then return end
  if not connectVerified(net.connectToServer) then return report(request, "error", T.connectUnverified) end
  local server = currentServer()
  local okIn, inSession = safe(net.isMPSession)
  local okGoing, going = safe(net.isGoingMPSession)
  inSession = okIn and inSession == true
  going = okGoing and going == true
  if J.dispatched and not inSession and not going and isFailureText(J.loadingMessage) then
    if isAuthFailure(J.loadingMessage) then return report(request, "needs_login", T.authInvalid) end
    return fail(request, T.connectionBroke .. J.loadingMessage)
  end
  if inSession or going then
    if server and server.ip == request.host and tonumber(server.port) == request.port then
      return onTarget(request, net, server, inSession, going)
    end
    return switchingAway(request, net)
  end
  if J.switchStartedAt > 0 and not J.departureComplete then
    if not departureWait(request, server) then return end
  end
  if J.dispatched then
    local t = now()
    if J.switchStartedAt > 0 and J.departureComplete and J.helperGeneration > J.dispatchGeneration and server == nil
        and missionName() == "" and t - J.attemptedAt >= 3 and J.retryCount < 2 then
      J.dispatched = false
      J.retryCount = J.retryCount + 1
    elseif t - J.attemptedAt > 300 then
      return report(request, "error", T.notConfirmed)
    else
      return report(request, "joining", T.sent)
    end
  end
  if request.useCurrentLogin ~= true and request.gameLoginOnly ~= true and isText(request.authEndpoint)
      and J.dispatchAuthGeneration ~= J.helperGeneration then
    return handOverKey(request)
  end
  local t = now()
  J.dispatched, J.attemptedAt, J.dispatchGeneration, J.resourceStartedAt = true, t, J.helperGeneration, 0
  J.loadingMessage, J.loadingChangedAt, J.securityPromptSeen = "", t, false
  report(request, "joining", T.connecting)
  if not safe(net.connectToServer, request.host, request.port, request.name, false) then
    report(request, "error", T.connectFailed)
  end
end

-- Directory heartbeat ---------------------------------------------------------------------

local function heartbeat()
  local t = now()
  if lastHeartbeatAttempt and t - lastHeartbeatAttempt < 10 then return end
  lastHeartbeatAttempt = t
  local identity = readJson(IDENTITY_PATH)
  if not identity or identity.schema ~= 1 or not isText(identity.id) or #identity.id ~= 32
      or not identity.id:match("^%x+$") then
    return
  end
  safe(jsonWriteFile, HEARTBEAT_PATH, { schema = 1, id = identity.id, at = t, startedAt = loadedAt }, true)
end

-- Entry points ----------------------------------------------------------------------------

local function requestActive()
  return lastRequest ~= nil and lastRequest.finished ~= true and lastRequest.cancelled ~= true
end

function M.onUpdate(dt)
  accumulator = accumulator + (type(dt) == "number" and dt or 0)
  if accumulator < (requestActive() and 0.25 or 0.5) then return end
  accumulator = 0
  pcall(heartbeat)
  local ok = pcall(tick)
  if not ok and requestActive() and J then
    pcall(fail, lastRequest, T.checkUnfinished)
  end
end

function M.onExtensionLoaded()
  if type(setExtensionUnloadMode) == "function" then pcall(setExtensionUnloadMode, "qelDownloadJoin", "manual") end
end

function M.onExtensionUnloaded()
  if hooks.guiTable and hooks.guiTable.trigger == hooks.guiWrapper then hooks.guiTable.trigger = hooks.guiOriginal end
  if hooks.uiTable and hooks.uiTable.updateLoading == hooks.uiWrapper then hooks.uiTable.updateLoading = hooks.uiOriginal end
  hooks = {}
end

return M
