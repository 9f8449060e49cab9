/*
 * Turns the command line into an Options. parseOptions goes through the arguments once, checking
 * and storing each value as it meets it, with small helpers for numbers, lists, robust settings
 * and axes. Rules that join several options wait until the loop is over, because options may come
 * in any order; the input path and the default outputs are settled there too. A failure prints its
 * message to err and returns false, leaving the Options partly filled. The paths and several other
 * values are pointers into argv, which must outlive the Options.
 */
#include "options.h"

#include "QuarvelAHRSRobustSettings.h"
#include "sensor_csv.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace quarvel::replay {

// The text contains "%.9g", so print it with fputs or through "%s", not as a format string. The
// defaults it quotes are plain text: a changed default or a new option has to be edited here by
// hand as well.
const char* const usage =
    "usage: quarvel-replay [options] [FILE]\n"
    "       quarvel-replay [options] --output-dir DIR [--jobs N] FILE...\n"
    "\n"
    "Runs a sensor log through the orientation filter and writes one row per sample.\n"
    "Input (FILE, or standard input when absent or '-'): rows of gx,gy,gz,ax,ay,az and\n"
    "optionally mx,my,mz, separated by commas, semicolons, tabs or spaces. A header line may\n"
    "name the columns, in any order, among others (gx or gyro_x, acc_x, mag_x, t, time, ...);\n"
    "comment lines ('#' first) and a UTF-8 byte-order mark before it are skipped.\n"
    "Output: CSV q0,q1,q2,q3 (scalar first, sensor frame relative to the Earth frame, by\n"
    "default x magnetic north, y west, z up), %.9g per value.\n"
    "\n"
    "  --rate HZ             sample rate of the log (default 512); with a time column, the\n"
    "                        first row's period and the reference for --max-gap\n"
    "  --beta B              filter gain (default 0.1)\n"
    "  --gyro-unit rad|deg   unit of gx, gy, gz (default rad, per second, or the header's)\n"
    "  --columns LIST        the columns of gx,gy,gz,ax,ay,az[,mx,my,mz], in that order, by\n"
    "                        header name or 1-based position\n"
    "  --time COLUMN         per-row periods from this column's differences (header name or\n"
    "                        position); a column named t, time or timestamp is taken by\n"
    "                        default; 'none' ignores it\n"
    "  --time-unit s|ms|us|ns  unit of the time column (default s, or the header's)\n"
    "  --max-gap FACTOR      largest step between rows, in median periods (default 10)\n"
    "  --delimiter D         ',' ';' 'tab' or 'space' (default: from the first line)\n"
    "  --init                start aligned with the first row whose accelerometer reading is\n"
    "                        usable (not all zero) instead of the identity; rows before it\n"
    "                        are written as the identity\n"
    "  --robust              run the robust layer: a gyroscope-kept estimate corrected from the\n"
    "                        low-passed accelerometer and the field's heading, gyroscope bias\n"
    "                        learned at rest and in motion, disturbances rejected, aligned start\n"
    "                        (--beta then sets the gain of its plain path, inertial=false)\n"
    "  --robust-setting NAME=VALUE  change one of the robust layer's settings (with --robust;\n"
    "                        repeatable; true/false for switches); --robust-setting help\n"
    "                        lists them\n"
    "  --output-columns LIST what to write: q, euler (roll,pitch,yaw in degrees, Z-Y-X), roll,\n"
    "                        pitch, yaw, time (the time column's text), gravity (the unit\n"
    "                        gravity direction in sensor axes), heading (compass degrees,\n"
    "                        0-360 clockwise from north), linear (the acceleration without\n"
    "                        gravity in sensor axes), linear_earth (the same in the Earth\n"
    "                        frame); default q\n"
    "  --frame nwu|enu|ned   the Earth frame of q, euler and linear_earth: nwu (default,\n"
    "                        x north, y west, z up), enu (x east, y north, z up) or ned (x\n"
    "                        north, y east, z down); the sensor's axes stay the sensor's\n"
    "  --declination DEG     magnetic declination, degrees east positive: north becomes true\n"
    "                        north in q, euler, heading and linear_earth (default 0)\n"
    "  --gravity G           gravity removed for linear, linear_earth, in the accelerometer's\n"
    "                        unit (default 9.80665, m/s^2; 1 for readings in g)\n"
    "  --euler               the same as --output-columns q,euler\n"
    "  --calibration FILE    applies a calibration file (quarvel-calibrate) to every row:\n"
    "                        magnetometer axes, biases, offsets and matrices, mounting\n"
    "                        (--mount and --mag-axes override the file's)\n"
    "  --mount AXES|W,X,Y,Z  the sensor's mounting: the body's x, y, z as the sensor's signed\n"
    "                        axes (x,-y,-z: upside down about x), or the quaternion turning\n"
    "                        sensor axes into body axes; the output is then the body's\n"
    "  --mag-axes AXES       the magnetometer's axes: y,x,-z means the sensor's x, y, z are\n"
    "                        read by the magnetometer's y, x, -z (applied before the mounting)\n"
    "  --output-dir DIR      run every FILE, several at once, each to DIR/NAME.csv (NAME: the\n"
    "                        file's name without its extension); DIR is created if missing.\n"
    "                        A log that fails leaves no output; the others go on\n"
    "  --jobs N              logs at once with --output-dir (default: the machine's cores)\n"
    "  --help                show this help\n";

// Accepts s only when the number fills it: "12x" stops at the x and fails, and so does an empty
// text. from_chars skips no spaces, takes no plus sign, and reads "inf" and "nan", which the last
// test refuses. out may have been written even when the result is false.
bool parseNumber(std::string_view s, double& out) {
    const char* end = s.data() + s.size();
    const auto [ptr, ec] = std::from_chars(s.data(), end, out);
    return ec == std::errc() && ptr == end && std::isfinite(out);
}

// Lists on the command line use commas whatever delimiter the log has; --delimiter plays no part
// here.
std::vector<std::string_view> splitList(std::string_view list) {
    return splitFields(list, Delimiter::comma);
}

namespace {

// Clearing first makes a repeated --output-columns replace the earlier list instead of adding to
// it. Order and duplicates are kept as given: "yaw,q,yaw" yields three entries. At an unknown name
// it stops with the items before it still in out.
bool parseOutputs(std::string_view list, std::vector<Output>& out) {
    out.clear();
    for (std::string_view item : splitList(list)) {
        if (item == "q") {
            out.push_back(Output::q);
        } else if (item == "euler") {
            // The group becomes three separate entries, so "euler" and "roll,pitch,yaw" give the
            // same list.
            out.insert(out.end(), {Output::roll, Output::pitch, Output::yaw});
        } else if (item == "roll" || item == "pitch" || item == "yaw") {
            out.push_back(item == "roll"    ? Output::roll
                          : item == "pitch" ? Output::pitch
                                            : Output::yaw);
        } else if (item == "time") {
            out.push_back(Output::time);
        } else if (item == "gravity") {
            out.push_back(Output::gravity);
        } else if (item == "heading") {
            out.push_back(Output::heading);
        } else if (item == "linear") {
            out.push_back(Output::linear);
        } else if (item == "linear_earth") {
            out.push_back(Output::linearEarth);
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

// Seconds per unit. 0.0 stands for an unknown name, which no real unit can have as its scale, and
// parseOptions tests for exactly that value.
double unitScale(std::string_view unit) {
    return unit == "s"    ? 1.0
           : unit == "ms" ? 1e-3
           : unit == "us" ? 1e-6
           : unit == "ns" ? 1e-9
                          : 0.0;
}

// Names are padded to 24 characters to line up the help texts. The stream is a parameter because
// robustSetting also prints this list after an error.
void listRobustSettings(std::FILE* f) {
    for (const RobustSettingName& k : robustSettingNames) {
        std::fprintf(f, "  %-24s %s\n", k.name, k.help);
    }
}

namespace {

// NAME=VALUE into the robust layer's settings, or what is wrong with it.
bool robustSetting(std::string_view text, RobustFilter::Settings& s, std::FILE* err) {
    // The first '=' splits the text, and its position is also the name's length. Without one there
    // is nothing to look up, so n stays null and shares the error branch with an unknown name; eq
    // then tells which message fits.
    const std::size_t eq = text.find('=');
    const RobustSettingName* n =
        eq == std::string_view::npos ? nullptr : findRobustSetting(text.data(), eq);
    if (n == nullptr) {
        if (eq == std::string_view::npos) {
            // A string_view need not end in '\0', so each one is printed with its length as the
            // precision, which printf takes as an int.
            std::fprintf(err, "quarvel-replay: --robust-setting takes NAME=VALUE, not '%.*s'; ",
                         static_cast<int>(text.size()), text.data());
        } else {
            std::fprintf(err, "quarvel-replay: unknown robust setting '%.*s'; ",
                         static_cast<int>(eq), text.data());
        }
        std::fprintf(err, "the settings are:\n");
        listRobustSettings(err);
        return false;
    }
    // Everything after the first '='. It may be empty, which neither "true"/"false" nor
    // parseNumber matches, so "NAME=" is refused.
    const std::string_view value = text.substr(eq + 1);
    double x = 0.0;
    // flag and number are pointers to members of Settings, and the one that is set gives the
    // setting's kind. A switch takes only the two words, not 1 or 0. A number is checked again as
    // a float: 1e39 is finite as a double but infinite once narrowed.
    if (n->flag && (value == "true" || value == "false")) {
        s.*(n->flag) = value == "true";
    } else if (n->number && parseNumber(value, x) && x >= 0.0
               && std::isfinite(static_cast<float>(x))) {
        s.*(n->number) = static_cast<float>(x);
    } else {
        std::fprintf(err, "quarvel-replay: --robust-setting %s takes %s, not '%.*s'\n", n->name,
                     n->flag ? "true or false" : "a number >= 0", static_cast<int>(value.size()),
                     value.data());
        return false;
    }
    return true;
}

// --mount (an axis string, or four numbers: a quaternion) or --mag-axes (an axis string) into
// the calibration, or what is wrong with it.
bool axesOption(bool mount, const char* v, Calibration& c, std::FILE* err) {
    const char* name = mount ? "--mount" : "--mag-axes";
    const std::vector<std::string_view> items = splitList(v);
    double w[4];
    // Only --mount with exactly four items that all parse is a quaternion: "1,0,0,0" goes this
    // way, "x,-y,-z" does not. The size is tested first, so that the four indexes exist. Four
    // items with a bad number among them fall through to the axis check, which words the error.
    if (mount && items.size() == 4 && parseNumber(items[0], w[0]) && parseNumber(items[1], w[1])
        && parseNumber(items[2], w[2]) && parseNumber(items[3], w[3])) {
        const Quaternion q{static_cast<float>(w[0]), static_cast<float>(w[1]),
                           static_cast<float>(w[2]), static_cast<float>(w[3])};
        if (!mountingFromQuaternion(q, c.mounting)) {
            std::fprintf(err, "quarvel-replay: --mount quaternion '%s' is zero or not finite\n", v);
            return false;
        }
        return true;
    }
    // axesError returns the reason as text, or null when the axes are valid. It runs before
    // anything is stored, which is why the results of the two calls below are not looked at.
    if (const char* why = axesError(v, mount)) {
        std::fprintf(err, "quarvel-replay: %s '%s': %s\n", name, v, why);
        return false;
    }
    if (mount) {
        mountingFromAxes(v, c.mounting);
    } else {
        parseAxes(v, c.magAxes);
    }
    return true;
}

} // namespace

// Returns false once a message has been printed. --help only sets help and the loop goes on, so a
// mistake elsewhere on the line still fails.
bool parseOptions(int argc, const char* const* argv, Options& o, bool& help, std::FILE* err) {
    // Remembers that --output-columns was seen, for the conflict with --euler and for the default
    // list after the loop.
    bool outputsGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const char* v = nullptr;
        // Each option that reads v must be named here as well as in the chain below; otherwise v
        // is still null when its branch uses it, and its value is taken for a file name.
        const bool takesValue = a == "--rate" || a == "--beta" || a == "--gyro-unit"
                                || a == "--columns" || a == "--time" || a == "--time-unit"
                                || a == "--max-gap" || a == "--delimiter" || a == "--output-columns"
                                || a == "--robust-setting" || a == "--frame" || a == "--declination"
                                || a == "--gravity" || a == "--output-dir" || a == "--jobs"
                                || a == "--mount" || a == "--mag-axes" || a == "--calibration";
        if (takesValue) {
            // The next argument is taken whatever it looks like, so "--declination -3" works
            // although -3 starts with a dash.
            if (i + 1 >= argc) {
                std::fprintf(err, "quarvel-replay: %s needs a value\n", argv[i]);
                return false;
            }
            v = argv[++i];
        }
        // Only for options with a value: i has already moved on to the value, so argv[i - 1] is
        // the option's name.
        auto bad = [&](const char* what) {
            std::fprintf(err, "quarvel-replay: %s takes %s, not '%s'\n", argv[i - 1], what, v);
            return false;
        };
        double x = 0.0;
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--rate") {
            // A period must be finite and > 0 in single precision, as the filter takes it.
            if (!parseNumber(v, o.rate) || o.rate <= 0.0
                || !(static_cast<float>(1.0 / o.rate) > 0.0f)) {
                return bad("a positive number");
            }
            o.rateGiven = true;
        } else if (a == "--beta") {
            if (!parseNumber(v, x) || x < 0.0 || !std::isfinite(static_cast<float>(x))) {
                return bad("a number >= 0");
            }
            o.beta = static_cast<float>(x);
            o.betaGiven = true;
        } else if (a == "--gyro-unit") {
            if (std::strcmp(v, "rad") != 0 && std::strcmp(v, "deg") != 0) {
                return bad("rad or deg");
            }
            o.gyroDegrees = std::strcmp(v, "deg") == 0;
        } else if (a == "--columns") {
            // The magnetometer's three columns come together or not at all. Only the count is
            // checked here; resolveLayout matches the entries to fields once the log's start is
            // known.
            const std::size_t n = splitList(v).size();
            if (n != 6 && n != 9) {
                return bad("6 or 9 columns (gx,gy,gz,ax,ay,az[,mx,my,mz])");
            }
            o.columns = v;
        } else if (a == "--time") {
            if (*v == '\0') {
                return bad("a column");
            }
            o.time = v;
        } else if (a == "--time-unit") {
            // Stored before it is tested; an unknown unit leaves 0.0 behind, but the parse then
            // fails.
            o.timeScale = unitScale(v);
            if (o.timeScale == 0.0) {
                return bad("s, ms, us or ns");
            }
        } else if (a == "--max-gap") {
            if (!parseNumber(v, o.maxGap) || o.maxGap <= 0.0) {
                return bad("a positive number");
            }
        } else if (a == "--delimiter") {
            const std::string_view d = v;
            // Words and the characters themselves are both accepted, since a tab or a space is
            // awkward to type in a shell. 0 marks anything else.
            o.delimiter = d == "," || d == "comma"       ? ','
                          : d == ";" || d == "semicolon" ? ';'
                          : d == "tab" || d == "\t"      ? '\t'
                          : d == "space" || d == " "     ? ' '
                                                         : 0;
            if (o.delimiter == 0) {
                return bad("',', ';', 'tab' or 'space'");
            }
        } else if (a == "--output-columns") {
            if (!parseOutputs(v, o.outputs) || o.outputs.empty()) {
                return bad("a list of q, euler, roll, pitch, yaw, time, gravity, heading, linear, "
                           "linear_earth");
            }
            outputsGiven = true;
        } else if (a == "--frame") {
            if (!frameFromName(v, o.frame)) {
                return bad("nwu, enu or ned");
            }
        } else if (a == "--declination") {
            if (!parseNumber(v, x) || !std::isfinite(static_cast<float>(x))) {
                return bad("a number of degrees");
            }
            o.declination = static_cast<float>(x);
        } else if (a == "--gravity") {
            // The sign is tested after narrowing: 1e-60 is positive as a double but becomes 0 as a
            // float, and is refused.
            if (!parseNumber(v, x) || !(static_cast<float>(x) > 0.0f)
                || !std::isfinite(static_cast<float>(x))) {
                return bad("a positive number");
            }
            o.gravity = static_cast<float>(x);
        } else if (a == "--init") {
            o.init = true;
        } else if (a == "--robust") {
            o.robust = true;
        } else if (a == "--robust-setting" && std::strcmp(v, "help") == 0) {
            // This branch has to stay ahead of the next one, where robustSetting would refuse
            // "help" for having no '='. It leaves settingGiven alone, so the help does not require
            // --robust.
            o.settingsHelp = true;
        } else if (a == "--robust-setting") {
            if (!robustSetting(v, o.settings, err)) {
                return false;
            }
            // Keeps the first setting given, to be quoted if --robust turns out to be missing.
            o.settingGiven = o.settingGiven ? o.settingGiven : v;
        } else if (a == "--calibration") {
            // Only the path is kept; the file is not opened during parsing.
            o.calibrationPath = v;
        } else if (a == "--euler") {
            o.euler = true;
        } else if (a == "--mount" || a == "--mag-axes") {
            if (!axesOption(a == "--mount", v, o.calibration, err)) {
                return false;
            }
            // The axes are already in o.calibration. The two flags on the next line record which
            // of them came from the command line, so that they can take precedence over a
            // calibration file's, wherever --calibration stands among the arguments.
            o.calibrated = true;
            (a == "--mount" ? o.mountGiven : o.magAxesGiven) = true;
        } else if (a == "--output-dir") {
            if (*v == '\0') {
                return bad("a directory");
            }
            o.outputDir = v;
        } else if (a == "--jobs") {
            // The range is checked before the conversion to unsigned, which is undefined for
            // values that do not fit; the floor test refuses 2.5. As 0 is not accepted, a nonzero
            // o.jobs later means that --jobs was given.
            if (!parseNumber(v, x) || x < 1.0 || x > 4096.0 || x != std::floor(x)) {
                return bad("a whole number from 1 to 4096");
            }
            o.jobs = static_cast<unsigned>(x);
        } else if (a.size() > 1 && a.front() == '-') {
            // A lone "-" is one character long and so passes on to the paths, where it means
            // standard input. A file whose name starts with a dash needs a prefix such as "./".
            std::fprintf(err, "quarvel-replay: unknown option '%s'\n", argv[i]);
            return false;
        } else {
            o.paths.push_back(argv[i]);
        }
    }
    // Checked after the loop because --robust may follow its settings.
    if (o.settingGiven != nullptr && !o.robust) {
        std::fprintf(err,
                     "quarvel-replay: --robust-setting needs --robust ('%s' changes nothing "
                     "without it)\n",
                     o.settingGiven);
        return false;
    }
    if (o.outputDir == nullptr && o.paths.size() > 1) {
        std::fprintf(err, "quarvel-replay: one input file at most ('%s', '%s'), or --output-dir\n",
                     o.paths[0], o.paths[1]);
        return false;
    }
    if (o.jobs != 0 && o.outputDir == nullptr) {
        std::fprintf(err, "quarvel-replay: --jobs goes with --output-dir\n");
        return false;
    }
    // Standard input is no fallback here, since each output is named after its input file.
    if (o.outputDir != nullptr && o.paths.empty()) {
        std::fprintf(err, "quarvel-replay: --output-dir needs one or more input files\n");
        return false;
    }
    // Null stands for standard input, as readLog also takes it.
    o.path = o.paths.empty() ? nullptr : o.paths[0];
    if (o.euler && outputsGiven) {
        std::fprintf(err, "quarvel-replay: --euler and --output-columns: give one\n");
        return false;
    }
    // Assigned, not appended, so the default replaces whatever the list held. With --euler it
    // becomes q, roll, pitch, yaw, just what parseOutputs makes of "q,euler".
    if (!outputsGiven) {
        o.outputs = {Output::q};
        if (o.euler) {
            o.outputs.insert(o.outputs.end(), {Output::roll, Output::pitch, Output::yaw});
        }
    }
    return true;
}

} // namespace quarvel::replay
