// The calibration file: JSON with a format name and version, one section per sensor and the
// mounting. Each fit updates its own section's keys and keeps everything else.
//
// {"format": "quarvel-calibration", "version": 1, "created": "...Z", "source": "...",
//  "gyroscope":     {"bias": [3], "noise_density", "random_walk", "bias_instability", ...},
//  "accelerometer": {"offset": [3], "matrix": [[3]x3], "gravity", "noise_density", ...},
//  "magnetometer":  {"offset": [3], "matrix": [[3]x3], "field_strength", "kind", "coverage",
//                    "axes": "x,y,z", ...},
//  "mounting": "x,-y,-z" | {"quaternion": [w, x, y, z]} | {"matrix": [[3]x3]}}
#pragma once

#include "QuarvelAHRSCalibration.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace quarvel::calibration {

inline constexpr const char* fileFormat = "quarvel-calibration";
inline constexpr int fileVersion = 1;

// A file that cannot be read or is not a valid calibration; the message lists every problem.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An empty document of the current format.
nlohmann::ordered_json newDocument();

// Every problem of a document, as "where: what"; empty when it is valid.
std::vector<std::string> validate(const nlohmann::ordered_json& doc);

// The document read from a file and validated (FileError otherwise). A missing file is an
// error unless allowMissing, when it gives newDocument().
nlohmann::ordered_json readDocument(const std::string& path, bool allowMissing = false);

// Sets the keys of `fields` in the section (creating it), and the document's and the section's
// "created" (now, UTC) and "source".
void updateSection(nlohmann::ordered_json& doc, const std::string& section,
                   const nlohmann::ordered_json& fields, const std::string& source);

// Sets the mounting from an axis string ("x,-y,-z"); FileError when it is not a rotation.
void setMounting(nlohmann::ordered_json& doc, const std::string& axes);

// Writes the validated document to path through a temporary file renamed over it, so that a
// failure leaves an earlier file as it was (FileError on failure).
void writeDocument(const nlohmann::ordered_json& doc, const std::string& path);

// The numbers the apply step takes (single precision, as the JSON's values round to them).
quarvel::Calibration coreCalibration(const nlohmann::ordered_json& doc);

// Stores the apply step's numbers into the document's sections (keeping their other keys):
// biases, offsets, matrices, magnetometer axes, and the mounting (an axis string when it is a
// signed permutation, else a matrix).
void storeCalibration(nlohmann::ordered_json& doc, const quarvel::Calibration& c,
                      const std::string& source);

// A C header defining `static const struct QuarvelCalibration NAME` with the same numbers.
std::string emitC(const nlohmann::ordered_json& doc, const std::string& source,
                  const std::string& name = "quarvelCalibration");

// A readable listing of the document, for `quarvel-calibrate check`.
std::string describe(const nlohmann::ordered_json& doc);

} // namespace quarvel::calibration
