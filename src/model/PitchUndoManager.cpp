/*
 * Moves each step between two stacks: undo() and redo() take the newest one, run it and put it on
 * the other stack, then tell the owner. The stacks own the steps.
 */
#include "model/PitchUndoManager.h"

void PitchUndoManager::destroyNewestFirst(std::vector<std::unique_ptr<UndoableAction>>& stack)
{
    // Popped one by one because a vector does not promise this order when it destroys its
    // elements; the swap then frees the storage.
    while (!stack.empty())
        stack.pop_back();
    std::vector<std::unique_ptr<UndoableAction>>().swap(stack);
}

void PitchUndoManager::notifyStateChanged()
{
    if (onStateChanged)
        onStateChanged();
}

void PitchUndoManager::addAction(std::unique_ptr<UndoableAction> step)
{
    if (step == nullptr)
        return;

    // Steps find their notes through the project; without one they could never run.
    if (project == nullptr && step->needsNotes())
    {
        jassertfalse;
        return;
    }

    // The undone steps started from a state that the new edit has replaced.
    destroyNewestFirst(redoStack);

    if (project != nullptr)
        step->bindProject(project);
    undoStack.push_back(std::move(step));

    while (undoStack.size() > maxSteps)
        undoStack.erase(undoStack.begin());

    notifyStateChanged();
}

void PitchUndoManager::undo()
{
    if (undoStack.empty())
        return;

    auto step = std::move(undoStack.back());
    undoStack.pop_back();
    step->undo();
    redoStack.push_back(std::move(step));
    notifyStateChanged();
}

void PitchUndoManager::redo()
{
    if (redoStack.empty())
        return;

    auto step = std::move(redoStack.back());
    redoStack.pop_back();
    step->redo();
    undoStack.push_back(std::move(step));
    notifyStateChanged();
}

void PitchUndoManager::clear()
{
    destroyNewestFirst(undoStack);
    destroyNewestFirst(redoStack);
    notifyStateChanged();
}

void PitchUndoManager::setProject(Project* projectToBind)
{
    if (projectToBind == project)
        return;

    const bool hadHistory = !undoStack.empty() || !redoStack.empty();
    // Set before clear(), so the callback already sees the new project.
    project = projectToBind;
    if (hadHistory)
        clear();
}
