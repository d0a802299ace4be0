#include <gtest/gtest.h>
#include "models/Audio.h"
TEST(Audio, Builds) { AudioCoder e(2, AudioCoder::Direction::Encoding); }
