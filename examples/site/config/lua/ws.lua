-- WebSocket echo, served at /lua/ws once the host has upgraded the
-- connection. Every message of up to 16 MiB comes back whole, of its own
-- kind: in one frame (ws_t, ws_b) when it arrived in one piece, else as a
-- message of its own in fragments (ws_send), so that it is held in memory
-- once and never joined. A text that is not UTF-8 fails the connection
-- with 1007 as soon as the piece holding the first wrong byte has
-- arrived; a character split between frames or receives stays whole,
-- since the check carries its state from piece to piece. Pings and close
-- frames are answered inside ws_header; a close frame ends the loop.
local std = modules.std()
local client = REQUEST.id

if not REQUEST.query.__web_socket__ then
  std._text(client)
  std._t(client, "WebSocket echo: open this address with ws:// (the page /ws.html does).")
  return
end

local message_limit = 16 * 1024 * 1024
-- Pieces smaller than this are joined as they come, so that a message
-- sent a few bytes at a time is not held in a multitude of small strings.
local block = 64 * 1024

-- The message being gathered: its opcode (nil between messages), its
-- blocks, the small pieces not yet joined into one, its size and, for a
-- text, the UTF-8 check's state.
local kind, blocks, small, small_size, size, state

local function start(opcode)
  kind, blocks, small, small_size, size, state = opcode, {}, {}, 0, 0, 0
end

local function flush()
  if #small == 1 then
    blocks[#blocks + 1] = small[1]
  elseif #small > 1 then
    blocks[#blocks + 1] = table.concat(small)
  end
  small, small_size = {}, 0
end

local function keep(piece)
  small[#small + 1] = piece
  small_size = small_size + #piece
  if small_size >= block or #small >= 512 then flush() end
end

-- Reads the rest of the frame; false when the connection ended or the
-- text went wrong (then 1007 has gone out).
local function gather(h)
  while h.plen > 0 do
    local piece = std.ws_recv(client, h) -- lowers h.plen
    if piece == nil then return false end
    if kind == 1 then
      local ok
      ok, state = std.utf8_check(piece, state)
      if not ok then
        std.ws_close(client, 1007)
        return false
      end
    end
    keep(piece)
  end
  return true
end

local function send_back()
  flush()
  if #blocks <= 1 then
    local message = blocks[1] or ""
    if kind == 1 then std.ws_t(client, message) else std.ws_b(client, message) end
    return
  end
  for i, piece in ipairs(blocks) do
    if std.ws_send(client, i == 1 and kind or 0, piece, i == #blocks) == 0 then return end
  end
end

while true do
  local h = std.ws_header(client)
  if h == nil then break end -- peer gone, or refused (a close frame went out)
  local op = h.opcode
  if op == 8 then break end -- answered already
  if op == 9 then
    -- ping: its pong has gone out and its payload is consumed
  elseif op == 10 then
    while h.plen > 0 do -- unsolicited pong: its payload is dropped
      if std.ws_recv(client, h) == nil then return end
    end
  elseif op <= 2 and (op ~= 0) == (kind == nil) then
    if op ~= 0 then start(op) end
    size = size + h.plen
    if size > message_limit then
      std.ws_close(client, 1009)
      break
    end
    if not gather(h) then break end
    if h.fin == 1 then
      if kind == 1 and state ~= 0 then -- the text ends inside a character
        std.ws_close(client, 1007)
        break
      end
      send_back()
      start(nil)
    end
  else
    std.ws_close(client, 1002) -- unknown opcode, or fragments out of order
    break
  end
end
