/*
 * Turns calibration results into PNG images by writing text data files and a script, then running
 * gnuplot on them. Each plot function makes its own Plot, fills data files in its temporary
 * directory, builds the script in a string stream and ends with draw, which returns an empty
 * string or what failed. The data streams sit in inner blocks so that they are closed before draw;
 * otherwise gnuplot could read files still partly buffered. The directory is removed when the Plot
 * goes out of scope, after gnuplot has ended.
 */
#include "plots.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace quarvel::calibrate {
namespace {

using namespace quarvel::calibration;

// A gnuplot string in single quotes, where only the quote itself needs doubling.
std::string quoted(const std::string& s) {
    // Doubling keeps a quote in a title or path from ending the string early: it's becomes
    // 'it''s'.
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// Runs gnuplot on a script, with data files, in a private temporary directory removed after.
class Plot {
public:
    Plot() {
        // mkdtemp replaces the X's in place, so it needs a writable buffer. If it fails, dir_
        // stays empty, which draw reports and the destructor takes as nothing to remove.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quarvel-plot-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            dir_ = pattern;
    }
    ~Plot() {
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    // A data file's path, to fill.
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    std::string draw(const std::string& script) const {
        if (dir_.empty())
            return "cannot make a temporary directory";
        const std::string path = file("plot.gp");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the script before gnuplot opens it.
        std::ofstream(path) << script;
        const pid_t pid = ::fork();
        if (pid < 0)
            return "cannot start gnuplot";
        if (pid == 0) {
            std::freopen("/dev/null", "w", stdout);
            ::execlp("gnuplot", "gnuplot", path.c_str(), static_cast<char*>(nullptr));
            // Reached only when execlp fails, for instance with no gnuplot on the PATH. _Exit
            // skips the exit handlers copied from the parent, and the nonzero status makes the
            // parent report a failure.
            std::_Exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "gnuplot failed";
        return {};
    }

private:
    std::string dir_;
};

} // namespace

bool gnuplotAvailable() {
    // A missing gnuplot makes the shell return a nonzero status; the redirections keep its message
    // off the terminal.
    return std::system("gnuplot --version >/dev/null 2>&1") == 0;
}

std::string plotEllipsoid(const std::string& png, const std::string& title,
                          std::span<const Vec3> raw, const EllipsoidFit& fit) {
    Plot p;
    {
        // Columns: raw x y z, calibrated x y z, used (1/0).
        std::ofstream d(p.file("points.dat"));
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const Vec3 c = fit.apply(raw[i]);
            d << raw[i][0] << ' ' << raw[i][1] << ' ' << raw[i][2] << ' ' << c[0] << ' ' << c[1]
              << ' ' << c[2] << ' ' << (i < fit.inlier.size() && fit.inlier[i] ? 1 : 0) << '\n';
        }
        // The fitted shape: the raw images of the calibrated great circles in each plane.
        std::ofstream s(p.file("shape.dat"));
        // A calibrated point u goes back to raw coordinates as offset + inverse(matrix) * u, which
        // turns a circle of radius fieldStrength into the outline fitted to the raw readings.
        const Mat3 back = inverse(fit.matrix);
        for (int plane = 0; plane < 3; ++plane) {
            // Steps of 2 degrees; k = 180 repeats the angle of k = 0 to close the curve.
            for (int k = 0; k <= 180; ++k) {
                const double t = 2 * std::numbers::pi * k / 180;
                Vec3 u{};
                // These two lines pick the plane's axes: 0 gives x and y, 1 gives x and z, 2 gives
                // y and z, the same order as in planes below. The third component stays 0.
                u[static_cast<std::size_t>(plane == 2 ? 1 : 0)] = fit.fieldStrength * std::cos(t);
                u[static_cast<std::size_t>(plane == 0 ? 1 : 2)] = fit.fieldStrength * std::sin(t);
                Vec3 r = fit.offset;
                for (std::size_t i = 0; i < 3; ++i)
                    for (std::size_t j = 0; j < 3; ++j)
                        r[i] += back[i][j] * u[j];
                s << r[0] << ' ' << r[1] << ' ' << r[2] << ' ' << u[0] << ' ' << u[1] << ' ' << u[2]
                  << '\n';
            }
            // Two blank lines end a data block, so that "index 0" to "index 2" in the script
            // select the three planes.
            s << "\n\n";
        }
        // Coverage: each cell's centre in equal-area coordinates (longitude, sin latitude),
        // and whether it holds readings.
        std::vector<bool> hit(coverageCells, false);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (i < fit.inlier.size() && !fit.inlier[i])
                continue;
            const Vec3 c = fit.apply(raw[i]);
            const double n = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
            // A reading calibrated to zero has no direction, and dividing by n would give NaN.
            if (n > 0)
                hit[static_cast<std::size_t>(coverageCell({c[0] / n, c[1] / n, c[2] / n}))] = true;
        }
        std::ofstream c(p.file("cells.dat"));
        for (int k = 0; k < coverageCells; ++k) {
            const Vec3 u = coverageCellCentre(k);
            c << std::atan2(u[1], u[0]) * 180 / std::numbers::pi << ' ' << u[2] << ' '
              << (hit[static_cast<std::size_t>(k)] ? 1 : 0) << '\n';
        }
    }
    std::ostringstream g;
    const std::string pts = quoted(p.file("points.dat")), shape = quoted(p.file("shape.dat")),
                      cells = quoted(p.file("cells.dat"));
    g << "set terminal pngcairo size 1200,1000 font ',10'\nset output " << quoted(png) << "\n"
      << "set multiplot layout 2,2 title " << quoted(title) << "\n"
      << "set size ratio -1\nset grid\nset key top left box opaque\n";
    const char* names[] = {"x", "y", "z"};
    const int planes[3][2] = {{1, 2}, {1, 3}, {2, 3}};
    for (int plane = 0; plane < 3; ++plane) {
        const int a = planes[plane][0], b = planes[plane][1];
        // gnuplot skips a point whose value is 1/0, which is how column 7 filters. For the x-z
        // plane a = 1 and b = 3, so the used raw points are 1:($7==1?$3:1/0) and the calibrated
        // ones, three columns on, 4:($7==1?$6:1/0).
        g << "set title '" << names[a - 1] << "-" << names[b - 1] << " plane'\n"
          << "set xlabel '" << names[a - 1] << "'\nset ylabel '" << names[b - 1] << "'\n"
          << "plot " << pts << " using " << a << ":($7==1?$" << b
          << ":1/0) with dots lc rgb '#909090' title 'raw', " << pts << " using " << a
          << ":($7==0?$" << b << ":1/0) with points pt 2 ps 0.6 lc rgb '#d62728' title 'left out', "
          << shape << " index " << plane << " using " << a << ":" << b
          << " with lines lw 2 lc rgb '#ff7f0e' title 'fitted shape', " << pts << " using " << a + 3
          << ":($7==1?$" << b + 3 << ":1/0) with dots lc rgb '#1f77b4' title 'calibrated', "
          << shape << " index " << plane << " using " << a + 3 << ":" << b + 3
          << " with lines lw 2 lc rgb '#2ca02c' title 'field strength'\n";
    }
    char cov[64];
    std::snprintf(cov, sizeof cov, "coverage %.2f (%s fit)", fit.coverage, kindName(fit.kind));
    // Settings carry over from panel to panel, so the equal axis scale of the three planes has to
    // be lifted for this one.
    g << "set size noratio\nset title " << quoted(cov) << "\n"
      << "set xlabel 'longitude (degrees)'\nset ylabel 'sin(latitude)'\nset xrange [-180:180]\n"
      << "set yrange [-1:1]\n"
      << "plot " << cells
      << " using 1:($3==1?$2:1/0) with points pt 7 ps 2.5 lc rgb '#2ca02c' title 'cell with "
         "readings', "
      << cells
      << " using 1:($3==0?$2:1/0) with points pt 6 ps 2.5 lc rgb '#d62728' title 'empty cell'\n"
      << "unset multiplot\n";
    return p.draw(g.str());
}

std::string plotAllan(const std::string& png, const NoiseFigures& f) {
    Plot p;
    std::ostringstream g;
    g << "set terminal pngcairo size 1200,500 font ',10'\nset output " << quoted(png) << "\n"
      << "set multiplot layout 1,2 title 'Allan deviation'\nset logscale xy\nset grid\n"
      << "set format y '%.0e'\nset xlabel 'tau (s)'\nset key bottom left\n";
    const struct {
        const char* name;
        const AllanDeviation* allan;
        const std::array<AxisNoise, 3>* noise;
        const char* unit;
    } sensors[] = {{"gyroscope", &f.gyroscopeAllan, &f.gyroscope, "rad/s"},
                   {"accelerometer", &f.accelerometerAllan, &f.accelerometer, "m/s^2"}};
    int index = 0;
    for (const auto& s : sensors) {
        const std::string file = p.file(std::string(s.name) + ".dat");
        {
            std::ofstream d(file);
            // adev holds three values for each tau, x, y and z, so it needs 3 * tau.size()
            // entries: y at k = 2 is adev[7].
            for (std::size_t k = 0; k < s.allan->tau.size(); ++k) {
                d << s.allan->tau[k];
                for (std::size_t c = 0; c < 3; ++c)
                    d << ' ' << s.allan->adev[k * 3 + c];
                d << '\n';
            }
        }
        const AxisNoise& x = (*s.noise)[0];
        ++index;
        // N and K are gnuplot variables, reassigned for the second sensor once the first panel is
        // drawn. The N line falls to N/2 at tau = 4; the K line rises and passes K at tau = 3. The
        // marker stands at 0.664 times biasInstability, so 0.01 is marked at 0.00664. Without the
        // unset, the label would show in the next panel too.
        g << "set title " << quoted(std::string(s.name) + " (x axis figures marked)") << "\n"
          << "set ylabel " << quoted(std::string("Allan deviation (") + s.unit + ")") << "\n"
          << "N = " << x.noiseDensity << "\nK = " << x.randomWalk << "\n"
          << "set label " << index << " 'bias instability' at " << x.biasInstabilityTau << ","
          << x.biasInstability * 0.664 << " point pt 7 ps 1.5 offset 1,1\n"
          << "plot " << quoted(file)
          << " using 1:2 with linespoints title 'x', '' using 1:3 with linespoints title 'y', "
          << "'' using 1:4 with linespoints title 'z', N/sqrt(x) dashtype 2 lw 2 title sprintf('N "
             "= %.3g', N), "
          << "K*sqrt(x/3) dashtype 3 lw 2 title sprintf('K = %.3g', K)\n"
          << "unset label " << index << "\n";
    }
    g << "unset multiplot\n";
    return p.draw(g.str());
}

std::string plotRest(const std::string& png, std::span<const Vec3> gyr, double rate,
                     std::span<const std::pair<std::size_t, std::size_t>> rest) {
    Plot p;
    const std::string file = p.file("rate.dat");
    {
        // The pairs are half-open ranges: {100, 200} marks samples 100 to 199. They are not
        // checked here, so e must not exceed gyr.size().
        std::vector<bool> still(gyr.size(), false);
        for (auto [b, e] : rest)
            for (std::size_t i = b; i < e; ++i)
                still[i] = true;
        std::ofstream d(file);
        // The index over the rate gives seconds: at 200 Hz, sample 50 lies at 0.25 s.
        for (std::size_t i = 0; i < gyr.size(); ++i)
            d << static_cast<double>(i) / rate << ' '
              << std::sqrt(gyr[i][0] * gyr[i][0] + gyr[i][1] * gyr[i][1] + gyr[i][2] * gyr[i][2])
              << ' ' << (still[i] ? 1 : 0) << '\n';
    }
    std::ostringstream g;
    g << "set terminal pngcairo size 1100,450 font ',10'\nset output " << quoted(png) << "\n"
      << "set title 'gyroscope: the stretches at rest give the bias'\nset grid\n"
      << "set xlabel 'time (s)'\nset ylabel '|rate| (rad/s)'\nset logscale y\n"
      << "plot " << quoted(file) << " using 1:2 with lines lc rgb '#909090' title 'rate', "
      << "'' using 1:($3==1?$2:1/0) with points pt 7 ps 0.3 lc rgb '#2ca02c' title 'at rest'\n";
    return p.draw(g.str());
}

} // namespace quarvel::calibrate
