#include "pianoroll/PitchEditor.h"

PitchEditor::PitchEditor() = default;
void PitchEditor::setProject(Project* newProject) { project = newProject; }
void PitchEditor::dropGestures() {}
