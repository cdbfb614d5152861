#include "pianoroll/PitchToolController.h"

void PitchToolController::setProject(Project* newProject) { project = newProject; }
void PitchToolController::dropGesture() {}
