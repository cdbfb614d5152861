// One step of the undo history: remembers an edit that is already applied and can write either
// its old or its new values back into the project.
#pragma once

#include <juce_core/juce_core.h>

class Project;

class UndoableAction
{
public:
    virtual ~UndoableAction() = default;
    virtual void undo() = 0;
    virtual void redo() = 0;
    virtual juce::String getName() const = 0;

    // Ties the step to the project that holds its notes. The step finds its notes again by their
    // ids whenever it runs, so it stays with them when the notes vector grows, shrinks or moves;
    // a note pointer would dangle after a split. PitchUndoManager binds each step it is given; an
    // unbound step touches no note.
    virtual void bindProject(Project* projectToBind) { boundProject = projectToBind; }
    Project* getBoundProject() const { return boundProject; }

    // True for steps that edit notes: they do nothing useful without a project to find them in.
    virtual bool needsNotes() const { return false; }

protected:
    Project* boundProject = nullptr;
};
