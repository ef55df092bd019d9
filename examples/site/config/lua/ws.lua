-- WebSocket echo, served at /lua/ws once the host has upgraded the
-- connection. Text messages come back as one text frame holding the whole
-- message. Binary messages come back as binary messages too: the script
-- entries have no binary send, so the bytes go through a temporary file
-- and ws_f (which sends them in frames of up to 1024 bytes). Pings are
-- answered inside ws_header; a close frame (answered there with 1000) ends
-- the loop. Text is handled as the entries handle it: up to the first zero
-- byte of each piece.
local std = modules.std()
local client = REQUEST.id

if not REQUEST.query.__web_socket__ then
  std._text(client)
  std._t(client, "WebSocket echo: open this address with ws:// (the page /ws.html does).")
  return
end

local message_limit = 1024 * 1024

-- The rest of one frame's payload as a string, or nil when the connection
-- failed. ws_read returns at most 1024 bytes per call and leaves the table
-- as it is, so the script lowers plen itself between calls.
local function read_frame(h)
  local parts = {}
  while h.plen > 0 do
    local n = math.min(h.plen, 1024)
    local piece = std.ws_read(client, h)
    if piece == nil then return nil end
    if type(piece) == "table" then -- byte values under 0 .. n-1
      piece = string.char(table.unpack(piece, 0, n - 1))
    end
    parts[#parts + 1] = piece
    h.plen = h.plen - n
  end
  return table.concat(parts)
end

local function echo_binary(data)
  local name = os.tmpname()
  local file = io.open(name, "wb")
  if file then
    file:write(data)
    file:close()
    std.ws_f(client, name)
  else
    std.ws_close(client, 1011)
  end
  os.remove(name)
end

local kind, parts, size = nil, {}, 0 -- the message being gathered
while true do
  local h = std.ws_header(client)
  if h == nil then break end -- peer gone, or refused (a close frame went out)
  local op = h.opcode
  if op == 8 then break end
  if op == 9 then
    -- ping: its pong has gone out and its payload is consumed
  elseif op == 10 then
    if read_frame(h) == nil then break end -- unsolicited pong: ignored
  elseif op <= 2 and (op ~= 0) == (kind == nil) then
    if op ~= 0 then kind, parts, size = op, {}, 0 end
    size = size + h.plen
    if size > message_limit then std.ws_close(client, 1009) break end
    local data = read_frame(h)
    if data == nil then break end
    parts[#parts + 1] = data
    if h.fin == 1 then
      local message = table.concat(parts)
      if kind == 1 then std.ws_t(client, message) else echo_binary(message) end
      kind, parts, size = nil, {}, 0
    end
  else
    std.ws_close(client, 1002) -- unknown opcode, or fragments out of order
    break
  end
end
