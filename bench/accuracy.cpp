// Accuracy on simulated motion with known truth (tests/scenario.h): 200 Hz, 120 s a run, 5
// seeds, and the disturbances real sensors meet. Prints a table of inclination and heading
// errors in degrees for quarvel::Filter and quarvel::RobustFilter, six- and nine-axis.
//
//   build/bench/quarvel_accuracy [--beta B] [--seconds S] [--seeds N] [--only filter|robust]
//                                [--set NAME=VALUE]...
//
// The plain filter starts aligned with the first sample (six-axis with the true heading); the
// robust one aligns itself. --set changes one of the robust layer's settings (names as in
// src/QuarvelAHRSRobustSettings.h; true/false for the switches).
#include "QuarvelAHRS.h"
#include "QuarvelAHRSConvert.h"
#include "QuarvelAHRSRobust.h"
#include "battery/settings.h"
#include "scenario.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using sim::Quat;

struct Row {
    double sixInclination = 0, drift = 0, nineInclination = 0, nineHeading = 0;
};

// The plain filter, aligned from the first sample.
sim::Errors runFilter(const sim::Scenario& sc, unsigned seed, double seconds, float beta,
                      bool nine) {
    quarvel::Filter f;
    f.beta = beta;
    f.period = static_cast<float>(1.0 / sim::Motion::rate);
    return sim::run(sc, seed, seconds, [&](const sim::Sample& s, bool first) {
        const float *g = s.g, *a = s.a, *m = s.m;
        if (first) {
            f.q = nine ? quarvel::alignedOrientation(a[0], a[1], a[2], m[0], m[1], m[2])
                       : quarvel::alignedOrientation(a[0], a[1], a[2]);
            if (!nine) {
                // Heading cannot be known six-axis: start it true.
                const Quat start = sim::fromFilter(f.q);
                const double twist = sim::headingError(s.truth, start);
                const Quat fixed = sim::mul(sim::axisAngle({0, 0, 1}, -twist), start);
                f.q = {static_cast<float>(fixed.w), static_cast<float>(fixed.x),
                       static_cast<float>(fixed.y), static_cast<float>(fixed.z)};
            }
        }
        if (nine)
            f.update(g[0], g[1], g[2], a[0], a[1], a[2], m[0], m[1], m[2]);
        else
            f.updateIMU(g[0], g[1], g[2], a[0], a[1], a[2]);
        return sim::fromFilter(f.q);
    });
}

sim::Errors runRobust(const sim::Scenario& sc, unsigned seed, double seconds,
                      const quarvel::RobustFilter::Settings& settings, bool nine) {
    quarvel::RobustFilter f(settings, static_cast<float>(1.0 / sim::Motion::rate));
    return sim::run(sc, seed, seconds, [&](const sim::Sample& s, bool) {
        const float *g = s.g, *a = s.a, *m = s.m;
        if (nine)
            f.update(g[0], g[1], g[2], a[0], a[1], a[2], m[0], m[1], m[2]);
        else
            f.updateIMU(g[0], g[1], g[2], a[0], a[1], a[2]);
        return sim::fromFilter(f.filter.q);
    });
}

template <class Run> void table(const char* title, unsigned seeds, Run&& run) {
    std::printf("%s; RMS errors in degrees, mean of the seeds\n\n", title);
    std::printf("| scenario | six-axis inclination | six-axis heading drift | nine-axis "
                "inclination | nine-axis heading |\n");
    std::printf("| --- | ---: | ---: | ---: | ---: |\n");
    for (const sim::Scenario& sc : sim::scenarios) {
        Row r;
        for (unsigned s = 0; s < seeds; ++s) {
            const sim::Errors six = run(sc, 1000 + s, false);
            const sim::Errors nine = run(sc, 1000 + s, true);
            r.sixInclination += six.inclination();
            r.drift += six.drift();
            r.nineInclination += nine.inclination();
            r.nineHeading += nine.heading();
        }
        const double k = 1.0 / sim::deg / seeds;
        std::printf("| %s | %.4f | %.2f | %.4f | %.4f |\n", sc.name, r.sixInclination * k,
                    r.drift * k, r.nineInclination * k, r.nineHeading * k);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    float beta = 0.1f;
    double seconds = 120.0;
    unsigned seeds = 5;
    std::string only;
    quarvel::RobustFilter::Settings settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--beta") == 0) {
            beta = std::strtof(argv[i + 1], nullptr);
        } else if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::strtod(argv[i + 1], nullptr);
        } else if (std::strcmp(argv[i], "--seeds") == 0) {
            seeds = static_cast<unsigned>(std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--only") == 0) {
            only = argv[i + 1];
        } else if (std::strcmp(argv[i], "--set") == 0
                   && battery::applySetting(settings, argv[i + 1])) {
        } else {
            std::fprintf(stderr, "quarvel_accuracy: bad option '%s %s'\n", argv[i], argv[i + 1]);
            return 2;
        }
    }
    std::printf("%g Hz, %g s, %u seeds\n\n", sim::Motion::rate, seconds, seeds);
    char title[96];
    if (only != "robust") {
        std::snprintf(title, sizeof title, "quarvel::Filter, beta %g", static_cast<double>(beta));
        table(title, seeds, [&](const sim::Scenario& sc, unsigned seed, bool nine) {
            return runFilter(sc, seed, seconds, beta, nine);
        });
    }
    if (only != "filter") {
        table("quarvel::RobustFilter", seeds,
              [&](const sim::Scenario& sc, unsigned seed, bool nine) {
                  return runRobust(sc, seed, seconds, settings, nine);
              });
    }
    return 0;
}
