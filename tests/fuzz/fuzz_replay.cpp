// libFuzzer target: the log reader and the replay loop on arbitrary input. The first byte picks
// the options, the rest is the log.
#include "replay.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t pick = data[0];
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
    std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data + 1), size - 1, "r");
    std::FILE* out = std::fopen("/dev/null", "w");
    if (in != nullptr && out != nullptr) {
        quarvel::replay::run(static_cast<int>(args.size()), args.data(), in, out, out);
    }
    if (in != nullptr) {
        std::fclose(in);
    }
    if (out != nullptr) {
        std::fclose(out);
    }
    return 0;
}
