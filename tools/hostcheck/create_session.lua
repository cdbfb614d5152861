-- ardour7-lua create_session.lua: a session with one audio track (no regions: the plug-in's
-- input is silence) and the plug-in on it. Environment: HC_SESSION (folder), HC_NAME,
-- HC_FORMAT (lv2|vst3, or none: no plug-in, to tell Ardour's faults from ours), HC_BLOCK (frames per cycle).
local dir, name, format = os.getenv("HC_SESSION"), os.getenv("HC_NAME"), os.getenv("HC_FORMAT")
local block = tonumber(os.getenv("HC_BLOCK") or "1024")

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_buffer_size(block)
assert(create_session(dir, name, 48000), "cannot create the session")

local ids = { lv2 = { "https://kestrelforge.com/plugins/vocalith", ARDOUR.PluginType.LV2 },
              vst3 = { "ABCDEF019182FAEB4B66726756636C74", ARDOUR.PluginType.VST3 } }
local track = Session:new_audio_track(1, 2, nil, 1, "voice", ARDOUR.PresentationInfo.max_order,
                                      ARDOUR.TrackMode.Normal, true):front()
if format ~= "none" then
  local plugin = ARDOUR.LuaAPI.new_plugin(Session, ids[format][1], ids[format][2], "")
  assert(not plugin:isnil(), "the plug-in was not found (see README.md: scan)")
  assert(track:add_processor_by_index(plugin, 0, nil, true) == 0, "cannot add the plug-in")
end
Session:save_state("", false, false, false, false, false)
print(string.format("created %s block %d", format, Session:get_block_size()))
