-- One answer of a stand-in loopback channel, for the helper's scenarios:
--   luajit loopback_answer.lua STATUS BODY_FILE REQUEST_LOG
-- Prints its port, takes one connection, logs the request head, answers and ends.
local socket = require("socket")
local status, body_file, log_file = arg[1], arg[2], arg[3]
local f = assert(io.open(body_file, "rb"))
local body = f:read("*a")
f:close()
local server = assert(socket.bind("127.0.0.1", 0))
local _, port = server:getsockname()
io.stdout:write(port, "\n")
io.stdout:flush()
server:settimeout(20)
local client = server:accept()
if client then
  client:settimeout(5)
  local head = {}
  while true do
    local line = client:receive("*l")
    if not line or line == "" then break end
    head[#head + 1] = line
  end
  local log = assert(io.open(log_file, "wb"))
  log:write(table.concat(head, "\n"))
  log:close()
  local reason = ({ ["200"] = "OK", ["503"] = "Service Unavailable", ["403"] = "Forbidden" })[status] or "X"
  client:send("HTTP/1.1 " .. status .. " " .. reason .. "\r\nContent-Length: " .. #body .. "\r\nConnection: close\r\n\r\n" .. body)
  client:close()
end
server:close()
