-- wrk script of the load battery: spreads the requests over a mix of targets and
-- checks every answer's body, because a failed search still answers 200 (the error
-- page, or an empty results page on a failed statement).
--   wrk ... -s tests/load/check.lua http://127.0.0.1:8080 -- search|landing
-- Prints one line "RESULT key=value ..." at the end.

local mixes = {
  -- Every search here finds rows of the ranking fixture; rows carry ".example/" URLs,
  -- which neither failure page nor an empty results page holds.
  search = {
    marker = ".example/",
    targets = {
      {"/?q=boat"},
      {"/?q=boat&p=2"},
      {"/?q=harbour"},
      {"/json?q=boat&p=1"},
      {"/json?q=harbour+-closed"},
      {"/?q=%22harbour+map%22"},
      {"/?q=boat", "ws=0"},
      {"/json?q=captain%27s"},
    },
  },
  landing = {
    marker = "<title>Tarn search</title>",
    targets = {{"/"}},
  },
}

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  local mix = mixes[args[1] or "search"]
  if mix == nil then
    error("unknown mix " .. tostring(args[1]))
  end
  marker = mix.marker
  requests = {}
  for i, t in ipairs(mix.targets) do
    local headers = {}
    if t[2] then headers["Cookie"] = t[2] end
    requests[i] = wrk.format("GET", t[1], headers)
  end
  at = 0
  bad = 0
  checked = 0
  firstBad = ""
end

function request()
  at = at % #requests + 1
  return requests[at]
end

function response(status, headers, body)
  checked = checked + 1
  if status ~= 200 or body == nil or not string.find(body, marker, 1, true) then
    bad = bad + 1
    if firstBad == "" then firstBad = describe(status, body) end
  end
end

-- What a failed answer was: the error page's text, or the status and page title.
function describe(status, body)
  body = body or ""
  local err = string.match(body, "Something went wrong</h1>%s*<p>(.-)</p>")
  if err then return "error page: " .. err end
  local title = string.match(body, "<title>(.-)</title>") or string.sub(body, 1, 80)
  return "status " .. status .. ", " .. title
end

function done(summary, latency, requests)
  local badBodies, checkedAll, first = 0, 0, ""
  for _, t in ipairs(threads) do
    badBodies = badBodies + t:get("bad")
    checkedAll = checkedAll + t:get("checked")
    if first == "" then first = t:get("firstBad") end
  end
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d checked=%d bad_body=%d non2xx=%d connect=%d read=%d write=%d timeout=%d " ..
    "seconds=%.1f rate=%.0f p50_ms=%.1f p99_ms=%.1f max_ms=%.1f\n",
    summary.requests, checkedAll, badBodies, e.status, e.connect, e.read, e.write, e.timeout,
    summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
  if first ~= "" then
    io.write("first failed answer: " .. string.gsub(first, "%s+", " ") .. "\n")
  end
end
