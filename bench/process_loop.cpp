// The C++ loop that Python's Filter.process is measured against: one quarvel::Filter over N
// nine-axis samples read from a file of float32 rows (gx gy gz ax ay az mx my mz), storing the
// quaternion after each sample, as a C++ caller's batch loop would. Prints the best of R runs.
//
//   process_loop FILE R      ->  "ns_per_sample 61.2"
#include "QuarvelAHRS.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: process_loop FILE REPEATS\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (!in) {
        std::perror(argv[1]);
        return 2;
    }
    std::vector<float> rows;
    float buffer[9 * 4096];
    for (std::size_t got; (got = std::fread(buffer, sizeof(float), 9 * 4096, in)) > 0;) {
        rows.insert(rows.end(), buffer, buffer + got);
    }
    std::fclose(in);
    const std::size_t n = rows.size() / 9;
    if (n == 0) {
        std::fprintf(stderr, "%s: no samples\n", argv[1]);
        return 2;
    }
    const int repeats = std::max(1, std::atoi(argv[2]));
    std::vector<float> out(4 * n);
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        quarvel::Filter f;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            const float* s = &rows[9 * i];
            f.update(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8]);
            float* o = &out[4 * i];
            o[0] = f.q.q0, o[1] = f.q.q1, o[2] = f.q.q2, o[3] = f.q.q3;
        }
        const std::chrono::duration<double> t = std::chrono::steady_clock::now() - start;
        best = std::min(best, t.count());
    }
    std::printf("ns_per_sample %.2f\nlast %.9g %.9g %.9g %.9g\n",
                best * 1e9 / static_cast<double>(n), static_cast<double>(out[4 * n - 4]),
                static_cast<double>(out[4 * n - 3]), static_cast<double>(out[4 * n - 2]),
                static_cast<double>(out[4 * n - 1]));
    return 0;
}
