/*
 * Runs the calibration command line, from arguments to an updated calibration file and a printed
 * report. run parses the arguments and hands over to checkCommand or to fitCommand, which loads
 * the existing document, reads the log, runs the chosen fit, changes the document in memory and
 * writes it only once everything before has succeeded. The report is collected in a string and
 * printed after the write, so a failed run does not print results that were not saved. Exit codes
 * are 0 for success, 1 for refused data, 2 for bad usage, input or files, and 3 when the file was
 * written but the plot was not.
 */
#include "calibrate.h"

#include "calibration_file.h"
#include "ellipsoid.h"
#include "inertial.h"
#include "log.h"
#include "options.h"
#include "plots.h"
#include "text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quarvel::calibrate {
namespace {

using namespace quarvel::calibration;
using json = nlohmann::ordered_json;

// Goes to out for --help and to err after a rejected command line. parseArgs holds the option
// names separately, so a new option has to be added in both places.
const char* const usage =
    "usage: quarvel-calibrate mag|gyro|accel|allan LOG --output FILE [options]\n"
    "       quarvel-calibrate check FILE [--mount AXES] [--emit-c HEADER]\n"
    "\n"
    "Fits a calibration from a sensor log (any log quarvel-replay reads; '-' for standard\n"
    "input) and writes it into the calibration file FILE: the subcommand's section is updated,\n"
    "everything else in the file is kept. Refused data exits 1 and writes nothing.\n"
    "  mag    magnetometer offset and matrix (hard and soft iron): turn the sensor through\n"
    "         every orientation\n"
    "  gyro   gyroscope bias, from the stretches of the log at rest\n"
    "  accel  accelerometer offset, scale and misalignment, from still poses in several\n"
    "         orientations (each axis up and down, and some between)\n"
    "  allan  Allan deviation and noise figures of both sensors, from a log lying still\n"
    "         (an hour or more for the random walk)\n"
    "  check  validates FILE and prints it; --mount sets its mounting first (creating the\n"
    "         file when missing); --emit-c writes a C header for boards\n"
    "\n"
    "  --output FILE        the calibration file to update (created when missing)\n"
    "  --plot PNG           draws the fit with gnuplot\n"
    "  --kind K             mag and accel: offset, diagonal, full or auto (default auto: the\n"
    "                       largest kind the readings determine)\n"
    "  --field-strength F   mag: the local field strength, in the log's unit (default: fitted)\n"
    "  --gravity G          accel: the local gravity in m/s^2 (default 9.80665)\n"
    "  --mount AXES         also sets the mounting, e.g. x,-y,-z (the body's x, y, z are the\n"
    "                       sensor's x, -y, -z)\n"
    "  --rate HZ            sample rate (gyro, accel, allan; default: from the time column)\n"
    "  --columns LIST, --delimiter D, --gyro-unit rad|deg, --time COLUMN, --time-unit U\n"
    "                       read the log as quarvel-replay does (see quarvel-replay --help)\n"
    "  --help               show this help\n";

// A fieldStrength of 0 stands for an option that was not given, which works because parseArgs
// accepts only positive numbers. An empty string likewise marks an absent output, plot, emitC or
// mount.
struct Args {
    std::string command, input, output, plot, emitC, mount;
    FitKind kind = FitKind::automatic;
    double fieldStrength = 0, gravity = calibration::standardGravity;
    replay::Options log;
};

// Returns false so that parseArgs can report and leave in one statement. The command functions
// ignore the result and return their own exit code.
bool fail(std::FILE* err, const std::string& message) {
    std::fprintf(err, "quarvel-calibrate: %s\n", message.c_str());
    return false;
}

// Fills a from the command line and returns false once a message has gone to err. The options are
// read first, in any order around the two positional words; which options fit which subcommand is
// checked after the loop, when the subcommand is known.
bool parseArgs(int argc, const char* const* argv, Args& a, bool& help, std::FILE* err) {
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view o = argv[i];
        // Returns at once, so --help works without a subcommand or file. An error in an earlier
        // argument is still reported first.
        if (o == "--help" || o == "-h") {
            help = true;
            return true;
        }
        // Only words starting with two dashes are options, which leaves a single '-' free to name
        // standard input.
        if (o.size() < 2 || o.substr(0, 2) != "--") {
            positional.push_back(argv[i]);
            continue;
        }
        if (i + 1 >= argc)
            return fail(err, std::string(o) + " needs a value");
        // Every option past this point takes a value, and the next word is consumed as it stands.
        // A value may therefore begin with a dash, as in --mount -y,x,z.
        const std::string v = argv[++i];
        double x = 0;
        if (o == "--output") {
            a.output = v;
        } else if (o == "--plot") {
            a.plot = v;
        } else if (o == "--emit-c") {
            a.emitC = v;
        } else if (o == "--mount") {
            a.mount = v;
        } else if (o == "--kind") {
            const auto k = parseKind(v);
            if (!k)
                return fail(err, "--kind takes offset, diagonal, full or auto, not '" + v + "'");
            a.kind = *k;
        } else if (o == "--field-strength" || o == "--gravity" || o == "--rate") {
            // Written as a negation so that NaN is refused along with zero and negative numbers.
            if (!replay::parseNumber(v, x) || !(x > 0))
                return fail(err, std::string(o) + " takes a positive number, not '" + v + "'");
            (o == "--rate" ? a.log.rate : o == "--gravity" ? a.gravity : a.fieldStrength) = x;
            // The flag is only ever raised here, so --rate 100 followed by --gravity 9.81 still
            // leaves it set. sampleRate relies on it to prefer the given rate over the time
            // column.
            a.log.rateGiven = a.log.rateGiven || o == "--rate";
        } else if (o == "--columns" || o == "--delimiter" || o == "--gyro-unit" || o == "--time"
                   || o == "--time-unit") {
            // The log options mean what they mean to quarvel-replay: its parser reads them.
            const char* pass[] = {"quarvel-calibrate", argv[i - 1], argv[i]};
            bool ignored = false;
            // The parser is handed a small argument list of its own, with a program name in front
            // of the option and its value. It also receives err, so no message is added here.
            if (!replay::parseOptions(3, pass, a.log, ignored, err))
                return false;
        } else {
            return fail(err, "unknown option '" + std::string(o) + "'");
        }
    }
    // Both words are needed, the subcommand and then the file, which is the log for a fit and the
    // calibration file for check.
    if (positional.size() != 2)
        return fail(err,
                    positional.empty() ? "no subcommand" : "a subcommand and one file expected");
    a.command = positional[0];
    a.input = positional[1];
    const bool fit =
        a.command == "mag" || a.command == "gyro" || a.command == "accel" || a.command == "allan";
    if (!fit && a.command != "check")
        return fail(err, "unknown subcommand '" + a.command + "'");
    if (fit && a.output.empty())
        return fail(err, a.command + " needs --output FILE");
    if (!fit && (!a.output.empty() || !a.plot.empty()))
        return fail(err, "check takes only --mount and --emit-c");
    if (fit && !a.emitC.empty())
        return fail(err, "--emit-c belongs to check");
    if (!a.plot.empty() && (a.plot.find_first_of("\n\r") != std::string::npos))
        return fail(err, "--plot: the file name holds a line break");
    // fitCommand passes only a.log to readLog, so the log's name has to travel inside these
    // options.
    a.log.path = a.input.c_str();
    return true;
}

// The sample rate: --rate, else the median step of the time column.
std::optional<double> sampleRate(const Args& a, const replay::Log& log) {
    if (a.log.rateGiven)
        return a.log.rate;
    // A negative column index means that the log has no such column. Three rows are the least that
    // can give two steps.
    if (log.layout.column[replay::time] < 0 || log.rows.size() < 3)
        return std::nullopt;
    std::vector<double> steps;
    for (std::size_t i = 1; i < log.rows.size(); ++i) {
        const double s =
            replay::difference(log.rows[i - 1].stamp, log.rows[i].stamp) * log.layout.timeScale;
        // Repeated or backward time stamps give no usable step and are left out.
        if (s > 0)
            steps.push_back(s);
    }
    if (steps.empty())
        return std::nullopt;
    // The median ignores a few gaps: steps of 0.01, 0.01, 0.01 and 0.5 s select index 2, which is
    // 0.01 s and gives 100 Hz, where the mean would give about 7.5 Hz. nth_element puts just this
    // one position in order, which is enough here. For an even count it is the upper of the two
    // middle values.
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2),
                     steps.end());
    return 1 / steps[steps.size() / 2];
}

// Reads three neighbouring values from each row, starting at first, so the x, y and z of a sensor
// must follow each other in the row's value array.
std::vector<Vec3> channel(const replay::Log& log, int first) {
    std::vector<Vec3> out;
    out.reserve(log.rows.size());
    for (const auto& r : log.rows)
        out.push_back({static_cast<double>(r.value[first]), static_cast<double>(r.value[first + 1]),
                       static_cast<double>(r.value[first + 2])});
    return out;
}

json vec(const Vec3& v) {
    return json::array({v[0], v[1], v[2]});
}
// An array of three rows, so an element is addressed as row and then column, as in Mat3.
json mat(const Mat3& m) {
    return json::array({vec(m[0]), vec(m[1]), vec(m[2])});
}

// Built from many short pieces because format cuts its result at 511 characters. The unit is
// joined on as plain text, so it is not read as part of a format string.
std::string ellipsoidReport(const EllipsoidFit& f, const char* unit) {
    std::string s;
    s += std::string("  kind:              ") + kindName(f.kind) + "\n";
    s += format("  offset:            %.4f %.4f %.4f ", f.offset[0], f.offset[1], f.offset[2])
         + unit + "\n";
    // Only the first row carries the label; the other two are indented to line up below it.
    for (std::size_t i = 0; i < 3; ++i)
        s += format(i == 0 ? "  matrix:            %.6f %.6f %.6f\n"
                           : "                     %.6f %.6f %.6f\n",
                    f.matrix[i][0], f.matrix[i][1], f.matrix[i][2]);
    s += format("  field strength:    %.4f ", f.fieldStrength) + unit + "\n";
    s += format("  coverage:          %.2f of the sphere\n", f.coverage);
    s += format("  norm spread:       %.2f %% before, %.2f %% after\n", f.spreadBefore,
                f.spreadAfter);
    // Counts are converted to double because format passes its arguments on to snprintf, where
    // %.0f requires one.
    s += format("  readings used:     %.0f, left out %.0f\n", static_cast<double>(f.used),
                static_cast<double>(f.leftOut));
    s += format("  residual RMS:      %.4f ", f.rmsResidual) + unit + "\n";
    // Notes are appended whole, without format and its length limit.
    for (const auto& n : f.notes)
        s += "  note: " + n + "\n";
    return s;
}

// Returns the exit code. The steps run so that cheap failures come before the fit: document,
// mounting, gnuplot, log. Until writeDocument near the end, every change is made to doc in memory.
int fitCommand(const Args& a, std::FILE* out, std::FILE* err) {
    // The earlier file first: an unreadable or invalid one is never overwritten.
    json doc;
    try {
        doc = readDocument(a.output, true);
        if (!a.mount.empty())
            setMounting(doc, a.mount);
    } catch (const FileError& e) {
        fail(err, e.what());
        return 2;
    }
    // Checked before the log is read, so a missing gnuplot ends the run before any fitting and
    // with the file untouched.
    if (!a.plot.empty() && !gnuplotAvailable()) {
        fail(err, "--plot needs gnuplot (apt-get install gnuplot-nox)");
        return 2;
    }
    replay::Log log;
    std::string error;
    if (!replay::readLog(a.log, log, error)) {
        fail(err, error);
        return 2;
    }
    const std::string source = a.input + " (quarvel-calibrate " + a.command + ")";
    std::string report = "quarvel-calibrate " + a.command + ": " + a.input + ", "
                         + std::to_string(log.rows.size()) + " rows\n";
    // A plot failure is kept here instead of ending the run, since the fit is valid without its
    // picture. It is reported after the file has been written.
    std::string plotError;
    try {
        if (a.command == "mag") {
            if (!log.layout.nineAxis) {
                fail(err, a.input + " has no magnetometer columns (mx, my, mz)");
                return 2;
            }
            // The fit is in the sensor's axes: after the magnetometer axes the file names.
            signed char axes[3] = {1, 2, 3};
            // The default 1, 2, 3 leaves the readings as they are and applies when the document
            // names no axes.
            if (doc.contains("magnetometer") && doc["magnetometer"].contains("axes"))
                quarvel::parseAxes(doc["magnetometer"]["axes"].get<std::string>().c_str(), axes);
            std::vector<Vec3> mag;
            for (const Vec3& m : channel(log, replay::mx)) {
                Vec3 s;
                // Each entry is a one-based source axis whose sign gives the direction. With axes
                // 2, -1, 3 a reading (mx, my, mz) becomes (my, -mx, mz).
                for (std::size_t k = 0; k < 3; ++k)
                    s[k] =
                        (axes[k] < 0 ? -1 : 1) * m[static_cast<std::size_t>(std::abs(axes[k]) - 1)];
                mag.push_back(s);
            }
            EllipsoidOptions o;
            o.kind = a.kind;
            o.fieldStrength = a.fieldStrength;
            const EllipsoidFit f = fitEllipsoid(mag, o);
            report += ellipsoidReport(f, "(log units)");
            // The offset and matrix belong to the readings after the axis change above, so they
            // have to be applied in that order: axes first, then this correction.
            updateSection(doc, "magnetometer",
                          {{"offset", vec(f.offset)},
                           {"matrix", mat(f.matrix)},
                           {"field_strength", f.fieldStrength},
                           {"kind", kindName(f.kind)},
                           {"coverage", f.coverage},
                           {"used", f.used},
                           {"left_out", f.leftOut},
                           {"spread_before", f.spreadBefore},
                           {"spread_after", f.spreadAfter},
                           {"rms_residual", f.rmsResidual}},
                          source);
            if (!a.plot.empty())
                plotError = plotEllipsoid(a.plot, "magnetometer: " + a.input, mag, f);
        } else {
            // The other three subcommands measure windows or cluster times in seconds and cannot
            // run without a rate.
            const auto rate = sampleRate(a, log);
            if (!rate) {
                fail(err, a.input + " has no time column: give --rate HZ");
                return 2;
            }
            report += format("  rate:              %.4g Hz, %.1f s\n", *rate,
                             static_cast<double>(log.rows.size()) / *rate);
            const auto gyr = channel(log, replay::gx), acc = channel(log, replay::ax);
            RestOptions rest;
            rest.rate = *rate;
            // This value serves twice for accel: as the norm expected of a resting accelerometer
            // and as the norm the poses are fitted to.
            rest.gravity = a.gravity;
            if (a.command == "gyro") {
                const GyroscopeBias b = gyroscopeBias(gyr, acc, rest);
                report += format("  bias:              %.6f %.6f %.6f rad/s\n", b.bias[0],
                                 b.bias[1], b.bias[2]);
                // The noise shown is that of the worst axis.
                report += format(
                    "  at rest:           %.1f s in %.0f stretches (noise %.4f rad/s)\n", b.seconds,
                    static_cast<double>(b.stretches), std::max({b.std[0], b.std[1], b.std[2]}));
                updateSection(doc, "gyroscope",
                              {{"bias", vec(b.bias)}, {"seconds_at_rest", b.seconds}}, source);
                // The stretches are computed again for the plot because GyroscopeBias keeps only
                // their number. The same rest options give the same stretches as the bias used.
                if (!a.plot.empty())
                    plotError = plotRest(a.plot, gyr, *rate, restStretches(gyr, acc, rest));
            } else if (a.command == "accel") {
                const AccelerometerCalibration c = accelerometerCalibration(gyr, acc, rest, a.kind);
                // There is one pose per stretch, so the first number counts repeated orientations
                // that the second leaves out.
                report += format(
                    "  poses:             %.0f still stretches, %.0f distinct orientations\n",
                    static_cast<double>(c.poses.size()), static_cast<double>(c.distinctPoses));
                report += ellipsoidReport(c.fit, "m/s^2");
                updateSection(doc, "accelerometer",
                              {{"offset", vec(c.fit.offset)},
                               {"matrix", mat(c.fit.matrix)},
                               {"gravity", a.gravity},
                               {"kind", kindName(c.fit.kind)},
                               {"poses", c.poses.size()},
                               {"spread_before", c.fit.spreadBefore},
                               {"spread_after", c.fit.spreadAfter},
                               {"rms_residual", c.fit.rmsResidual}},
                              source);
                if (!a.plot.empty())
                    plotError =
                        plotEllipsoid(a.plot, "accelerometer poses: " + a.input, c.poses, c.fit);
            } else {
                const NoiseFigures f = noiseFigures(gyr, acc, *rate);
                // The tuples hold pointers to the axis arrays in f, which avoids copying them and
                // is valid as long as f lives, to the end of this branch.
                for (const auto& [name, axes, unit, walk] :
                     {std::tuple{"gyroscope", &f.gyroscope, "rad/s/sqrt(Hz)", "rad/s^2/sqrt(Hz)"},
                      std::tuple{"accelerometer", &f.accelerometer, "m/s^2/sqrt(Hz)",
                                 "m/s^3/sqrt(Hz)"}}) {
                    report +=
                        std::string("  ") + name + " (" + unit + "; random walk " + walk + "):\n";
                    // Indexing the literal gives the axis letter. The std::string in front
                    // matters: it makes each + join text instead of moving a pointer.
                    for (std::size_t k = 0; k < 3; ++k)
                        report +=
                            std::string("    ") + "xyz"[k]
                            + format(": noise density %.4g, random walk %.4g, bias instability "
                                     "%.4g (at %.3g s)\n",
                                     (*axes)[k].noiseDensity, (*axes)[k].randomWalk,
                                     (*axes)[k].biasInstability, (*axes)[k].biasInstabilityTau);
                }
                // The separate axes appear only in the report; the document receives one figure
                // per sensor, the largest of its three axes.
                report +=
                    format("  file (largest axis): gyroscope_noise_density %.4g, "
                           "gyroscope_random_walk %.4g,\n"
                           "    accelerometer_noise_density %.4g, accelerometer_random_walk %.4g\n",
                           f.gyroscopeNoiseDensity, f.gyroscopeRandomWalk,
                           f.accelerometerNoiseDensity, f.accelerometerRandomWalk);
                updateSection(doc, "gyroscope",
                              {{"noise_density", f.gyroscopeNoiseDensity},
                               {"random_walk", f.gyroscopeRandomWalk},
                               {"bias_instability", f.gyroscopeBiasInstability}},
                              source);
                updateSection(doc, "accelerometer",
                              {{"noise_density", f.accelerometerNoiseDensity},
                               {"random_walk", f.accelerometerRandomWalk},
                               {"bias_instability", f.accelerometerBiasInstability}},
                              source);
                if (!a.plot.empty())
                    plotError = plotAllan(a.plot, f);
            }
        }
    } catch (const CalibrationError& e) {
        // Refused data gets its own exit code, so a script can tell a recording that must be
        // repeated from a wrong argument or file. Both handlers return before the write.
        fail(err, e.what());
        fail(err, "nothing written");
        return 1;
    } catch (const std::invalid_argument& e) {
        fail(err, e.what());
        return 2;
    }
    try {
        // The only write of the calibration file in this function, reached when the fit and all
        // section updates have succeeded.
        writeDocument(doc, a.output);
    } catch (const FileError& e) {
        fail(err, e.what());
        return 2;
    }
    report += "written: " + a.output + "\n";
    std::fputs(report.c_str(), out);
    // The calibration is already saved and its report printed at this point, so exit code 3
    // concerns the picture alone.
    if (!plotError.empty()) {
        fail(err, "plot not drawn: " + plotError);
        return 3;
    }
    if (!a.plot.empty())
        std::fprintf(out, "plot: %s\n", a.plot.c_str());
    return 0;
}

// Prints the document and, on request, changes its mounting or writes a C header. The mounting
// comes first, so both the description and the header show the new one.
int checkCommand(const Args& a, std::FILE* out, std::FILE* err) {
    try {
        // The second argument is true only with --mount, which according to the usage text may
        // create the file; a plain check needs an existing one.
        json doc = readDocument(a.input, !a.mount.empty());
        if (!a.mount.empty()) {
            setMounting(doc, a.mount);
            writeDocument(doc, a.input);
            std::fprintf(out, "mounting set: %s\n", a.mount.c_str());
        }
        std::fputs(describe(doc).c_str(), out);
        if (!a.emitC.empty()) {
            const std::string header = emitC(doc, a.input);
            // The header is written under a temporary name and renamed when complete, so a failed
            // write does not leave a half-written file under the final name.
            const std::string temporary = a.emitC + ".tmp";
            std::ofstream h(temporary, std::ios::trunc);
            h << header;
            // Closing flushes the buffer, so the test below also sees errors that appear only
            // then, such as a full disk. It must come before the rename.
            h.close();
            if (!h || std::rename(temporary.c_str(), a.emitC.c_str()) != 0) {
                std::remove(temporary.c_str());
                fail(err, "cannot write '" + a.emitC + "'");
                return 2;
            }
            std::fprintf(out, "C header written: %s\n", a.emitC.c_str());
        }
        // Printed last, so the word appears only if everything requested has worked, including the
        // header.
        std::fprintf(out, "valid\n");
    } catch (const FileError& e) {
        fail(err, e.what());
        return 2;
    }
    return 0;
}

} // namespace

// Returns the process exit code and writes its messages only to the two given streams, which lets
// a caller capture them.
int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    Args a;
    bool help = false;
    // parseArgs has already named the problem on err, and the usage text follows it there. This
    // test comes before help because a false result leaves a only partly filled.
    if (!parseArgs(argc, argv, a, help, err)) {
        std::fputs(usage, err);
        return 2;
    }
    if (help) {
        std::fputs(usage, out);
        return 0;
    }
    return a.command == "check" ? checkCommand(a, out, err) : fitCommand(a, out, err);
}

} // namespace quarvel::calibrate
