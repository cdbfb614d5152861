#pragma once

// The standalone program: start-up language, splash, the main window that owns the one editor
// view, and the order of start and stop.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class MainComponent;
class RepaintFallback;
class XEventQueueWatch;
class SplashWindow;

class VocalithApplication : public juce::JUCEApplication
{
public:
    VocalithApplication();
    ~VocalithApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void systemRequestedQuit() override;

    // Picks the interface language before any window exists: "config.json", then the older
    // "settings.xml" beside it, then English.
    static void applyStartupLanguage();

    class MainWindow : public juce::DocumentWindow
    {
    public:
        explicit MainWindow(const juce::String& name);
        ~MainWindow() override;

        void closeButtonPressed() override;
        // The window takes the keyboard when the system hands it back (at start, after every
        // dialog); the view below it holds the shortcuts, so it passes the keyboard on.
        void focusGained(FocusChangeType cause) override;

        MainComponent* getMainComponent() const;

        static constexpr int minimumWidth = 960;
        static constexpr int minimumHeight = 600;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainWindow)
    };

private:
    void createMainWindow();

    std::unique_ptr<RepaintFallback> repaintFallback;
    std::unique_ptr<XEventQueueWatch> xEventQueueWatch;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<SplashWindow> splashWindow;
};
