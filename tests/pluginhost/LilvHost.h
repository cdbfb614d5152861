/*
 * Builds the URID map, options and feature list first, since instantiation hands them to the
 * plug-in, then loads the bundle, connects the ports and activates. Ports are connected once to
 * member buffers, so later calls only change the contents of that memory. Messages queue up until
 * the next run(), which writes them as one atom sequence, runs the plug-in and then reads its
 * notify sequence and first output channel. Saving and restoring state share the same URID map and
 * the same control values the ports are connected to.
 */
#pragma once

// A small LV2 host over lilv for the built LV2 bundle: offers the features a JUCE LV2 plug-in
// needs (URID map, options with the block length, bounded blocks), connects every port and runs
// blocks of a steady input. It sends patch:Set and time:Position messages on the plug-in's control
// port, counts what the plug-in writes on its notify port, drives the lv2:enabled port as a host's
// bypass does, and saves and restores the plug-in's state through lilv's state text.

// The LV2 headers JUCE carries come first on this target's include path; they declare with
// parentheses GCC warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wparentheses"
#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>
#pragma GCC diagnostic pop

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plugin_host
{
// Hands out its own address and the addresses of its members to the plug-in and to lilv callbacks,
// so an instance must stay where it was constructed.
class LilvHost
{
public:
    static constexpr int maxBlock = 512;

    // Loads the bundle in `bundleFolder` and instantiates the plug-in `pluginUri` at `rate`;
    // isLoaded() tells whether that worked.
    LilvHost(const std::string& bundleFolder, const std::string& pluginUri, double rate) : sampleRate(rate)
    {
        mapFeature.handle = this;
        mapFeature.map = [](LV2_URID_Map_Handle handle, const char* uri) { return static_cast<LilvHost*>(handle)->map(uri); };
        unmapFeature.handle = this;
        unmapFeature.unmap = [](LV2_URID_Unmap_Handle handle, LV2_URID urid) {
            auto& uris = static_cast<LilvHost*>(handle)->uris;
            // Ids are one-based positions in uris: id 1 is uris[0], and 0, which LV2 reserves for
            // "no URID", gives null like any id not yet handed out.
            return urid >= 1 && urid <= uris.size() ? uris[urid - 1].c_str() : nullptr;
        };
        // The forge looks up its atom type ids through the map at once, so mapFeature must be
        // filled in before this.
        lv2_atom_forge_init(&forge, &mapFeature);

        maxBlockLength = maxBlock;
        sequenceSize = static_cast<int32_t>(eventBytes);
        // The entries point at members rather than holding values, so the lengths are set first.
        // The zeroed entry ends the array.
        options = { { LV2_OPTIONS_INSTANCE, 0, map(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t), map(LV2_ATOM__Int), &maxBlockLength },
                    { LV2_OPTIONS_INSTANCE, 0, map(LV2_BUF_SIZE__minBlockLength), sizeof(int32_t), map(LV2_ATOM__Int), &minBlockLength },
                    { LV2_OPTIONS_INSTANCE, 0, map(LV2_BUF_SIZE__sequenceSize), sizeof(int32_t), map(LV2_ATOM__Int), &sequenceSize },
                    { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr } };
        // Takes the address of the options array, so options must be complete by now and not
        // resized later. Bounded block length carries no data: its presence is the whole message.
        featureList = { { LV2_URID__map, &mapFeature },
                        { LV2_URID__unmap, &unmapFeature },
                        { LV2_OPTIONS__options, options.data() },
                        { LV2_BUF_SIZE__boundedBlockLength, nullptr } };
        // Pointers into featureList are collected only once it is complete, because growing it
        // would move its elements. LV2 expects a null pointer at the end of the array.
        for (auto& feature : featureList)
            features.push_back(&feature);
        features.push_back(nullptr);

        world = lilv_world_new();
        // A bundle URI has to end in a slash, as lilv resolves the bundle's files relative to it.
        auto* bundle = lilv_new_file_uri(world, nullptr, (bundleFolder + "/").c_str());
        lilv_world_load_bundle(world, bundle);
        lilv_node_free(bundle);
        auto* uri = lilv_new_uri(world, pluginUri.c_str());
        // The plug-in description belongs to the world and is never freed here; the URI node is
        // only needed for the lookup.
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
        if (plugin == nullptr)
            return;
        instance = lilv_plugin_instantiate(plugin, sampleRate, features.data());
        if (instance == nullptr)
            return;
        // Ports are connected before activation, and the first run() relies on that.
        connectPorts();
        lilv_instance_activate(instance);
    }

    ~LilvHost()
    {
        if (instance != nullptr)
        {
            // The instance goes before the world, which owns the plug-in description it was made
            // from. After a failed load only the world is left to free.
            lilv_instance_deactivate(instance);
            lilv_instance_free(instance);
        }
        lilv_world_free(world);
    }

    LilvHost(const LilvHost&) = delete;
    LilvHost& operator=(const LilvHost&) = delete;

    // False when the bundle has no plug-in with that URI or instantiation failed; run(),
    // saveState() and restoreState() need it to be true.
    bool isLoaded() const { return instance != nullptr; }

    // The host's bypass: the plug-in's lv2:enabled port (1 plays, 0 bypasses).
    void setEnabled(bool enabled) { controlValue("enabled") = enabled ? 1.0f : 0.0f; }

    // Messages sent with the next block only.
    void sendParameter(const std::string& id, float value) { pendingParameters.emplace_back(id, value); }
    // Several positions queued before one run() all go into that block at frame 0, in the order
    // they were sent.
    void sendPosition(long long frame, bool rolling) { pendingPositions.emplace_back(frame, rolling); }

    // Runs one block of `samples` frames of `input` on every channel; returns the first output
    // channel and counts the parameter messages the plug-in wrote back.
    const std::vector<float>& run(int samples, float input)
    {
        // Fills the full 512 frames whatever `samples` is; `samples` itself must not exceed
        // maxBlock, the size of the connected buffers.
        for (auto& channel : audioIn)
            std::fill(channel.begin(), channel.end(), input);
        writeControlSequence();
        auto* notify = reinterpret_cast<LV2_Atom_Sequence*>(notifyBuffer.data());
        // Tells the plug-in how much room it has for its events: 16384 bytes less the 8-byte atom
        // header, so 16376. It is set again for each block because the plug-in replaces this
        // header with that of the sequence it writes.
        notify->atom.type = 0;
        notify->atom.size = static_cast<uint32_t>(eventBytes - sizeof(LV2_Atom));
        lilv_instance_run(instance, static_cast<uint32_t>(samples));
        readNotifySequence(samples);
        return lastOutput;
    }

    // A running total since construction, not the count of the last block.
    int echoedParameterMessages() const { return echoes; }

    // The plug-in's state as a host stores it in a session, and a restore from that text.
    std::string saveState()
    {
        // Control port values are collected through portValue, while the plug-in adds its own
        // properties through its state interface, if it has one.
        auto* state = lilv_state_new_from_instance(plugin, instance, &mapFeature, nullptr, nullptr, nullptr, nullptr,
                                                   &LilvHost::portValue, this,
                                                   LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.data());
        if (state == nullptr)
            return {};
        char* text = lilv_state_to_string(world, &mapFeature, &unmapFeature, state, "urn:vocalith:test-state", nullptr);
        std::string result = text != nullptr ? text : "";
        // The text is allocated by lilv, so it is copied into the result and then released with
        // lilv's own free.
        lilv_free(text);
        lilv_state_free(state);
        return result;
    }
    bool restoreState(const std::string& text)
    {
        auto* state = lilv_state_new_from_string(world, &mapFeature, text.c_str());
        if (state == nullptr)
            return false;
        // Puts control port values back through setPortValue and passes the stored properties to
        // the plug-in. The returned true means that the text could be parsed into a state.
        lilv_state_restore(state, instance, &LilvHost::setPortValue, this, 0, features.data());
        lilv_state_free(state);
        return true;
    }

private:
    static constexpr size_t eventBytes = 16384;

    // Gives a URI the same id for the life of the host. A new one is appended and gets the new
    // count as its id, so the first URI mapped is 1 and the second 2; entries are never removed,
    // which keeps the unmap lookup valid.
    LV2_URID map(const char* uri)
    {
        const auto found = ids.find(uri);
        if (found != ids.end())
            return found->second;
        uris.emplace_back(uri);
        return ids[uri] = static_cast<LV2_URID>(uris.size());
    }

    // A symbol without a port creates a new entry that nothing is connected to, so setting it has
    // no effect on the plug-in.
    float& controlValue(const std::string& symbol) { return controls[symbol]; }

    void connectPorts()
    {
        auto* audioClass = lilv_new_uri(world, LV2_CORE__AudioPort);
        auto* atomClass = lilv_new_uri(world, LV2_ATOM__AtomPort);
        auto* inputClass = lilv_new_uri(world, LV2_CORE__InputPort);
        const auto ports = lilv_plugin_get_num_ports(plugin);
        int inputs = 0, outputs = 0;
        // A first pass only counts the audio ports, so the channel vectors get their final size
        // before the second pass hands out their data pointers. Resizing them later would leave
        // the plug-in with stale addresses.
        for (uint32_t i = 0; i < ports; ++i)
            if (lilv_port_is_a(plugin, lilv_plugin_get_port_by_index(plugin, i), audioClass))
                ++(lilv_port_is_a(plugin, lilv_plugin_get_port_by_index(plugin, i), inputClass) ? inputs : outputs);
        audioIn.assign(static_cast<size_t>(inputs), std::vector<float>(maxBlock, 0.0f));
        audioOut.assign(static_cast<size_t>(outputs), std::vector<float>(maxBlock, 0.0f));
        // 16384 bytes make 2048 elements of 8 bytes.
        controlBuffer.assign(eventBytes / sizeof(uint64_t), 0);
        notifyBuffer.assign(eventBytes / sizeof(uint64_t), 0);

        int in = 0, out = 0;
        for (uint32_t i = 0; i < ports; ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index(plugin, i);
            const bool isInput = lilv_port_is_a(plugin, port, inputClass);
            if (lilv_port_is_a(plugin, port, audioClass))
                lilv_instance_connect_port(instance, i, isInput ? audioIn[size_t(in++)].data() : audioOut[size_t(out++)].data());
            else if (lilv_port_is_a(plugin, port, atomClass))
                lilv_instance_connect_port(instance, i, isInput ? controlBuffer.data() : notifyBuffer.data());
            else
            {
                // Whatever is neither audio nor atom is treated as a control port holding one
                // float, starting at the default the plug-in declares, or 0 without one.
                const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
                LilvNode* fallback = nullptr;
                lilv_port_get_range(plugin, port, &fallback, nullptr, nullptr);
                controls[symbol] = fallback != nullptr ? lilv_node_as_float(fallback) : 0.0f;
                lilv_node_free(fallback);
                lilv_instance_connect_port(instance, i, &controls[symbol]);
            }
        }
        lilv_node_free(audioClass);
        lilv_node_free(atomClass);
        lilv_node_free(inputClass);
    }

    void writeControlSequence()
    {
        // Resets the forge to the start of the buffer, so each block's sequence overwrites the
        // last one. With nothing queued, the plug-in still gets a valid, empty sequence.
        lv2_atom_forge_set_buffer(&forge, reinterpret_cast<uint8_t*>(controlBuffer.data()), eventBytes);
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head(&forge, &sequence, 0);
        for (const auto& [frame, rolling] : pendingPositions)
        {
            lv2_atom_forge_frame_time(&forge, 0);
            LV2_Atom_Forge_Frame object;
            lv2_atom_forge_object(&forge, &object, 0, map(LV2_TIME__Position));
            lv2_atom_forge_key(&forge, map(LV2_TIME__frame));
            lv2_atom_forge_long(&forge, frame);
            lv2_atom_forge_key(&forge, map(LV2_TIME__speed));
            lv2_atom_forge_float(&forge, rolling ? 1.0f : 0.0f);
            // Closes the object before the next event; while a frame is open, everything written
            // also counts towards its size.
            lv2_atom_forge_pop(&forge, &object);
        }
        for (const auto& [id, value] : pendingParameters)
        {
            lv2_atom_forge_frame_time(&forge, 0);
            LV2_Atom_Forge_Frame object;
            lv2_atom_forge_object(&forge, &object, 0, map(LV2_PATCH__Set));
            lv2_atom_forge_key(&forge, map(LV2_PATCH__property));
            // The property is named by the plug-in's URI, a colon and the parameter id, so
            // "bypass" becomes the plug-in URI followed by ":bypass".
            lv2_atom_forge_urid(&forge, map((std::string(lilv_node_as_uri(lilv_plugin_get_uri(plugin))) + ":" + id).c_str()));
            lv2_atom_forge_key(&forge, map(LV2_PATCH__value));
            lv2_atom_forge_float(&forge, value);
            lv2_atom_forge_pop(&forge, &object);
        }
        lv2_atom_forge_pop(&forge, &sequence);
        // Emptied once written, so a message reaches the plug-in in one block and is not repeated.
        pendingPositions.clear();
        pendingParameters.clear();
    }

    void readNotifySequence(int samples)
    {
        const auto* notify = reinterpret_cast<const LV2_Atom_Sequence*>(notifyBuffer.data());
        for (auto* event = lv2_atom_sequence_begin(&notify->body); ! lv2_atom_sequence_is_end(&notify->body, notify->atom.size, event);
             event = lv2_atom_sequence_next(event))
        {
            // The object type can only be read from an object atom, hence the type check first.
            // Other events are skipped.
            if (lv2_atom_forge_is_object_type(&forge, event->body.type)
                && reinterpret_cast<const LV2_Atom_Object*>(&event->body)->body.otype == map(LV2_PATCH__Set))
                ++echoes;
        }
        // Needs at least one audio output. run() returns a reference to this copy, so its contents
        // last until the next run().
        lastOutput.assign(audioOut.front().begin(), audioOut.front().begin() + samples);
    }

    // Called by lilv while saving: returns the address of the live value with its size and type,
    // or null for a symbol that is not in controls.
    static const void* portValue(const char* symbol, void* user, uint32_t* size, uint32_t* type)
    {
        auto* host = static_cast<LilvHost*>(user);
        const auto found = host->controls.find(symbol);
        if (found == host->controls.end())
            return nullptr;
        *size = sizeof(float);
        *type = host->map(LV2_ATOM__Float);
        return &found->second;
    }
    // Called by lilv while restoring: writes into the slot the port is connected to, so the next
    // run() sees it. Unknown symbols and values that are not the size of a float are ignored.
    static void setPortValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t)
    {
        auto* host = static_cast<LilvHost*>(user);
        const auto found = host->controls.find(symbol);
        if (found != host->controls.end() && size == sizeof(float))
            std::memcpy(&found->second, value, sizeof(float));
    }

    double sampleRate;
    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> uris;
    LV2_URID_Map mapFeature {};
    LV2_URID_Unmap unmapFeature {};
    LV2_Atom_Forge forge {};
    int32_t maxBlockLength = maxBlock, minBlockLength = 1, sequenceSize = 0;
    std::vector<LV2_Options_Option> options;
    std::vector<LV2_Feature> featureList;
    std::vector<const LV2_Feature*> features;

    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;

    std::vector<std::vector<float>> audioIn, audioOut;
    std::vector<uint64_t> controlBuffer, notifyBuffer; // 64-bit aligned atom sequences
    std::map<std::string, float> controls;              // node-based: the connected addresses stay put
    std::vector<std::pair<std::string, float>> pendingParameters;
    std::vector<std::pair<long long, bool>> pendingPositions;
    std::vector<float> lastOutput;
    int echoes = 0;
};
} // namespace plugin_host
