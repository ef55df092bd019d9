-- Decodes a 300-byte JSON object and answers with two of its fields.
local std = modules.std()
local json = modules.JSON()
local user = json.decodeString([[{"id":12345,"name":"Ada Lovelace","email":"ada@example.org","active":true,"roles":["admin","editor"],"address":{"street":"12 Analytical Way","city":"London","zip":"NW1 6XE"},"score":98.5,"tags":["math","engines","poetry"],"created":"1843-07-01T12:00:00Z","notes":null,"limits":{"daily":100,"monthly":3000}}]])
std._json(REQUEST.id)
std._t(REQUEST.id, '{"name":"' .. user.name .. '","city":"' .. user.address.city .. '"}')
