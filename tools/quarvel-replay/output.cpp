/*
 * Turns a filter state into CSV text: a header line, then a line per sample, with the items of
 * Options::outputs in their order. The caller works out rowRoom() once from that list and hands it
 * back to writeRow() for each row, which formats straight into the Writer's block and commits the
 * finished line. outputHeader() and writeRow() walk the same list, so an item's names and its
 * values have to agree in number and order.
 */
#include "output.h"

#include "QuarvelAHRSConvert.h"
#include "number_text.h"

#include <cstring>

namespace quarvel::replay {

std::string outputHeader(const std::vector<Output>& outputs) {
    std::string h;
    for (Output item : outputs) {
        h += h.empty() ? "" : ",";
        switch (item) {
        case Output::q:
            h += "q0,q1,q2,q3";
            break;
        case Output::roll:
            h += "roll";
            break;
        case Output::pitch:
            h += "pitch";
            break;
        case Output::yaw:
            h += "yaw";
            break;
        case Output::time:
            h += "time";
            break;
        case Output::gravity:
            h += "gravity_x,gravity_y,gravity_z";
            break;
        case Output::heading:
            h += "heading";
            break;
        case Output::linear:
            h += "linear_x,linear_y,linear_z";
            break;
        case Output::linearEarth:
            h += "linear_earth_x,linear_earth_y,linear_earth_z";
            break;
        }
    }
    return h + "\n";
}

std::size_t rowRoom(const std::vector<Output>& outputs) {
    // Each value at most 15 characters and its comma; formatFloat's blocks need 32 more.
    std::size_t room = 32;
    // The widths add up over the list: q,roll,gravity comes to 32 + 64 + 16 + 48 = 160.
    for (Output item : outputs) {
        room += item == Output::q ? 4 * 16
                : item == Output::roll || item == Output::pitch || item == Output::yaw
                        || item == Output::time || item == Output::heading
                    ? 16
                    : 3 * 16;
    }
    return room;
}

namespace {

// Returns the position after z; the caller adds whatever separates the vector from the next item.
char* formatVector(const Vector3& v, char* p) {
    p = formatFloat(v.x, p);
    *p++ = ',';
    p = formatFloat(v.y, p);
    *p++ = ',';
    return formatFloat(v.z, p);
}

} // namespace

void writeRow(Writer& out, const Options& o, std::size_t room, const Quaternion& filterQ,
              const float* acc, std::string_view stampText) {
    char* p = out.room(room + stampText.size());
    const char* const first = p;
    // q and the angles in the chosen Earth frame (the filter's own q when it is NWU, magnetic).
    const Quaternion q = toFrame(filterQ, o.frame, o.declination);
    // Computed at the first angle asked for and kept for the others: a row without angles skips
    // the conversion, and roll,pitch,yaw does it once.
    Euler e{};
    bool eulerDone = false;
    for (Output item : o.outputs) {
        if (p != first) {
            *p++ = ',';
        }
        switch (item) {
        case Output::q:
            p = formatFloat(q.q0, p);
            *p++ = ',';
            p = formatFloat(q.q1, p);
            *p++ = ',';
            p = formatFloat(q.q2, p);
            *p++ = ',';
            p = formatFloat(q.q3, p);
            break;
        case Output::roll:
        case Output::pitch:
        case Output::yaw:
            if (!eulerDone) {
                e = degrees(toEuler(q));
                eulerDone = true;
            }
            p = formatFloat(item == Output::roll    ? e.roll
                            : item == Output::pitch ? e.pitch
                                                    : e.yaw,
                            p);
            break;
        case Output::time:
            // Copied as it stood in the input, so that a long timestamp loses no digits to a
            // conversion.
            std::memcpy(p, stampText.data(), stampText.size());
            p += stampText.size();
            break;
        case Output::gravity:
            p = formatVector(gravityDirection(filterQ), p);
            break;
        case Output::heading:
            // Takes filterQ with the declination as an argument, and not q, for which toFrame()
            // has already been given the declination.
            p = formatFloat(heading(filterQ, o.declination), p);
            break;
        case Output::linear:
            p = formatVector(linearAcceleration(filterQ, acc[0], acc[1], acc[2], o.gravity), p);
            break;
        case Output::linearEarth:
            p = formatVector(earthLinearAcceleration(filterQ, acc[0], acc[1], acc[2], o.frame,
                                                     o.declination, o.gravity),
                             p);
            break;
        }
    }
    *p++ = '\n';
    out.commit(p);
}

} // namespace quarvel::replay
