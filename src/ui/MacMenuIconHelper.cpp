#include "ui/MacMenuIconHelper.h"

// Objective-C++ on macOS (this file is compiled as such there), with manual reference counting as
// JUCE's own sources use; empty elsewhere.
#if JUCE_MAC
 #import <AppKit/AppKit.h>

void MacMenuIconHelper::applySettingsMenuIcon(const juce::String& itemText)
{
    JUCE_AUTORELEASEPOOL
    {
        NSMenu* mainMenu = [NSApp mainMenu];
        if (mainMenu == nil || [mainMenu numberOfItems] == 0)
            return;
        NSMenu* appMenu = [[mainMenu itemAtIndex:0] submenu];
        if (appMenu == nil)
            return;

        // System symbols exist from macOS 11; older systems keep the plain item.
        if (@available(macOS 11.0, *))
        {
            CFStringRef title = itemText.toCFString();
            NSImage* gear = [NSImage imageWithSystemSymbolName:@"gearshape" accessibilityDescription:(NSString*) title];
            if (gear != nil)
            {
                for (NSMenuItem* item in [appMenu itemArray])
                {
                    if ([[item title] isEqualToString:(NSString*) title])
                    {
                        [item setImage:gear];
                        break;
                    }
                }
            }
            CFRelease(title);
        }
    }
}
#endif
