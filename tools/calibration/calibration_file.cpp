#include "calibration_file.h"
#include "load_calibration.h"
#include "matrix3.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace quarvel::calibration {
namespace {

using json = nlohmann::ordered_json;

const std::set<std::string> topKeys{"format",    "version",       "created",      "source",
                                    "gyroscope", "accelerometer", "magnetometer", "mounting"};
const std::set<std::string> noiseKeys{"noise_density", "random_walk", "bias_instability"};
const std::set<std::string> commonKeys{"created", "source"};

bool isNumber(const json& v) {
    return v.is_number() && std::isfinite(v.get<double>());
}

bool isVector(const json& v, std::size_t n) {
    if (!v.is_array() || v.size() != n)
        return false;
    for (const auto& x : v)
        if (!isNumber(x))
            return false;
    return true;
}

bool isMatrix(const json& v) {
    if (!v.is_array() || v.size() != 3)
        return false;
    for (const auto& row : v)
        if (!isVector(row, 3))
            return false;
    return true;
}

// The matrix of a validated 3x3 array.
Mat3 matrixOf(const json& m) {
    Mat3 out{};
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            out[i][j] = m[i][j].get<double>();
    return out;
}

// The checks of one section: its keys, and what each must hold.
void checkSection(const json& doc, const std::string& name, const std::set<std::string>& keys,
                  std::vector<std::string>& problems) {
    if (!doc.contains(name))
        return;
    const json& s = doc.at(name);
    if (!s.is_object()) {
        problems.push_back(name + ": must be an object");
        return;
    }
    for (const auto& [key, value] : s.items()) {
        const std::string where = name + "." + key;
        if (!keys.count(key) && !noiseKeys.count(key) && !commonKeys.count(key)) {
            problems.push_back(where + ": unknown key");
        } else if (key == "bias" || key == "offset") {
            if (!isVector(value, 3))
                problems.push_back(where + ": must be 3 finite numbers");
        } else if (key == "matrix") {
            if (!isMatrix(value)) {
                problems.push_back(where + ": must be 3 rows of 3 finite numbers");
            } else if (!(determinant(matrixOf(value)) > 0)) {
                problems.push_back(where
                                   + ": must have a positive determinant (no mirror, not "
                                     "singular)");
            }
        } else if (key == "gravity" || key == "field_strength") {
            if (!isNumber(value) || !(value.get<double>() > 0))
                problems.push_back(where + ": must be a positive number");
        } else if (noiseKeys.count(key) || key == "spread_before" || key == "spread_after"
                   || key == "rms_residual" || key == "seconds_at_rest") {
            if (!isNumber(value) || value.get<double>() < 0)
                problems.push_back(where + ": must be a number >= 0");
        } else if (key == "coverage") {
            if (!isNumber(value) || value.get<double>() < 0 || value.get<double>() > 1)
                problems.push_back(where + ": must be a number from 0 to 1");
        } else if (key == "used" || key == "left_out" || key == "poses") {
            if (!value.is_number_unsigned())
                problems.push_back(where + ": must be a count");
        } else if (key == "kind") {
            if (!value.is_string()
                || !(value == "offset" || value == "diagonal" || value == "full"))
                problems.push_back(where + ": must be \"offset\", \"diagonal\" or \"full\"");
        } else if (key == "axes") {
            const char* why = value.is_string()
                                  ? quarvel::axesError(value.get<std::string>().c_str(), false)
                                  : "must be a string such as \"y,x,-z\"";
            if (why)
                problems.push_back(where + ": " + why);
        } else if (key == "created" || key == "source") {
            if (!value.is_string())
                problems.push_back(where + ": must be a string");
        }
    }
}

void checkMounting(const json& doc, std::vector<std::string>& problems) {
    if (!doc.contains("mounting"))
        return;
    const json& m = doc.at("mounting");
    float out[3][3];
    if (m.is_string()) {
        if (const char* why = quarvel::axesError(m.get<std::string>().c_str(), true))
            problems.push_back(std::string("mounting: ") + why);
    } else if (m.is_object() && m.size() == 1 && m.contains("quaternion")) {
        const json& q = m.at("quaternion");
        if (!isVector(q, 4)
            || !quarvel::mountingFromQuaternion(
                {q[0].get<float>(), q[1].get<float>(), q[2].get<float>(), q[3].get<float>()}, out))
            problems.push_back(
                "mounting.quaternion: must be 4 finite numbers w, x, y, z, not all zero");
    } else if (m.is_object() && m.size() == 1 && m.contains("matrix")) {
        const json& r = m.at("matrix");
        float in[3][3];
        bool ok = isMatrix(r);
        for (std::size_t i = 0; ok && i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j)
                in[i][j] = r[i][j].get<float>();
        if (!ok || !quarvel::mountingFromMatrix(in, out))
            problems.push_back("mounting.matrix: must be a rotation (3 orthonormal rows, "
                               "determinant +1, within 1e-3)");
    } else {
        problems.push_back("mounting: must be an axis string (\"x,-y,-z\"), {\"quaternion\": "
                           "[w, x, y, z]} or {\"matrix\": [[3], [3], [3]]}");
    }
}

std::string now() {
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

void vectorInto(const json& v, Vector3& out) {
    out = {v[0].get<float>(), v[1].get<float>(), v[2].get<float>()};
}

void matrixInto(const json& m, float out[3][3]) {
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            out[i][j] = m[i][j].get<float>();
}

// A float as C source that reads back to the same bits.
std::string literal(float v) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.9gf", static_cast<double>(v));
    std::string s = buffer;
    if (s.find_first_of(".en") == std::string::npos)
        s.insert(s.size() - 1, ".0");
    return s;
}

std::string vectorC(const Vector3& v) {
    return "{" + literal(v.x) + ", " + literal(v.y) + ", " + literal(v.z) + "}";
}

std::string matrixC(const float m[3][3]) {
    std::string s = "{";
    for (int i = 0; i < 3; ++i) {
        s += i ? ", {" : "{";
        for (int j = 0; j < 3; ++j)
            s += (j ? ", " : "") + literal(m[i][j]);
        s += "}";
    }
    return s + "}";
}

// The document as JSON text for people to read and edit: objects one key a line, arrays of
// numbers (and rows of them) on one line.
void formatInto(const json& v, int indent, std::string& out) {
    auto numbers = [](const json& a) {
        return a.is_array()
               && std::all_of(a.begin(), a.end(), [](const json& x) { return x.is_number(); });
    };
    const bool inlineArray =
        v.is_array() && (numbers(v) || std::all_of(v.begin(), v.end(), [&](const json& x) {
                             return numbers(x);
                         }));
    if (v.is_object() && !v.empty()) {
        out += "{\n";
        std::size_t i = 0;
        for (const auto& [key, value] : v.items()) {
            out += std::string(static_cast<std::size_t>(indent + 2), ' ') + json(key).dump() + ": ";
            formatInto(value, indent + 2, out);
            out += ++i < v.size() ? ",\n" : "\n";
        }
        out += std::string(static_cast<std::size_t>(indent), ' ') + "}";
    } else if (v.is_array() && !inlineArray) {
        out += "[\n";
        for (std::size_t i = 0; i < v.size(); ++i) {
            out += std::string(static_cast<std::size_t>(indent + 2), ' ');
            formatInto(v[i], indent + 2, out);
            out += i + 1 < v.size() ? ",\n" : "\n";
        }
        out += std::string(static_cast<std::size_t>(indent), ' ') + "]";
    } else if (v.is_array()) {
        out += "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            out += i ? ", " : "";
            formatInto(v[i], indent, out);
        }
        out += "]";
    } else {
        out += v.dump();
    }
}

} // namespace

json newDocument() {
    return json{{"format", fileFormat}, {"version", fileVersion}};
}

std::vector<std::string> validate(const json& doc) {
    std::vector<std::string> problems;
    if (!doc.is_object())
        return {"the file must hold a JSON object"};
    if (!doc.contains("format") || doc["format"] != fileFormat)
        problems.push_back(std::string("format: must be \"") + fileFormat + "\"");
    if (!doc.contains("version") || !doc["version"].is_number_integer()) {
        problems.push_back("version: must be an integer");
    } else if (doc["version"].get<long long>() != fileVersion) {
        problems.push_back("version: " + doc["version"].dump() + " is not "
                           + std::to_string(fileVersion)
                           + " (made by another version of the tool)");
    }
    for (const auto& [key, value] : doc.items()) {
        if (!topKeys.count(key))
            problems.push_back(key + ": unknown key");
        if ((key == "created" || key == "source") && !value.is_string())
            problems.push_back(key + ": must be a string");
    }
    checkSection(doc, "gyroscope", {"bias", "seconds_at_rest"}, problems);
    checkSection(doc, "accelerometer",
                 {"offset", "matrix", "gravity", "kind", "poses", "spread_before", "spread_after",
                  "rms_residual"},
                 problems);
    checkSection(doc, "magnetometer",
                 {"offset", "matrix", "field_strength", "kind", "coverage", "axes", "used",
                  "left_out", "spread_before", "spread_after", "rms_residual"},
                 problems);
    checkMounting(doc, problems);
    return problems;
}

json readDocument(const std::string& path, bool allowMissing) {
    std::ifstream in(path);
    if (!in) {
        std::error_code ec;
        if (allowMissing && !std::filesystem::exists(path, ec))
            return newDocument();
        throw FileError("cannot read '" + path + "'");
    }
    json doc;
    try {
        doc = json::parse(in);
    } catch (const json::parse_error& e) {
        throw FileError("'" + path + "' is not valid JSON: " + e.what());
    }
    const auto problems = validate(doc);
    if (!problems.empty()) {
        std::string message = "'" + path + "' is not a valid calibration file:";
        for (const auto& p : problems)
            message += "\n  " + p;
        throw FileError(message);
    }
    return doc;
}

void updateSection(json& doc, const std::string& section, const json& fields,
                   const std::string& source) {
    // The document's own stamp first, so that a new file lists it before the sections.
    const std::string created = now();
    doc["created"] = created;
    doc["source"] = source;
    json& s = doc[section];
    if (!s.is_object())
        s = json::object();
    for (const auto& [key, value] : fields.items())
        s[key] = value;
    s["created"] = created;
    s["source"] = source;
}

void setMounting(json& doc, const std::string& axes) {
    if (const char* why = quarvel::axesError(axes.c_str(), true))
        throw FileError("--mount '" + axes + "': " + why);
    doc["mounting"] = axes;
}

void writeDocument(const json& doc, const std::string& path) {
    const auto problems = validate(doc);
    if (!problems.empty())
        throw FileError("refusing to write an invalid calibration: " + problems.front());
    // The temporary file beside the target, so that the rename stays on one file system.
    const std::string temporary = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        std::string text;
        formatInto(doc, 0, text);
        out << text << '\n';
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            throw FileError("cannot write '" + temporary + "'");
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::remove(temporary.c_str());
        throw FileError("cannot replace '" + path + "': " + ec.message());
    }
}

quarvel::Calibration coreCalibration(const json& doc) {
    const auto problems = validate(doc);
    if (!problems.empty())
        throw FileError("invalid calibration: " + problems.front());
    quarvel::Calibration c;
    if (doc.contains("gyroscope") && doc["gyroscope"].contains("bias"))
        vectorInto(doc["gyroscope"]["bias"], c.gyroBias);
    if (doc.contains("accelerometer")) {
        const json& a = doc["accelerometer"];
        if (a.contains("offset"))
            vectorInto(a["offset"], c.accOffset);
        if (a.contains("matrix"))
            matrixInto(a["matrix"], c.accMatrix);
    }
    if (doc.contains("magnetometer")) {
        const json& m = doc["magnetometer"];
        if (m.contains("offset"))
            vectorInto(m["offset"], c.magOffset);
        if (m.contains("matrix"))
            matrixInto(m["matrix"], c.magMatrix);
        if (m.contains("axes"))
            quarvel::parseAxes(m["axes"].get<std::string>().c_str(), c.magAxes);
    }
    if (doc.contains("mounting")) {
        const json& m = doc["mounting"];
        if (m.is_string()) {
            quarvel::mountingFromAxes(m.get<std::string>().c_str(), c.mounting);
        } else if (m.contains("quaternion")) {
            const json& q = m["quaternion"];
            quarvel::mountingFromQuaternion(
                {q[0].get<float>(), q[1].get<float>(), q[2].get<float>(), q[3].get<float>()},
                c.mounting);
        } else {
            float in[3][3];
            matrixInto(m["matrix"], in);
            quarvel::mountingFromMatrix(in, c.mounting);
        }
    }
    return c;
}

void storeCalibration(json& doc, const quarvel::Calibration& c, const std::string& source) {
    auto vector = [](const Vector3& v) { return json::array({v.x, v.y, v.z}); };
    auto matrix = [](const float m[3][3]) {
        json rows = json::array();
        for (int i = 0; i < 3; ++i)
            rows.push_back(json::array({m[i][0], m[i][1], m[i][2]}));
        return rows;
    };
    // Axis names of a signed permutation ("x,-y,-z"), or empty.
    auto axesOf = [](const signed char axes[3]) {
        std::string text;
        for (int k = 0; k < 3; ++k) {
            text += k ? "," : "";
            text += axes[k] < 0 ? "-" : "";
            text += static_cast<char>('x' + (axes[k] < 0 ? -axes[k] : axes[k]) - 1);
        }
        return text;
    };
    updateSection(doc, "gyroscope", {{"bias", vector(c.gyroBias)}}, source);
    updateSection(doc, "accelerometer",
                  {{"offset", vector(c.accOffset)}, {"matrix", matrix(c.accMatrix)}}, source);
    updateSection(doc, "magnetometer",
                  {{"offset", vector(c.magOffset)},
                   {"matrix", matrix(c.magMatrix)},
                   {"axes", axesOf(c.magAxes)}},
                  source);
    signed char mounting[3];
    bool permutation = true;
    for (int i = 0; i < 3 && permutation; ++i) {
        int nonzero = 0;
        for (int j = 0; j < 3; ++j) {
            const float v = c.mounting[i][j];
            if (v == 1.0f || v == -1.0f) {
                mounting[i] = static_cast<signed char>(v > 0 ? j + 1 : -(j + 1));
                ++nonzero;
            } else if (v != 0.0f) {
                nonzero = 2;
            }
        }
        permutation = nonzero == 1;
    }
    if (permutation) {
        doc["mounting"] = axesOf(mounting);
    } else {
        doc["mounting"] = {{"matrix", matrix(c.mounting)}};
    }
}

std::string emitC(const json& doc, const std::string& source, const std::string& name) {
    const quarvel::Calibration c = coreCalibration(doc);
    std::ostringstream s;
    s << "/* Generated by quarvel-calibrate from " << source << "; do not edit.\n"
      << " * Made " << doc.value("created", std::string("(unknown)")) << " from "
      << doc.value("source", std::string("(unknown)")) << ".\n"
      << " * Apply it to each sample before the filter:\n"
      << " *   QuarvelApplyCalibration(&" << name << ", g, a, m); */\n"
      << "#ifndef QUARVEL_CALIBRATION_DATA_H\n#define QUARVEL_CALIBRATION_DATA_H\n\n"
      << "#include \"QuarvelAHRSCalibration.h\"\n\n"
      << "static const struct QuarvelCalibration " << name << " = {\n"
      << "    /* magAxes   */ {" << int{c.magAxes[0]} << ", " << int{c.magAxes[1]} << ", "
      << int{c.magAxes[2]} << "},\n"
      << "    /* gyroBias  */ " << vectorC(c.gyroBias) << ",\n"
      << "    /* accOffset */ " << vectorC(c.accOffset) << ",\n"
      << "    /* accMatrix */ " << matrixC(c.accMatrix) << ",\n"
      << "    /* magOffset */ " << vectorC(c.magOffset) << ",\n"
      << "    /* magMatrix */ " << matrixC(c.magMatrix) << ",\n"
      << "    /* mounting  */ " << matrixC(c.mounting) << "};\n\n"
      << "#endif /* QUARVEL_CALIBRATION_DATA_H */\n";
    return s.str();
}

bool loadCalibration(const std::string& path, quarvel::Calibration& out, std::string& error) {
    try {
        out = coreCalibration(readDocument(path));
        return true;
    } catch (const FileError& e) {
        error = e.what();
        return false;
    }
}

std::string describe(const json& doc) {
    std::ostringstream s;
    s << "calibration file, format version " << doc.value("version", 0) << ", made "
      << doc.value("created", std::string("(unknown)")) << " from "
      << doc.value("source", std::string("(unknown)")) << "\n";
    for (const char* section : {"gyroscope", "accelerometer", "magnetometer"}) {
        if (!doc.contains(section)) {
            s << section << ": none\n";
            continue;
        }
        s << section << ":\n";
        for (const auto& [key, value] : doc[section].items())
            s << "  " << key << ": " << value.dump() << "\n";
    }
    s << "mounting: "
      << (doc.contains("mounting") ? doc["mounting"].dump() : std::string("none (identity)"))
      << "\n";
    const quarvel::Calibration c = coreCalibration(doc);
    s << "applied as (single precision):\n";
    char buffer[200];
    std::snprintf(buffer, sizeof buffer,
                  "  magnetometer axes %d,%d,%d; gyroscope bias %.6g %.6g %.6g\n", c.magAxes[0],
                  c.magAxes[1], c.magAxes[2], static_cast<double>(c.gyroBias.x),
                  static_cast<double>(c.gyroBias.y), static_cast<double>(c.gyroBias.z));
    s << buffer;
    for (int i = 0; i < 3; ++i) {
        std::snprintf(buffer, sizeof buffer, "  mounting row %d: %g %g %g\n", i,
                      static_cast<double>(c.mounting[i][0]), static_cast<double>(c.mounting[i][1]),
                      static_cast<double>(c.mounting[i][2]));
        s << buffer;
    }
    return s.str();
}

} // namespace quarvel::calibration
