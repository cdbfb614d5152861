// The undo history of one project: two stacks of applied and undone steps, at most 100 steps,
// and a callback that tells the owner (to enable its undo and redo commands) when they changed.
#pragma once

#include "model/UndoableAction.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

class Project;

class PitchUndoManager
{
public:
    PitchUndoManager() = default;
    PitchUndoManager(const PitchUndoManager&) = delete;
    PitchUndoManager& operator=(const PitchUndoManager&) = delete;

    // Records a step whose edit is already applied (its redo is not run). Empties the redo
    // stack and keeps the newest maxSteps steps. A step that edits notes needs a bound project
    // (it is dropped without one).
    void addAction(std::unique_ptr<UndoableAction> step);
    void undo();
    void redo();
    void clear();

    bool canUndo() const { return !undoStack.empty(); }
    bool canRedo() const { return !redoStack.empty(); }

    // The project whose notes the recorded steps edit; every added step is bound to it. Steps
    // cannot follow their notes into another project, so binding a different project drops the
    // history.
    void setProject(Project* projectToBind);
    Project* getProject() const { return project; }

    std::function<void()> onStateChanged;

private:
    static void destroyNewestFirst(std::vector<std::unique_ptr<UndoableAction>>& stack);
    void notifyStateChanged();

    std::vector<std::unique_ptr<UndoableAction>> undoStack;
    std::vector<std::unique_ptr<UndoableAction>> redoStack;
    std::size_t maxSteps = 100;
    Project* project = nullptr;
};
