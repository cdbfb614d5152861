-- ardour7-lua check_session.lua: loads a session made by create_session.lua whose plug-in state
-- holds a take, then (1) exports the master bus (offline), (2) plays it in real time and records
-- the track's output on a second track, (3) saves, (4) changes the plug-in's Pitch Offset and
-- saves again. Prints one "HC key value" line per figure. With dirty_probe.so preloaded, "HC dirty_*"
-- lines give the session's dirty flag at each step and $HC_DIRTY_LOG who set it.
-- Environment: HC_SESSION, HC_NAME, HC_BLOCK, HC_EXPORT (folder), HC_SECONDS (length to play),
-- HC_PITCH (the Pitch Offset to set, semitones), HC_SETTLE (seconds to wait for the plug-in),
-- HC_DIRTY_LOG.
local dir, name = os.getenv("HC_SESSION"), os.getenv("HC_NAME")
local block = tonumber(os.getenv("HC_BLOCK") or "1024")
local seconds = tonumber(os.getenv("HC_SECONDS") or "12")
local exportDir = os.getenv("HC_EXPORT")
local pitch = tonumber(os.getenv("HC_PITCH") or "2")
local settle = tonumber(os.getenv("HC_SETTLE") or "3")
local log = os.getenv("HC_DIRTY_LOG")

local function now() return ARDOUR.LuaAPI.monotonic_time() / 1e6 end
local function sleep(s) ARDOUR.LuaAPI.usleep(math.floor(s * 1e6)) end
local function mark(text)
  if log then local f = io.open(log, "a"); f:write("mark " .. text .. "\n"); f:close() end
end
-- The dirty flag as dirty_probe.so logs it on this query; "?" without the probe.
local function dirty(label)
  Session:route_by_name("hc-dirty?")
  local flag = "?"
  if log then
    local f = io.open(log, "r")
    if f then
      for line in f:lines() do flag = line:match("^query [%d.]+ dirty=(%d)") or flag end
      f:close()
    end
  end
  print("HC dirty_" .. label .. " " .. flag)
end

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_buffer_size(block)
mark("load")
local t0 = now()
assert(load_session(dir, name), "cannot load the session")
print(string.format("HC load_seconds %.3f", now() - t0))
print("HC block " .. Session:get_block_size())
sleep(settle) -- the plug-in installs its restored project on its own message thread
mark("loaded")
dirty("after_load")

local track = Session:route_by_name("voice"):to_track()
local proc = track:nth_plugin(0)
local plugin = proc:to_insert():plugin(0)
local pitchIndex = -1
for i = 0, plugin:parameter_count() - 1 do
  local ctl = plugin:nth_parameter(i, true)
  if plugin:parameter_is_input(ctl) and plugin:parameter_label(ctl) == "Pitch Offset" then pitchIndex = i end
end
local rate = Session:nominal_sample_rate()

-- (1) Offline export of the master bus.
local export = Session:simple_export()
export:set_name("offline")
export:set_folder(exportDir)
export:set_range(0, math.floor(seconds * rate))
assert(export:set_preset("75969a1c-3133-4694-864b-a1fa50e43348"), "no WAV export preset")
t0 = now()
print("HC export_ok", export:run_export())
print(string.format("HC export_seconds %.3f", now() - t0))
mark("exported")

-- (2) Real-time playback recorded on a second track fed by the plug-in track's output.
local bounce = Session:new_audio_track(2, 2, nil, 1, "bounce", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true):front()
bounce:input():disconnect_all(nil)
bounce:input():audio(0):connect(track:output():audio(0):name())
bounce:input():audio(1):connect(track:output():audio(1):name())
bounce:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
Session:request_locate(0, false, ARDOUR.LocateTransportDisposition.MustStop, ARDOUR.TransportRequestSource.TRS_UI)
sleep(1)
Session:maybe_enable_record(false)
t0 = now()
Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
-- Until the transport passed the end (a slow plug-in build can keep the dummy backend behind the clock).
local deadline = now() + 10 * seconds + 30
while Session:transport_sample() < seconds * rate and now() < deadline do sleep(0.05) end
print(string.format("HC bounce_wall_seconds %.3f for %.3f", now() - t0, seconds))
Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
sleep(1)
Session:disable_record(false, false)
bounce:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
for region in bounce:playlist():region_list():iter() do
  print("HC bounce_region_position " .. region:position():samples())
  print("HC bounce_source " .. region:source(0):to_filesource():path())
end
mark("bounced")

-- (3) Save: the plug-in's state is read here; the session is clean after it.
t0 = now()
Session:save_state("", false, false, false, false, false)
print(string.format("HC save_seconds %.3f", now() - t0))
mark("saved")
dirty("after_save")

-- (4) A parameter change: how long the call blocks, and whether the session is dirty after it.
print("HC pitch_index " .. pitchIndex)
if pitchIndex >= 0 then
  mark("param")
  t0 = now()
  ARDOUR.LuaAPI.set_processor_param(proc, pitchIndex, pitch)
  print(string.format("HC param_call_seconds %.6f", now() - t0))
  dirty("right_after_param")
  sleep(settle)
  print("HC pitch_after " .. ARDOUR.LuaAPI.get_processor_param(proc, pitchIndex))
  mark("param_settled")
  dirty("after_param")
  t0 = now()
  Session:save_state("", false, false, false, false, false)
  print(string.format("HC save_after_param_seconds %.3f", now() - t0))
  mark("saved_again")
  dirty("after_second_save")
end
