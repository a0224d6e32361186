-- winter festival: lanterns along the pier
local lanterns = 24
return { event = "winter", lanterns = lanterns }
