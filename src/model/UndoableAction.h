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

    // Ties the step to the project that holds its notes. A bound step finds its notes again by
    // their ids whenever it runs, so it stays with them when the notes vector grows, shrinks or
    // moves. PitchUndoManager binds each step it is given; an unbound step uses the note
    // pointers it was built with.
    virtual void bindProject(Project* projectToBind) { boundProject = projectToBind; }
    Project* getBoundProject() const { return boundProject; }

protected:
    Project* boundProject = nullptr;
};
