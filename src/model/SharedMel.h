// A mel spectrogram (frames × bands) that copies share: the take's, and each note's clip of it.
#pragma once

#include "model/SharedVector.h"

using SharedMel = SharedVector<std::vector<float>>;
