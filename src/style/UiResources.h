#pragma once

// Takes and gives back the process-wide UI resources (the two font holders) for one editor
// window. Calls are counted, so several plug-in editors in one host share one loaded typeface.

// Called on the message thread once per editor window, before its view is shown.
void initializeUiResources();

// Called once per editor window when it closes; extra calls are harmless.
void shutdownUiResources();
