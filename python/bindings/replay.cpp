// quarvel-replay's own code for quarvel.process_files: the options checked as the tool checks
// them, the outputs named as it names them, and each log run by the function the tool's
// --output-dir runs (same bytes, same temporary file and rename).
#include "common.h"

#include "batch.h"
#include "options.h"
#include "replay.h"

#include <cstdlib>

namespace quarvel::bind {

namespace {

// The tool's options from a list of its arguments (no input files); ValueError with the
// tool's own message when they are not valid.
quarvel::replay::Options replayOptions(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"quarvel-replay"};
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* err = open_memstream(&text, &size);
    quarvel::replay::Options o;
    bool help = false;
    const bool ok =
        err != nullptr
        && quarvel::replay::parseOptions(static_cast<int>(argv.size()), argv.data(), o, help, err)
        && quarvel::replay::loadCalibrationOption(o, err);
    if (err != nullptr) {
        std::fclose(err);
    }
    std::string message(text != nullptr ? text : "", size);
    std::free(text);
    if (!ok || help || o.settingsHelp || !o.paths.empty() || o.outputDir != nullptr) {
        while (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
        throw py::value_error(message.empty() ? "not an option of a log's run" : message);
    }
    return o;
}

} // namespace

void bindReplay(py::module_& mod) {
    mod.def(
        "_replay_check", [](const std::vector<std::string>& args) { replayOptions(args); },
        "args"_a,
        "Raises ValueError, with quarvel-replay's message, unless args are valid options.");
    mod.def(
        "_plan_outputs",
        [](const std::vector<std::string>& paths, const std::string& dir) {
            quarvel::replay::Options o;
            for (const std::string& p : paths) {
                o.paths.push_back(p.c_str());
            }
            o.outputDir = dir.c_str();
            std::vector<std::string> outputs;
            std::string problem;
            if (!quarvel::replay::planOutputs(o, outputs, problem)) {
                throw py::value_error(problem);
            }
            return outputs;
        },
        "paths"_a, "output_dir"_a,
        "Each input's output path, as quarvel-replay --output-dir names it; ValueError on a "
        "clash.");
    mod.def(
        "_replay_file",
        [](const std::vector<std::string>& args, const std::string& input,
           const std::string& output) {
            const quarvel::replay::Options o = replayOptions(args);
            quarvel::replay::FileResult r;
            {
                py::gil_scoped_release unlocked;
                r = quarvel::replay::replayFile(o, input, output);
            }
            return py::make_tuple(r.status, r.rows, r.line, r.column, r.message, r.seconds);
        },
        "args"_a, "input"_a, "output"_a,
        "One log run as quarvel-replay --output-dir runs it: (status, rows, line, column, "
        "message, seconds).");
}

} // namespace quarvel::bind
