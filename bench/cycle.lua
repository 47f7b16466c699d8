-- wrk script: every connection cycles through the request paths of a file (one a
-- line), each thread starting at a different place, and the summary is printed as
-- one RESULT line (a JSON object) for bench/run.
--   wrk ... -s bench/cycle.lua URL -- PATHS_FILE
local counter = 0
local threads = {}

function setup(thread)
  thread:set("tid", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

local paths = {}
local i = 0

function init(args)
  for line in io.lines(args[1]) do
    if #line > 0 then paths[#paths + 1] = line end
  end
  i = ((tid or 0) * 7) % #paths
end

function request()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT {\"requests\": %d, \"seconds\": %.3f, \"errors\": %d, \"p50_us\": %d, \"p99_us\": %d, \"non2xx\": %d}\n",
    summary.requests, summary.duration / 1e6,
    e.connect + e.read + e.write + e.timeout + e.status,
    latency:percentile(50), latency:percentile(99), e.status))
end
