// Runs quarvel-replay in-process on temporary files: its exit status, output and messages.
#pragma once

#include "replay.h"

#include <cstdio>
#include <string>
#include <vector>

namespace replay_run {

struct Result {
    int status;
    std::string out, err;
};

// Everything written to f, which is then closed.
inline std::string slurp(std::FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        s.append(buf, n);
    }
    std::fclose(f);
    return s;
}

// quarvel-replay ARGS... with `input` as its standard input.
inline Result run(std::vector<const char*> args, const std::string& input = "") {
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::fputs(input.c_str(), in);
    std::rewind(in);
    args.insert(args.begin(), "quarvel-replay");
    const int status =
        quarvel::replay::run(static_cast<int>(args.size()), args.data(), in, out, err);
    std::fclose(in);
    return {status, slurp(out), slurp(err)};
}

} // namespace replay_run
