/*
 * Checks how the undo history stores, runs, drops and destroys its steps, without real edits. Each
 * step writes its undo, redo and destruction into one shared journal, so a test can compare the
 * exact order of events with a list of strings. A counter on the state callback of the manager
 * shows which operations report a change.
 */
#include "model/PitchUndoManager.h"
#include "model/Project.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
// A step that writes what happens to it into a shared journal.
class JournalStep : public UndoableAction
{
public:
    // Keeps a reference, so the journal has to outlive the step; even the destructor writes to it.
    JournalStep(std::vector<std::string>& journalToUse, std::string stepLabel)
        : journal(journalToUse), label(std::move(stepLabel))
    {
    }
    ~JournalStep() override { journal.push_back("destroy " + label); }

    void undo() override { journal.push_back("undo " + label); }
    void redo() override { journal.push_back("redo " + label); }
    juce::String getName() const override { return label; }

private:
    std::vector<std::string>& journal;
    std::string label;
};

struct History : ::testing::Test
{
    std::unique_ptr<JournalStep> step(const std::string& label)
    {
        return std::make_unique<JournalStep>(journal, label);
    }

    // Declared before the manager because members are destroyed in reverse order: the manager goes
    // first, and the steps it still owns write to the journal as they are destroyed.
    std::vector<std::string> journal;
    int stateChanges = 0;
    PitchUndoManager manager;

    void SetUp() override
    {
        manager.onStateChanged = [this] { ++stateChanges; };
    }
};
} // namespace

TEST_F(History, KeepsTheNewestHundredSteps)
{
    // Steps 0 to 100 are one more than the limit, so 0 is dropped and 1 to 100 remain.
    for (int i = 0; i < 101; ++i)
        manager.addAction(step(std::to_string(i)));

    // Only the oldest went, and adding never ran a step.
    EXPECT_EQ(journal, std::vector<std::string> { "destroy 0" });
    EXPECT_EQ(stateChanges, 101);

    journal.clear();
    int undone = 0;
    while (manager.canUndo())
    {
        manager.undo();
        ++undone;
    }
    EXPECT_EQ(undone, 100);
    EXPECT_EQ(journal.front(), "undo 100");
    EXPECT_EQ(journal.back(), "undo 1");

    journal.clear();
    int redone = 0;
    while (manager.canRedo())
    {
        manager.redo();
        ++redone;
    }
    EXPECT_EQ(redone, 100);
    EXPECT_EQ(journal.front(), "redo 1");
    EXPECT_EQ(journal.back(), "redo 100");
    EXPECT_TRUE(manager.canUndo());
}

TEST_F(History, NewStepAfterUndoDropsTheRedoStack)
{
    manager.addAction(step("a"));
    manager.addAction(step("b"));
    manager.addAction(step("c"));
    // Undoes c and then b, leaving a to undo, and b on top of c to redo.
    manager.undo();
    manager.undo();
    ASSERT_TRUE(manager.canRedo());

    journal.clear();
    manager.addAction(step("d"));
    // Newest undone step first.
    EXPECT_EQ(journal, (std::vector<std::string> { "destroy b", "destroy c" }));
    EXPECT_FALSE(manager.canRedo());

    journal.clear();
    manager.undo();
    manager.undo();
    EXPECT_EQ(journal, (std::vector<std::string> { "undo d", "undo a" }));
    EXPECT_FALSE(manager.canUndo());
}

TEST_F(History, CallsTheCallbackOnlyWhenTheStacksChange)
{
    manager.undo();
    manager.redo();
    EXPECT_EQ(stateChanges, 0);
    EXPECT_TRUE(journal.empty());

    manager.addAction(step("a"));
    EXPECT_EQ(stateChanges, 1);
    manager.undo();
    EXPECT_EQ(stateChanges, 2);
    manager.redo();
    EXPECT_EQ(stateChanges, 3);
    manager.redo(); // nothing left to redo
    EXPECT_EQ(stateChanges, 3);

    // No callback set: every operation still works.
    manager.onStateChanged = nullptr;
    // Puts a on the redo stack, so the next add also has to drop a step with no callback set.
    manager.undo();
    manager.addAction(step("b"));
    EXPECT_FALSE(manager.canRedo());
}

TEST_F(History, ClearDestroysBothStacksNewestFirst)
{
    manager.addAction(step("a"));
    manager.addAction(step("b"));
    manager.addAction(step("c"));
    manager.addAction(step("d"));
    // Leaves b above a on the undo stack and c above d on the redo stack. clear empties the undo
    // stack first, each from its top, and reports a single change for the four steps.
    manager.undo();
    manager.undo();
    journal.clear();
    const int before = stateChanges;

    manager.clear();
    EXPECT_EQ(journal, (std::vector<std::string> { "destroy b", "destroy a", "destroy c", "destroy d" }));
    EXPECT_FALSE(manager.canUndo());
    EXPECT_FALSE(manager.canRedo());
    EXPECT_EQ(stateChanges, before + 1);
}

TEST_F(History, BindsStepsToItsProjectAndDropsThemWhenThatChanges)
{
    Project first;
    Project second;

    manager.addAction(step("unbound"));
    manager.setProject(&first);
    // Binding the first project after steps were recorded without one drops them too: they
    // cannot know which notes of it they meant.
    EXPECT_FALSE(manager.canUndo());

    auto bound = step("bound");
    // Ownership moves to the manager on the next line, so this raw pointer is good only while the
    // history holds the step.
    auto* boundStep = bound.get();
    manager.addAction(std::move(bound));
    EXPECT_EQ(boundStep->getBoundProject(), &first);

    // Setting the same project again is no change and must keep the history.
    manager.setProject(&first);
    EXPECT_TRUE(manager.canUndo());

    journal.clear();
    manager.setProject(&second);
    EXPECT_EQ(journal, std::vector<std::string> { "destroy bound" });
    EXPECT_FALSE(manager.canUndo());
    EXPECT_EQ(manager.getProject(), &second);
}

TEST_F(History, IgnoresANullStep)
{
    // A null step is neither stored nor reported, so undo has no null pointer to call.
    manager.addAction(nullptr);
    EXPECT_FALSE(manager.canUndo());
    EXPECT_EQ(stateChanges, 0);
}
