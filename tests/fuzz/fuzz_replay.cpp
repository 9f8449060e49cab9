// libFuzzer target: the log reader and the replay loop on arbitrary input. The first two bytes
// pick the options (delimiters, columns by position, time columns, output columns), the rest
// is the log, header and all. Besides the sanitizers' checks: a run that succeeds wrote rows.
#include "replay.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint8_t pick = data[0], more = data[1];
    std::vector<const char*> args = {"quarvel-replay"};
    if (pick & 1) {
        args.push_back("--init");
    }
    if (pick & 2) {
        args.push_back("--euler");
    }
    if (pick & 4) {
        args.insert(args.end(), {"--gyro-unit", "deg"});
    }
    if (pick & 8) {
        args.insert(args.end(), {"--rate", "100"});
    }
    if (pick & 16) {
        args.insert(args.end(),
                    {"--columns", (pick & 32) ? "2,3,4,5,6,7" : "gx,gy,gz,ax,ay,az,mx,my,mz"});
    }
    if (pick & 64) {
        args.insert(args.end(), {"--time", (pick & 128) ? "1" : "t"});
    }
    if (more & 1) {
        args.insert(args.end(), {"--time-unit", (more & 2) ? "ms" : "ns"});
    }
    if (more & 4) {
        args.insert(args.end(), {"--max-gap", "2"});
    }
    if (more & 8) {
        args.insert(args.end(),
                    {"--output-columns", (more & 16) ? "time,q,gravity" : "yaw,q,roll"});
    }
    static const char* const delimiters[] = {",", ";", "tab", "space"};
    if (more & 32) {
        args.insert(args.end(), {"--delimiter", delimiters[(more >> 6) & 3]});
    }
    std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data + 2), size - 2, "r");
    char* text = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&text, &length);
    std::FILE* err = std::fopen("/dev/null", "w");
    if (in != nullptr && out != nullptr && err != nullptr) {
        const int status =
            quarvel::replay::run(static_cast<int>(args.size()), args.data(), in, out, err);
        std::fflush(out);
        // Success means rows: the header line and at least one more.
        const char* newline =
            text != nullptr ? static_cast<const char*>(std::memchr(text, '\n', length)) : nullptr;
        if (status == 0 && (newline == nullptr || newline + 1 == text + length)) {
            std::abort();
        }
    }
    for (std::FILE* f : {in, out, err}) {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
    std::free(text);
    return 0;
}
