// The piano roll's edit modes; each has its own interaction handler.
#pragma once

enum class EditMode : int
{
    Select = 0,
    Draw = 1,
    Split = 2
};
