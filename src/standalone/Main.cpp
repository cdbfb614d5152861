// The standalone program's entry point.

#include "standalone/StandaloneApplication.h"

START_JUCE_APPLICATION(VocalithApplication)
