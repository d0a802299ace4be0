#include <gtest/gtest.h>
#include "models/Audio.h"
