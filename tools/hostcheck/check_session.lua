-- ardour7-lua check_session.lua: loads a session made by create_session.lua whose plug-in state
-- holds a take, then (1) exports the master bus (offline), (2) plays it in real time and records
-- the track's output on a second track, (3) saves, (4) changes the plug-in's Pitch Offset and
-- saves again. Prints one "HC key value" line per figure. With dirty_probe.so preloaded, "HC dirty_*"
-- lines give the session's dirty flag at each step and $HC_DIRTY_LOG who set it.
-- (5) exports again, (6) loads the plug-in preset HC_PRESET (an edited state) and saves.
-- Environment: HC_SESSION, HC_NAME, HC_BLOCK, HC_EXPORT (folder), HC_SECONDS (length to play),
-- HC_PITCH (the Pitch Offset to set, semitones), HC_SETTLE (seconds to wait for the plug-in),
-- HC_BOUNCE (0: no real-time bounce), HC_PRESET, HC_DIRTY_LOG.
-- A session without a plug-in (create_session.lua's "none") goes through the same exports, bounce and saves.
local dir, name = os.getenv("HC_SESSION"), os.getenv("HC_NAME")
local block = tonumber(os.getenv("HC_BLOCK") or "1024")
local seconds = tonumber(os.getenv("HC_SECONDS") or "12")
local exportDir = os.getenv("HC_EXPORT")
local pitch = tonumber(os.getenv("HC_PITCH") or "2")
local settle = tonumber(os.getenv("HC_SETTLE") or "3")
local log = os.getenv("HC_DIRTY_LOG")
local bounceWanted = os.getenv("HC_BOUNCE") ~= "0"
local presetLabel = os.getenv("HC_PRESET")
if presetLabel == "" then presetLabel = nil end

local function now() return ARDOUR.LuaAPI.monotonic_time() / 1e6 end
local function sleep(s) ARDOUR.LuaAPI.usleep(math.floor(s * 1e6)) end
local function mark(text)
  if log then local f = io.open(log, "a"); f:write(string.format("mark %s %.6f\n", text, now())); f:close() end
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
-- The Pitch Offset control: a plug-in parameter (VST3) or, for JUCE's LV2 plug-ins, whose
-- parameters are patch properties and not control ports, a property control. Ardour's Lua names
-- no property automation type: it follows PluginAutomation in Ardour's enum.
local function pitchControl()
  if proc:isnil() then return nil end
  local auto = proc:to_automatable()
  local plugin = proc:to_insert():plugin(0)
  for i = 0, plugin:parameter_count() - 1 do
    local port = plugin:nth_parameter(i, true)
    if plugin:parameter_is_input(port) and plugin:parameter_label(port) == "Pitch Offset" then
      return auto:automation_control(Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, port), false)
    end
  end
  for id = 0, 4096 do
    local c = auto:automation_control(Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation + 1, 0, id), false)
    if not c:isnil() and c:name():find("pitchOffset") then return c end
  end
  return nil
end
local pitchCtl = pitchControl()
local rate = Session:nominal_sample_rate()
local function latencies(label)
  if proc:isnil() then return end
  print(string.format("HC latency_%s plugin %d track %d", label, proc:signal_latency(), track:signal_latency()))
end
latencies("after_load")

-- (1) Offline export of the master bus.
local function exportAs(label)
  local export = Session:simple_export()
  export:set_name(label)
  export:set_folder(exportDir)
  export:set_range(0, math.floor(seconds * rate))
  assert(export:set_preset("75969a1c-3133-4694-864b-a1fa50e43348"), "no WAV export preset")
  t0 = now()
  print("HC export_ok_" .. label, export:run_export())
  print(string.format("HC export_seconds_%s %.3f", label, now() - t0))
end
exportAs("offline")
mark("exported")

-- (2) Real-time playback recorded on a second track fed by the plug-in track's output.
if bounceWanted then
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
latencies("after_bounce")
print(string.format("HC bounce_wall_seconds %.3f for %.3f", now() - t0, seconds))
Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
sleep(1)
Session:disable_record(false, false)
bounce:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
for region in bounce:playlist():region_list():iter() do
  print("HC bounce_region_position " .. region:position():samples())
  print("HC bounce_source " .. region:source(0):to_filesource():path())
end
-- Later exports hear the plug-in's track alone.
bounce:mute_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
mark("bounced")
end

-- (3) Save: the plug-in's state is read here; the session is clean after it.
local function timedSave(label)
  t0 = now()
  Session:save_state("", false, false, false, false, false)
  print(string.format("HC save_%s_seconds %.3f", label, now() - t0))
  mark("saved_" .. label)
  dirty("after_save_" .. label)
end
timedSave("first")

-- A change made by `action`: how long the call blocks, and whether the session is dirty right
-- after it and once the plug-in had `settle` seconds to take it.
local function change(label, action)
  mark(label)
  t0 = now()
  local result = action()
  print(string.format("HC %s_call_seconds %.6f result %s", label, now() - t0, tostring(result)))
  dirty("right_after_" .. label)
  sleep(settle)
  mark(label .. "_settled")
  dirty("after_" .. label)
end

-- (4) A parameter change: how long the call blocks, and whether the session is dirty after it.
if pitchCtl then
  local d = pitchCtl:desc()
  -- Both formats map the parameter's -24..24 semitones linearly onto the control's range.
  local value = d.lower + (pitch + 24) / 48 * (d.upper - d.lower)
  print(string.format("HC pitch_control %s range %g..%g before %g set %g", pitchCtl:name(), d.lower, d.upper,
                      pitchCtl:get_value(), value))
  change("param", function() pitchCtl:set_value(value, PBD.GroupControlDisposition.NoGroup) end)
  print("HC pitch_after " .. pitchCtl:get_value())
  timedSave("after_param")
  -- (5) What the edit sounds like.
  exportAs("after_param")
else
  print("HC pitch_control none")
  if proc:isnil() then
    timedSave("after_param")
    exportAs("after_param")
  end
end

-- (6) A state change through a preset: how long the host's call blocks while the plug-in takes
-- the state, whether the session is dirty after it, and the save after it.
if presetLabel then
  local plugin = proc:to_insert():plugin(0)
  local preset = plugin:preset_by_label(presetLabel)
  if preset and preset.valid then
    timedSave("before_preset")
    change("preset", function() return plugin:load_preset(preset) end)
    timedSave("after_preset")
  else
    print("HC preset_found none")
  end
end
