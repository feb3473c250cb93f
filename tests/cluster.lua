-- SPDX-License-Identifier: ISC
-- wrk's script for cluster.bats: every response must be 200, text/html
-- and exactly the page, dated now in the zone of one of the backends,
-- which tells which one answered.  Arguments: the most responses a
-- thread takes, then OFFSET=NAME for each backend, OFFSET its zone's
-- minutes east of UTC.  done() prints one line of NAME=VALUE words.

local head = "<html><head><title>Fecha y Hora</title></head>\n<body>\n<p>Fecha y Hora actuales:"
local tail = "\n</p>\n</body></html>\n"
local date = "^%u%l%l %u%l%l [ %d]%d (%d%d):(%d%d):(%d%d) %d%d%d%d$"
local threads = {}

function setup(thread)
   table.insert(threads, thread)
end

function init(args)
   limit = tonumber(args[1])
   zones, counts, responses = {}, { wrong = 0 }, 0
   for i = 2, #args do
      local offset, name = args[i]:match("^(%d+)=(.+)$")
      zones[tonumber(offset) * 60] = name
      counts[name] = 0
   end
end

-- The backend whose page BODY is, or "wrong".
local function backend(status, headers, body)
   local type
   for name, value in pairs(headers) do
      if name:lower() == "content-type" then type = value end
   end
   if status ~= 200 or type ~= "text/html" or #body ~= #head + 24 + #tail
      or body:sub(1, #head) ~= head or body:sub(-#tail) ~= tail then
      return "wrong"
   end
   local h, m, s = body:sub(#head + 1, #head + 24):match(date)
   if not h then return "wrong" end
   -- The zone's offset, to the quarter hour; the clock, to 2 seconds.
   local ahead = (h * 3600 + m * 60 + s - os.time()) % 86400
   local offset = math.floor((ahead + 450) / 900) * 900 % 86400
   local off = (ahead - offset + 43200) % 86400 - 43200
   if math.abs(off) > 2 then return "wrong" end
   return zones[offset] or "wrong"
end

function response(status, headers, body)
   local name = backend(status, headers, body)
   counts[name] = counts[name] + 1
   responses = responses + 1
   if responses >= limit then wrk.thread:stop() end
end

function done(summary, latency, requests)
   local total = {}
   for _, thread in ipairs(threads) do
      for name, count in pairs(thread:get("counts")) do
         total[name] = (total[name] or 0) + count
      end
   end
   local e = summary.errors
   local line = string.format(
      "requests=%d seconds=%.2f errors=%d p50_ms=%.1f p99_ms=%.1f max_ms=%.1f",
      summary.requests, summary.duration / 1e6,
      e.connect + e.read + e.write + e.status + e.timeout,
      latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000)
   for name, count in pairs(total) do
      line = line .. string.format(" %s=%d", name, count)
   end
   print(line)
end
