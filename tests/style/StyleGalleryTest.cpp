// Renders every styled widget into one picture (<build>/gallery/style-gallery.png) so the look can
// be checked by eye. Only the file is checked here; the pixel rules have their own tests.

#include "style/AppFont.h"
#include "style/Buttons.h"
#include "style/CustomMenuBarLookAndFeel.h"
#include "style/DarkLookAndFeel.h"
#include "style/SidePanelComboLookAndFeel.h"
#include "style/Sliders.h"
#include "style/StyledComboBox.h"
#include "style/StyledMessageBox.h"
#include "style/SvgUtils.h"
#include "style/Theme.h"
#include "style/TimecodeFont.h"

#include <gtest/gtest.h>

namespace
{
// Drawn in the text colour in the menus and in white on a tool button; the colour is passed to
// createDrawableFromSvg with each use.
const char* const kCursorIcon = R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">
  <path d="M5 3 L19 12 L12 13.5 L9 20 Z" fill="#000000"/></svg>)";
const char* const kScissorsIcon = R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">
  <circle cx="6" cy="18" r="3" fill="none" stroke="#000000" stroke-width="2"/>
  <circle cx="18" cy="18" r="3" fill="none" stroke="#000000" stroke-width="2"/>
  <path d="M8 16 L18 3 M16 16 L6 3" stroke="#000000" stroke-width="2"/></svg>)";

// Holds one picture and one graphics context that the whole test draws into. Its helpers restore
// the origin and clip afterwards, so sections can be placed in any order without affecting each
// other.
class Gallery
{
public:
    Gallery(int width, int height) : image(juce::Image::ARGB, width, height, true), g(image)
    {
        // Gives transparent parts of a widget the application's background to show against.
        g.fillAll(APP_COLOR_BACKGROUND);
    }

    void caption(const juce::String& text, int x, int y)
    {
        g.setColour(APP_COLOR_TEXT_MUTED);
        g.setFont(AppFont::getFont(12.0f));
        // The width is cut so that a caption ends at x = 960: one at 740 gets 220 pixels. This
        // needs x below 960.
        g.drawText(text, x, y, 960 - x, 14, juce::Justification::left, false);
    }

    // Paints a component without a window or a parent. It must already have a size, because the
    // clip is taken from its local bounds and an empty one shows nothing.
    void place(juce::Component& component, int x, int y)
    {
        juce::Graphics::ScopedSaveState saved(g);
        g.setOrigin(x, y);
        // Clipping comes after the origin has moved, since the rectangle is in the component's own
        // coordinates.
        g.reduceClipRegion(component.getLocalBounds());
        // Passing false keeps the component's own alpha in effect.
        component.paintEntireComponent(g, false);
    }

    // Draws into a clipped area, as a component's paint would be.
    template <typename Fn>
    void at(int x, int y, int width, int height, Fn&& draw)
    {
        juce::Graphics::ScopedSaveState saved(g);
        g.setOrigin(x, y);
        g.reduceClipRegion(0, 0, width, height);
        // The callback sees (0, 0) as the area's corner, and the saved state undoes both origin
        // and clip when it returns.
        draw(g);
    }

    // Must stay declared before g, which is constructed from it and draws into its pixels.
    juce::Image image;
    juce::Graphics g;
};

// Builds test artwork for the image buttons, with the frames stacked from top to bottom. Three
// frames serve a plain button and four serve a toggle, whose last two are the on states.
juce::Image makeTransportStrip(int frames, bool toggle)
{
    // Double-resolution frames of a play triangle: normal, highlighted, pressed (and on states).
    const int size = 48;
    // Three frames make a strip 48 wide and 144 high.
    juce::Image strip(juce::Image::ARGB, size, size * frames, true);
    juce::Graphics g(strip);
    for (int i = 0; i < frames; ++i)
    {
        const bool on = toggle && i >= 2;
        // Odd frames are the highlighted ones: frame 1 in both kinds of strip, and frame 3 as
        // highlighted while on.
        const bool hover = (i % 2) == 1;
        auto colour = on ? APP_COLOR_PRIMARY : juce::Colour(0xffd0d0d0);
        if (hover)
            colour = colour.brighter(0.3f);
        // In a plain strip frame 2 means pressed; in a toggle strip the same index is the normal
        // on state, hence the test on toggle.
        if (!toggle && i == 2)
            colour = colour.darker(0.4f);
        juce::Path triangle;
        // Shifts the shape into its own frame: for frame 2 top is 96, so the triangle spans 106 to
        // 134.
        const float top = (float) (i * size);
        triangle.addTriangle(14.0f, top + 10.0f, 14.0f, top + 38.0f, 38.0f, top + 24.0f);
        g.setColour(colour);
        g.fillPath(triangle);
    }
    return strip;
}

// Supplies just the names along the menu bar. No menu is opened in the picture, so empty menus and
// an empty selection handler are enough.
struct GalleryMenuModel : juce::MenuBarModel
{
    juce::StringArray getMenuBarNames() override { return { "File", "Edit", "View", "Help" }; }
    juce::PopupMenu getMenuForIndex(int, const juce::String&) override { return {}; }
    void menuItemSelected(int, int) override {}
};

// Draws a popup menu by hand, background first and then rows from top to bottom, so that different
// look-and-feels can be compared with identical content.
void drawMenu(juce::Graphics& g, juce::LookAndFeel& lf, int width, const juce::Drawable* icon)
{
    const int itemHeight = 24;
    // Six rows of 24, a separator of 9 and margins of 4 above and below add up to 161, which fits
    // the 170-pixel areas the callers provide.
    const int height = itemHeight * 6 + 9 + 8;
    lf.drawPopupMenuBackground(g, width, height);
    int y = 4;
    // Captures y by reference and moves it down after each row, so the order of the calls is the
    // order on screen.
    auto item = [&](bool active, bool highlighted, bool ticked, bool sub, const juce::String& text,
                    const juce::String& shortcut, const juce::Drawable* withIcon) {
        lf.drawPopupMenuItem(g, { 0, y, width, itemHeight }, false, active, highlighted, ticked, sub, text, shortcut,
                             withIcon, nullptr);
        y += itemHeight;
    };
    item(true, false, false, false, "Open...", "Ctrl+O", icon);
    item(true, true, false, false, "Save", "Ctrl+S", nullptr);
    item(true, false, true, false, "Follow playhead", {}, nullptr);
    // The separator is drawn directly because it is 9 high rather than a full row, so y has to be
    // advanced separately.
    lf.drawPopupMenuItem(g, { 0, y, width, 9 }, true, true, false, false, false, {}, {}, nullptr, nullptr);
    y += 9;
    item(true, false, false, true, "Recent files", {}, nullptr);
    // Inactive, ticked and with a shortcut, so the dimming of all three parts can be seen in one
    // row.
    item(false, false, true, false, "Export MIDI", "Ctrl+M", nullptr);
    item(false, false, false, false, "Disabled item", {}, nullptr);
}
} // namespace

TEST(StyleGallery, RendersEveryStyledWidgetIntoOnePicture)
{
    Gallery gallery(1000, 900);
    auto& dark = DarkLookAndFeel::getInstance();

    // Palette.
    gallery.caption("Palette", 20, 8);
    const juce::Colour palette[] = {
        APP_COLOR_BACKGROUND, APP_COLOR_SURFACE, APP_COLOR_SURFACE_ALT, APP_COLOR_SURFACE_RAISED, APP_COLOR_BORDER,
        APP_COLOR_BORDER_SUBTLE, APP_COLOR_BORDER_HIGHLIGHT, APP_COLOR_GRID, APP_COLOR_GRID_BAR, APP_COLOR_TIMELINE,
        APP_COLOR_PIANO_WHITE, APP_COLOR_PIANO_BLACK, APP_COLOR_PIANO_TEXT, APP_COLOR_PIANO_TEXT_DIM,
        APP_COLOR_TEXT_PRIMARY, APP_COLOR_TEXT_MUTED, APP_COLOR_PITCH_CURVE, APP_COLOR_NOTE_NORMAL,
        APP_COLOR_NOTE_SELECTED, APP_COLOR_NOTE_HOVER, APP_COLOR_PRIMARY, APP_COLOR_PRIMARY_GLOW, APP_COLOR_SECONDARY,
        APP_COLOR_WAVEFORM, APP_COLOR_KNOB_SHADOW, APP_COLOR_ALERT_WARNING, APP_COLOR_ALERT_ERROR,
        APP_COLOR_OVERLAY_DIM, APP_COLOR_OVERLAY_SHADOW, APP_COLOR_SELECTION_OVERLAY, APP_COLOR_SELECTION_HIGHLIGHT,
        APP_COLOR_SELECTION_HIGHLIGHT_STRONG, APP_COLOR_TITLEBAR_CLOSE_MAC, APP_COLOR_TITLEBAR_MINIMIZE_MAC,
        APP_COLOR_TITLEBAR_MAXIMIZE_MAC, APP_COLOR_TITLEBAR_CLOSE_HOVER,
    };
    // Swatches are 22 wide and 26 apart. The 36th starts at 20 + 35 * 26 = 930 and ends at 952,
    // still inside the 1000-pixel picture.
    for (int i = 0; i < (int) std::size(palette); ++i)
    {
        gallery.g.setColour(palette[i]);
        gallery.g.fillRect(20 + i * 26, 24, 22, 22);
    }

    // Fonts.
    gallery.caption("Fonts: AppFont 14, AppFont bold 18, TimecodeFont bold 22", 20, 54);
    // The three samples share one 24-pixel row, each with its own x range, so differences in size
    // and weight are visible side by side.
    gallery.at(20, 70, 960, 24, [](juce::Graphics& g) {
        g.setColour(APP_COLOR_TEXT_PRIMARY);
        g.setFont(AppFont::getFont(14.0f));
        g.drawText("The quick brown fox sings in tune", 0, 0, 300, 24, juce::Justification::left, false);
        g.setFont(AppFont::getBoldFont(18.0f));
        g.drawText("Bold title text", 310, 0, 200, 24, juce::Justification::left, false);
        g.setFont(TimecodeFont::getBoldFont(22.0f));
        g.drawText("01:23.456  12|3|240", 520, 0, 300, 24, juce::Justification::left, false);
    });

    // Dark look-and-feel: text buttons in their states, switches, progress bars.
    gallery.caption("DarkLookAndFeel: text buttons (normal, hover, down, on), switches, progress", 20, 104);
    {
        // The look-and-feel is called directly with hover and down flags, because those states
        // would otherwise need a real mouse.
        juce::TextButton button("Export");
        button.setLookAndFeel(&dark);
        button.setSize(100, 30);
        const struct
        {
            bool hover, down, on;
        } states[] = { { false, false, false }, { true, false, false }, { true, true, false }, { false, false, true } };
        int x = 20;
        for (const auto& s : states)
        {
            // The drawing code receives the button itself, so its toggle state has to agree with
            // the colour chosen below.
            button.setToggleState(s.on, juce::dontSendNotification);
            gallery.at(x, 122, 100, 30, [&](juce::Graphics& g) {
                const auto colour = button.findColour(s.on ? juce::TextButton::buttonOnColourId : juce::TextButton::buttonColourId);
                dark.drawButtonBackground(g, button, colour, s.hover, s.down);
                dark.drawButtonText(g, button, s.hover, s.down);
            });
            // 100 for the button and 10 for the gap.
            x += 110;
        }
        // Detaches the style once the last state is drawn; the shared instance stays in use for
        // the widgets that follow.
        button.setLookAndFeel(nullptr);

        const struct
        {
            const char* label;
            bool on, enabled;
        } switches[] = { { "Show delta pitch", true, true }, { "Snap to semitones", false, true }, { "Disabled on", true, false } };
        // Rows 22 high and 26 apart end at 234, clear of the popup caption at 250.
        int y = 160;
        for (const auto& s : switches)
        {
            StyledToggleButton toggle(s.label);
            toggle.applyStyle();
            toggle.setSize(200, 22);
            toggle.setToggleState(s.on, juce::dontSendNotification);
            toggle.setEnabled(s.enabled);
            gallery.place(toggle, 20, y);
            y += 26;
        }

        // The bar keeps a reference to this variable, so it is declared first. The amounts shown
        // come from the loop, not from here.
        double progressValue = 0.0;
        juce::ProgressBar bar(progressValue);
        bar.setLookAndFeel(&dark);
        int py = 160;
        // 0.01 of 220 is about 2 pixels, so it shows the minimum fill; -1.0 shows the
        // indeterminate pill.
        for (double p : { 0.01, 0.62, -1.0 })
        {
            gallery.at(250, py, 220, 10, [&](juce::Graphics& g) { dark.drawProgressBar(g, bar, 220, 10, p, {}); });
            py += 24;
        }
        bar.setLookAndFeel(nullptr);

        juce::ScrollBar vertical(true);
        vertical.setLookAndFeel(&dark);
        // One ScrollBar object stands in for both bars. The left one has a backing and a thumb of
        // 5, which shows the minimum length; the right one, 20 pixels further on, is hovered with
        // a thumb of 50.
        gallery.at(500, 122, 30, 120, [&](juce::Graphics& g) {
            g.setColour(APP_COLOR_SURFACE);
            g.fillRect(0, 0, 8, 120);
            dark.drawScrollbar(g, vertical, 0, 0, 8, 120, true, 20, 5, false, false);
            dark.drawScrollbar(g, vertical, 20, 0, 8, 120, true, 40, 50, true, false);
        });
        vertical.setLookAndFeel(nullptr);

        juce::TextEditor editor;
        editor.setLookAndFeel(&dark);
        // The size has to be set before place, which clips to it.
        editor.setSize(160, 28);
        editor.setText("120.00");
        gallery.place(editor, 560, 122);
        editor.setLookAndFeel(nullptr);

        juce::ComboBox combo;
        combo.setLookAndFeel(&dark);
        combo.addItem("RMVPE", 1);
        combo.addItem("FCPE", 2);
        // Selected silently, so that the closed box shows a text without notifying listeners.
        combo.setSelectedId(2, juce::dontSendNotification);
        combo.setSize(160, 28);
        gallery.place(combo, 560, 160);
        combo.setLookAndFeel(nullptr);
    }

    // Popup menus of the three look-and-feels.
    gallery.caption("Popup menus: DarkLookAndFeel, CustomMenuBarLookAndFeel, SidePanelComboLookAndFeel", 20, 250);
    {
        // Owned here for the whole block; the menus borrow the raw pointer while they draw.
        auto icon = SvgUtils::createDrawableFromSvg(kCursorIcon, APP_COLOR_TEXT_PRIMARY);
        // Local, unlike the two shared instances, so it must be declared before the menu bar that
        // uses it and outlive it.
        CustomMenuBarLookAndFeel menuBarLf;
        gallery.at(20, 270, 220, 170, [&](juce::Graphics& g) { drawMenu(g, dark, 220, icon.get()); });
        gallery.at(260, 270, 220, 170, [&](juce::Graphics& g) { drawMenu(g, menuBarLf, 220, icon.get()); });
        gallery.at(500, 270, 220, 170, [&](juce::Graphics& g) { drawMenu(g, SidePanelComboLookAndFeel::getInstance(), 220, icon.get()); });

        // The menu bar keeps a pointer to the model, so the model is declared first and destroyed
        // last.
        GalleryMenuModel model;
        juce::MenuBarComponent menuBar(&model);
        menuBar.setLookAndFeel(&menuBarLf);
        menuBar.setSize(300, 24);
        gallery.caption("Menu bar", 740, 250);
        gallery.place(menuBar, 740, 270);
        // Draws a single File item as hovered but not open, a state that the unattended menu bar
        // above cannot show.
        gallery.at(740, 300, 220, 24, [&](juce::Graphics& g) {
            menuBarLf.drawMenuBarBackground(g, 220, 24, true, menuBar);
            menuBarLf.drawMenuBarItem(g, 50, 24, 0, "File", true, false, true, menuBar);
        });
        // Clears the link to the local look-and-feel before either object goes out of scope.
        menuBar.setLookAndFeel(nullptr);

        StyledComboBox styled;
        styled.applyStyle();
        styled.addItem("English", 1);
        styled.setSelectedId(1, juce::dontSendNotification);
        styled.setSize(180, 26);
        gallery.caption("StyledComboBox", 740, 340);
        gallery.place(styled, 740, 358);
    }

    // Buttons.
    gallery.caption("Button (image strip, no image), ToggleButton (off, on, disabled), CompactSelectionButton, RadioButton, ToolButton", 20, 450);
    {
        // Three frames match the three states painted below: normal, highlighted and pressed.
        Button play(makeTransportStrip(3, false));
        int x = 20;
        for (auto state : { 0, 1, 2 })
        {
            // The area is 24 pixels square, half a frame's 48. paintButton is called directly so
            // that hover and press can be forced.
            gallery.at(x, 470, 24, 24, [&](juce::Graphics& g) { play.paintButton(g, state == 1, state == 2); });
            x += 34;
        }

        // A null image makes the button show its text instead. After three steps of 34 x is 122,
        // so this one starts at 132.
        Button textButton{ juce::Image() };
        textButton.setButtonText("Render");
        textButton.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff3a3f50));
        textButton.setSize(90, 26);
        gallery.place(textButton, x + 10, 470);

        ToggleButton loop;
        loop.setImage(makeTransportStrip(4, true));
        // Off is drawn at 240 and on at 274, which leaves x at 308 for the disabled one.
        x = 240;
        for (auto on : { false, true })
        {
            loop.setToggleState(on, juce::dontSendNotification);
            gallery.place(loop, x, 470);
            x += 34;
        }
        // Still switched on from the last pass of the loop, so this shows the disabled look of the
        // on state.
        loop.setEnabled(false);
        gallery.place(loop, x, 470);

        ToggleButton plainToggle;
        plainToggle.setButtonText("Overview");
        plainToggle.setSize(90, 26);
        plainToggle.setToggleState(true, juce::dontSendNotification);
        gallery.place(plainToggle, x + 44, 470);

        CompactSelectionButton compact("4/4");
        compact.setSize(60, 24);
        gallery.place(compact, 20, 512);
        CompactSelectionButton compactDisabled("1/16");
        compactDisabled.setSize(60, 24);
        compactDisabled.setEnabled(false);
        gallery.place(compactDisabled, 90, 512);

        RadioButton bars("Bars and beats");
        bars.setSize(160, 24);
        bars.setToggleState(true, juce::dontSendNotification);
        gallery.place(bars, 170, 512);
        RadioButton clock("Clock time");
        clock.setSize(140, 24);
        gallery.place(clock, 340, 512);

        ToolButton select("Select", juce::DrawableButton::ImageFitted);
        // Stays owned by this block, past the point where the button is painted.
        auto cursor = SvgUtils::createDrawableFromSvg(kCursorIcon, juce::Colours::white);
        select.setImages(cursor.get());
        select.setSize(36, 36);
        // Marks this tool as the chosen one; split below is left as constructed, so the two can be
        // compared.
        select.isActive = true;
        gallery.place(select, 500, 506);

        ToolButton split("Split", juce::DrawableButton::ImageFitted);
        auto scissors = SvgUtils::createDrawableFromSvg(kScissorsIcon, juce::Colours::white);
        split.setImages(scissors.get());
        split.setSize(36, 36);
        gallery.place(split, 540, 506);
    }

    // Slider box.
    gallery.caption("SliderBox", 620, 450);
    {
        SliderBox tempo("Tempo");
        tempo.setRange(20.0, 300.0, 1.0);
        // Set without notification and already on the range's step of 1, so the box shows the
        // number as given, followed by the suffix.
        tempo.setValue(120.0, juce::dontSendNotification);
        tempo.setTextValueSuffix(" BPM");
        tempo.setColour(juce::Slider::backgroundColourId, juce::Colour(0xff30302e));
        tempo.setSize(100, 26);
        gallery.place(tempo, 620, 470);
    }

    // Message boxes.
    gallery.caption("StyledMessageBox (Warning, Info)", 20, 560);
    {
        // No size is set here, so the box must get one in its constructor for place to show
        // anything. The explicit line break tests a message with two paragraphs.
        StyledMessageBox warning("Open failed", "Failed to load project:\n/home/user/Projects/take-03.vqlm",
                                 StyledMessageBox::Warning);
        gallery.place(warning, 20, 580);
        // Long enough to need wrapping, so the picture shows how the text and the button share the
        // space.
        StyledMessageBox info("Export complete",
                              "The edited voice was written to take-03.wav. A long message wraps inside the box "
                              "and may run past the button.",
                              StyledMessageBox::Info);
        gallery.place(info, 440, 580);
    }

    // The gallery folder sits beside the fixtures folder: fixtures at build/fixtures would put the
    // picture in build/gallery.
    const auto output = juce::File(VOCALITH_FIXTURES_DIR).getParentDirectory().getChildFile("gallery/style-gallery.png");
    ASSERT_TRUE(output.getParentDirectory().createDirectory());
    // A JUCE file stream starts at the end of an existing file, so without this a second run would
    // append its picture after the old one.
    output.deleteFile();
    {
        // The inner scope closes the stream, which flushes its buffer before the file size is read
        // below.
        juce::FileOutputStream stream(output);
        ASSERT_TRUE(stream.openedOk());
        juce::PNGImageFormat png;
        ASSERT_TRUE(png.writeImageToStream(gallery.image, stream));
    }
    EXPECT_GT(output.getSize(), 0);
}
