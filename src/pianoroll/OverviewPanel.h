// The strip below the piano roll that shows the whole take: a waveform thumbnail with the notes as
// short lines in their tuning colours, a rectangle marking what the roll shows, and the playhead.
// It knows nothing of the roll: it pulls the roll's zoom, scroll and cursor through a provider and
// pushes scroll and zoom requests through two callbacks. Message thread only.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class Project;

class OverviewPanel : public juce::Component
{
public:
    struct ViewState
    {
        double duration = 0.0;
        double cursorTime = 0.0;
        double scrollX = 0.0;
        float pixelsPerSecond = 0.0f;
        int visibleWidth = 0;
    };

    enum class DragMode
    {
        None = 0,
        Move = 1,
        ResizeLeft = 2,
        ResizeRight = 3
    };

    struct Viewport
    {
        bool valid = false;
        double duration = 0.0;
        double startTime = 0.0;
        double endTime = 0.0;
        float left = 0.0f;
        float right = 0.0f;
        juce::Rectangle<float> bounds;
    };

    static constexpr int inset = 6;

    OverviewPanel() = default;
    ~OverviewPanel() override = default;

    std::function<ViewState()> getViewState;
    std::function<void(double)> onScrollRequested;
    std::function<void(float)> onZoomRequested;

    void setProject(Project* newProject);
    void setShowSegmentsDebug(bool show);
    void setDrawBorder(bool draw);
    void invalidateCache();
    bool hasCachedPicture() const { return cachedImage.isValid() && ! needsRedraw; }

    void repaintPlayhead(double oldTime, double newTime);
    juce::Rectangle<int> getPlayheadRepaintBounds(double time) const;
    juce::Rectangle<float> getContentBounds() const;
    double timeForX(float x, const juce::Rectangle<float>& content) const;
    Viewport computeViewport() const;
    DragMode getDragMode() const { return dragMode; }

    // The static picture (background, waveform, debug bands, notes), drawn into g.
    void paintStaticContent(juce::Graphics& g);

    void mouseMove(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    void updateCursor(DragMode mode);
    DragMode dragModeAt(const Viewport& viewport, float x, float y) const;
    bool isUsable(const ViewState& state) const;
    double takeDuration() const;
    void paintViewport(juce::Graphics& g);
    void paintPlayhead(juce::Graphics& g);

    Project* project = nullptr;
    juce::Image cachedImage;
    bool needsRedraw = true;
    bool drawBorder = true;
    bool showSegmentsDebug = false;
    DragMode dragMode = DragMode::None;
    float dragStartX = 0.0f;
    double dragStartViewStart = 0.0;
    double dragStartViewEnd = 0.0;
    double dragStartViewLength = 0.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(OverviewPanel)
};
