#include "standalone/StandaloneApplication.h"

#include "services/AppLogger.h"
#include "services/Localization.h"
#include "services/PlatformPaths.h"
#include "services/SettingsManager.h"
#include "services/WindowSizing.h"
#include "standalone/SplashWindow.h"
#include "style/UiResources.h"
#include "ui/MainComponent.h"
#include "ui/RepaintFallback.h"
#include "ui/XEventQueueWatch.h"

#if JUCE_WINDOWS
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
 #include <dwmapi.h>
#endif

namespace
{
const juce::Colour windowColour { 0xff1c1c1c };

#if JUCE_WINDOWS
// Dark caption and border on the native title bar. Systems that lack an attribute refuse it and
// keep their own look for it; the count of attributes taken goes to the log.
int applyDarkTitleBar(HWND window)
{
    if (window == nullptr)
        return 0;
    const std::pair<DWORD, DWORD> attributes[] = {
        { 20, 1 },          // DWMWA_USE_IMMERSIVE_DARK_MODE
        { 33, 2 },          // DWMWA_WINDOW_CORNER_PREFERENCE: round
        { 35, 0x00232323 }, // DWMWA_CAPTION_COLOR
        { 34, 0x00232323 }, // DWMWA_BORDER_COLOR
        { 36, 0x00F5EFEC }, // DWMWA_TEXT_COLOR
    };
    int taken = 0;
    for (const auto& [attribute, value] : attributes)
        taken += SUCCEEDED(DwmSetWindowAttribute(window, attribute, &value, sizeof(value))) ? 1 : 0;
    return taken;
}
#endif

void applyLanguageCode(const juce::String& code)
{
    if (code == "auto")
        Localization::detectSystemLanguage();
    else
        Localization::getInstance().setLanguage(code);
}
} // namespace

void VocalithApplication::applyStartupLanguage()
{
    // The settings store's readers: both files come from outside, and a damaged one is set aside.
    const auto parsed = SettingsManager::readConfigFile(PlatformPaths::getConfigFile("config.json"));
    if (parsed.isObject())
    {
        const auto language = parsed.getProperty("language", {}).toString();
        if (language.isNotEmpty())
        {
            applyLanguageCode(language);
            return;
        }
    }

    // Older versions kept their settings in an XML file in the same folder.
    if (const auto root = SettingsManager::readLegacySettingsFile(PlatformPaths::getConfigFile("settings.xml")))
    {
        applyLanguageCode(root->getStringAttribute("language", "en"));
        return;
    }

    Localization::getInstance().setLanguage("en");
}

//==============================================================================
VocalithApplication::VocalithApplication() = default;

VocalithApplication::~VocalithApplication()
{
    splashWindow.reset();
    mainWindow.reset();
    xEventQueueWatch.reset();
    repaintFallback.reset();
}

const juce::String VocalithApplication::getApplicationName()
{
    return "Vocalith";
}

const juce::String VocalithApplication::getApplicationVersion()
{
    return "0.1.0";
}

bool VocalithApplication::moreThanOneInstanceAllowed()
{
    return true;
}

void VocalithApplication::initialise(const juce::String&)
{
    // Fixes the log file's name for the whole session.
    (void) AppLogger::getSessionId();
    (void) AppLogger::getLogFile();

    AppLogger::log("========== APP STARTING ==========");
    AppLogger::log("Initializing fonts...");
    initializeUiResources();

    AppLogger::log("Loading localization...");
    applyStartupLanguage();
    AppLogger::log("Localization loaded, showing splash...");

    repaintFallback = std::make_unique<RepaintFallback>();
    if (repaintFallback->isActive())
        AppLogger::log("No vertical blank from the display: windows repaint on a timer");

    splashWindow = std::make_unique<SplashWindow>();
    // Once the display is open: keystrokes that arrive while the first window takes the keyboard
    // are not left waiting.
    xEventQueueWatch = std::make_unique<XEventQueueWatch>();

    // The main window is built on the first pass of the dispatch loop, with the splash on screen.
    juce::MessageManager::callAsync([this] { createMainWindow(); });
}

void VocalithApplication::createMainWindow()
{
    AppLogger::log("Creating MainWindow...");
    mainWindow = std::make_unique<MainWindow>(getApplicationName());
    splashWindow.reset();
    AppLogger::log("MainWindow created and visible");
}

void VocalithApplication::shutdown()
{
    mainWindow.reset();
    xEventQueueWatch.reset();
    repaintFallback.reset();
    shutdownUiResources();
}

void VocalithApplication::systemRequestedQuit()
{
    // The view asks first when the project has unsaved edits.
    if (auto* view = mainWindow != nullptr ? mainWindow->getMainComponent() : nullptr)
        view->requestQuit([] { quit(); });
    else
        quit();
}

//==============================================================================
VocalithApplication::MainWindow::MainWindow(const juce::String& name)
    : juce::DocumentWindow(name, windowColour, juce::DocumentWindow::allButtons, false)
{
    AppLogger::log("MainWindow: constructor start");
    setName({});
    setOpaque(true);

    AppLogger::log("MainWindow: creating MainComponent...");
    auto view = std::make_unique<MainComponent>(true);
    AppLogger::log("MainWindow: MainComponent created");
    view->setOpaque(true);
    const auto requested = view->getSavedWindowSize();
    setContentOwned(view.release(), true);

    setUsingNativeTitleBar(true);
    setResizable(true, true);
    setOpaque(true);

    AppLogger::log("MainWindow: adding to desktop...");
    addToDesktop();

    int width = requested.x;
    int height = requested.y;
    if (width < 1 || height < 1)
    {
        width = 1000;
        height = 628;
    }

    const auto* display = getScreenBounds().isEmpty() ? WindowSizing::getPrimaryDisplay()
                                                      : WindowSizing::getDisplayForComponent(this);
    if (display != nullptr)
    {
        setBounds(WindowSizing::getInitialBounds(width, height, *display, WindowSizing::Constraints {}));
        setResizeLimits(minimumWidth, minimumHeight, display->userArea.getWidth(), display->userArea.getHeight());
    }
    else
    {
        centreWithSize(width, height);
    }

    AppLogger::log("MainWindow: initial size " + juce::String(getWidth()) + "x" + juce::String(getHeight()));
    setVisible(true);
    AppLogger::log("MainWindow: setVisible(true) done");

#if JUCE_WINDOWS
    if (auto* peer = getPeer())
        if (auto* handle = peer->getNativeHandle())
            AppLogger::log("MainWindow: dark title bar, " + juce::String(applyDarkTitleBar(static_cast<HWND>(handle)))
                           + " of 5 attributes taken");
#endif

    // Shortcuts work from the start: the view listens to its own keys.
    if (auto* content = getContentComponent())
        content->grabKeyboardFocus();
}

VocalithApplication::MainWindow::~MainWindow()
{
    clearContentComponent();
}

void VocalithApplication::MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}

void VocalithApplication::MainWindow::focusGained(FocusChangeType)
{
    if (auto* content = getContentComponent())
        content->grabKeyboardFocus();
}

MainComponent* VocalithApplication::MainWindow::getMainComponent() const
{
    return dynamic_cast<MainComponent*>(getContentComponent());
}
