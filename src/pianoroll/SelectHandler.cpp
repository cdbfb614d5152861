#include "pianoroll/SelectHandler.h"

#include "pianoroll/PianoRollInteractionContext.h"

SelectHandler::SelectHandler(PianoRollInteractionContext& context) : InteractionHandler(context) {}
bool SelectHandler::mouseDown(const juce::MouseEvent&, float, float) { return false; }
bool SelectHandler::mouseDrag(const juce::MouseEvent&, float, float) { return false; }
bool SelectHandler::mouseUp(const juce::MouseEvent&, float, float) { return false; }
void SelectHandler::mouseMove(const juce::MouseEvent&, float, float) {}
void SelectHandler::mouseDoubleClick(const juce::MouseEvent&, float, float) {}
bool SelectHandler::isActive() const { return false; }
void SelectHandler::cancel() {}
void SelectHandler::dropGesture() {}
Note* SelectHandler::getDraggedNote() const { return nullptr; }
