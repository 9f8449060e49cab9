// quarvel-replay: runs a recorded sensor log through the filter and writes the orientation.
#pragma once

#include <cstdio>

namespace quarvel::replay {

// The whole program on the given streams; returns the exit status: 0 done, 1 output failed,
// 2 usage error or bad input (every row before the bad one already written).
int run(int argc, const char* const* argv, std::FILE* in, std::FILE* out, std::FILE* err);

} // namespace quarvel::replay
