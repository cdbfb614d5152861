#pragma once

// Stretches or squeezes per-frame curves, masks and frame matrices to a new frame count with both
// ends aligned: output frame i of L reads source position i * (n - 1) / (L - 1).

#include <vector>

class CurveResampler
{
public:
    CurveResampler() = delete;

    static std::vector<float> resampleLinear(const std::vector<float>& curve, int targetLength);

    // Takes the flag at the floor of the source position (not the nearest one).
    static std::vector<bool> resampleNearest(const std::vector<bool>& mask, int targetLength);

    // Rows are frames; every output row has the width of the first source row, shorter rows read as 0.
    static std::vector<std::vector<float>> resampleLinear2D(const std::vector<std::vector<float>>& rows,
                                                            int targetLength);
    static std::vector<std::vector<float>> resampleNearest2D(const std::vector<std::vector<float>>& rows,
                                                             int targetLength);
    // Resamples only rows [firstRow, firstRow + rowCount); empty when that range is not inside the matrix.
    static std::vector<std::vector<float>> resampleNearest2DRange(const std::vector<std::vector<float>>& rows,
                                                                  int firstRow, int rowCount,
                                                                  int targetLength);
};
