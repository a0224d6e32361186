-- harbour guard patrol
local route = { "pier", "gate", "market" }
return route
