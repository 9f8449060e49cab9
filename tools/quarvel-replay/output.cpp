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
        }
    }
    return h + "\n";
}

std::size_t rowRoom(const std::vector<Output>& outputs) {
    // Each value at most 15 characters and its comma; formatFloat's blocks need 32 more.
    std::size_t room = 32;
    for (Output item : outputs) {
        room += item == Output::q ? 4 * 16 : item == Output::gravity ? 3 * 16 : 16;
    }
    return room;
}

void writeRow(Writer& out, const std::vector<Output>& outputs, std::size_t room,
              const Quaternion& q, std::string_view stampText) {
    char* p = out.room(room + stampText.size());
    const char* const first = p;
    Euler e{};
    bool eulerDone = false;
    for (Output item : outputs) {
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
            std::memcpy(p, stampText.data(), stampText.size());
            p += stampText.size();
            break;
        case Output::gravity: {
            const Vector3 up = gravityDirection(q);
            p = formatFloat(up.x, p);
            *p++ = ',';
            p = formatFloat(up.y, p);
            *p++ = ',';
            p = formatFloat(up.z, p);
            break;
        }
        }
    }
    *p++ = '\n';
    out.commit(p);
}

} // namespace quarvel::replay
