/*
 * Checks how calibration documents are validated, converted to the single-precision struct, stored
 * on disk and emitted as a C header. The tests start from the valid document that sample() builds
 * and change what they need, sharing no state. Faulty patches must be reported by validate and
 * refused by coreCalibration, while a stored document must read back equal. The struct from
 * coreCalibration is also the reference for the header, whose literals are parsed again and
 * compared bit for bit.
 */
#include "calibration_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace quarvel::calibration {
namespace {

using json = nlohmann::ordered_json;

// Must stay valid as a whole, because each refusal case patches one fault into it and the write
// test stores it unchanged. The axis strings are proper rotations and the matrices have positive
// determinants.
json sample() {
    json doc = newDocument();
    updateSection(doc, "magnetometer",
                  {{"offset", {12.25, -3.5, 40.125}},
                   {"matrix", {{1.01, 0.02, -0.01}, {0.02, 0.98, 0.005}, {-0.01, 0.005, 1.0}}},
                   {"field_strength", 48.2},
                   {"kind", "full"},
                   {"coverage", 0.93},
                   {"axes", "y,x,-z"}},
                  "mag.csv (quarvel-calibrate mag)");
    updateSection(doc, "gyroscope", {{"bias", {0.001, -0.002, 0.0031}}}, "rest.csv");
    updateSection(
        doc, "accelerometer",
        {{"offset", {0.1, -0.2, 0.05}}, {"matrix", {{1.002, 0, 0}, {0, 0.997, 0}, {0, 0, 1.001}}}},
        "poses.csv");
    doc["mounting"] = "x,-y,-z";
    return doc;
}

// The name becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores. The problem is a piece of the expected message, not all of it.
struct BadCase {
    const char* name;
    const char* patch; // JSON merge patch onto the sample
    const char* problem;
};

class InvalidFile : public ::testing::TestWithParam<BadCase> {};

TEST_P(InvalidFile, IsRefusedWithWhereAndWhat) {
    json doc = sample();
    // A merge patch joins objects key by key but replaces arrays whole. Patching the gyroscope
    // bias with [0, 0] leaves its source in place and gives a vector of two, and an object patched
    // onto the mounting string replaces the string.
    doc.merge_patch(json::parse(GetParam().patch));
    const auto problems = validate(doc);
    ASSERT_FALSE(problems.empty());
    std::string all;
    // The messages are joined before the search, so a case depends neither on their order nor on
    // how many the patch causes.
    for (const auto& p : problems)
        all += p + "\n";
    EXPECT_NE(all.find(GetParam().problem), std::string::npos) << all;
    // The conversion has to refuse the document by itself, without relying on the caller to have
    // run validate.
    EXPECT_THROW(coreCalibration(doc), FileError);
}

// Several cases differ from a valid value in one property only. The matrix with -1 in its corner
// has determinant -1, the mounting matrix ending in 2 has a positive determinant but stretches z,
// and the zero quaternion has no direction to normalize.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidFile,
    ::testing::Values(
        BadCase{"format", R"({"format": "other"})", "format: must be"},
        BadCase{"version", R"({"version": 2})", "version: 2 is not 1"},
        BadCase{"unknown_top", R"({"mountng": "x,y,z"})", "mountng: unknown key"},
        BadCase{"unknown_key", R"({"gyroscope": {"bais": [0, 0, 0]}})",
                "gyroscope.bais: unknown key"},
        BadCase{"short_vector", R"({"gyroscope": {"bias": [0, 0]}})", "gyroscope.bias: must be 3"},
        BadCase{"text_in_vector", R"({"magnetometer": {"offset": [0, "1", 0]}})",
                "magnetometer.offset"},
        BadCase{"mirror_matrix",
                R"({"magnetometer": {"matrix": [[-1, 0, 0], [0, 1, 0], [0, 0, 1]]}})",
                "positive determinant"},
        BadCase{"ragged_matrix", R"({"accelerometer": {"matrix": [[1, 0], [0, 1, 0], [0, 0, 1]]}})",
                "accelerometer.matrix: must be 3 rows"},
        BadCase{"negative_field", R"({"magnetometer": {"field_strength": -3}})", "positive number"},
        BadCase{"coverage", R"({"magnetometer": {"coverage": 1.5}})", "from 0 to 1"},
        BadCase{"kind", R"({"magnetometer": {"kind": "ellipse"}})", "magnetometer.kind"},
        BadCase{"axes", R"({"magnetometer": {"axes": "x,x,z"}})", "magnetometer.axes"},
        BadCase{"mirror_mounting", R"({"mounting": "x,y,-z"})", "mounting:"},
        BadCase{"mounting_matrix", R"({"mounting": {"matrix": [[1, 0, 0], [0, 1, 0], [0, 0, 2]]}})",
                "mounting.matrix: must be a rotation"},
        BadCase{"mounting_quaternion", R"({"mounting": {"quaternion": [0, 0, 0, 0]}})",
                "mounting.quaternion"},
        BadCase{"mounting_number", R"({"mounting": 3})", "mounting: must be an axis string"}),
    [](const auto& info) { return std::string(info.param.name); });

// Field by field, bit for bit (the struct has padding).
bool same(const quarvel::Calibration& a, const quarvel::Calibration& b) {
    // memcmp is stricter than == on floats, since it tells 0.0 from -0.0. A field added to the
    // struct must be added here too, or differences in it go unnoticed.
    return std::memcmp(a.magAxes, b.magAxes, sizeof a.magAxes) == 0
           && std::memcmp(&a.gyroBias, &b.gyroBias, sizeof a.gyroBias) == 0
           && std::memcmp(&a.accOffset, &b.accOffset, sizeof a.accOffset) == 0
           && std::memcmp(a.accMatrix, b.accMatrix, sizeof a.accMatrix) == 0
           && std::memcmp(&a.magOffset, &b.magOffset, sizeof a.magOffset) == 0
           && std::memcmp(a.magMatrix, b.magMatrix, sizeof a.magMatrix) == 0
           && std::memcmp(a.mounting, b.mounting, sizeof a.mounting) == 0;
}

TEST(CalibrationFile, FillsTheApplyStepInSinglePrecision) {
    const quarvel::Calibration c = coreCalibration(sample());
    // Axes are numbered from 1 so that the sign can carry the direction, which 0 could not. The
    // string y,x,-z becomes 2, 1, -3.
    EXPECT_EQ(c.magAxes[0], 2);
    EXPECT_EQ(c.magAxes[1], 1);
    EXPECT_EQ(c.magAxes[2], -3);
    EXPECT_EQ(c.magOffset.x, 12.25f);
    // 0.02 has no exact binary form, so this equality holds only if the document's double is
    // rounded to the same float as the literal.
    EXPECT_EQ(c.magMatrix[0][1], 0.02f);
    EXPECT_EQ(c.gyroBias.z, 0.0031f);
    EXPECT_EQ(c.accMatrix[1][1], 0.997f);
    EXPECT_EQ(c.mounting[1][1], -1.0f);
    EXPECT_EQ(c.mounting[2][2], -1.0f);
    // Sections left out change nothing.
    const quarvel::Calibration none = coreCalibration(newDocument());
    const quarvel::Calibration identity;
    EXPECT_TRUE(same(none, identity));
    // A quaternion mounting: a half turn about x is the same as "x,-y,-z".
    json q = sample();
    // The scalar part comes first: w = 0 and x = 1 give the diagonal 1, -1, -1. Read with the
    // scalar last, the same numbers would be a half turn about y.
    q["mounting"] = {{"quaternion", {0, 1, 0, 0}}};
    const quarvel::Calibration cq = coreCalibration(q);
    EXPECT_EQ(std::memcmp(cq.mounting, c.mounting, sizeof c.mounting), 0);
}

// The caller removes the directory. EXPECT is used because ASSERT returns without a value and so
// cannot stand in a function that returns a string.
std::string temporaryDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quarvel-calfile-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    return pattern;
}

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CalibrationFile, WritesReadsAndKeepsOtherSections) {
    const std::string dir = temporaryDirectory();
    const std::string path = dir + "/cal.json";
    const json original = sample();
    writeDocument(original, path);
    json doc = readDocument(path);
    EXPECT_EQ(doc, original); // numbers read back exactly
    EXPECT_EQ(doc["magnetometer"]["axes"], "y,x,-z");
    // A section update touches only its keys: the gyroscope's noise figures keep the bias.
    const json before = doc;
    // The update merges into the section: the new key is added, the bias stays and the source is
    // replaced by the latest one.
    updateSection(doc, "gyroscope", {{"noise_density", 0.001}}, "still.csv");
    EXPECT_EQ(doc["gyroscope"]["bias"], before["gyroscope"]["bias"]);
    EXPECT_EQ(doc["magnetometer"], before["magnetometer"]);
    EXPECT_EQ(doc["mounting"], before["mounting"]);
    EXPECT_EQ(doc["gyroscope"]["source"], "still.csv");
    // An invalid document is never written, and the earlier file stays as it was.
    const std::string earlier = contents(path);
    json bad = doc;
    bad["mounting"] = "x,y,-z";
    // Validation has to come before the target is opened for writing, otherwise the earlier file
    // would already be cut short when the error is thrown.
    EXPECT_THROW(writeDocument(bad, path), FileError);
    EXPECT_EQ(contents(path), earlier);
    EXPECT_THROW(writeDocument(doc, dir + "/missing/cal.json"), FileError);
    EXPECT_THROW(readDocument(dir + "/none.json"), FileError);
    // Passing true turns a missing file into a new document. It does not excuse a file that exists
    // but cannot be parsed, as the broken one below shows, so damaged data is not mistaken for a
    // fresh start.
    EXPECT_EQ(readDocument(dir + "/none.json", true), newDocument());
    std::ofstream(dir + "/broken.json") << "{\"format\": ";
    EXPECT_THROW(readDocument(dir + "/broken.json", true), FileError);
    std::filesystem::remove_all(dir);
}

// The header's numbers are the loaded file's, bit for bit, in the struct's order.
TEST(CalibrationFile, CHeaderCarriesTheSameBits) {
    json doc = sample();
    // These values strain the number formatting: 0.1 is inexact, 1e-7 needs an exponent, and
    // -123456.789 has more digits than a float holds and is stored as -123456.7890625.
    doc["magnetometer"]["offset"] = {0.1, 1e-7, -123456.789};
    const quarvel::Calibration c = coreCalibration(doc);
    const std::string header = emitC(doc, "cal.json");
    EXPECT_NE(header.find("static const struct QuarvelCalibration quarvelCalibration"),
              std::string::npos);
    EXPECT_NE(header.find("{2, 1, -3}"), std::string::npos);
    // Collects 36 floats in the order of the header: 3 + 3 + 9 for gyroscope and accelerometer, 3
    // + 9 for the magnetometer and 9 for the mounting. The axis numbers are integers and were
    // checked above.
    std::vector<float> expected;
    for (float v :
         {c.gyroBias.x, c.gyroBias.y, c.gyroBias.z, c.accOffset.x, c.accOffset.y, c.accOffset.z})
        expected.push_back(v);
    for (const auto& row : c.accMatrix)
        expected.insert(expected.end(), row, row + 3);
    for (float v : {c.magOffset.x, c.magOffset.y, c.magOffset.z})
        expected.push_back(v);
    for (const auto& row : c.magMatrix)
        expected.insert(expected.end(), row, row + 3);
    for (const auto& row : c.mounting)
        expected.insert(expected.end(), row, row + 3);
    // The closing f is what picks out float literals, so the integers in {2, 1, -3} are not
    // matched. strtof later stops at that f and returns the number before it.
    const std::regex literal(R"([-+]?[0-9][0-9.e+-]*f)");
    std::vector<float> found;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), literal);
         it != std::sregex_iterator(); ++it)
        found.push_back(std::strtof(it->str().c_str(), nullptr));
    // A fatal check, because the loop below indexes both vectors by the size of one.
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i)
        EXPECT_EQ(std::memcmp(&found[i], &expected[i], sizeof(float)), 0) << i;
}

} // namespace
} // namespace quarvel::calibration
