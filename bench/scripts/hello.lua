-- The smallest answer: a text head and one line.
local std = modules.std()
std._text(REQUEST.id)
std._t(REQUEST.id, "Hello, world!")
